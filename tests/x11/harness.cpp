// SPDX-License-Identifier: MIT
// Harness for the integration tests: the program's run and the XCB observer
// (see harness.h).
#include "harness.h"

#include <xcb/xcbext.h>  // xcb_poll_for_reply
#include <xcb/xtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "x_picture.h"

namespace harness {

namespace {

using namespace std::chrono_literals;

// Overlap of two rectangles in the same coordinates. {0,0,10,10} with {5,5,10,10} gives {5,5,5,5}.
// When they don't meet, right - left or bottom - top comes out negative and is clamped to 0, so
// the result is empty and a loop over it runs zero times.
Rect intersection(Rect a, Rect b)
{
    const int left = std::max(a.x, b.x);
    const int top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width);
    const int bottom = std::min(a.y + a.height, b.y + b.height);
    return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

}  // namespace

// ---------------------------------------------------------------------------
// The program under test

DeadPixelsRun start_dead_pixels(const std::optional<std::string>& display, StandardOutput standard_output,
                                const std::map<std::string, std::optional<std::string>>& environment_changes)
{
    // A copy, because the caller's map is const and DISPLAY has to be added. DISPLAY is written
    // last, so the display argument wins over an entry of that name in environment_changes.
    std::map<std::string, std::optional<std::string>> environment = environment_changes;
    environment["DISPLAY"] = display;
    return ProgramRun{
        {.argv = {DEAD_PIXELS_PATH}, .environment_changes = environment, .standard_output = standard_output}};
}

// ---------------------------------------------------------------------------
// XCB

std::ostream& operator<<(std::ostream& out, const Geometry& geometry)
{
    return out << geometry.width << "x" << geometry.height << "+" << geometry.x << "+" << geometry.y
               << " border " << geometry.border;
}

// Connects, picks the screen and starts listening for the root's children. It throws if any of
// this fails, so the other methods can rely on a working connection and a valid screen_.
Observer::Observer(const std::string& display)
{
    int screen_number = 0;
    connection_.reset(xcb_connect(display.c_str(), &screen_number));
    // xcb_connect returns a connection object even when it fails, so the error state has to be
    // asked for; testing the pointer would not reveal it.
    if (xcb_connection_has_error(connection_.get()) != 0) {
        throw std::runtime_error("cannot connect to X display " + display);
    }
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection_.get()));
    // The setup lists the screens in order and the iterator has no random access, so it is stepped
    // screen_number times. For display ":1.2" that is two steps, to the third screen.
    for (int i = 0; i < screen_number; ++i) {
        xcb_screen_next(&roots);
    }
    // Points into the setup data that the connection owns, so it is valid just as long as
    // connection_ is.
    screen_ = roots.data;

    // Before the program starts, so that not one of its windows goes unseen.
    const std::uint32_t event_mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // The checked request waits for the server's verdict, so the selection is in force when the
    // constructor returns. SubstructureNotify on the root reports its direct children only, which
    // keeps windows nested deeper out of the records.
    XcbPtr<xcb_generic_error_t> error{xcb_request_check(
        connection(),
        xcb_change_window_attributes_checked(connection(), root(), XCB_CW_EVENT_MASK, &event_mask))};
    if (error) {
        throw std::runtime_error("cannot listen on the root window of " + display);
    }
}

// The server gives each client a range of ids: a fixed base plus the bits of the mask. With base
// 0x400000 and mask 0x1fffff, window 0x400003 is ours, while 0x600003 leaves 0x600000 and belongs
// to another client.
bool Observer::is_own(xcb_window_t window) const
{
    const xcb_setup_t* setup = xcb_get_setup(connection());
    return (window & ~setup->resource_id_mask) == setup->resource_id_base;
}

// Turns one event into the recorded state: windows_ by id, creation_order_, map_order_ and the
// counters. All paths that read events come through here, so the records advance in the order in
// which the server sent the events.
void Observer::handle(const xcb_generic_event_t& event)
{
    // The time at which the event is read here, not the server's, so a window's times are late by
    // as long as the event sat unread.
    const auto now = Clock::now();
    // Null for windows without a record: our own, which the create case leaves out, and those
    // created before the observer listened. The cases below ignore both.
    const auto known = [this](xcb_window_t window) -> WindowHistory* {
        const auto found = windows_.find(window);
        return found == windows_.end() ? nullptr : &found->second;
    };
    // The top bit marks events that a client sent with SendEvent; without it they are treated like
    // the server's own. Errors have type 0 and end up in the default case.
    switch (event.response_type & ~0x80) {
    case XCB_CREATE_NOTIFY: {
        const auto& create = reinterpret_cast<const xcb_create_notify_event_t&>(event);
        if (is_own(create.window)) {
            break;
        }
        WindowHistory& window = windows_[create.window];
        window.id = create.window;
        window.created_at = now;
        window.geometry = {create.x, create.y, create.width, create.height, create.border_width};
        creation_order_.push_back(create.window);
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        if (WindowHistory* window = known(configure.window)) {
            // Replaces the whole geometry, since the event carries all of it even when only one
            // value changed.
            window->geometry = {configure.x, configure.y, configure.width, configure.height,
                                configure.border_width};
        }
        break;
    }
    case XCB_MAP_NOTIFY: {
        const auto& map = reinterpret_cast<const xcb_map_notify_event_t&>(event);
        WindowHistory* window = known(map.window);
        // Only the first map counts. A window that is unmapped and mapped again stays at its old
        // place in map_order_ and keeps its first time and geometry.
        if (window == nullptr || window->first_mapped_at) {
            break;
        }
        window->first_mapped_at = now;
        // Copied now, because geometry goes on following later ConfigureNotify events.
        window->geometry_when_first_mapped = window->geometry;
        window->override_redirect_when_first_mapped = map.override_redirect != 0;
        map_order_.push_back(map.window);
        // Counts windows that appear for the first time after some recorded window was unmapped or
        // destroyed. removal_began_ is never reset here, so from then on each first map adds one.
        if (removal_began_) {
            ++maps_after_removal_;
        }
        break;
    }
    case XCB_UNMAP_NOTIFY: {
        const auto& unmap = reinterpret_cast<const xcb_unmap_notify_event_t&>(event);
        if (WindowHistory* window = known(unmap.window)) {
            // An unmapped window may still exist, so destroyed is left alone;
            // wait_for_program_windows_destroyed needs the DestroyNotify.
            window->unmapped_or_destroyed = true;
            removal_began_ = true;
        }
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto& destroy = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
        if (WindowHistory* window = known(destroy.window)) {
            window->unmapped_or_destroyed = true;
            window->destroyed = true;
            removal_began_ = true;
        }
        break;
    }
    case XCB_FOCUS_OUT: {
        const auto& focus_out = reinterpret_cast<const xcb_focus_out_event_t&>(event);
        // Focus events come for windows on which we selected them, as create_ordinary_window does;
        // the count is of our own windows losing the focus.
        if (is_own(focus_out.event)) {
            ++focus_outs_;
        }
        break;
    }
    default:
        // Errors of requests on windows that have gone meanwhile, and
        // events of no interest.
        break;
    }
}

// Takes only events that xcb has already read from the socket, without reading more. After a reply
// has come in, these include the events the server sent before it, which is what sync and
// stacking_order build on.
void Observer::read_queued_events()
{
    while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_queued_event(connection())}) {
        handle(*event);
    }
}

// Handles events until done() holds, and returns whether it did. done() is asked once the
// available events are used up, so it sees their combined effect, not each state in between. A
// lost connection or a failed wait gives false.
bool Observer::wait_until(const std::function<bool()>& done, Clock::time_point deadline)
{
    for (;;) {
        // An endless stream of events (two clients raising themselves in
        // turn) must not keep this past its deadline.
        while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(connection())}) {
            handle(*event);
            if (Clock::now() >= deadline) {
                // Out of time with events perhaps still waiting: the state reached so far decides.
                return done();
            }
        }
        if (done()) {
            return true;
        }
        // Waiting on the descriptor is right only after the loop above has emptied xcb's queue: an
        // event already read into memory would not make the socket readable, and the wait would
        // miss it.
        if (xcb_connection_has_error(connection()) != 0 ||
            !wait_readable(xcb_get_file_descriptor(connection()), deadline)) {
            return false;
        }
    }
}

// Counts windows that have been mapped at least once, even if they are gone by now, and is content
// with more than count.
bool Observer::wait_for_squares(std::size_t count, Clock::time_point deadline)
{
    return wait_until([&] { return map_order_.size() >= count; }, deadline);
}

// With no window recorded the condition holds at once, so a caller that means to see windows go
// has to wait for them to appear first.
bool Observer::wait_for_program_windows_destroyed(Clock::time_point deadline)
{
    return wait_until(
        [&] {
            return std::all_of(windows_.begin(), windows_.end(),
                               [](const auto& entry) { return entry.second.destroyed; });
        },
        deadline);
}

// In order of creation, including windows never mapped or already destroyed. The pointers lead
// into windows_, so they show later changes as events are handled.
std::vector<const WindowHistory*> Observer::program_windows() const
{
    std::vector<const WindowHistory*> windows;
    for (const xcb_window_t id : creation_order_) {
        windows.push_back(&windows_.at(id));
    }
    return windows;
}

// Windows that have been mapped, in the order of their first map; one that was created but never
// mapped is missing here and present in program_windows().
std::vector<const WindowHistory*> Observer::squares() const
{
    std::vector<const WindowHistory*> windows;
    for (const xcb_window_t id : map_order_) {
        windows.push_back(&windows_.at(id));
    }
    return windows;
}

// The root's children from bottom to top, the order in which QueryTree lists them. Empty if the
// request fails.
std::vector<xcb_window_t> Observer::stacking_order()
{
    const auto tree = reply_of(connection(), xcb_query_tree(connection(), root()), xcb_query_tree_reply);
    std::vector<xcb_window_t> children;
    if (tree) {
        const xcb_window_t* first = xcb_query_tree_children(tree.get());
        children.assign(first, first + xcb_query_tree_children_length(tree.get()));
    }
    // The events that came before the reply, so that squares() matches.
    read_queued_events();
    return children;
}

// Asks the server rather than the records, so it holds what exists at this moment, mapped or not.
// Every top-level window not made through this connection counts, whichever client it belongs to.
std::vector<xcb_window_t> Observer::live_program_windows()
{
    std::vector<xcb_window_t> windows = stacking_order();
    std::erase_if(windows, [this](xcb_window_t window) { return is_own(window); });
    return windows;
}

XcbPtr<xcb_get_window_attributes_reply_t> Observer::attributes(xcb_window_t window) const
{
    return reply_of(connection(), xcb_get_window_attributes(connection(), window),
                    xcb_get_window_attributes_reply);
}

// Nothing if the window no longer exists. For top-level windows x and y are relative to the root;
// width and height leave out the border.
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
            // Through unsigned char, so that byte 0xff prints as \xff and is not sign-extended to
            // \xffffffff where char is signed. std::dec restores the stream for the numbers
            // printed afterwards.
            out << "\\x" << std::hex << static_cast<int>(static_cast<unsigned char>(c)) << std::dec;
        }
    }
    return out << "\"";
}

// The 0 is only_if_exists: an unknown name is interned rather than answered with none, so asking
// for an atom can create it.
xcb_atom_t Observer::atom(const std::string& name) const
{
    const auto reply = reply_of(
        connection(), xcb_intern_atom(connection(), 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        xcb_intern_atom_reply);
    if (!reply) {
        throw std::runtime_error("InternAtom " + name + " failed");
    }
    return reply->atom;
}

std::string Observer::atom_name(xcb_atom_t atom) const
{
    const auto reply = reply_of(connection(), xcb_get_atom_name(connection(), atom), xcb_get_atom_name_reply);
    if (!reply) {
        return "atom " + std::to_string(atom);
    }
    // The name in the reply has no terminating zero, so the length has to be given.
    return {xcb_get_atom_name_name(reply.get()),
            static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get()))};
}

// All properties of the window by name, fetched one at a time after the listing. The window may
// change or vanish in between, so the result can lack some, and it is empty if the listing itself
// fails.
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
        // The 0 after the connection keeps the property from being deleted by the read. The length
        // is counted in 4-byte units, hence the division by 4: large enough to fetch any value in
        // one request.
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

// Asks the server each time, because the root's size can change while the connection's setup keeps
// the values from connecting.
Rect Observer::current_screen_rect() const
{
    const auto now = geometry(root());
    if (!now) {
        throw std::runtime_error("GetGeometry of the root failed");
    }
    return {0, 0, now->width, now->height};
}

// The answer need not be a window: the server may also report none or PointerRoot. A failed
// request looks like no focus.
xcb_window_t Observer::input_focus() const
{
    const auto focus = reply_of(connection(), xcb_get_input_focus(connection()), xcb_get_input_focus_reply);
    return focus ? focus->focus : xcb_window_t{XCB_WINDOW_NONE};
}

// The child in the reply is the root's direct child that contains the pointer, and none if the
// pointer is over the bare root.
xcb_window_t Observer::top_level_under_pointer() const
{
    const auto pointer =
        reply_of(connection(), xcb_query_pointer(connection(), root()), xcb_query_pointer_reply);
    return pointer ? pointer->child : xcb_window_t{XCB_WINDOW_NONE};
}

// Finds the pixel of the window nearest its centre that is on the screen and under no viewable
// window. Nothing if the window is gone, off the screen or wholly covered. Obscuring windows are
// taken as full rectangles, borders included.
std::optional<Point> Observer::uncovered_point_of(xcb_window_t window)
{
    const std::vector<xcb_window_t> order = stacking_order();
    const auto position = std::find(order.begin(), order.end(), window);
    const auto own_geometry = geometry(window);
    if (position == order.end() || !own_geometry) {
        return std::nullopt;
    }
    std::vector<Rect> covers;
    // The order runs from bottom to top, so only windows after this one can cover it. Those that
    // vanish between the requests yield no reply and are passed over.
    for (auto above = std::next(position); above != order.end(); ++above) {
        const auto above_attributes = attributes(*above);
        const auto above_geometry = geometry(*above);
        if (above_attributes && above_attributes->map_state == XCB_MAP_STATE_VIEWABLE && above_geometry) {
            covers.push_back(above_geometry->outer());
        }
    }
    const Rect area = own_geometry->outer();
    // Limits the search to the screen, while the centre below is still that of the whole area: for
    // a window half off the screen the point lies towards its hidden middle.
    const Rect visible = intersection(area, screen_rect());
    // Twice the coordinates, so that the centre of an even-sized area is exact.
    const int centre_x2 = 2 * area.x + area.width - 1;
    const int centre_y2 = 2 * area.y + area.height - 1;
    std::optional<Point> best;
    int best_distance = std::numeric_limits<int>::max();
    for (int y = visible.y; y < visible.y + visible.height; ++y) {
        for (int x = visible.x; x < visible.x + visible.width; ++x) {
            const Point point{x, y};
            if (std::any_of(covers.begin(), covers.end(),
                            [&](const Rect& cover) { return cover.contains(point.x, point.y); })) {
                continue;
            }
            const int dx = 2 * x - centre_x2;
            const int dy = 2 * y - centre_y2;
            // Strictly less, so among equally near points the first in row order stays: the
            // topmost, then the leftmost.
            if (dx * dx + dy * dy < best_distance) {
                best_distance = dx * dx + dy * dy;
                best = point;
            }
        }
    }
    return best;
}

// A window of our own for the program to meet. It is left out of the program's records by is_own,
// and it stays until it is destroyed or the connection closes.
xcb_window_t Observer::create_ordinary_window(Rect area)
{
    const xcb_window_t window = xcb_generate_id(connection());
    // The values must follow the order of their bits in the mask, back pixel before event mask.
    // Without the focus mask no FocusOut would reach handle.
    const std::uint32_t values[] = {screen_->white_pixel, XCB_EVENT_MASK_FOCUS_CHANGE};
    xcb_create_window(connection(), XCB_COPY_FROM_PARENT, window, root(), static_cast<std::int16_t>(area.x),
                      static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_map_window(connection(), window);
    // Ensures that the server has carried out both requests before the window is used.
    sync();
    return window;
}

// The request is unchecked: if the server refuses it, for example because the window is not
// viewable, the error arrives among the events and handle drops it. input_focus() tells what
// really happened.
void Observer::set_input_focus(xcb_window_t window)
{
    xcb_set_input_focus(connection(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    sync();
}

// True only if we now hold the pointer; another client's grab makes it fail with a status, not an
// error. The grab lasts until ungrab_all or the end of the connection.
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

// Like grab_pointer, for the keyboard: once the reply says success the grab is already in force,
// so no sync is needed.
bool Observer::grab_keyboard()
{
    const auto grab = reply_of(connection(),
                               xcb_grab_keyboard(connection(), 0, root(), XCB_CURRENT_TIME,
                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                               xcb_grab_keyboard_reply);
    return grab && grab->status == XCB_GRAB_STATUS_SUCCESS;
}

// Harmless when nothing is grabbed: the server ignores an ungrab by a client that holds no grab.
void Observer::ungrab_all()
{
    xcb_ungrab_pointer(connection(), XCB_CURRENT_TIME);
    xcb_ungrab_keyboard(connection(), XCB_CURRENT_TIME);
    sync();
}

// Waits without a deadline until the server has processed all requests sent so far, then records
// the events that came before the reply. It covers only this connection: other clients may not yet
// have reacted.
void Observer::sync()
{
    // Any request with a reply will do: its reply comes after all earlier ones.
    reply_of(connection(), xcb_get_input_focus(connection()), xcb_get_input_focus_reply);
    read_queued_events();
}

// sync with a time limit, for when the server may be slow to answer, such as while another client
// has it grabbed. True only if the reply came; events that have arrived are recorded either way.
bool Observer::sync_by(Clock::time_point deadline)
{
    xcb_connection_t* c = connection();
    const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(c);
    // Polling does not send buffered requests, as waiting for a reply would, so without this the
    // server might never see the question.
    xcb_flush(c);
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        // Reads what has come, without waiting for more.
        const bool in = xcb_poll_for_reply(c, cookie.sequence, &reply, &error) != 0;
        // Separate from in, which is also true when the request ended in an error and there is no
        // reply to show for it.
        const bool answered = reply != nullptr;
        std::free(reply);
        std::free(error);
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

// Checks that XTEST is there and reads the whole keyboard mapping once; later changes to the
// mapping go unnoticed. The observer is held by reference and has to outlive this object.
FakeInput::FakeInput(Observer& observer) : observer_(observer)
{
    xcb_connection_t* connection = observer_.connection();
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
    if (xtest == nullptr || xtest->present == 0) {
        throw std::runtime_error("the X server has no XTEST");
    }
    const xcb_setup_t* setup = xcb_get_setup(connection);
    min_keycode_ = setup->min_keycode;
    const auto mapping = reply_of(
        connection,
        xcb_get_keyboard_mapping(connection, setup->min_keycode,
                                 static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        xcb_get_keyboard_mapping_reply);
    if (!mapping || mapping->keysyms_per_keycode == 0) {
        throw std::runtime_error("GetKeyboardMapping failed");
    }
    keysyms_per_keycode_ = mapping->keysyms_per_keycode;
    const xcb_keysym_t* first = xcb_get_keyboard_mapping_keysyms(mapping.get());
    // A flat table, keysyms_per_keycode_ entries for each keycode, beginning with min_keycode_. It
    // is copied because the reply is freed at the end of the constructor.
    keysyms_.assign(first, first + xcb_get_keyboard_mapping_keysyms_length(mapping.get()));
}

// With 2 keysyms per keycode and a lowest keycode of 8, a match at index 3, column 1 is entry 7 of
// the table and gives keycode 11. A match in a later column yields the bare key: the caller has to
// hold the modifier that selects that column.
xcb_keycode_t FakeInput::keycode_of(xcb_keysym_t keysym) const
{
    // Column by column: a key that gives the keysym unshifted comes first.
    const std::size_t per_keycode = static_cast<std::size_t>(keysyms_per_keycode_);
    const std::size_t keycode_count = keysyms_.size() / per_keycode;
    for (std::size_t column = 0; column < per_keycode; ++column) {
        for (std::size_t index = 0; index < keycode_count; ++index) {
            if (keysyms_[index * per_keycode + column] == keysym) {
                return static_cast<xcb_keycode_t>(min_keycode_ + index);
            }
        }
    }
    throw std::runtime_error("no key gives keysym " + std::to_string(keysym));
}

// Queues one fake event without delay and without flushing, so the public actions end with a sync.
// The point and the root matter for motion only.
void FakeInput::send(std::uint8_t type, std::uint8_t detail, Point point)
{
    xcb_test_fake_input(observer_.connection(), type, detail, XCB_CURRENT_TIME, observer_.root(),
                        static_cast<std::int16_t>(point.x), static_cast<std::int16_t>(point.y), 0);
}

// Presses in the given order and leaves the keys down; each call needs a matching release_keys, or
// the server goes on seeing them as held.
void FakeInput::press_keys(const std::vector<xcb_keysym_t>& keys)
{
    for (const xcb_keysym_t key : keys) {
        send(XCB_KEY_PRESS, keycode_of(key));
    }
}

void FakeInput::release_keys(const std::vector<xcb_keysym_t>& keys)
{
    // Last pressed, first released.
    std::for_each(keys.rbegin(), keys.rend(),
                  [this](xcb_keysym_t key) { send(XCB_KEY_RELEASE, keycode_of(key)); });
}

void FakeInput::move_pointer_to(Point point)
{
    send(XCB_MOTION_NOTIFY, 0, point);  // detail 0: absolute
    observer_.sync();
}

// The held keys go down before the button and up after it, so both button events carry them as
// modifiers. One connection's requests are processed in order, which makes waiting in between
// unnecessary.
void FakeInput::click(std::uint8_t button, const std::vector<xcb_keysym_t>& held)
{
    press_keys(held);
    send(XCB_BUTTON_PRESS, button);
    send(XCB_BUTTON_RELEASE, button);
    release_keys(held);
    observer_.sync();
}

// Syncs only after the second click, so no round trip lies between the two and they follow each
// other closely.
void FakeInput::double_click(std::uint8_t button)
{
    for (int click = 0; click < 2; ++click) {
        send(XCB_BUTTON_PRESS, button);
        send(XCB_BUTTON_RELEASE, button);
    }
    observer_.sync();
}

// Presses and releases key while held is down. On return the server has processed the input, but
// the program may not have: wait for its effect with wait_until.
void FakeInput::tap_key(xcb_keysym_t key, const std::vector<xcb_keysym_t>& held)
{
    press_keys(held);
    send(XCB_KEY_PRESS, keycode_of(key));
    send(XCB_KEY_RELEASE, keycode_of(key));
    release_keys(held);
    observer_.sync();
}

}  // namespace harness
