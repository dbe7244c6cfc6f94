// SPDX-License-Identifier: MIT
// An X client of its own that watches the screen the program draws on and
// drives it with XTEST, as a user with a mouse and keyboard would (the
// input is tests/support's x_client.h, as every X client of the tests has it).
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screen_image.h"
#include "x_client.h"

namespace wine_test {

struct x_window {
    xcb_window_t id = 0;
    test_support::Rect area;  // on the root, border left out
    bool viewable = false;
    bool override_redirect = false;
};

class x_screen {
public:
    // Throws std::runtime_error when the display cannot be reached.
    explicit x_screen(const std::string& display);

    int width() const { return width_; }
    int height() const { return height_; }

    // The top-level windows whose _NET_WM_PID is pid, which Wine sets to the
    // Unix process id of the Windows process that owns them.
    std::vector<x_window> windows_of(std::uint32_t pid);

    // Whether every pixel the screen shows of the area has the colour
    // 0xRRGGBB; nullopt when none of it is on the screen.
    std::optional<bool> shows_colour(const test_support::Rect& area, std::uint32_t rgb);

    // What the screen shows, every monitor of it.
    test_support::Image capture();

    // A window of the test's own over the whole screen, in one colour,
    // below whatever is mapped after it: it stands for the windows a user
    // has open, and tells which presses reach it. One at a time.
    void open_backdrop(std::uint32_t rgb);
    void close_backdrop();
    // Presses of a button on the backdrop since the last call, waiting for
    // the first one until the deadline.
    int backdrop_presses(std::chrono::steady_clock::time_point until);

    // Moves the pointer to (x, y), holds the modifier keys, presses and
    // releases the button `presses` times, then lets go of the keys.
    void click(int x, int y, std::uint8_t button, const std::vector<std::uint32_t>& modifier_keysyms,
               int presses = 1);
    void move_pointer(int x, int y);

private:
    void sync();

    test_support::Connection connection_;
    xcb_window_t root_ = 0;
    int width_ = 0;
    int height_ = 0;
    int bits_per_pixel_ = 0;
    xcb_atom_t wm_pid_ = XCB_ATOM_NONE;
    xcb_window_t backdrop_ = 0;
    std::optional<test_support::FakeInput> input_;
};

}  // namespace wine_test
