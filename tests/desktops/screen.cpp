// SPDX-License-Identifier: MIT
// What a screen shows of the program (see screen.h).
#include "screen.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace desktop_test {

// Turns screenshot bytes into an account of the black patches on the screen and the pixels that
// don't belong there. Bytes pass through parse_ppm, which rejects malformed data by throwing, into
// an Image; analyse then reads that image pixel by pixel and returns a Scene. The remaining
// functions word colours and rectangles as text. Nothing is kept between calls.
std::string hex(Rgb colour)
{
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "%02x%02x%02x", colour.red, colour.green, colour.blue);
    return text.data();
}

std::string describe(const Rect& rect)
{
    std::ostringstream text;
    text << rect.width << 'x' << rect.height << '+' << rect.x << '+' << rect.y;
    return text.str();
}

Rgb Image::at(int x, int y) const
{
    // Rows lie one after another without padding, three bytes a pixel: in an image 10 wide, (2, 1)
    // starts at byte (1 * 10 + 2) * 3 = 36. The caller must keep x and y inside the image.
    const auto i =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3U;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

Image parse_ppm(const std::string& data)
{
    // P6, width, height, maximum value, one whitespace, then the pixels.
    std::istringstream header{data};
    std::string magic;
    int max_value = 0;
    Image image;
    header >> magic >> image.width >> image.height >> max_value;
    // Takes one byte only, as the first pixel's bytes may themselves have the value of whitespace.
    header.get();
    const auto start = static_cast<std::size_t>(header.tellg());
    const auto bytes = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3U;
    // After a failed header read, start is meaningless, so the stream is tested before start is
    // used. Bytes beyond the pixels are accepted and dropped.
    if (magic != "P6" || max_value != 255 || !header || data.size() < start + bytes) {
        throw std::runtime_error("the screenshot is not a P6 image (" + std::to_string(data.size()) +
                                 " bytes)");
    }
    image.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                     data.begin() + static_cast<std::ptrdiff_t>(start + bytes));
    return image;
}

// Scans row by row and flood-fills from each black pixel not yet seen, so patches come ordered by
// their topmost row, then by the leftmost pixel in it. Ignored areas count neither as black nor as
// stray, and they bound a fill.
Scene analyse(const Image& image, Rgb background, const std::vector<Rect>& ignored)
{
    Scene scene;
    const auto is_ignored = [&ignored](int x, int y) {
        return std::any_of(ignored.begin(), ignored.end(),
                           [x, y](const Rect& r) { return r.contains(x, y); });
    };
    const auto index = [&image](int x, int y) {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
               static_cast<std::size_t>(x);
    };
    std::vector<bool> seen(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
    std::vector<std::pair<int, int>> stack;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (seen[index(x, y)] || is_ignored(x, y)) {
                continue;
            }
            const Rgb c = image.at(x, y);
            if (c != black) {
                if (c != background && scene.stray_pixels++ == 0) {
                    scene.first_stray = c;
                    scene.first_stray_at = {x, y, 1, 1};
                }
                continue;
            }
            Patch patch{{x, y, 1, 1}, 0};
            int right = x;
            int bottom = y;
            stack.assign(1, {x, y});
            // Marked when pushed, not when popped; otherwise a pixel with two black neighbours
            // could be stacked and counted twice.
            seen[index(x, y)] = true;
            while (!stack.empty()) {
                const auto [px, py] = stack.back();
                stack.pop_back();
                ++patch.pixels;
                patch.bounds.x = std::min(patch.bounds.x, px);
                patch.bounds.y = std::min(patch.bounds.y, py);
                right = std::max(right, px);
                bottom = std::max(bottom, py);
                // Only side neighbours join: squares sharing an edge merge into one patch, those
                // touching at a corner stay apart.
                for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                    const int nx = px + dx;
                    const int ny = py + dy;
                    if (nx >= 0 && ny >= 0 && nx < image.width && ny < image.height && !seen[index(nx, ny)] &&
                        !is_ignored(nx, ny) && image.at(nx, ny) == black) {
                        seen[index(nx, ny)] = true;
                        stack.emplace_back(nx, ny);
                    }
                }
            }
            // Both ends are inclusive: columns 4 to 6 give 6 - 4 + 1 = 3.
            patch.bounds.width = right - patch.bounds.x + 1;
            patch.bounds.height = bottom - patch.bounds.y + 1;
            scene.patches.push_back(patch);
        }
    }
    return scene;
}

}  // namespace desktop_test
