// SPDX-License-Identifier: MIT
// What a screen shows of the program: its squares in logical pixels, however
// they were seen (a screenshot's black patches, or the X server's windows),
// and what should not be there (pixels of neither the squares' black nor
// the background, which blended or scaled edges leave).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace desktop_test {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb black{0, 0, 0};

std::string hex(Rgb colour);  // "rrggbb"

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    bool operator==(const Rect&) const = default;
};

std::string describe(const Rect& rect);  // "WxH+X+Y"

// A screenshot in the output's own pixels.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    Rgb at(int x, int y) const;
};

// A P6 image (grim's -t ppm, and the test client's kwin screenshots);
// throws std::runtime_error when the data is not one.
Image parse_ppm(const std::string& data);

// One connected patch of black pixels, four-connected.
struct Patch {
    Rect bounds;
    int pixels = 0;
    // A filled rectangle: one square, or squares that make one up.
    bool solid() const { return pixels == bounds.width * bounds.height; }
};

struct Scene {
    std::vector<Patch> patches;  // in the image's pixels
    int stray_pixels = 0;        // neither black nor the background
    Rgb first_stray{};
    Rect first_stray_at{};
};

// Pixels inside ignored (the pointer's image) count for nothing.
Scene analyse(const Image& image, Rgb background, const std::vector<Rect>& ignored);

}  // namespace desktop_test
