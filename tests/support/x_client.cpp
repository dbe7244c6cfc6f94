// SPDX-License-Identifier: MIT
// The tests' X client (see x_client.h).
#include "x_client.h"

#include <xcb/shape.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply
#include <xcb/xtest.h>

#include <algorithm>
#include <limits>
#include <span>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace test_support {

using namespace std::chrono_literals;

// Prints in the style of X geometry strings, such as 15x15+40+60 border 0. A negative offset keeps
// the plus sign, so x = -5 comes out as +-5.
std::ostream& operator<<(std::ostream& out, const Geometry& geometry)
{
    return out << geometry.width << "x" << geometry.height << "+" << geometry.x << "+" << geometry.y
               << " border " << geometry.border;
}

// Connects, picks the screen the display string names and selects the root's events. It throws
// when a step fails, so an Observer that exists has a working connection, SHAPE and its event
// selection in place.
Observer::Observer(const std::string& display)
{
    int screen_number = 0;
    // xcb_connect hands back an object even when it fails, so connection_ takes it first and the
    // error is asked for afterwards.
    connection_.reset(xcb_connect(display.c_str(), &screen_number));
    if (xcb_connection_has_error(connection_.get()) != 0) {
        throw std::runtime_error("cannot connect to X display " + display);
    }
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection_.get()));
    // The setup lists the screens in order and can only be walked one by one: for display ":0.1"
    // screen_number is 1 and the iterator moves once.
    for (int i = 0; i < screen_number; ++i) {
        xcb_screen_next(&roots);
    }
    // Points into the setup data, which belongs to the connection: it is valid only as long as the
    // connection is.
    screen_ = roots.data;
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(connection(), &xcb_shape_id);
    if (shape == nullptr || shape->present == 0) {
        throw std::runtime_error("the X server at " + display + " has no SHAPE");
    }
    // The server assigns extension event numbers at run time, so handle() must add this base to
    // XCB_SHAPE_NOTIFY.
    shape_event_ = shape->first_event;

    // Before the program starts, so that not one of its windows goes unseen.
    const std::uint32_t event_mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // The checked request waits for the server's verdict, so the selection is in force, and not
    // merely queued, when the constructor returns.
    XReply<xcb_generic_error_t> error{xcb_request_check(
        connection(),
        xcb_change_window_attributes_checked(connection(), root(), XCB_CW_EVENT_MASK, &event_mask))};
    if (error) {
        throw std::runtime_error("cannot listen on the root window of " + display);
    }
}

// Tells by the high bits of the id, which the server gives out per client. With mask 0x1fffff and
// base 0x400000, window 0x400003 has client part 0x400000 and is our own. Client part 0 is the
// server itself, as for the root window. Entries of other_clients_ must be masked the same way to
// match.
bool Observer::is_own(xcb_window_t window) const
{
    const xcb_setup_t* setup = xcb_get_setup(connection());
    const std::uint32_t client = window & ~setup->resource_id_mask;
    return client == setup->resource_id_base || client == 0 ||
           std::find(other_clients_.begin(), other_clients_.end(), client) != other_clients_.end();
}

// Turns one event into the history in windows_ and the counters. Every path that reads events ends
// here, and the wait functions and getters look only at what it has recorded. Times are those of
// handling, not of the server, so events left unread for a while get a later time.
void Observer::handle(const xcb_generic_event_t& event)
{
    const auto now = Clock::now();
    const auto known = [this](xcb_window_t window) -> WindowHistory* {
        const auto found = windows_.find(window);
        return found == windows_.end() ? nullptr : &found->second;
    };
    // The top bit marks events sent by another client with SendEvent; without the mask those would
    // miss their case. Errors have type 0 and fall to the default.
    switch (event.response_type & ~0x80) {
    case XCB_CREATE_NOTIFY: {
        const auto& create = reinterpret_cast<const xcb_create_notify_event_t&>(event);
        // Windows kept out here never enter windows_, so known() gives null for them and the later
        // cases skip them without asking is_own() again.
        if (is_own(create.window)) {
            break;
        }
        WindowHistory& window = windows_[create.window];
        window.id = create.window;
        window.created_at = now;
        window.geometry = {create.x, create.y, create.width, create.height, create.border_width};
        creation_order_.push_back(create.window);
        // Unchecked: the window may be gone already.
        xcb_shape_select_input(connection(), create.window, 1);
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        // Keeps the geometry current even before the window is mapped, which the snapshot taken at
        // the first map relies on.
        if (WindowHistory* window = known(configure.window)) {
            window->geometry = {configure.x, configure.y, configure.width, configure.height,
                                configure.border_width};
        }
        break;
    }
    case XCB_MAP_NOTIFY: {
        const auto& map = reinterpret_cast<const xcb_map_notify_event_t&>(event);
        WindowHistory* window = known(map.window);
        // Only the first map counts: a window that is unmapped and mapped again keeps its first
        // time and geometry and is not put into map_order_ twice.
        if (window == nullptr || window->first_mapped_at) {
            break;
        }
        window->first_mapped_at = now;
        window->geometry_when_first_mapped = window->geometry;
        window->override_redirect_when_first_mapped = map.override_redirect != 0;
        map_order_.push_back(map.window);
        // Counts windows first shown after any program window was unmapped or destroyed. This
        // depends on events being handled in the order they came.
        if (removal_began_) {
            ++maps_after_removal_;
        }
        break;
    }
    case XCB_UNMAP_NOTIFY: {
        const auto& unmap = reinterpret_cast<const xcb_unmap_notify_event_t&>(event);
        if (WindowHistory* window = known(unmap.window)) {
            window->unmapped_or_destroyed = true;
            removal_began_ = true;
        }
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto& destroy = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
        if (WindowHistory* window = known(destroy.window)) {
            // A window that was never mapped is destroyed without an UnmapNotify, so both flags
            // are set here.
            window->unmapped_or_destroyed = true;
            window->destroyed = true;
            removal_began_ = true;
        }
        break;
    }
    case XCB_BUTTON_PRESS: {
        const auto& press = reinterpret_cast<const xcb_button_press_event_t&>(event);
        // Counted under the window the event was reported to, which during a pointer grab is the
        // grabbing window and not the one under the pointer.
        ++presses_[press.event];
        break;
    }
    case XCB_FOCUS_OUT: {
        const auto& focus_out = reinterpret_cast<const xcb_focus_out_event_t&>(event);
        if (is_own(focus_out.event)) {
            ++focus_outs_;
        }
        break;
    }
    default:
        // Not a case label, because shape_event_ is known only at run time.
        if ((event.response_type & ~0x80) == shape_event_ + XCB_SHAPE_NOTIFY) {
            const auto& shape = reinterpret_cast<const xcb_shape_notify_event_t&>(event);
            if (WindowHistory* window = known(shape.affected_window)) {
                ++window->shape_changes;
                ++shape_changes_;
            }
        }
        // Errors of requests on windows that have gone meanwhile, and
        // events of no interest.
        break;
    }
}

// Handles only what xcb has already read from the socket; it neither reads more nor waits. It is
// therefore of use after a reply has been received, which brings in the events sent before it.
void Observer::read_queued_events()
{
    while (XReply<xcb_generic_event_t> event{xcb_poll_for_queued_event(connection())}) {
        handle(*event);
    }
}

// Each round handles the events that have come, tests the condition, and sleeps until the
// connection has data, `every` has passed or the deadline is reached. The condition is tested at
// least once, even with a deadline already past. A broken connection ends the wait with false,
// unless the condition holds.
bool Observer::wait_until(const std::function<bool()>& done, Clock::time_point deadline,
                          Clock::duration every)
{
    for (;;) {
        // An endless stream of events (two clients raising themselves in
        // turn) must not keep this past its deadline.
        while (XReply<xcb_generic_event_t> event{xcb_poll_for_event(connection())}) {
            handle(*event);
            if (Clock::now() >= deadline) {
                return done();
            }
        }
        if (done()) {
            return true;
        }
        const auto now = Clock::now();
        if (now >= deadline || xcb_connection_has_error(connection()) != 0) {
            return false;
        }
        // Sleeps no longer than `every`, since what the condition looks at may change without an
        // event, and events that xcb read along with a reply no longer make the descriptor
        // readable. Comparing with the time left, instead of adding first, keeps a very large
        // `every` from overflowing. With 5 ms left and 20 ms asked for, it wakes at the deadline.
        const auto wake = every >= deadline - now ? deadline : now + every;
        wait_readable(xcb_get_file_descriptor(connection()), wake);
    }
}

// Takes a new screenshot at each test, at least every 20 ms while idle, because drawing on the
// screen need not send any event selected here.
bool Observer::wait_for_squares(std::size_t count, Clock::time_point deadline)
{
    return wait_until([&] { return analyse(screenshot(), white, {}).patches.size() >= count; }, deadline,
                      std::chrono::milliseconds{20});
}

// map_order_ only grows, so windows that have been mapped and are gone by now still count.
bool Observer::wait_for_mapped_windows(std::size_t count, Clock::time_point deadline)
{
    return wait_until([&] { return map_order_.size() >= count; }, deadline);
}

bool Observer::wait_for_program_windows_destroyed(Clock::time_point deadline)
{
    return wait_until(
        [&] {
            // True as well when no program window has been seen yet, so a caller that means the
            // end of a run must first wait for windows to appear.
            return std::all_of(windows_.begin(), windows_.end(),
                               [](const auto& entry) { return entry.second.destroyed; });
        },
        deadline);
}

bool Observer::wait_for_clear_screen(Clock::time_point deadline, const std::vector<Rect>& ignored)
{
    return wait_until([&] { return black_pixels(screenshot(), ignored) == 0; }, deadline,
                      std::chrono::milliseconds{10});
}

// Looks up without operator[], so asking about a window that got no press gives 0 and adds no
// entry.
std::size_t Observer::presses_on(xcb_window_t window) const
{
    const auto found = presses_.find(window);
    return found == presses_.end() ? 0 : found->second;
}

// In order of creation, destroyed windows included. The pointers lead into windows_, so later
// events change what they show; copy the history to keep a state.
std::vector<const WindowHistory*> Observer::program_windows() const
{
    std::vector<const WindowHistory*> windows;
    for (const xcb_window_t id : creation_order_) {
        windows.push_back(&windows_.at(id));
    }
    return windows;
}

// In the order of the first map, whether or not the windows are still mapped.
std::vector<const WindowHistory*> Observer::mapped_windows() const
{
    std::vector<const WindowHistory*> windows;
    for (const xcb_window_t id : map_order_) {
        windows.push_back(&windows_.at(id));
    }
    return windows;
}

// The root's children from the lowest to the topmost, as QueryTree lists them, with our own
// windows among them. Empty if the request fails.
std::vector<xcb_window_t> Observer::stacking_order()
{
    const auto tree = reply_of(connection(), xcb_query_tree(connection(), root()), xcb_query_tree_reply);
    std::vector<xcb_window_t> children;
    if (tree) {
        const xcb_window_t* first = xcb_query_tree_children(tree.get());
        children.assign(first, first + xcb_query_tree_children_length(tree.get()));
    }
    // The events that came before the reply, so that mapped_windows() matches.
    read_queued_events();
    return children;
}

// Asks the server instead of the recorded history, so it holds what exists at this moment, mapped
// or not, still lowest first.
std::vector<xcb_window_t> Observer::live_program_windows()
{
    std::vector<xcb_window_t> windows = stacking_order();
    std::erase_if(windows, [this](xcb_window_t window) { return is_own(window); });
    return windows;
}

// Sends all requests before reading the first reply, so the whole list costs about one round trip
// more and not one for each window. Replies are taken by the same index, which keeps the stacking
// order. A window destroyed in between gives no reply and is left out.
std::vector<xcb_window_t> Observer::shown_program_windows()
{
    std::vector<xcb_window_t> windows = live_program_windows();
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(windows.size());
    for (const xcb_window_t window : windows) {
        cookies.push_back(xcb_get_window_attributes(connection(), window));
    }
    std::vector<xcb_window_t> shown;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto reply = reply_of(connection(), cookies[i], xcb_get_window_attributes_reply);
        if (reply && reply->map_state == XCB_MAP_STATE_VIEWABLE) {
            shown.push_back(windows[i]);
        }
    }
    return shown;
}

// Paints the union of the windows' shapes black on white, in coordinates relative to the area's
// corner. All requests go out before any reply is read. Overlaps are painted twice to no effect,
// so the order of the windows does not matter.
Image Observer::shape_picture(const std::vector<xcb_window_t>& windows, ShapeKind kind, Rect area) const
{
    Image picture{area.width, area.height, white};
    const auto shape_kind = kind == ShapeKind::bounding ? XCB_SHAPE_SK_BOUNDING : XCB_SHAPE_SK_INPUT;
    std::vector<std::pair<xcb_get_geometry_cookie_t, xcb_shape_get_rectangles_cookie_t>> cookies;
    cookies.reserve(windows.size());
    for (const xcb_window_t window : windows) {
        cookies.emplace_back(xcb_get_geometry(connection(), window),
                             xcb_shape_get_rectangles(connection(), window, shape_kind));
    }
    for (const auto& [geometry_cookie, rectangles_cookie] : cookies) {
        const auto geometry = reply_of(connection(), geometry_cookie, xcb_get_geometry_reply);
        const auto rectangles = reply_of(connection(), rectangles_cookie, xcb_shape_get_rectangles_reply);
        if (!geometry || !rectangles) {
            continue;  // gone meanwhile
        }
        const xcb_rectangle_t* first = xcb_shape_get_rectangles_rectangles(rectangles.get());
        const int count = xcb_shape_get_rectangles_rectangles_length(rectangles.get());
        // Relative to the window's origin inside its border.
        const int origin_x = geometry->x + geometry->border_width - area.x;
        const int origin_y = geometry->y + geometry->border_width - area.y;
        for (const xcb_rectangle_t& r : std::span{first, static_cast<std::size_t>(count)}) {
            // Clips to the picture. With the window at x = 100 without a border, area.x = 40 and a
            // rectangle at 5 that is 10 wide, origin_x is 60 and columns 65 to 74 are painted;
            // right is 75 and exclusive. A rectangle wholly outside leaves an empty range, so the
            // loops do nothing.
            const int left = std::max(0, origin_x + r.x);
            const int top = std::max(0, origin_y + r.y);
            const int right = std::min(area.width, origin_x + r.x + r.width);
            const int bottom = std::min(area.height, origin_y + r.y + r.height);
            for (int y = top; y < bottom; ++y) {
                for (int x = left; x < right; ++x) {
                    picture.at(x, y) = black;
                }
            }
        }
    }
    return picture;
}

// Takes the list of shown windows, both kinds of shape and the pixels under one server grab, so
// that other clients cannot change anything between the requests. Without it fault_of() would
// compare different instants. The inner scope ends the grab before sync() makes its round trip and
// handles the events.
Moment Observer::moment()
{
    Moment now;
    {
        const ServerGrab grab{connection()};
        now.shown = shown_program_windows();
        const Rect screen = current_screen_rect();
        now.bounding = shape_picture(now.shown, ShapeKind::bounding, screen);
        now.input = shape_picture(now.shown, ShapeKind::input, screen);
        now.screen = pixels(screen);
    }
    sync();
    return now;
}

// Null if the window is gone, so callers must test the result.
XReply<xcb_get_window_attributes_reply_t> Observer::attributes(xcb_window_t window) const
{
    return reply_of(connection(), xcb_get_window_attributes(connection(), window),
                    xcb_get_window_attributes_reply);
}

// The position is that of the outer corner of the border, relative to the parent, while width and
// height leave the border out. Nothing is returned for a window that is gone.
std::optional<Geometry> Observer::geometry(xcb_window_t window) const
{
    const auto reply = reply_of(connection(), xcb_get_geometry(connection(), window), xcb_get_geometry_reply);
    if (!reply) {
        return std::nullopt;
    }
    return Geometry{reply->x, reply->y, reply->width, reply->height, reply->border_width};
}

Image Observer::pixels(Rect area) const
{
    return root_image(connection(), root(), area);
}

std::ostream& operator<<(std::ostream& out, const Property& property)
{
    out << "type " << property.type << " format " << property.format << " \"";
    for (const char c : property.bytes) {
        if (c >= ' ' && c <= '~') {
            out << c;
        } else {
            // The cast to unsigned char keeps high bytes from being sign-extended: 0xe9 prints as
            // \xe9 and not as \xffffffe9. The stream is set back to decimal for whatever follows.
            // Digits are not padded, so a newline prints as \xa.
            out << "\\x" << std::hex << static_cast<int>(static_cast<unsigned char>(c)) << std::dec;
        }
    }
    return out << "\"";
}

xcb_atom_t Observer::atom(const std::string& name) const
{
    return intern_atom(connection(), name);
}

// Falls back to a text with the number, such as "atom 300", so that printing a property never
// fails on an unknown atom.
std::string Observer::atom_name(xcb_atom_t atom) const
{
    const auto reply = reply_of(connection(), xcb_get_atom_name(connection(), atom), xcb_get_atom_name_reply);
    if (!reply) {
        return "atom " + std::to_string(atom);
    }
    // The name in the reply has no terminating zero, so its length must be given.
    return {xcb_get_atom_name_name(reply.get()),
            static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get()))};
}

// Reads each property in turn, with one round trip for its value and one for its name. A window
// that is gone gives an empty map.
std::map<std::string, Property> Observer::properties(xcb_window_t window) const
{
    std::map<std::string, Property> found;
    const auto list =
        reply_of(connection(), xcb_list_properties(connection(), window), xcb_list_properties_reply);
    if (!list) {
        return found;
    }
    const xcb_atom_t* atoms = xcb_list_properties_atoms(list.get());
    for (int i = 0; i < xcb_list_properties_atoms_length(list.get()); ++i) {
        // GetProperty counts the wanted length in units of four bytes. A quarter of the 32-bit
        // maximum, 1073741823 units or 4294967292 bytes, asks for the whole value and still fits
        // 32 bits when turned into bytes.
        const auto value =
            reply_of(connection(),
                     xcb_get_property(connection(), 0, window, atoms[i], XCB_GET_PROPERTY_TYPE_ANY, 0,
                                      std::numeric_limits<std::uint32_t>::max() / 4),
                     xcb_get_property_reply);
        if (!value || value->type == XCB_ATOM_NONE) {
            continue;  // gone meanwhile
        }
        const auto* data = static_cast<const char*>(xcb_get_property_value(value.get()));
        found[atom_name(atoms[i])] =
            Property{value->type, value->format,
                     // The length is in bytes, whatever the format.
                     std::string{data, static_cast<std::size_t>(xcb_get_property_value_length(value.get()))}};
    }
    return found;
}

// Asks for the root's geometry each time, because the size in screen_ is that of the moment of
// connecting and does not follow a later resize.
Rect Observer::current_screen_rect() const
{
    const auto now = geometry(root());
    if (!now) {
        throw std::runtime_error("GetGeometry of the root failed");
    }
    return {0, 0, now->width, now->height};
}

xcb_window_t Observer::input_focus() const
{
    const auto focus = reply_of(connection(), xcb_get_input_focus(connection()), xcb_get_input_focus_reply);
    return focus ? focus->focus : xcb_window_t{XCB_WINDOW_NONE};
}

// The child of the root that holds the pointer, not a deeper descendant. None when the pointer is
// over the bare root, and also when the request fails.
xcb_window_t Observer::top_level_under_pointer() const
{
    const auto pointer =
        reply_of(connection(), xcb_query_pointer(connection(), root()), xcb_query_pointer_reply);
    return pointer ? pointer->child : xcb_window_t{XCB_WINDOW_NONE};
}

xcb_window_t Observer::create_ordinary_window(Rect area)
{
    const xcb_window_t window = xcb_generate_id(connection());
    // The values must stand in the order of their mask bits, background pixel before event mask.
    // The two event kinds chosen feed presses_ and focus_outs_ in handle().
    const std::uint32_t values[] = {screen_->white_pixel,
                                    XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(connection(), XCB_COPY_FROM_PARENT, window, root(), static_cast<std::int16_t>(area.x),
                      static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_map_window(connection(), window);
    sync();
    return window;
}

// The server refuses the focus to a window that is not viewable; that error arrives as an event of
// type 0 and handle() ignores it. After the sync, a FocusOut this caused on one of our windows has
// been counted.
void Observer::set_input_focus(xcb_window_t window)
{
    xcb_set_input_focus(connection(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    sync();
}

// With owner_events 0 the presses during the grab are reported to the root, so presses_on(root())
// counts them. False if another client holds the pointer or the request fails.
bool Observer::grab_pointer()
{
    const auto grab = reply_of(
        connection(),
        xcb_grab_pointer(connection(), 0, root(), XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_WINDOW_NONE, XCB_CURSOR_NONE,
                         XCB_CURRENT_TIME),
        xcb_grab_pointer_reply);
    return grab && grab->status == XCB_GRAB_STATUS_SUCCESS;
}

bool Observer::grab_keyboard()
{
    const auto grab = reply_of(connection(),
                               xcb_grab_keyboard(connection(), 0, root(), XCB_CURRENT_TIME,
                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                               xcb_grab_keyboard_reply);
    return grab && grab->status == XCB_GRAB_STATUS_SUCCESS;
}

// Releasing a grab that is not held does nothing, so this may be called whichever of the two grabs
// succeeded.
void Observer::ungrab_all()
{
    xcb_ungrab_pointer(connection(), XCB_CURRENT_TIME);
    xcb_ungrab_keyboard(connection(), XCB_CURRENT_TIME);
    sync();
}

// On return the server has processed the earlier requests, and the events it sent before the reply
// have gone through handle(). A broken connection is not reported here, unlike in round_trip().
void Observer::sync()
{
    // Any request with a reply will do: its reply comes after all earlier ones.
    reply_of(connection(), xcb_get_input_focus(connection()), xcb_get_input_focus_reply);
    read_queued_events();
}

// Does what sync() does but gives up at the deadline, for a server that may not answer. True only
// if a real reply came.
bool Observer::sync_by(Clock::time_point deadline)
{
    xcb_connection_t* c = connection();
    const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(c);
    // Polling for a reply does not send what is still buffered; without the flush the request
    // might never leave and the wait would run to its deadline.
    xcb_flush(c);
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        // Reads what has come, without waiting for more.
        const bool in = xcb_poll_for_reply(c, cookie.sequence, &reply, &error) != 0;
        // An error also finishes the request, so `in` can be true with no reply; only a reply
        // counts as an answer.
        const bool answered = reply != nullptr;
        std::free(reply);
        std::free(error);
        // Data on the connection may be an event and not the reply, so a successful wait only
        // leads to another poll. The loop ends when the request is finished, the connection fails
        // or the deadline passes.
        if (in || xcb_connection_has_error(c) != 0 || !wait_readable(xcb_get_file_descriptor(c), deadline)) {
            if (!in) {
                // Whenever it comes, nobody is left to read it.
                xcb_discard_reply(c, cookie.sequence);
            }
            read_queued_events();
            return answered;
        }
    }
}

// Copies the server's whole keyboard table once; a later change of the layout is not seen. Both
// ends of the range count, so keycodes 8 to 255 make 248.
Keymap::Keymap(xcb_connection_t* connection)
{
    const xcb_setup_t* setup = xcb_get_setup(connection);
    min_keycode_ = setup->min_keycode;
    const auto mapping = reply_of(
        connection,
        xcb_get_keyboard_mapping(connection, setup->min_keycode,
                                 static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        xcb_get_keyboard_mapping_reply);
    // A width of zero must be refused here, as keycode_of() divides by it.
    if (!mapping || mapping->keysyms_per_keycode == 0) {
        throw std::runtime_error("GetKeyboardMapping failed");
    }
    keysyms_per_keycode_ = mapping->keysyms_per_keycode;
    const xcb_keysym_t* first = xcb_get_keyboard_mapping_keysyms(mapping.get());
    keysyms_.assign(first, first + xcb_get_keyboard_mapping_keysyms_length(mapping.get()));
}

// The table holds one row of keysyms per keycode. With two columns, rows {q, Q} and {w, W} and a
// lowest keycode of 8, w is found at index 1, column 0 and gives keycode 9. Q is found in column 1
// and gives keycode 8, but the caller must hold Shift itself to get it.
xcb_keycode_t Keymap::keycode_of(xcb_keysym_t keysym) const
{
    // Column by column: a key that gives the keysym unshifted comes first.
    const std::size_t keycode_count = keysyms_.size() / keysyms_per_keycode_;
    for (std::size_t column = 0; column < keysyms_per_keycode_; ++column) {
        for (std::size_t index = 0; index < keycode_count; ++index) {
            if (keysyms_[index * keysyms_per_keycode_ + column] == keysym) {
                return static_cast<xcb_keycode_t>(min_keycode_ + index);
            }
        }
    }
    throw std::runtime_error("no key gives keysym " + std::to_string(keysym));
}

namespace {

// Returns its argument so that the constructor can make the check inside its initialiser list.
xcb_connection_t* with_xtest(xcb_connection_t* connection)
{
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
    if (xtest == nullptr || xtest->present == 0) {
        throw std::runtime_error("the X server has no XTEST");
    }
    return connection;
}

}  // namespace

// The stored function refers to the observer, which must outlive this object. Syncing through it
// also handles the events each input causes, so its history is up to date after a click.
FakeInput::FakeInput(Observer& observer)
    : FakeInput(observer.connection(), observer.root(), [&observer] { observer.sync(); })
{
}

FakeInput::FakeInput(xcb_connection_t* connection, xcb_window_t root, std::function<void()> sync)
    : connection_(with_xtest(connection)), root_(root), sync_(std::move(sync)), keymap_(connection)
{
    // Without a function of the caller's, waiting is a bare round trip, which throws if the server
    // is gone and leaves events in the queue.
    if (!sync_) {
        sync_ = [connection] { round_trip(connection); };
    }
}

// Only queues the request: callers must sync or flush afterwards. The point matters for motion
// alone, as XTEST takes buttons and keys where the pointer and focus are.
void FakeInput::send(std::uint8_t type, std::uint8_t detail, Point point)
{
    xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME, root_,
                        static_cast<std::int16_t>(point.x), static_cast<std::int16_t>(point.y), 0);
}

void FakeInput::press_keys(const std::vector<xcb_keysym_t>& keys)
{
    for (const xcb_keysym_t key : keys) {
        send(XCB_KEY_PRESS, keymap_.keycode_of(key));
    }
}

void FakeInput::release_keys(const std::vector<xcb_keysym_t>& keys)
{
    // Last pressed, first released.
    std::for_each(keys.rbegin(), keys.rend(),
                  [this](xcb_keysym_t key) { send(XCB_KEY_RELEASE, keymap_.keycode_of(key)); });
}

// Returns once the server has processed the motion, so a following click() lands at the new place.
void FakeInput::move_pointer_to(Point point)
{
    const auto pointer =
        reply_of(connection_, xcb_query_pointer(connection_, root_), xcb_query_pointer_reply);
    if (pointer && pointer->same_screen == 0) {
        // XTEST moves the pointer on the screen it is on: to another screen
        // of the server it is warped.
        xcb_warp_pointer(connection_, XCB_WINDOW_NONE, root_, 0, 0, 0, 0, static_cast<std::int16_t>(point.x),
                         static_cast<std::int16_t>(point.y));
    }
    send(XCB_MOTION_NOTIFY, 0, point);  // detail 0: absolute
    sync_();
}

// The held keys stay down around all presses: two presses with Control give Control down, press,
// release, press, release, Control up. One sync at the end covers the whole sequence.
void FakeInput::click(std::uint8_t button, const std::vector<xcb_keysym_t>& held, int presses)
{
    press_keys(held);
    for (int press = 0; press < presses; ++press) {
        send(XCB_BUTTON_PRESS, button);
        send(XCB_BUTTON_RELEASE, button);
    }
    release_keys(held);
    sync_();
}

void FakeInput::click_at(Point point, std::uint8_t button, const std::vector<xcb_keysym_t>& held, int presses)
{
    move_pointer_to(point);
    click(button, held, presses);
}

// Flushes without waiting for the server, so no events are read here and the caller may act while
// the click is still on its way.
void FakeInput::send_click(std::uint8_t button)
{
    send(XCB_BUTTON_PRESS, button);
    send(XCB_BUTTON_RELEASE, button);
    xcb_flush(connection_);
}

void FakeInput::tap_key(xcb_keysym_t key, const std::vector<xcb_keysym_t>& held)
{
    press_keys(held);
    send(XCB_KEY_PRESS, keymap_.keycode_of(key));
    send(XCB_KEY_RELEASE, keymap_.keycode_of(key));
    release_keys(held);
    sync_();
}

void round_trip(xcb_connection_t* connection)
{
    // Any request with a reply will do: its reply comes after all earlier ones.
    if (!reply_of(connection, xcb_get_input_focus(connection), xcb_get_input_focus_reply)) {
        throw std::runtime_error("the X server is gone");
    }
}

// The atom is created if it does not exist yet, so a result does not show that anyone else uses
// the name.
xcb_atom_t intern_atom(xcb_connection_t* connection, const std::string& name)
{
    const auto reply = reply_of(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        xcb_intern_atom_reply);
    if (!reply) {
        throw std::runtime_error("InternAtom " + name + " failed");
    }
    return reply->atom;
}

// Goes from the topmost window down and returns the centre of the first bounding rectangle that
// lies wholly on the screen. A window at x = 100 without a border and with a part at 4 that is 10
// wide gives x = 104 + 5 = 109. Windows that are hidden or vanish between the requests are passed
// over.
std::optional<Point> point_showing(xcb_connection_t* connection,
                                   const std::vector<xcb_window_t>& lowest_first, Rect screen)
{
    // NOLINTNEXTLINE(modernize-loop-convert): clang 14 cannot parse std::ranges::reverse_view
    for (auto it = lowest_first.rbegin(); it != lowest_first.rend(); ++it) {
        const auto attributes =
            reply_of(connection, xcb_get_window_attributes(connection, *it), xcb_get_window_attributes_reply);
        const auto geometry = reply_of(connection, xcb_get_geometry(connection, *it), xcb_get_geometry_reply);
        if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
            continue;
        }
        const auto shape =
            reply_of(connection, xcb_shape_get_rectangles(connection, *it, XCB_SHAPE_SK_BOUNDING),
                     xcb_shape_get_rectangles_reply);
        if (!shape) {
            continue;
        }
        const xcb_rectangle_t* first = xcb_shape_get_rectangles_rectangles(shape.get());
        const int count = xcb_shape_get_rectangles_rectangles_length(shape.get());
        for (const xcb_rectangle_t& part : std::span{first, static_cast<std::size_t>(count)}) {
            const Rect on_root{geometry->x + geometry->border_width + part.x,
                               geometry->y + geometry->border_width + part.y, part.width, part.height};
            if (on_root.x >= screen.x && on_root.y >= screen.y &&
                on_root.x + on_root.width <= screen.x + screen.width &&
                on_root.y + on_root.height <= screen.y + screen.height) {
                return Point{on_root.x + on_root.width / 2, on_root.y + on_root.height / 2};
            }
        }
    }
    return std::nullopt;
}

// The point comes from a screenshot taken before the click, so the screen may have changed by the
// time the click arrives. Without a square nothing is clicked and nothing is returned.
std::optional<Point> click_on_a_square(Observer& observer, FakeInput& input)
{
    const std::optional<Point> point = point_on_a_square(observer.screenshot());
    if (point) {
        input.click_at(*point, primary_button);
    }
    return point;
}

// ---------------------------------------------------------------------------
// Reading the screen

std::optional<Point> point_on_a_square(const Image& shot, const Image* before)
{
    // Works on a copy in which whatever was black before is white, so only newly blackened pixels
    // can form a block. Both images must have the same size, since they are compared by index.
    Image fresh = shot;
    if (before != nullptr) {
        for (std::size_t i = 0; i < fresh.pixels.size(); ++i) {
            if (before->pixels[i] == black) {
                fresh.pixels[i] = white;
            }
        }
    }
    const std::optional<Rect> block = black_block(fresh, 3);
    if (!block) {
        return std::nullopt;
    }
    // The middle of the block: one found at (10, 20) covers 10 to 12 by 20 to 22 and gives (11,
    // 21), with black on every side of it.
    return Point{block->x + 1, block->y + 1};
}

// Finds the first white pixel in the box, row by row, whose nearest black pixel is 3 to 6 away,
// counting diagonal steps as one. For a lone square with its corner at (20, 20), that is (14, 14)
// if the box holds it; x = 18 beside the square would be too near.
std::optional<Point> point_beside_a_square(const Image& shot, const Rect& box)
{
    const auto black_within = [&](int x, int y, int distance) {
        for (int dy = -distance; dy <= distance; ++dy) {
            for (int dx = -distance; dx <= distance; ++dx) {
                const int px = x + dx;
                const int py = y + dy;
                // The neighbourhood of a pixel at the edge reaches outside the image, so the
                // bounds are tested before the pixel is read.
                if (px >= 0 && py >= 0 && px < shot.width && py < shot.height && shot.at(px, py) == black) {
                    return true;
                }
            }
        }
        return false;
    };
    for (int y = std::max(0, box.y); y < std::min(shot.height, box.y + box.height); ++y) {
        for (int x = std::max(0, box.x); x < std::min(shot.width, box.x + box.width); ++x) {
            if (shot.at(x, y) == white && !black_within(x, y, 2) && black_within(x, y, 6)) {
                return Point{x, y};
            }
        }
    }
    return std::nullopt;
}

// Nothing returned means no fault. Three checks run in order, and the first that fails gives the
// text: screen against bounding shape, input against bounding shape, then oversized black blocks.
// The three images must be of one size, as moment() makes them.
std::optional<std::string> fault_of(const Moment& moment, const std::vector<Rect>& ignored)
{
    const auto is_ignored = [&](int x, int y) {
        return std::any_of(ignored.begin(), ignored.end(), [&](const Rect& r) { return r.contains(x, y); });
    };
    std::ostringstream what;
    long screen_not_shape = 0;
    long shape_not_screen = 0;
    long input_not_bounding = 0;
    std::optional<Point> first_screen;
    std::optional<Point> first_input;
    for (int y = 0; y < moment.screen.height; ++y) {
        for (int x = 0; x < moment.screen.width; ++x) {
            if (is_ignored(x, y)) {
                continue;
            }
            const bool shows = moment.bounding.at(x, y) == black;
            const Rgb pixel = moment.screen.at(x, y);
            // Both directions count: a shape that is not black on the screen, and black where no
            // window shows. They share the first place found, which is the topmost and then
            // leftmost.
            if ((shows && pixel != black) || (!shows && pixel == black)) {
                ++(shows ? shape_not_screen : screen_not_shape);
                if (!first_screen) {
                    first_screen = Point{x, y};
                }
            }
            if ((moment.input.at(x, y) == black) != shows) {
                ++input_not_bounding;
                if (!first_input) {
                    first_input = Point{x, y};
                }
            }
        }
    }
    if (first_screen) {
        what << shape_not_screen << " pixels where the program's windows show are not black on the screen, "
             << screen_not_shape << " black pixels lie outside them; the first at " << first_screen->x << ","
             << first_screen->y << " (" << moment.screen.at(first_screen->x, first_screen->y) << ")";
        return what.str();
    }
    if (first_input) {
        what << input_not_bounding << " pixels where the program's windows take the pointer and do not show, "
             << "or show and do not take it; the first at " << first_input->x << "," << first_input->y;
        return what.str();
    }
    // The checks above pass for a window left as a full black rectangle, because its shape and the
    // screen agree; only the size of the block gives it away. The ignored areas are painted white
    // so that black in them cannot count.
    Image outside = moment.screen;
    for (const Rect& r : ignored) {
        // An ignored rectangle may reach past the screen, so it is clipped before painting.
        for (int y = std::max(0, r.y); y < std::min(outside.height, r.y + r.height); ++y) {
            for (int x = std::max(0, r.x); x < std::min(outside.width, r.x + r.width); ++x) {
                outside.at(x, y) = white;
            }
        }
    }
    if (const auto block = black_block(outside, biggest_square + 1)) {
        what << "black in a block larger than any square at " << block->x << "," << block->y
             << ": a window's box";
        return what.str();
    }
    return std::nullopt;
}

}  // namespace test_support
