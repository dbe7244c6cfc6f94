// SPDX-License-Identifier: MIT
// Screenshots and what they show (see scene.h).
#include "scene.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace wayland_test {

// Eight characters hold the '#', six digits and the closing zero, and %02x pads each channel to
// two digits, so {255, 0, 16} gives "#ff0010". Sway's configuration takes the text as it is;
// open_window drops the '#' first.
std::string hex(Rgb c)
{
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "#%02x%02x%02x", c.red, c.green, c.blue);
    return text.data();
}

// Throws unless the header is read whole, has 255 as its maximum (one byte a channel) and is
// followed by enough pixel bytes. "P6\n2 1\n255\n" is 11 characters, so a 2x1 image needs 11 + 6 =
// 17 bytes; bytes beyond that are ignored.
Image parse_ppm(const std::string& data)
{
    // P6, width, height, maximum value, one whitespace, then the pixels.
    std::istringstream header{data};
    std::string magic;
    int max_value = 0;
    Image image;
    header >> magic >> image.width >> image.height >> max_value;
    // Exactly one character is taken here: skipping all whitespace could swallow first pixels
    // whose bytes look like blanks.
    header.get();
    // After a failed read tellg() gives -1, which turns into a huge offset; the test of header
    // below comes before the size comparison, so that offset is never used.
    const auto start = static_cast<std::size_t>(header.tellg());
    const auto bytes = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3U;
    if (magic != "P6" || max_value != 255 || !header || data.size() < start + bytes) {
        throw std::runtime_error("grim's screenshot is not a P6 image (" + std::to_string(data.size()) +
                                 " bytes)");
    }
    image.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                     data.begin() + static_cast<std::ptrdiff_t>(start + bytes));
    return image;
}

// Pixels lie row by row, three bytes each: in an image 4 wide, (1, 2) starts at (2 * 4 + 1) * 3 =
// 27. The caller must keep x and y inside the image.
Rgb Image::at(int x, int y) const
{
    const auto i =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3U;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// Turns image pixels into logical units, rounding down: bounds of 40x40 at (100, 60) with scale 2
// give (60, 40). The result counts from the screenshot's corner, not from the layout's.
Rect Blob::centre_logical(int scale) const
{
    return {(bounds.x + bounds.width / 2) / scale, (bounds.y + bounds.height / 2) / scale, 1, 1};
}

namespace {

bool in_any(const std::vector<Rect>& rects, int x, int y)
{
    return std::any_of(rects.begin(), rects.end(), [x, y](const Rect& r) { return r.contains(x, y); });
}

}  // namespace

// Scans row by row, so blobs come in the order of their topmost row, then of their leftmost pixel
// on it. Ignored pixels are neither stray nor part of a patch, and a patch that runs into an
// ignored area is cut off there.
Scene analyse(const Image& image, Rgb background, const std::vector<Rect>& ignored)
{
    Scene scene;
    scene.width = image.width;
    scene.height = image.height;
    std::vector<bool> seen(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
    const auto index = [&image](int x, int y) {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
               static_cast<std::size_t>(x);
    };
    std::vector<std::pair<int, int>> stack;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (seen[index(x, y)] || in_any(ignored, x, y)) {
                continue;
            }
            const Rgb c = image.at(x, y);
            if (c != black) {
                // The counter goes up only for a pixel that is not the background, and its old
                // value of 0 picks out the first one to be recorded.
                if (c != background && scene.stray_pixels++ == 0) {
                    scene.first_stray = c;
                    scene.first_stray_at = {x, y, 1, 1};
                }
                continue;
            }
            // Flood-fill one black patch, four-connected.
            Blob blob{{x, y, 1, 1}, 0};
            // The far edges are kept apart from the bounds while the patch grows, because a lower
            // row can move bounds.x to the left and a width worked out earlier would then be
            // wrong.
            int right = x;
            int bottom = y;
            stack.assign(1, {x, y});
            seen[index(x, y)] = true;
            while (!stack.empty()) {
                const auto [px, py] = stack.back();
                stack.pop_back();
                ++blob.pixels;
                blob.bounds.x = std::min(blob.bounds.x, px);
                blob.bounds.y = std::min(blob.bounds.y, py);
                right = std::max(right, px);
                bottom = std::max(bottom, py);
                for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                    const int nx = px + dx;
                    const int ny = py + dy;
                    // The range tests must stay first, as index() and at() need coordinates inside
                    // the image.
                    if (nx >= 0 && ny >= 0 && nx < image.width && ny < image.height && !seen[index(nx, ny)] &&
                        !in_any(ignored, nx, ny) && image.at(nx, ny) == black) {
                        // Marked when pushed, not when popped, so that a pixel reached from two
                        // neighbours is stacked and counted once.
                        seen[index(nx, ny)] = true;
                        stack.emplace_back(nx, ny);
                    }
                }
            }
            // Both edges are inclusive, hence the 1: columns 5 to 9 are 5 wide.
            blob.bounds.width = right - blob.bounds.x + 1;
            blob.bounds.height = bottom - blob.bounds.y + 1;
            scene.blobs.push_back(blob);
        }
    }
    return scene;
}

std::size_t solid_count(const Scene& scene)
{
    return static_cast<std::size_t>(
        std::count_if(scene.blobs.begin(), scene.blobs.end(), [](const Blob& b) { return b.solid(); }));
}

// A square that touches the image's edge is left out, since part of it may lie beyond. In an image
// 100 wide, a 10-wide square at x = 89 passes and one at x = 90 does not.
std::vector<Blob> whole_squares(const Scene& scene)
{
    std::vector<Blob> found;
    for (const Blob& b : scene.blobs) {
        const Rect& r = b.bounds;
        if (b.solid() && r.width == r.height && r.x > 0 && r.y > 0 && r.x + r.width < scene.width &&
            r.y + r.height < scene.height) {
            found.push_back(b);
        }
    }
    return found;
}

std::string describe(const Blob& blob)
{
    std::ostringstream text;
    text << blob.bounds.width << 'x' << blob.bounds.height << '+' << blob.bounds.x << '+' << blob.bounds.y;
    return text.str();
}

long black_pixels(const Image& image, const std::vector<Rect>& ignored)
{
    long count = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (image.at(x, y) == black && !in_any(ignored, x, y)) {
                ++count;
            }
        }
    }
    return count;
}

// Each pixel of before stands for a block of scale x scale pixels in after, and one pixel of the
// block that is not black makes it lost. The ignored areas and the result are in before's pixels.
// Black that is new in after is not reported.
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
    // Only the area both images cover is compared: with before 100 wide, after 150 wide and scale
    // 2, that is 75 columns.
    const int height = std::min(before.height, after.height / scale);
    const int width = std::min(before.width, after.width / scale);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (before.at(x, y) == black && !in_any(ignored, x, y) && !black_after(x, y)) {
                return Rect{x, y, 1, 1};
            }
        }
    }
    return std::nullopt;
}

}  // namespace wayland_test
