// SPDX-License-Identifier: MIT
// Harness for the integration tests: the real dead-pixels binary on the
// test's X server, and an XCB client that watches the program's windows,
// reads their state back from the server and sends input through XTEST.
// Processes, pipes, Xvfb and the program's run (its streams, banner, closing
// line and ending: program_run.h) are the support library's.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "deadline.h"
#include "fd.h"
#include "process.h"
#include "program_run.h"
#include "screen_image.h"
#include "xvfb_server.h"

namespace harness {

// Processes, pipes, deadlines and Xvfb come from the tests' support library.
using namespace test_support;

// ---------------------------------------------------------------------------
// The program under test: the support library's run (program_run.h), of the
// binary the tests were built with, straight on the test's X server.

using DeadPixelsRun = ProgramRun;

// display nullopt starts it with DISPLAY unset; more variables as
// environment_changes says (faketime.h's faster clock, say).
DeadPixelsRun start_dead_pixels(
    const std::optional<std::string>& display, StandardOutput standard_output = StandardOutput::piped,
    const std::map<std::string, std::optional<std::string>>& environment_changes = {});

// ---------------------------------------------------------------------------
// XCB

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
// Replies, events and errors: XCB hands them over malloc'd.
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// Reply of a request, with any error dropped (the reply is then null).
template <class Reply, class Cookie>
XcbPtr<Reply> reply_of(xcb_connection_t* connection, Cookie cookie,
                       Reply* (*get_reply)(xcb_connection_t*, Cookie, xcb_generic_error_t**))
{
    xcb_generic_error_t* error = nullptr;
    XcbPtr<Reply> reply{get_reply(connection, cookie, &error)};
    std::free(error);
    return reply;
}

struct ConnectionDeleter {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

struct Point {
    int x = 0;
    int y = 0;
};

// An area of the screen, as images take them (screen_image.h).
using test_support::Rect;

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int border = 0;

    // The area the window takes on its parent, border included.
    Rect outer() const { return {x, y, width + 2 * border, height + 2 * border}; }
    bool operator==(const Geometry&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Geometry& geometry);

// One property of a window as the server holds it.
struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    int format = 0;  // 8, 16 or 32
    std::string bytes;

    bool operator==(const Property&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Property& property);

// What the observer has learnt about one top-level window from its events.
struct WindowHistory {
    xcb_window_t id = XCB_WINDOW_NONE;
    Clock::time_point created_at;
    Geometry geometry;  // as of the last event about it
    std::optional<Clock::time_point> first_mapped_at;
    Geometry geometry_when_first_mapped;
    bool override_redirect_when_first_mapped = false;
    bool unmapped_or_destroyed = false;
    bool destroyed = false;
};

// A client of the test's own on the server: it sees every top-level window
// come and go (it listens on the root window before anything else starts),
// and tells the program's windows from its own by their resource ids.
class Observer {
public:
    explicit Observer(const std::string& display);

    xcb_connection_t* connection() const { return connection_.get(); }
    xcb_window_t root() const { return screen_->root; }
    Rect screen_rect() const { return {0, 0, screen_->width_in_pixels, screen_->height_in_pixels}; }

    // Reads events as they arrive until done() holds, the deadline passes or
    // the connection breaks. Tells whether done() held.
    bool wait_until(const std::function<bool()>& done, Clock::time_point deadline);
    bool wait_for_squares(std::size_t count, Clock::time_point deadline);
    bool wait_for_program_windows_destroyed(Clock::time_point deadline);

    // The program's windows known so far, in the order they were created.
    std::vector<const WindowHistory*> program_windows() const;
    // The program's windows that have been mapped, in the order they were.
    std::vector<const WindowHistory*> squares() const;
    // How many of the program's windows were mapped after the first of them
    // was unmapped or destroyed.
    std::size_t squares_mapped_after_removal_began() const { return maps_after_removal_; }
    // FocusOut events on windows of the observer's own.
    std::size_t focus_out_count() const { return focus_outs_; }

    // Read back from the server as it is now.
    std::vector<xcb_window_t> stacking_order();  // the root's children, lowest first
    std::vector<xcb_window_t> live_program_windows();
    XcbPtr<xcb_get_window_attributes_reply_t> attributes(xcb_window_t window) const;
    std::optional<Geometry> geometry(xcb_window_t window) const;
    // What the screen shows in an on-screen rectangle.
    Image pixels(Rect area) const;
    xcb_window_t input_focus() const;
    xcb_atom_t atom(const std::string& name) const;
    std::string atom_name(xcb_atom_t atom) const;
    // Every property the window has, by name; nothing for a window that is gone.
    std::map<std::string, Property> properties(xcb_window_t window) const;
    // The size of the screen as it is now (it follows a resolution change).
    Rect current_screen_rect() const;
    xcb_window_t top_level_under_pointer() const;
    // A point of the window that no window above it covers and that lies on
    // the screen, as near its centre as can be; nothing if there is none.
    std::optional<Point> uncovered_point_of(xcb_window_t window);

    // The test's own windows and requests.
    // An ordinary managed-style window (not override-redirect) with a white
    // background, mapped, whose focus changes are counted.
    xcb_window_t create_ordinary_window(Rect area);
    void set_input_focus(xcb_window_t window);
    bool grab_pointer();
    bool grab_keyboard();
    void ungrab_all();

    // A round trip: every request sent so far has been processed, and the
    // events it caused have been read.
    void sync();
    // The same round trip, given up at the deadline: tells whether the
    // server answered by then, as it does not while another client holds
    // it grabbed.
    bool sync_by(Clock::time_point deadline);

private:
    bool is_own(xcb_window_t window) const;
    void handle(const xcb_generic_event_t& event);
    void read_queued_events();

    Connection connection_;
    const xcb_screen_t* screen_ = nullptr;
    std::map<xcb_window_t, WindowHistory> windows_;
    std::vector<xcb_window_t> creation_order_;
    std::vector<xcb_window_t> map_order_;
    bool removal_began_ = false;
    std::size_t maps_after_removal_ = 0;
    std::size_t focus_outs_ = 0;
};

// Keysyms the tests use.
inline constexpr xcb_keysym_t keysym_escape = 0xff1b;
inline constexpr xcb_keysym_t keysym_shift_l = 0xffe1;
inline constexpr xcb_keysym_t keysym_control_l = 0xffe3;
inline constexpr xcb_keysym_t keysym_a = 0x0061;

// Input as if from the real devices, through XTEST on the observer's
// connection. Every call returns once the server has processed it.
class FakeInput {
public:
    explicit FakeInput(Observer& observer);

    void move_pointer_to(Point point);
    // Presses and releases, with these keys held down around it.
    void click(std::uint8_t button, const std::vector<xcb_keysym_t>& held = {});
    // Two clicks sent in one go, so both are queued before either is handled.
    void double_click(std::uint8_t button);
    void tap_key(xcb_keysym_t key, const std::vector<xcb_keysym_t>& held = {});

private:
    xcb_keycode_t keycode_of(xcb_keysym_t keysym) const;
    void send(std::uint8_t type, std::uint8_t detail, Point point = {});
    void press_keys(const std::vector<xcb_keysym_t>& keys);
    void release_keys(const std::vector<xcb_keysym_t>& keys);

    Observer& observer_;
    xcb_keycode_t min_keycode_ = 0;
    int keysyms_per_keycode_ = 0;
    std::vector<xcb_keysym_t> keysyms_;
};

}  // namespace harness
