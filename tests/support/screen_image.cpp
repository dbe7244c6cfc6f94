// SPDX-License-Identifier: MIT
// What a screen shows (see screen_image.h).
#include "screen_image.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace test_support {

// Turns a screenshot into an Image and answers questions about its black pixels: the patches they
// form, how many there are, which one went missing first and where a solid block lies. parse_ppm
// copies the raw bytes in; the scans then go row by row, so a first hit is the topmost, then the
// leftmost. analyse, black_pixels and first_black_lost take their ignored areas from a map of one
// flag per pixel, made anew for each call, so no state outlasts a call. solid_count and
// whole_squares work on the patches that analyse collected.
static_assert(sizeof(Rgb) == 3, "an image's pixels are copied in as bytes");

std::string hex(Rgb colour)
{
    // Seven characters, as in #336699, and the terminating zero fill the eight exactly.
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "#%02x%02x%02x", colour.red, colour.green, colour.blue);
    return text.data();
}

std::ostream& operator<<(std::ostream& out, const Rgb& colour)
{
    return out << hex(colour);
}

std::string describe(const Rect& rect)
{
    std::ostringstream text;
    text << rect.width << 'x' << rect.height << '+' << rect.x << '+' << rect.y;
    return text.str();
}

std::ostream& operator<<(std::ostream& out, const Rect& rect)
{
    return out << describe(rect);
}

// Both sides are widened before they are multiplied, so the product is not taken in int. A
// negative side would become a huge count here, which is why parse_ppm refuses one first.
Image::Image(int width, int height, Rgb colour)
    : width(width),
      height(height),
      pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), colour)
{
}

Image parse_ppm(const std::string& data)
{
    // P6, width, height, maximum value, one whitespace, then the pixels.
    std::istringstream header{data};
    std::string magic;
    int max_value = 0;
    int width = 0;
    int height = 0;
    header >> magic >> width >> height >> max_value;
    // Takes exactly one character: skipping white space here would also eat leading pixel bytes of
    // value 10 or 32.
    header.get();
    // A header with nothing after it fails the get() above and is refused here, so tellg() below
    // has a valid position. A maximum of 255 means one byte a channel, which the copy into Rgb
    // relies on.
    if (magic != "P6" || max_value != 255 || !header || width < 0 || height < 0) {
        throw std::runtime_error("the screenshot is not a P6 image (" + std::to_string(data.size()) +
                                 " bytes)");
    }
    const auto start = static_cast<std::size_t>(header.tellg());
    Image image{width, height, black};
    const std::size_t bytes = image.pixels.size() * sizeof(Rgb);
    // With a header of 11 bytes, a 2 by 2 image needs 11 + 2 * 2 * 3 = 23 bytes. Bytes beyond the
    // pixels are ignored.
    if (data.size() < start + bytes) {
        throw std::runtime_error("the screenshot is cut short: " + std::to_string(data.size() - start) +
                                 " of " + std::to_string(bytes) + " bytes of pixels");
    }
    std::memcpy(image.pixels.data(), data.data() + start, bytes);
    return image;
}

Rect Patch::centre_logical(int scale) const
{
    // Integer division: a 3 by 3 patch at 2,2 has its middle at 3,3, which is logical pixel 1,1 at
    // scale 2.
    return {(bounds.x + bounds.width / 2) / scale, (bounds.y + bounds.height / 2) / scale, 1, 1};
}

std::string describe(const Patch& patch)
{
    return describe(patch.bounds) + (patch.solid() ? "" : " (not filled)");
}

namespace {

// Where a pixel of the image is marked, one flag each.
class PixelMarks {
public:
    explicit PixelMarks(const Image& image)
        : width_(image.width),
          marks_(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
    {
    }
    // Marks the pixel and tells whether it was marked before. The coordinates are not checked, so
    // callers keep them inside the image.
    bool test_and_set(int x, int y)
    {
        const auto i =
            static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x);
        const bool was = marks_[i];
        marks_[i] = true;
        return was;
    }

private:
    int width_;
    std::vector<bool> marks_;
};

// The ignored areas marked on the image once, so that each pixel's look is
// one flag however many areas there are.
PixelMarks ignored_marks(const Image& image, const std::vector<Rect>& ignored)
{
    PixelMarks marks{image};
    for (const Rect& area : ignored) {
        // Clipped to the image: an area may start at negative coordinates or reach past an edge,
        // and one wholly outside marks nothing.
        for (int y = std::max(area.y, 0); y < std::min(area.y + area.height, image.height); ++y) {
            for (int x = std::max(area.x, 0); x < std::min(area.x + area.width, image.width); ++x) {
                marks.test_and_set(x, y);
            }
        }
    }
    return marks;
}

}  // namespace

Scene analyse(const Image& image, Rgb background, const std::vector<Rect>& ignored)
{
    Scene scene;
    scene.width = image.width;
    scene.height = image.height;
    // Ignored pixels start out seen: neither a patch nor stray.
    PixelMarks seen = ignored_marks(image, ignored);
    std::vector<std::pair<int, int>> stack;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (seen.test_and_set(x, y)) {
                continue;
            }
            const Rgb colour = image.at(x, y);
            if (colour != black) {
                // The count's old value of 0 picks out the first stray pixel; the background never
                // raises it.
                if (colour != background && scene.stray_pixels++ == 0) {
                    scene.first_stray = colour;
                    scene.first_stray_at = {x, y, 1, 1};
                }
                continue;
            }
            // Flood-fill one black patch; a non-black pixel is marked seen
            // only by the scan above, which still has to judge it.
            Patch patch{{x, y, 1, 1}, 0};
            int right = x;
            int bottom = y;
            // A stack of its own instead of recursion, so a patch as large as the screen does not
            // exhaust the call stack. The scan has already marked the start pixel, and neighbours
            // are marked as they are pushed, so each pixel is counted once.
            stack.assign(1, {x, y});
            while (!stack.empty()) {
                const auto [px, py] = stack.back();
                stack.pop_back();
                ++patch.pixels;
                patch.bounds.x = std::min(patch.bounds.x, px);
                patch.bounds.y = std::min(patch.bounds.y, py);
                right = std::max(right, px);
                bottom = std::max(bottom, py);
                for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                    const int nx = px + dx;
                    const int ny = py + dy;
                    // The order matters: the bounds come before at(), which checks nothing, and
                    // the colour before the mark, or a stray neighbour would be marked seen and
                    // never counted.
                    if (nx >= 0 && ny >= 0 && nx < image.width && ny < image.height &&
                        image.at(nx, ny) == black && !seen.test_and_set(nx, ny)) {
                        stack.emplace_back(nx, ny);
                    }
                }
            }
            // The left edge may have moved during the fill, so the width waits until now. right is
            // the last black column itself, hence the 1: columns 1 to 3 are 3 wide.
            patch.bounds.width = right - patch.bounds.x + 1;
            patch.bounds.height = bottom - patch.bounds.y + 1;
            scene.patches.push_back(patch);
        }
    }
    return scene;
}

std::size_t solid_count(const Scene& scene)
{
    return static_cast<std::size_t>(
        std::count_if(scene.patches.begin(), scene.patches.end(), [](const Patch& p) { return p.solid(); }));
}

std::vector<Patch> whole_squares(const Scene& scene)
{
    std::vector<Patch> found;
    for (const Patch& p : scene.patches) {
        const Rect& r = p.bounds;
        // Strict on all four sides: in an image 10 wide, a square at x 8 of width 2 ends at 10 and
        // is left out.
        if (p.solid() && r.width == r.height && r.x > 0 && r.y > 0 && r.x + r.width < scene.width &&
            r.y + r.height < scene.height) {
            found.push_back(p);
        }
    }
    return found;
}

long black_pixels(const Image& image, const std::vector<Rect>& ignored)
{
    PixelMarks skip = ignored_marks(image, ignored);
    long count = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            // Each pixel is visited once, so the mark left behind by test_and_set changes no later
            // answer.
            count += image.at(x, y) == black && !skip.test_and_set(x, y) ? 1 : 0;
        }
    }
    return count;
}

long pixels_outside(const Image& image, const std::vector<Rect>& ignored)
{
    long inside = 0;
    for (const Rect& r : ignored) {
        // The overlap with the image; without the outer max, an area wholly outside would give a
        // negative side.
        const int w = std::max(0, std::min(r.x + r.width, image.width) - std::max(r.x, 0));
        const int h = std::max(0, std::min(r.y + r.height, image.height) - std::max(r.y, 0));
        inside += static_cast<long>(w) * h;
    }
    return static_cast<long>(image.width) * image.height - inside;
}

std::optional<Rect> first_black_lost(const Image& before, const Image& after,
                                     const std::vector<Rect>& ignored, int scale)
{
    const auto black_after = [&after, scale](int x, int y) {
        for (int dy = 0; dy < scale; ++dy) {
            for (int dx = 0; dx < scale; ++dx) {
                if (after.at(x * scale + dx, y * scale + dy) != black) {
                    return false;
                }
            }
        }
        return true;
    };
    PixelMarks skip = ignored_marks(before, ignored);
    // Rounded down, so a pixel is compared only if its whole block lies in after: 5 columns at
    // scale 2 cover 2 of before's.
    const int height = std::min(before.height, after.height / scale);
    const int width = std::min(before.width, after.width / scale);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (before.at(x, y) == black && !skip.test_and_set(x, y) && !black_after(x, y)) {
                return Rect{x, y, 1, 1};
            }
        }
    }
    return std::nullopt;
}

std::optional<Rect> black_block(const Image& image, int side, const Rect& within)
{
    const int left = std::max(within.x, 0);
    const int top = std::max(within.y, 0);
    const int right = std::min(within.x + within.width, image.width);
    const int bottom = std::min(within.y + within.height, image.height);
    // Also settles an empty area or one outside the image, before the table below is sized from
    // differences that could be negative.
    if (side <= 0 || right - left < side || bottom - top < side) {
        return std::nullopt;
    }
    // Black pixels in the rectangle from (left, top) to (x, y), exclusive:
    // each block's count in four looks, not side by side of them.
    const auto stride = static_cast<std::size_t>(right - left) + 1;
    // One row and one column more than the area, left at 0, so the recurrence needs no special
    // case at the top and left.
    std::vector<int> sums(stride * (static_cast<std::size_t>(bottom - top) + 1));
    const auto sum = [&](int x, int y) -> int& {
        return sums[static_cast<std::size_t>(y - top) * stride + static_cast<std::size_t>(x - left)];
    };
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            sum(x + 1, y + 1) = sum(x, y + 1) + sum(x + 1, y) - sum(x, y) + (image.at(x, y) == black ? 1 : 0);
        }
    }
    for (int y = top; y + side <= bottom; ++y) {
        for (int x = left; x + side <= right; ++x) {
            // The whole, less the strips to the left and above, plus the corner that both took
            // away. For side 3 only a count of 9 is a full block.
            if (sum(x + side, y + side) - sum(x, y + side) - sum(x + side, y) + sum(x, y) == side * side) {
                return Rect{x, y, side, side};
            }
        }
    }
    return std::nullopt;
}

}  // namespace test_support
