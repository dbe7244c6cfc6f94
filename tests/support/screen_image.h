// SPDX-License-Identifier: MIT
// What a screen shows, however it was read: an image in RGB, its black
// patches (four-connected, a square or squares that touch), the pixels of
// neither black nor the background (blended or scaled edges, shadows,
// boxes), and the black pixels counted or compared between two images, for
// screens too full of squares to tell them apart. Areas given as ignored
// (the pointer's image, a corner no monitor shows) count for nothing.
//
// Every folder of tests reads its screens through this: tests/wayland
// (grim), tests/desktops (grim, kwin's ScreenShot2, XWayland's windows),
// tests/x11 and tests/wine (the X server's image, x_picture.h), and the
// benchmarks where they look at the squares; each takes its screenshot its
// own way and hands the pixels here.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb black{0, 0, 0};
inline constexpr Rgb white{0xff, 0xff, 0xff};

// "#rrggbb", as sway's configuration and the failure messages write it.
std::string hex(Rgb colour);
std::ostream& operator<<(std::ostream& out, const Rgb& colour);  // as hex()
// From 0xRRGGBB, as X servers and Win32 hold a colour.
constexpr Rgb rgb_of(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value >> 16U), static_cast<std::uint8_t>(value >> 8U),
            static_cast<std::uint8_t>(value)};
}

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    bool operator==(const Rect&) const = default;
};

std::string describe(const Rect& rect);                         // "WxH+X+Y"
std::ostream& operator<<(std::ostream& out, const Rect& rect);  // as describe()

// A screenshot, in the pixels it was taken in (an output's own, at its
// scale), row by row.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels;

    Image() = default;
    // All of it in one colour.
    Image(int width, int height, Rgb colour);

    Rgb at(int x, int y) const { return pixels[index(x, y)]; }
    Rgb& at(int x, int y) { return pixels[index(x, y)]; }

private:
    std::size_t index(int x, int y) const
    {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
    }
};

// A P6 image (grim's -t ppm, the desktops' test client's kwin screenshots);
// throws std::runtime_error when the data is not one, or is cut short.
Image parse_ppm(const std::string& data);

// One connected patch of black pixels, four-connected.
struct Patch {
    Rect bounds;
    int pixels = 0;
    // A filled rectangle: one square, or squares that make one up.
    bool solid() const { return pixels == bounds.width * bounds.height; }
    // Its middle pixel in pixels scale times larger (a logical pixel of an
    // output at that scale): where a click lands on it.
    Rect centre_logical(int scale) const;
};

std::string describe(const Patch& patch);  // "WxH+X+Y", " (not filled)" unless solid

// What an image shows: its black patches, and how many pixels are neither
// black nor the background, with the first of them.
struct Scene {
    int width = 0;  // the image's
    int height = 0;
    std::vector<Patch> patches;  // in the order their top-left pixels come, row by row
    int stray_pixels = 0;
    Rgb first_stray{};
    Rect first_stray_at{};
};
Scene analyse(const Image& image, Rgb background, const std::vector<Rect>& ignored);

// The solid patches: squares, or squares that make up a rectangle.
std::size_t solid_count(const Scene& scene);
// The solid squares that touch no edge of the image (none cut off): their
// centres are safe to click.
std::vector<Patch> whole_squares(const Scene& scene);

// Black pixels outside ignored.
long black_pixels(const Image& image, const std::vector<Rect>& ignored = {});
// Pixels outside ignored, black or not (ignored areas that overlap are
// counted once each: they are few and apart).
long pixels_outside(const Image& image, const std::vector<Rect>& ignored);

// The first pixel (outside ignored, in before's pixels, row by row) that is
// black in before and not in after, if any: squares that stay leave every
// black pixel black. Where the screen changed between them, only the pixels
// of before that after still has: after at scale times before's (each pixel
// before, scale by scale of them after), its mode larger or smaller.
std::optional<Rect> first_black_lost(const Image& before, const Image& after,
                                     const std::vector<Rect>& ignored = {}, int scale = 1);

// The first block (row by row) of side by side pixels, all black, wholly
// inside within: a place surely on a square (side 3), or black no square
// makes (side 16, larger than any square).
std::optional<Rect> black_block(const Image& image, int side, const Rect& within);
inline std::optional<Rect> black_block(const Image& image, int side)
{
    return black_block(image, side, {0, 0, image.width, image.height});
}

}  // namespace test_support
