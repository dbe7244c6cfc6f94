// SPDX-License-Identifier: MIT
// What the X11 backend asks of a compositing manager, the owner of the
// _NET_WM_CM_S<screen> selection: every window shown carries _COMPTON_SHADOW
// = 0, so that a 9 px dead pixel stays 9 px instead of a grey smudge, and the
// class "dead-pixels", so that the compositor's rules can name it (fading,
// for one). Compositors that read neither still leave out the shadow of a
// window in a 32-bit visual, so windows made while one runs are made in one,
// opaque. Without a compositor the windows carry no property at all and have
// the root's visual; one that starts later is heard of through XFixes, at no
// cost per window.
#include <string_view>

#include "xcb_backend.h"

namespace windowing::x11 {
namespace {

// The class a compositor's rules can name the windows by: instance, then class.
constexpr std::string_view window_class{"dead-pixels\0dead-pixels\0", 24};

void find_argb_visual(application& app)
{
    for (auto depth = xcb_screen_allowed_depths_iterator(app.screen); depth.rem > 0; xcb_depth_next(&depth)) {
        if (depth.data->depth != 32) {
            continue;
        }
        for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem > 0;
             xcb_visualtype_next(&visual)) {
            const xcb_visualtype_t& type = *visual.data;
            if (type._class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                app.compositor.argb_visual = type.visual_id;
                app.compositor.opaque_alpha = ~(type.red_mask | type.green_mask | type.blue_mask);
                app.compositor.argb_red_mask = type.red_mask;
                app.compositor.argb_green_mask = type.green_mask;
                app.compositor.argb_blue_mask = type.blue_mask;
                app.compositor.argb_colormap = xcb_generate_id(app.connection.get());
                return;
            }
        }
    }
}

}  // namespace

bool compositor_running(application& app)
{
    compositor_watch& watch = app.compositor;
    if (watch.owner_asked) {
        const malloced<xcb_get_selection_owner_reply_t> owner{
            xcb_get_selection_owner_reply(app.connection.get(), *watch.owner_asked, nullptr)};
        watch.owner_asked.reset();
        watch.running = owner && owner->owner != XCB_NONE;
    }
    return watch.running;
}

void ask_for_no_shadow(application& app, xcb_window_t id)
{
    // Unchecked: a shadow drawn after all is no reason to stop.
    xcb_connection_t* connection = app.connection.get();
    const std::uint32_t no_shadow = 0;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, app.compositor.shadow, XCB_ATOM_CARDINAL, 32,
                        1, &no_shadow);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(window_class.size()), window_class.data());
}

xcb_colormap_t argb_colormap(application& app)
{
    compositor_watch& watch = app.compositor;
    if (!watch.argb_colormap_made) {
        // Checked with the tick that needs it.
        app.unchecked.push_back(xcb_create_colormap_checked(app.connection.get(), XCB_COLORMAP_ALLOC_NONE,
                                                            watch.argb_colormap, app.screen->root,
                                                            watch.argb_visual));
        watch.argb_colormap_made = true;
    }
    return watch.argb_colormap;
}

std::optional<argb_look> argb_for_compositor(application& app)
{
    compositor_watch& watch = app.compositor;
    if (!compositor_running(app) || watch.argb_visual == 0) {
        return std::nullopt;
    }
    return argb_look{watch.argb_visual, argb_colormap(app), watch.opaque_alpha};
}

void watch_compositor(application& app)
{
    find_argb_visual(app);
    xcb_connection_t* connection = app.connection.get();
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
    if (xfixes != nullptr && xfixes->present != 0) {
        xcb_discard_reply(connection, xcb_xfixes_query_version(connection, XCB_XFIXES_MAJOR_VERSION,
                                                               XCB_XFIXES_MINOR_VERSION)
                                          .sequence);
        xcb_xfixes_select_selection_input(connection, app.screen->root, app.compositor.selection,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        app.compositor.xfixes_first_event = xfixes->first_event;
    }
    app.compositor.owner_asked = xcb_get_selection_owner(connection, app.compositor.selection);
    xcb_flush(connection);
}

void compositor_changed(application& app, const xcb_xfixes_selection_notify_event_t& change)
{
    if (change.selection != app.compositor.selection) {
        return;
    }
    // A reply still to come is older than this news.
    if (app.compositor.owner_asked) {
        xcb_discard_reply(app.connection.get(), app.compositor.owner_asked->sequence);
        app.compositor.owner_asked.reset();
    }
    const bool was_running = app.compositor.running;
    app.compositor.running =
        change.subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER && change.owner != XCB_NONE;
    if (app.compositor.running == was_running || !app.tiled.decided) {
        return;  // the first square's form follows the compositor as it is then
    }
    if (app.tiled.active) {
        // Without a compositor, a tile's transparent pixels show as black.
        cut_tiles_to_squares(app, !app.compositor.running);
    } else if (app.compositor.running && tiles_possible(app)) {
        move_squares_into_tiles(app);
    } else if (app.compositor.running) {
        for_each_window(app, [&app](xcb_window_t id, const window_run& run) {
            if (run.shown) {
                ask_for_no_shadow(app, id);
            }
        });
    }
}

}  // namespace windowing::x11
