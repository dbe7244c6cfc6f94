// SPDX-License-Identifier: MIT
// The test's own client on its X server: what it asks of the server (atoms,
// selection owners, the window manager's check window), the windows it
// puts up (a white window over the whole screen, the way another program
// would), its probe of whether anything composites, and input through
// XTEST as if from the real devices (tests/support's x_client.h, as every
// X client of the tests has it).
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "deadline.h"
#include "screen_image.h"
#include "x_client.h"

namespace x_desktops {

using test_support::Clock;
using test_support::Connection;
using test_support::Point;
using test_support::Rect;

class XClient {
public:
    // Throws std::runtime_error when the display cannot be reached.
    explicit XClient(const std::string& display);

    xcb_connection_t* connection() const { return connection_.get(); }
    xcb_window_t root() const { return screen_->root; }
    Rect screen_rect() const { return {0, 0, screen_->width_in_pixels, screen_->height_in_pixels}; }
    xcb_atom_t atom(const std::string& name) const;
    xcb_window_t selection_owner(const std::string& selection) const;
    // Takes the selection with a window of its own, as a compositing
    // manager does, and keeps it while this client lives.
    void own_selection(const std::string& selection);
    // The window a window manager names in _NET_SUPPORTING_WM_CHECK on the
    // root and on that window itself, or none while there is none.
    xcb_window_t window_manager_check() const;

    // A white window over the whole screen, mapped: ordinary (a window
    // manager's to place, asked to make it fullscreen) or override-redirect
    // (put where it is asked). Presses of the buttons on it are kept for
    // button_press().
    xcb_window_t create_fullscreen_window(bool override_redirect);
    // Below every other window before it is mapped, where no window
    // manager restacks it.
    void lower(xcb_window_t window);
    void map(xcb_window_t window);
    void unmap(xcb_window_t window);
    void focus(xcb_window_t window);
    // Whether the window is viewable and covers the whole screen.
    bool covers_screen(xcb_window_t window) const;
    bool viewable(xcb_window_t window) const;
    // Where it lies on the screen and whether it is viewable, for messages.
    std::string describe_window(xcb_window_t window) const;
    // For messages: the windows the pointer is in, from the root down to
    // the deepest (with whose client each is), and whether some client
    // holds the pointer grabbed (the grab tried and let go again).
    std::string describe_pointer();
    // The first press on one of its windows, in root coordinates, by the
    // deadline.
    std::optional<Point> button_press(Clock::time_point deadline);

    // Whether a 32-bit window half transparent shows blended with what
    // lies below (a white window of its own), at the top-left corner of the
    // screen: something composites.
    // Made and gone again within the call; it looks until the deadline.
    bool composites(Clock::time_point deadline);
    // What the last look of composites() saw, 0xRRGGBB.
    std::uint32_t last_probe_pixel() const { return last_probe_pixel_; }

    // No pointer image on the screen while this client lives (the software
    // pointer is drawn into the screen's pixels).
    void hide_pointer();
    void move_pointer(Point to);
    // Presses and releases the button at the point.
    void click(Point at, std::uint8_t button = 1);

    // Every request sent so far processed.
    void sync() const;

private:
    // Where a window lies on the root (its border left out) and whether it
    // is viewable; nothing once it is gone.
    struct Placement {
        Rect area;
        bool viewable = false;
    };
    std::optional<Placement> placement(xcb_window_t window) const;

    Connection connection_;
    const xcb_screen_t* screen_ = nullptr;
    std::optional<test_support::FakeInput> input_;
    std::optional<Point> pressed_;
    std::uint32_t last_probe_pixel_ = 0;
};

}  // namespace x_desktops
