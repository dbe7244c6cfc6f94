// SPDX-License-Identifier: MIT
// What the files of the X11 backend share: the state of the application on
// its one connection, and the record the client keeps of its windows.
//
//   xcb.cpp             the layer's operations, requests and the event loop
//   xcb_tiles.cpp       squares drawn into tiles, under a compositor
//   xcb_stacking.cpp    keeping windows on top without a window manager
//   xcb_compositor.cpp  what a compositing manager is asked for
//
// What a square is, and why. Every square is a record in the client (its
// place and look, tiles.h), and on the server one of two things:
// - Where a compositing manager draws the screen (GNOME's mutter through
//   XWayland, picom, any compositing desktop), the pixels it covers in the
//   tiles under it: override-redirect windows of 256 by 256 over the root,
//   in a 32-bit visual, transparent but for the squares drawn into their
//   background pixmaps, and taking the pointer only on their squares (their
//   input shape). A compositor pays for every window it draws and every
//   window it looks through for the one under the pointer: with a window a
//   square, mutter reaches a full core within a quarter of an hour and its
//   XWayland can die under the load; with tiles, its cost stays flat.
// - Without one, a window of its own, as the X server draws the screen by
//   itself: windows cost it little, and a transparent tile would show as a
//   black box. A compositor that starts later has the squares laid out
//   anew into tiles from the record a second later, once it has settled;
//   one that stops has every tile cut to its squares (its bounding shape),
//   so that none shows as a box.
#pragma once

#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "backend.h"
#include "tiles.h"

namespace windowing::x11 {

struct free_deleter {
    void operator()(void* pointer) const noexcept { std::free(pointer); }
};
struct connection_deleter {
    void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};
struct key_symbols_deleter {
    void operator()(xcb_key_symbols_t* symbols) const noexcept { xcb_key_symbols_free(symbols); }
};

// Replies, errors and events all come from malloc.
template <typename T>
using malloced = std::unique_ptr<T, free_deleter>;
using connection_ptr = std::unique_ptr<xcb_connection_t, connection_deleter>;
using key_symbols_ptr = std::unique_ptr<xcb_key_symbols_t, key_symbols_deleter>;

// A window made by create_toplevel() and not sent yet: what has been set on
// it so far.
struct new_window {
    xcb_window_t id = XCB_NONE;
    std::size_t square = 0;  // in the record
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 1;
    std::uint16_t height = 1;
    std::optional<std::uint32_t> background;
    bool override_redirect = false;
    bool hidden = false;
    bool on_top = false;
    const handler* on_press = nullptr;
};

// What the client keeps of its windows: consecutive ids with the same
// settings, first to last.
struct window_run {
    xcb_window_t first = XCB_NONE;
    xcb_window_t last = XCB_NONE;
    bool shown = false;
    bool on_top = false;
    const handler* on_press = nullptr;

    bool same_settings(const window_run& other) const
    {
        return shown == other.shown && on_top == other.on_top && on_press == other.on_press;
    }
};

// What the backend knows of the screen's compositing manager.
struct compositor_watch {
    xcb_atom_t selection = XCB_ATOM_NONE;  // _NET_WM_CM_S<screen>
    xcb_atom_t shadow = XCB_ATOM_NONE;     // _COMPTON_SHADOW
    // Asked at start-up and read when the first window is shown, so that
    // the answer has come by then.
    std::optional<xcb_get_selection_owner_cookie_t> owner_asked;
    bool running = false;
    // XFixes tells of a compositor that starts or stops later; 0 without it.
    std::uint8_t xfixes_first_event = 0;
    // A 32-bit visual, if the screen has one, and its colormap (made when
    // first needed; its id taken at start-up, so that it does not break
    // the windows' runs of ids).
    xcb_visualid_t argb_visual = 0;
    std::uint32_t opaque_alpha = 0;
    std::uint32_t argb_red_mask = 0;
    std::uint32_t argb_green_mask = 0;
    std::uint32_t argb_blue_mask = 0;
    xcb_colormap_t argb_colormap = XCB_NONE;
    bool argb_colormap_made = false;
};

// How a window to be shown under a compositor is made: with opaque alpha
// in a 32-bit visual, which most compositing window managers take for a
// window with a look of its own and draw without a shadow.
struct argb_look {
    xcb_visualid_t visual;
    xcb_colormap_t colormap;
    std::uint32_t opaque_alpha;  // to add to every pixel value
};

// One tile of the screen: a window over a fixed part of it, and the
// pixmap its squares are drawn into, which is its background.
struct tile {
    xcb_window_t window = XCB_NONE;
    xcb_pixmap_t pixmap = XCB_NONE;
    tiling::box place;  // on the screen
};

// The squares drawn into tiles (xcb_tiles.cpp).
struct tiled_squares {
    // Whether the squares are in tiles: decided when the first square is
    // made, and from then on by the compositor coming and going.
    bool active = false;
    bool decided = false;
    // The screen changed size, or the squares come from windows of their
    // own: every tile made anew from the record before anything is drawn.
    bool needs_layout = false;
    // A layout under way: the tiles still to make, a few at a time (a
    // compositor that gets a hundred new windows in a burst may not keep up,
    // and XWayland dies of it), with the record's first squares drawn in.
    std::vector<std::size_t> tiles_to_make;
    std::size_t squares_laid_out = 0;
    std::chrono::steady_clock::time_point next_tiles_due;
    // No compositor draws transparency: each tile is cut to its squares.
    bool cut_to_squares = false;
    // A compositor takes its selection before it redirects the windows, and
    // until then a transparent tile shows black; one that reads the tiles'
    // shapes while they change may never hear of the change. Tiles for a
    // compositor that has just started are made a while later, what shows
    // the squares meanwhile left as it is.
    std::chrono::steady_clock::time_point layout_not_before{};
    tiling::grid grid;
    std::vector<std::unique_ptr<tile>> tiles;  // by the grid's index
    // Tiles and the squares' windows shown before a layout, taken away once
    // it is done; until then they show the squares and take presses.
    std::vector<std::unique_ptr<tile>> retiring_tiles;
    bool retire_windows = false;
    std::size_t drawn = 0;         // the squares of the record drawn so far
    xcb_gcontext_t gc = XCB_NONE;  // draws into 32-bit pixmaps
    std::uint32_t gc_foreground = 0;
    // The SHAPE extension, which lets a tile take the pointer only on its
    // squares; without it there are no tiles.
    bool shape_present = false;
};

struct application {
    connection_ptr connection;
    key_symbols_ptr key_symbols;  // after the connection: it is freed first
    const xcb_setup_t* setup = nullptr;
    xcb_screen_t* screen = nullptr;
    screen_size size;  // kept current from the root's ConfigureNotify
    xcb_window_t main_window = XCB_NONE;
    bool main_window_destroyed = false;
    const handler* on_escape = nullptr;
    std::vector<new_window> new_windows;
    std::vector<window_run> windows;  // in the order they were made
    tiling::record squares;
    // The window of each square of the record, while it has one.
    std::deque<xcb_window_t> window_of_square;
    tiled_squares tiled;
    // Sent since the last wait, their failures not yet asked for.
    std::vector<xcb_void_cookie_t> unchecked;
    timer_queue timers;
    compositor_watch compositor;
    // Set by an ordinary window of another client mapped or restacked since
    // the last re-raise pass; acted on once before the loop sleeps.
    bool restack_wanted = false;
    // The sequence number of that pass's QueryTree: stacking events the
    // server sent before processing it are already in its reply.
    std::uint32_t tree_sequence = 0;
};

inline bool is_own(const application& app, xcb_window_t id)
{
    return (id & ~app.setup->resource_id_mask) == app.setup->resource_id_base;
}

// How far apart xcb's consecutive ids are.
inline xcb_window_t id_step(const application& app)
{
    return app.setup->resource_id_mask & (~app.setup->resource_id_mask + 1);
}

// ---------------------------------------------------------------------------
// The record of the application's windows: runs of consecutive ids, in the
// order they were made

inline const window_run* run_of(const application& app, xcb_window_t id)
{
    const auto run = std::find_if(app.windows.begin(), app.windows.end(),
                                  [id](const window_run& r) { return id >= r.first && id <= r.last; });
    return run == app.windows.end() ? nullptr : &*run;
}

template <typename Visit>
void for_each_window(const application& app, Visit visit)
{
    const xcb_window_t step = id_step(app);
    for (const window_run& run : app.windows) {
        for (xcb_window_t id = run.first;; id += step) {
            visit(id, run);
            if (id == run.last) {
                break;
            }
        }
    }
}

inline const tile* tile_of(const application& app, xcb_window_t id)
{
    for (const auto* tiles : {&app.tiled.tiles, &app.tiled.retiring_tiles}) {
        for (const auto& t : *tiles) {
            if (t && t->window == id) {
                return t.get();
            }
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Squares in tiles (xcb_tiles.cpp)

// A square drawn into tiles has a handle of its own: its index in the
// record, marked so that it is never an X id (those have 29 bits).
inline constexpr std::uintptr_t tiled_mark = std::uintptr_t{1} << 31U;
inline window tiled_handle(std::size_t index)
{
    return window{tiled_mark | static_cast<std::uintptr_t>(index)};
}

// Whether tiles can be had here at all: a 32-bit visual and SHAPE.
bool tiles_possible(const application& app);
// Draws the squares of the record not drawn yet into the tiles under them,
// making the tiles they are the first to touch, after a new layout if one
// is due. Sent, not waited for: the tick's wait checks them.
void draw_new_squares(application& app);
// How long the event loop may sleep before the layout under way makes its
// next tiles; -1 if none is under way.
int milliseconds_to_next_tiles(const application& app);
// Draws every tile under the place again, from the record.
void redraw_place(application& app, const tiling::box& place);
// Every square into tiles from now on, those up already included.
void move_squares_into_tiles(application& app);
// A compositor went: each tile cut to its squares; or came: whole tiles
// made anew once it has settled.
void cut_tiles_to_squares(application& app, bool cut);
// The handler of the square under a press on a tile, and that square.
std::optional<std::pair<const handler*, window>> press_on_tile(const application& app, const tile& t, int x,
                                                               int y);
// Every tile gone, in the requests of the stop.
void destroy_tiles(application& app);

// ---------------------------------------------------------------------------
// Keeping windows on top (xcb_stacking.cpp)

// Only an ordinary window of another client can come over the squares
// uninvited: override-redirect ones (menus, tooltips, screen lockers) are
// left above, which is what keeps two self-raising programs out of a loop.
void note_stacking_change(application& app, const xcb_generic_event_t& generic, xcb_window_t window,
                          bool override_redirect);

// One pass, from the server's tree as it is now: the application's shown
// windows marked on top that lie below the highest shown ordinary window of
// another client go back right above it, newest first, each one below the
// one placed before it, so that they keep their order among themselves and
// stay below any square that was above it already.
void raise_squares_over_intruders(application& app);

// ---------------------------------------------------------------------------
// The compositing manager (xcb_compositor.cpp)

// Asks for the owner of the compositor's selection now, read later, and
// for word of every change of owner from then on.
void watch_compositor(application& app);
// Whether a compositing manager runs on the screen, as last heard.
bool compositor_running(application& app);
// The look of a window made now to be shown, while a compositor runs and
// the screen has a 32-bit visual.
std::optional<argb_look> argb_for_compositor(application& app);
// The colormap of the screen's 32-bit visual, made when first asked for.
xcb_colormap_t argb_colormap(application& app);
// Asks the compositor to draw the window as it is: no shadow.
void ask_for_no_shadow(application& app, xcb_window_t id);
void compositor_changed(application& app, const xcb_xfixes_selection_notify_event_t& change);

}  // namespace windowing::x11
