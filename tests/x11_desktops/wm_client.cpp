// SPDX-License-Identifier: MIT
// The test's own X client on a desktop (see wm_client.h).
#include "wm_client.h"

#include <xcb/xfixes.h>

#include <array>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "x_reply.h"

namespace x_desktops {
namespace {

using namespace std::chrono_literals;
using test_support::deadline_in;
using test_support::XReply;

}  // namespace

// xcb_connect returns an object even when it fails, so the error has to be asked for before the
// setup is read. The input helper comes last, as it needs both the connection and the root.
XClient::XClient(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr))
{
    if (xcb_connection_has_error(connection()) != 0) {
        throw std::runtime_error("cannot connect to X display " + display);
    }
    // The first screen of the server, whatever screen number the display string names. The pointer
    // leads into the connection's own setup data and is good only as long as connection_ is.
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection())).data;
    input_.emplace(connection(), root());
}

xcb_atom_t XClient::atom(const std::string& name) const
{
    return test_support::intern_atom(connection(), name);
}

// A failed request gives the same answer as a selection nobody owns: none.
xcb_window_t XClient::selection_owner(const std::string& selection) const
{
    XReply<xcb_get_selection_owner_reply_t> reply{xcb_get_selection_owner_reply(
        connection(), xcb_get_selection_owner(connection(), atom(selection)), nullptr)};
    return reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
}

// The window is never mapped; it exists to be the owner. It is not destroyed here, so it and the
// selection last until the connection closes. Each call makes another window.
void XClient::own_selection(const std::string& selection)
{
    const xcb_window_t owner = xcb_generate_id(connection());
    xcb_create_window(connection(), XCB_COPY_FROM_PARENT, owner, root(), -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(connection(), owner, atom(selection), XCB_CURRENT_TIME);
    // Setting an owner brings no reply, so the server is asked who owns it now. Requests of one
    // connection are handled in order, so the answer already reflects the one above.
    if (selection_owner(selection) != owner) {
        throw std::runtime_error("could not take " + selection);
    }
}

// The root's property can outlive the manager that set it. The window it names must therefore name
// itself as well: if that window is gone, the second lookup gets no reply and the result is none.
xcb_window_t XClient::window_manager_check() const
{
    const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
    const auto named_by = [&](xcb_window_t window) -> xcb_window_t {
        XReply<xcb_get_property_reply_t> reply{xcb_get_property_reply(
            connection(), xcb_get_property(connection(), 0, window, check, XCB_ATOM_WINDOW, 0, 1), nullptr)};
        // Exactly one 32-bit item is accepted. A property that is absent comes back with format 0,
        // and one of another type with no value, so both count as none.
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 4) {
            return XCB_WINDOW_NONE;
        }
        return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    };
    const xcb_window_t named = named_by(root());
    return named != XCB_WINDOW_NONE && named_by(named) == named ? named : xcb_window_t{XCB_WINDOW_NONE};
}

// The window is only created here, not mapped, so that the caller can first put it below the
// others with lower() and then show it with map().
xcb_window_t XClient::create_fullscreen_window(bool override_redirect)
{
    xcb_connection_t* c = connection();
    const xcb_window_t window = xcb_generate_id(c);
    // The server reads the values in the order of the mask's bits from the lowest up, not in the
    // order the flags are written: back pixel, override-redirect, event mask. A new attribute must
    // go in at its bit's place.
    const std::array<std::uint32_t, 3> values{screen_->white_pixel, override_redirect ? 1U : 0U,
                                              XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root(), 0, 0, screen_->width_in_pixels,
                      screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values.data());
    if (!override_redirect) {
        // What a video player asks of a window manager, and no decorations.
        const xcb_atom_t fullscreen = atom("_NET_WM_STATE_FULLSCREEN");
        // Set before the window is mapped, since a window manager reads the initial state at that
        // point; on a mapped window a change has to be asked for by a message to the root.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1,
                            &fullscreen);
        const std::string name = "white fullscreen";
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(name.size()), name.data());
    }
    return window;
}

void XClient::lower(xcb_window_t window)
{
    // With no sibling named, this means the bottom of the whole stack.
    const std::uint32_t below = XCB_STACK_MODE_BELOW;
    xcb_configure_window(connection(), window, XCB_CONFIG_WINDOW_STACK_MODE, &below);
    sync();
}

// On return the server has handled the request, but a window manager may have been handed it
// instead and map the window later. Wait on viewable() or covers_screen() for the result.
void XClient::map(xcb_window_t window)
{
    xcb_map_window(connection(), window);
    sync();
}

void XClient::unmap(xcb_window_t window)
{
    xcb_unmap_window(connection(), window);
    sync();
}

// The window must be viewable, or the server answers with an error and the focus stays where it
// was. Should it stop being viewable later, the focus goes back to the pointer's root.
void XClient::focus(xcb_window_t window)
{
    xcb_set_input_focus(connection(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    sync();
}

// Three separate requests, between which the window may go, so one missing reply is enough for
// nothing. The origin is translated to the root because the geometry's own x and y are relative to
// the parent, which may be a window manager's frame.
std::optional<XClient::Placement> XClient::placement(xcb_window_t window) const
{
    xcb_connection_t* c = connection();
    XReply<xcb_get_window_attributes_reply_t> attributes{
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr)};
    XReply<xcb_get_geometry_reply_t> geometry{
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr)};
    XReply<xcb_translate_coordinates_reply_t> origin{
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root(), 0, 0), nullptr)};
    if (!attributes || !geometry || !origin) {
        return std::nullopt;
    }
    return Placement{{origin->dst_x, origin->dst_y, geometry->width, geometry->height},
                     attributes->map_state == XCB_MAP_STATE_VIEWABLE};
}

// A window reaching past the edges counts as well: at (-1, -1), 1922 by 1082 covers 1920 by 1080.
// Stacking is not looked at, so windows above it do not change the answer.
bool XClient::covers_screen(xcb_window_t window) const
{
    const auto where = placement(window);
    return where && where->viewable && where->area.x <= 0 && where->area.y <= 0 &&
           where->area.x + where->area.width >= screen_->width_in_pixels &&
           where->area.y + where->area.height >= screen_->height_in_pixels;
}

bool XClient::viewable(xcb_window_t window) const
{
    const auto where = placement(window);
    return where && where->viewable;
}

std::string XClient::describe_window(xcb_window_t window) const
{
    const auto where = placement(window);
    if (!where) {
        return "gone";
    }
    return test_support::describe(where->area) + (where->viewable ? ", viewable" : ", not viewable");
}

std::string XClient::describe_pointer()
{
    xcb_connection_t* c = connection();
    std::ostringstream out;
    out << "the pointer";
    xcb_window_t window = root();
    // Each reply names the child the pointer is in, which is asked next, until there is none. The
    // limit keeps the walk short if the tree changes under it.
    for (int depth = 0; window != XCB_WINDOW_NONE && depth < 16; ++depth) {
        XReply<xcb_query_pointer_reply_t> pointer{
            xcb_query_pointer_reply(c, xcb_query_pointer(c, window), nullptr)};
        if (!pointer) {
            break;
        }
        if (depth == 0) {
            out << " at (" << pointer->root_x << ", " << pointer->root_y << "), in the root";
        } else {
            // Only the window id is in hex; the stream is set back to decimal for the numbers that
            // follow.
            out << ", in 0x" << std::hex << window << std::dec << " (" << describe_window(window)
                << ", client " << test_support::client_of(c, window) << ")";
        }
        window = pointer->child;
    }
    // The server refuses a grab while another client holds one, so success shows that none did. A
    // missing reply is reported as status -1.
    XReply<xcb_grab_pointer_reply_t> grab{xcb_grab_pointer_reply(
        c,
        xcb_grab_pointer(c, 0, root(), XCB_EVENT_MASK_NO_EVENT, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                         XCB_WINDOW_NONE, XCB_CURSOR_NONE, XCB_CURRENT_TIME),
        nullptr)};
    if (grab && grab->status == XCB_GRAB_STATUS_SUCCESS) {
        // Let go at once, and synced, so that the test's own grab does not take the pointer's
        // events from the windows after the call.
        xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
        sync();
        out << "; no other client holds it grabbed";
    } else {
        out << "; it cannot be grabbed (status " << (grab ? int{grab->status} : -1) << ")";
    }
    return out.str();
}

// Each press is given out once: the first one found is returned and cleared, and others drained in
// the same pass are dropped. The queue is read before the deadline is checked, so a press already
// waiting is found even when the deadline has passed.
std::optional<Point> XClient::button_press(Clock::time_point deadline)
{
    while (!pressed_) {
        // Emptied before waiting on the descriptor: reading a reply elsewhere may already have
        // moved events from the socket into xcb's queue, and the descriptor would then not become
        // readable for them.
        while (XReply<xcb_generic_event_t> event{xcb_poll_for_event(connection())}) {
            // The top bit marks an event sent by another client's request; masked off, such
            // presses count too.
            if ((event->response_type & 0x7fU) == XCB_BUTTON_PRESS && !pressed_) {
                const auto* press = reinterpret_cast<const xcb_button_press_event_t*>(event.get());
                pressed_ = Point{press->root_x, press->root_y};
            }
        }
        if (pressed_ || xcb_connection_has_error(connection()) != 0 || Clock::now() > deadline) {
            break;
        }
        test_support::wait_readable(xcb_get_file_descriptor(connection()), deadline);
    }
    return std::exchange(pressed_, std::nullopt);
}

// Puts a half-transparent red window over a white one and reads a pixel of the root until it shows
// the mix. With the deadline already past it does not look at all: the result is false and
// last_probe_pixel() is 0.
bool XClient::composites(Clock::time_point deadline)
{
    xcb_connection_t* c = connection();
    const xcb_visualid_t argb = test_support::argb_visual(*screen_);
    if (argb == XCB_NONE) {
        throw std::runtime_error("the X server has no 32-bit visual");
    }
    // White below it whatever the root shows (a compositor may paint it
    // black).
    const xcb_window_t white = xcb_generate_id(c);
    // Created before the probe, so that the probe, a later sibling, is stacked on top of it.
    const std::array<std::uint32_t, 2> white_values{screen_->white_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, white, root(), 0, 0, 16, 16, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      white_values.data());
    xcb_map_window(c, white);
    const xcb_colormap_t colormap = xcb_generate_id(c);
    xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, root(), argb);
    const xcb_window_t probe = xcb_generate_id(c);
    // Premultiplied red at half opacity, override-redirect: put where it is
    // asked, above the rest. Drawn by the server alone it is dark red.
    const std::array<std::uint32_t, 4> values{0x80800000U, 0, 1, colormap};
    // A window whose depth differs from its parent's needs a border pixel and a colormap of its
    // own; left to be copied from the parent, they make the server refuse it.
    xcb_create_window(c, 32, probe, root(), 0, 0, 16, 16, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, argb,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP,
                      values.data());
    xcb_map_window(c, probe);
    sync();
    bool blended = false;
    last_probe_pixel_ = 0;
    while (!blended && Clock::now() < deadline) {
        // One pixel in the middle of the 16 px windows. A failed read counts as not blended yet,
        // and the loop looks again.
        XReply<xcb_get_image_reply_t> image{xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), 8, 8, 1, 1, ~0U), nullptr)};
        if (image && xcb_get_image_data_length(image.get()) >= 4) {
            std::uint32_t pixel = 0;
            std::memcpy(&pixel, xcb_get_image_data(image.get()), 4);
            last_probe_pixel_ = pixel;
            // Blended, red is 0x80 + 0x7f = 0xff and green 0x7f, which passes. The probe drawn
            // without blending gives red 0x80, and the white window alone gives green 0xff; both
            // fail.
            const auto red = (pixel >> 16U) & 0xffU;
            const auto green = (pixel >> 8U) & 0xffU;
            // Over the white window below: full red, half green and blue.
            blended = red >= 0xf0U && green > 0x40U && green < 0xc0U;
        }
        if (!blended) {
            std::this_thread::sleep_for(10ms);
        }
    }
    // Reached after success and after the deadline alike; the sync below has the server done with
    // the removal before the caller looks at the screen.
    xcb_destroy_window(c, probe);
    xcb_destroy_window(c, white);
    xcb_free_colormap(c, colormap);
    sync();
    return blended;
}

void XClient::hide_pointer()
{
    // XFIXES wants the client to state its version before any other request, and hiding the cursor
    // came with version 4.
    XReply<xcb_xfixes_query_version_reply_t> version{
        xcb_xfixes_query_version_reply(connection(), xcb_xfixes_query_version(connection(), 4, 0), nullptr)};
    if (!version) {
        throw std::runtime_error("the X server has no XFIXES");
    }
    xcb_xfixes_hide_cursor(connection(), root());
    sync();
}

void XClient::move_pointer(Point to)
{
    input_->move_pointer_to(to);
}

void XClient::click(Point at, std::uint8_t button)
{
    input_->click_at(at, button);
}

// A reply comes only after the earlier requests of this connection are handled. What other clients
// do in answer, a window manager or a compositor, may still be to come.
void XClient::sync() const
{
    test_support::round_trip(connection());
}

}  // namespace x_desktops
