// SPDX-License-Identifier: MIT
// What a screenshot shows: grim's images (P6), the black patches in them
// and the pixels that are neither black nor the background; black pixels
// counted and compared between two screenshots, for runs too full of
// squares to tell them apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wayland_test {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb black{0, 0, 0};

// "#rrggbb", as sway's configuration and the failure messages write it.
std::string hex(Rgb c);

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    bool operator==(const Rect&) const = default;
};

// A screenshot of an output (or of the whole layout), in physical pixels.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    Rgb at(int x, int y) const;
};

// grim's output with -t ppm; throws std::runtime_error when it is not that.
Image parse_ppm(const std::string& data);

// One connected patch of black pixels.
struct Blob {
    Rect bounds;
    int pixels = 0;
    // A filled rectangle: one square, or squares that make one up.
    bool solid() const { return pixels == bounds.width * bounds.height; }
    Rect centre_logical(int scale) const;
};

// What a screenshot shows: the black patches, and how many pixels are
// neither black nor the background (blended edges). Pixels in ignored
// (the pointer's image) count for neither.
struct Scene {
    int width = 0;  // the screenshot's
    int height = 0;
    std::vector<Blob> blobs;
    int stray_pixels = 0;
    Rgb first_stray{};
    Rect first_stray_at{};
};
Scene analyse(const Image& image, Rgb background, const std::vector<Rect>& ignored);

std::size_t solid_count(const Scene& scene);
// The solid squares that touch no edge of the screenshot (none cut off):
// their centres are safe to click.
std::vector<Blob> whole_squares(const Scene& scene);
std::string describe(const Blob& blob);

// Black pixels outside ignored.
long black_pixels(const Image& image, const std::vector<Rect>& ignored);

// The first pixel (outside ignored, in before's pixels) that is black in
// before and not in after, if any: squares that stay leave every black
// pixel black. Where the screen changed between them, only the pixels of
// before that after still has: after at scale times before's (each pixel
// before, scale by scale of them after), its mode larger or smaller.
std::optional<Rect> first_black_lost(const Image& before, const Image& after,
                                     const std::vector<Rect>& ignored, int scale = 1);

}  // namespace wayland_test
