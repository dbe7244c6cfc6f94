// SPDX-License-Identifier: MIT
// The test's own X client on the Wine desktop (see x_screen.h).
#include "x_screen.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "x_picture.h"
#include "x_reply.h"

namespace wine_test {

using test_support::XReply;

// Settles once what the other methods rely on: the root window, the screen size, the input helper
// and the interned atom. It throws if the connection fails or the pixel layout is unsupported, so
// no half-ready object is left behind.
x_screen::x_screen(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr))
{
    xcb_connection_t* const c = connection_.get();
    // xcb_connect returns a connection object even on failure, so the error state has to be
    // checked before the setup data is read.
    if (xcb_connection_has_error(c) != 0) {
        throw std::runtime_error("cannot connect to X display " + display);
    }
    const xcb_setup_t* const setup = xcb_get_setup(c);
    const xcb_screen_t* const screen = xcb_setup_roots_iterator(setup).data;
    root_ = screen->root;
    width_ = screen->width_in_pixels;
    height_ = screen->height_in_pixels;
    // Depth and storage size differ: a 24-bit pixel may occupy 32 bits, and only the format list
    // tells which size this server uses.
    for (auto format = xcb_setup_pixmap_formats_iterator(setup); format.rem > 0; xcb_format_next(&format)) {
        if (format.data->depth == screen->root_depth) {
            bits_per_pixel_ = format.data->bits_per_pixel;
        }
    }
    if (screen->root_depth != 24 || bits_per_pixel_ != 32) {
        throw std::runtime_error("the observer reads 24-bit colour in 32-bit pixels only");
    }

    input_.emplace(c, root_);
    wm_pid_ = test_support::intern_atom(c, "_NET_WM_PID");
}

// Looks only at direct children of the root, in the order the server lists them, which is bottom
// to top in the stacking. Windows without a usable process id are left out, and no match gives an
// empty vector.
std::vector<x_window> x_screen::windows_of(std::uint32_t pid)
{
    xcb_connection_t* const c = connection_.get();
    const XReply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c, xcb_query_tree(c, root_), nullptr)};
    if (!tree) {
        throw std::runtime_error("cannot list the top-level windows");
    }
    const xcb_window_t* const children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());

    // All requests first, then all replies: one round trip, not three per
    // window. A window that is gone by now simply has no replies.
    struct pending {
        xcb_get_property_cookie_t pid;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
    };
    std::vector<pending> requests;
    requests.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Offset 0 and length 1 count in 32-bit units, so at most one four-byte value comes back.
        requests.push_back({xcb_get_property(c, 0, children[i], wm_pid_, XCB_ATOM_CARDINAL, 0, 1),
                            xcb_get_window_attributes(c, children[i]), xcb_get_geometry(c, children[i])});
    }
    std::vector<x_window> found;
    for (int i = 0; i < count; ++i) {
        const XReply<xcb_get_property_reply_t> property{xcb_get_property_reply(c, requests[i].pid, nullptr)};
        const XReply<xcb_get_window_attributes_reply_t> attributes{
            xcb_get_window_attributes_reply(c, requests[i].attributes, nullptr)};
        const XReply<xcb_get_geometry_reply_t> geometry{
            xcb_get_geometry_reply(c, requests[i].geometry, nullptr)};
        // An absent property, or one of another type, still yields a reply, but with an empty
        // value. The length check keeps the read below from touching data that is not there.
        if (!property || !attributes || !geometry || xcb_get_property_value_length(property.get()) != 4) {
            continue;
        }
        if (*static_cast<const std::uint32_t*>(xcb_get_property_value(property.get())) != pid) {
            continue;
        }
        // The parent is the root, so the position is already in screen coordinates. Viewable means
        // mapped, not uncovered: another window may still hide it.
        found.push_back({children[i],
                         {geometry->x, geometry->y, geometry->width, geometry->height},
                         attributes->map_state == XCB_MAP_STATE_VIEWABLE,
                         attributes->override_redirect != 0});
    }
    return found;
}

// Has three outcomes: no value when the area lies wholly off the screen, true when every visible
// pixel has the colour, false when even one differs.
std::optional<bool> x_screen::shows_colour(const test_support::Rect& area, std::uint32_t rgb)
{
    // The part of the area on the screen: a square may hang over an edge.
    const int left = std::max(area.x, 0);
    const int top = std::max(area.y, 0);
    const int right = std::min(area.x + area.width, width_);
    const int bottom = std::min(area.y + area.height, height_);
    // With a 1024-pixel width, x = 1020 and width = 10 leave columns 1020 to 1023, while x = 1024
    // leaves none. Returning here also matters because all_of would call an empty image a match.
    if (left >= right || top >= bottom) {
        return std::nullopt;
    }
    // From the root: what the screen shows there, whoever drew it.
    const test_support::Image image =
        test_support::root_image(connection_.get(), root_, {left, top, right - left, bottom - top});
    const test_support::Rgb colour = test_support::rgb_of(rgb);
    return std::all_of(image.pixels.begin(), image.pixels.end(),
                       [colour](test_support::Rgb pixel) { return pixel == colour; });
}

test_support::Image x_screen::capture()
{
    return test_support::root_image(connection_.get(), root_, {0, 0, width_, height_});
}

// Covers the whole screen with one colour and returns only once the server has reported an
// exposure. Events read while waiting are dropped, button presses included.
void x_screen::open_backdrop(std::uint32_t rgb)
{
    close_backdrop();
    xcb_connection_t* const c = connection_.get();
    backdrop_ = xcb_generate_id(c);
    // Override-redirect: no window manager runs, and none is to place it.
    const std::uint32_t values[] = {rgb, 1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, backdrop_, root_, 0, 0, static_cast<std::uint16_t>(width_),
                      static_cast<std::uint16_t>(height_), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                      values);
    xcb_map_window(c, backdrop_);
    sync();
    // Mapped is not yet painted: the first Expose says the server has.
    for (;;) {
        // Blocks without a time limit; null means the connection has failed.
        const XReply<xcb_generic_event_t> event{xcb_wait_for_event(c)};
        if (!event) {
            throw std::runtime_error("the X server went away");
        }
        // The top bit marks events sent by another client, so it is masked off before the type is
        // compared.
        if ((event->response_type & 0x7f) == XCB_EXPOSE) {
            return;
        }
    }
}

// May be called with no backdrop open, since an id of 0 means there is none.
void x_screen::close_backdrop()
{
    if (backdrop_ != 0) {
        xcb_destroy_window(connection_.get(), backdrop_);
        backdrop_ = 0;
        sync();
    }
}

// Drains the queue, then returns once it holds at least one press or the deadline has passed. Two
// presses already queued give 2; one arriving after the drain is left for the next call. A
// deadline in the past still gets one full drain.
int x_screen::backdrop_presses(std::chrono::steady_clock::time_point until)
{
    xcb_connection_t* const c = connection_.get();
    int presses = 0;
    for (;;) {
        XReply<xcb_generic_event_t> event{xcb_poll_for_event(c)};
        if (event) {
            presses += (event->response_type & 0x7f) == XCB_BUTTON_PRESS ? 1 : 0;
            continue;
        }
        // A null event means either an empty queue or a lost connection; without this check a dead
        // server would look like no presses.
        if (xcb_connection_has_error(c) != 0) {
            throw std::runtime_error("the X server went away");
        }
        // X tells of its events only when asked: a short pause between asks.
        if (presses > 0 || std::chrono::steady_clock::now() >= until) {
            return presses;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}

void x_screen::sync()
{
    test_support::round_trip(connection_.get());
}

void x_screen::click(int x, int y, std::uint8_t button, const std::vector<std::uint32_t>& modifier_keysyms,
                     int presses)
{
    input_->click_at({x, y}, button, modifier_keysyms, presses);
}

void x_screen::move_pointer(int x, int y)
{
    input_->move_pointer_to({x, y});
}

}  // namespace wine_test
