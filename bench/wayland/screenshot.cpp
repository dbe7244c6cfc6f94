// SPDX-License-Identifier: MIT
// What bench_wayland reads of the screen (see screenshot.h).
#include "screenshot.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "probe.h"
#include "screen_image.h"

namespace bench_wayland {

// Which pixels of sway's output are black (a square's), by row; and when
// the screenshot's first byte came, by which time grim had its frame.
std::vector<bool> black_pixels(const sway& compositor, std::int64_t* captured_by)
{
    std::int64_t first_byte = 0;
    const test_support::Image image = test_support::parse_ppm(grim_screenshot(compositor, &first_byte));
    if (captured_by != nullptr) {
        *captured_by = first_byte;
    }
    if (image.width != screen_width || image.height != screen_height) {
        throw std::runtime_error("grim's screenshot is not of the output's size");
    }
    std::vector<bool> black(image.pixels.size());
    std::transform(image.pixels.begin(), image.pixels.end(), black.begin(),
                   [](test_support::Rgb pixel) { return pixel == test_support::black; });
    return black;
}

// The pixels the first `count` squares cover, drawn as the clients draw them.
std::vector<bool> expected_squares(long count)
{
    std::vector<bool> covered(static_cast<std::size_t>(screen_width) * screen_height);
    probe::square_drawer draw;
    for (long k = 0; k < count; ++k) {
        const int side = draw.side();
        const int x = draw.coordinate(screen_width);
        const int y = draw.coordinate(screen_height);
        for (int row = y; row < std::min(y + side, screen_height); ++row) {
            for (int column = x; column < std::min(x + side, screen_width); ++column) {
                covered[static_cast<std::size_t>(row) * screen_width + static_cast<std::size_t>(column)] =
                    true;
            }
        }
    }
    return covered;
}

}  // namespace bench_wayland
