// SPDX-License-Identifier: MIT
// The tests' X client, shared by tests/x11, tests/x11_desktops, tests/wine,
// tests/desktops (mutter's XWayland) and the benchmarks: an observer that
// sees every top-level window come and go and reads what the screen and the
// program's windows' shapes show at one moment, input through XTEST
// (pointer moves, clicks, a click on a square, keys by keysym), and the
// small requests they all make (a round trip, an atom, a point that shows a
// window). Replies are owned as x_reply.h's XReply; a resource's client is
// x_picture.h's client_of.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "deadline.h"
#include "screen_image.h"
#include "x_picture.h"
#include "x_reply.h"

namespace test_support {

struct ConnectionDeleter {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

struct Point {
    int x = 0;
    int y = 0;
};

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
    // Changes to its shapes that the observer heard of (it listens from
    // the window's creation on, so one made at once may come first).
    std::size_t shape_changes = 0;
};

// The two shapes of a window (SHAPE): where it shows, where it takes the
// pointer.
enum class ShapeKind { bounding, input };

// What a user sees and what the program's windows hold at one moment, read
// under a server grab: the screen, and over an area of the same size the
// union of the shapes of the program's shown windows, black in white.
struct Moment {
    Image screen;
    Image bounding;
    Image input;
    std::vector<xcb_window_t> shown;  // the program's viewable windows, lowest first
};

// A client of the test's own on the server: it sees every top-level window
// come and go (it listens on the root window before anything else starts),
// and tells the program's windows from its own by their resource ids. What
// the program shows it reads from the screen: a square is a patch of black.
class Observer {
public:
    explicit Observer(const std::string& display);

    xcb_connection_t* connection() const { return connection_.get(); }
    xcb_window_t root() const { return screen_->root; }
    Rect screen_rect() const { return {0, 0, screen_->width_in_pixels, screen_->height_in_pixels}; }

    // Reads events as they arrive until done() holds, the deadline passes or
    // the connection breaks, and asks done() at least every `every` (the
    // screen changes without an event). Tells whether done() held.
    bool wait_until(const std::function<bool()>& done, Clock::time_point deadline,
                    Clock::duration every = Clock::duration::max());
    // Until the screen shows count black patches (squares that touch make
    // one: the wait errs long); the background is what is not black.
    bool wait_for_squares(std::size_t count, Clock::time_point deadline);
    bool wait_for_mapped_windows(std::size_t count, Clock::time_point deadline);
    bool wait_for_program_windows_destroyed(Clock::time_point deadline);
    // Until the screen shows no black pixel outside ignored.
    bool wait_for_clear_screen(Clock::time_point deadline, const std::vector<Rect>& ignored = {});

    // The program's windows known so far, in the order they were created.
    std::vector<const WindowHistory*> program_windows() const;
    // The program's windows that have been mapped, in the order they were.
    std::vector<const WindowHistory*> mapped_windows() const;
    // How many of the program's windows were mapped after the first of them
    // was unmapped or destroyed.
    std::size_t windows_mapped_after_removal_began() const { return maps_after_removal_; }
    // Shape changes heard of on the program's windows, all together.
    std::size_t shape_changes() const { return shape_changes_; }
    // FocusOut events on windows of the observer's own.
    std::size_t focus_out_count() const { return focus_outs_; }
    // Presses of any button that reached this window of the observer's own.
    std::size_t presses_on(xcb_window_t window) const;

    // Read back from the server as it is now.
    std::vector<xcb_window_t> stacking_order();  // the root's children, lowest first
    std::vector<xcb_window_t> live_program_windows();
    // The program's viewable windows, lowest first.
    std::vector<xcb_window_t> shown_program_windows();
    XReply<xcb_get_window_attributes_reply_t> attributes(xcb_window_t window) const;
    std::optional<Geometry> geometry(xcb_window_t window) const;
    // What the screen shows in an on-screen rectangle, and all of it.
    Image pixels(Rect area) const;
    Image screenshot() const { return pixels(current_screen_rect()); }
    // The union of the shapes of these windows over an area of the root,
    // black on white.
    Image shape_picture(const std::vector<xcb_window_t>& windows, ShapeKind kind, Rect area) const;
    // The screen and the program's shapes, at one moment.
    Moment moment();
    xcb_window_t input_focus() const;
    xcb_atom_t atom(const std::string& name) const;
    std::string atom_name(xcb_atom_t atom) const;
    // Every property the window has, by name; nothing for a window that is gone.
    std::map<std::string, Property> properties(xcb_window_t window) const;
    // The size of the screen as it is now (it follows a resolution change).
    Rect current_screen_rect() const;
    xcb_window_t top_level_under_pointer() const;
    std::uint32_t client_of(xcb_window_t window) const
    {
        return test_support::client_of(connection(), window);
    }
    bool is_programs(xcb_window_t window) const { return !is_own(window); }
    // Windows of this client (a compositor's) are not the program's either,
    // from now on; nor ever are those of the server itself (client 0).
    void not_the_programs(std::uint32_t client) { other_clients_.push_back(client); }

    // The test's own windows and requests.
    // An ordinary managed-style window (not override-redirect) with a white
    // background, mapped, whose focus changes and button presses are counted.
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
    std::uint8_t shape_event_ = 0;  // SHAPE's first event
    std::map<xcb_window_t, WindowHistory> windows_;
    std::vector<xcb_window_t> creation_order_;
    std::vector<xcb_window_t> map_order_;
    bool removal_began_ = false;
    std::size_t maps_after_removal_ = 0;
    std::size_t shape_changes_ = 0;
    std::size_t focus_outs_ = 0;
    std::map<xcb_window_t, std::size_t> presses_;
    std::vector<std::uint32_t> other_clients_;
};

// The program's delay between squares.
inline constexpr Clock::duration tick = std::chrono::milliseconds{200};
inline constexpr std::uint8_t primary_button = 1;
// Larger than any square: a block of black this big is no square's.
inline constexpr int biggest_square = 15;

// A point surely on a square in the shot: the middle of a block of 3 by 3
// black pixels (no square is smaller), none of them black in before if
// given (a square new since then); nothing if there is none.
std::optional<Point> point_on_a_square(const Image& shot, const Image* before = nullptr);
// A point of the window's box that the screen shows white and no black
// pixel lies within 2 px of, but one within 6 px does: beside a square.
std::optional<Point> point_beside_a_square(const Image& shot, const Rect& box);
// What is wrong with a moment: the screen not black exactly where the
// program's windows show, those windows not taking the pointer exactly
// there, or black in a block larger than any square (a window's box);
// nothing when it is right. ignored: areas of the screen left out.
std::optional<std::string> fault_of(const Moment& moment, const std::vector<Rect>& ignored = {});

// Keysyms the tests use.
inline constexpr xcb_keysym_t keysym_escape = 0xff1b;
inline constexpr xcb_keysym_t keysym_shift_l = 0xffe1;
inline constexpr xcb_keysym_t keysym_control_l = 0xffe3;
inline constexpr xcb_keysym_t keysym_a = 0x0061;

// The server's keyboard mapping, read once: which key gives a keysym.
class Keymap {
public:
    // Throws std::runtime_error when the server does not answer.
    explicit Keymap(xcb_connection_t* connection);
    // The first key that gives it unshifted, else shifted and so on; throws
    // std::runtime_error when no key gives it.
    xcb_keycode_t keycode_of(xcb_keysym_t keysym) const;

private:
    xcb_keycode_t min_keycode_ = 0;
    std::size_t keysyms_per_keycode_ = 0;
    std::vector<xcb_keysym_t> keysyms_;
};

// Input as if from the real devices, through XTEST on a client's connection.
// Every call but send_click returns once the server has processed it (and,
// on an observer's connection, its events have been read).
class FakeInput {
public:
    // Throws std::runtime_error when the server has no XTEST.
    explicit FakeInput(Observer& observer);
    // On any client's connection; sync is the round trip after each call
    // (a plain one, throwing std::runtime_error once the server is gone,
    // when none is given).
    FakeInput(xcb_connection_t* connection, xcb_window_t root, std::function<void()> sync = {});

    void move_pointer_to(Point point);
    // Moves there, then clicks.
    void click_at(Point point, std::uint8_t button, const std::vector<xcb_keysym_t>& held = {},
                  int presses = 1);
    // Presses and releases `presses` times in one go (all queued before the
    // first is handled), with these keys held down around them.
    void click(std::uint8_t button, const std::vector<xcb_keysym_t>& held = {}, int presses = 1);
    // Two clicks sent in one go, so both are queued before either is handled.
    void double_click(std::uint8_t button) { click(button, {}, 2); }
    // A click or a motion (absolute, on the current screen) sent without
    // waiting for the server: for a benchmark that times what follows it, or
    // sends many.
    void send_click(std::uint8_t button);
    void send_motion(Point point) { send(XCB_MOTION_NOTIFY, 0, point); }
    void tap_key(xcb_keysym_t key, const std::vector<xcb_keysym_t>& held = {});

private:
    void send(std::uint8_t type, std::uint8_t detail, Point point = {});
    void press_keys(const std::vector<xcb_keysym_t>& keys);
    void release_keys(const std::vector<xcb_keysym_t>& keys);

    xcb_connection_t* connection_;
    xcb_window_t root_;
    std::function<void()> sync_;
    Keymap keymap_;
};

// A plain round trip: every request sent so far has been processed. Throws
// std::runtime_error when the server is gone.
void round_trip(xcb_connection_t* connection);
// The atom of that name, made if need be; throws std::runtime_error when
// the server does not answer.
xcb_atom_t intern_atom(xcb_connection_t* connection, const std::string& name);

// A point on the screen that shows the topmost of these windows (lowest
// first) that is viewable: the middle of the first rectangle of its
// bounding shape that lies wholly on the screen (the whole window where it
// is not shaped; a tile cut to its squares shows only them). Nothing when
// none does.
std::optional<Point> point_showing(xcb_connection_t* connection,
                                   const std::vector<xcb_window_t>& lowest_first, Rect screen);

// Clicks the primary button on a square the observer sees on the screen
// (point_on_a_square); tells where, nothing (and no click) when it sees none.
std::optional<Point> click_on_a_square(Observer& observer, FakeInput& input);
}  // namespace test_support
