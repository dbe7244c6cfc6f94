// SPDX-License-Identifier: MIT
// What bench_wayland reads of the screen (see screenshot.h).
#include "screenshot.h"

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <string>

#include "probe.h"

namespace bench_wayland {

// Which pixels of sway's output are black (a square's), by row; and when
// the screenshot's first byte came, by which time grim had its frame.
std::vector<bool> black_pixels(const sway& compositor, std::int64_t* captured_by)
{
    std::int64_t first_byte = 0;
    std::istringstream file{grim_screenshot(compositor, &first_byte)};
    if (captured_by != nullptr) {
        *captured_by = first_byte;
    }
    std::string magic;
    int width = 0;
    int height = 0;
    int maximum = 0;
    file >> magic >> width >> height >> maximum;
    file.get();
    if (magic != "P6" || width != screen_width || height != screen_height || maximum != 255) {
        throw std::runtime_error("grim's screenshot is not a PPM of the output's size");
    }
    std::vector<char> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    file.read(rgb.data(), static_cast<std::streamsize>(rgb.size()));
    if (!file) {
        throw std::runtime_error("grim's screenshot is cut short");
    }
    std::vector<bool> black(rgb.size() / 3);
    for (std::size_t i = 0; i < black.size(); ++i) {
        black[i] = rgb[3 * i] == 0 && rgb[3 * i + 1] == 0 && rgb[3 * i + 2] == 0;
    }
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
