// SPDX-License-Identifier: MIT
// What the files of the X11 backend share: the state of the application on
// its one connection, and the record the client keeps of its squares.
//
//   xcb.cpp           the layer's operations, requests and the event loop
//   xcb_tiles.cpp     the tiles the squares are drawn into
//   xcb_stacking.cpp  keeping the tiles on top without a window manager
//
// What a square is, and why. Every square is a record in the client (its
// place and look, tiles.h) and, on the server, the pixels it covers in the
// tiles under it: override-redirect windows of 256 by 256 laid over the
// screen, made as the first square touches one, with the squares drawn
// opaque into their background pixmaps. A tile takes the pointer only on its
// squares (its input shape is their union), so a click beside them reaches
// the window below.
//
// What a tile shows beside its squares depends on the server:
// - On any X server but XWayland, nothing: its bounding shape is the union
//   of its squares too, so the screen shows the squares and only them
//   whether a compositing manager draws it or the X server does, and a
//   compositor that starts, stops, crashes, pauses, unredirects a
//   fullscreen window or owns its selection without compositing changes
//   nothing. Measured on a bare Xvfb with 18,000 squares up, against a
//   window a square: a pointer motion costs the X server 2 to 3 us instead
//   of over 100, the stop clears the screen in 35 to 60 ms instead of 2 s,
//   and a new square costs a little less (3.7 ms), though three times as
//   much as at the start: the server clips the windows below to the
//   outline of all the squares. A tile in a 32-bit visual is no way out:
//   where nothing composites, the server itself draws it onto the screen as
//   a whole box, shaped or not.
// - On XWayland, whose Wayland compositor draws every X window blended by
//   its alpha, the tiles are transparent but for their squares and keep
//   their whole bounding box: with cut tiles a pointer motion cost mutter
//   3 to 5 times as much at 18,000 squares as with none, with whole ones
//   the same.
// Either way the number of windows stays that of the tiles touched (40 at
// 1920 by 1080), which is what a compositor and the X server's pointer walk
// pay for.
//
// The stop (xcb.cpp) holds the server while the tiles go, so that other
// clients see all of them gone or none; through XWayland they may see some
// go first, whether they go one request each or all with one KillClient
// (docs/compositors.md has the figures).
#pragma once

#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdint>
#include <cstdlib>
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

// How the tiles are made on this server (xcb_tiles.cpp finds out).
struct tile_format {
    std::uint8_t depth = 0;
    xcb_visualid_t visual = 0;
    // The visual's own colormap, made with the first tile, where it is not
    // the root's.
    xcb_colormap_t colormap = XCB_NONE;
    // A pixel from 8-bit channels: masks of a true-colour visual, and the
    // bits to add for an opaque pixel (none without alpha).
    std::uint32_t red_mask = 0;
    std::uint32_t green_mask = 0;
    std::uint32_t blue_mask = 0;
    std::uint32_t opaque_alpha = 0;
    // XWayland, with a 32-bit visual: tiles keep their whole box.
    bool whole = false;
};

// One tile of the screen: a window over a fixed part of it, and the
// pixmap its squares are drawn into, which is its background.
struct tile {
    xcb_window_t window = XCB_NONE;
    xcb_pixmap_t pixmap = XCB_NONE;
    tiling::box place;  // on the screen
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
    xcb_atom_t shadow_atom = XCB_ATOM_NONE;  // _COMPTON_SHADOW
    tiling::record squares;
    std::size_t drawn = 0;  // the squares of the record drawn so far
    // XWayland names its outputs XWAYLAND<n>: the screen's outputs are
    // asked for at start-up and their first one's name when the first tile
    // is made, which is when the tiles' format is settled.
    std::optional<xcb_randr_get_screen_resources_current_cookie_t> outputs_asked;
    std::optional<tile_format> format;
    // Tiles at fixed places over the whole of X's coordinate space, so that
    // a screen that changes size needs no new layout: a square lands in the
    // tiles under it, wherever the screen ends.
    tiling::grid grid;
    tiling::made_tiles<tile> tiles;
    xcb_gcontext_t gc = XCB_NONE;  // draws into the tiles' pixmaps
    std::uint32_t gc_foreground = 0;
    // Sent since the last wait, their failures not yet asked for.
    std::vector<xcb_void_cookie_t> unchecked;
    timer_queue timers;
    // Set by an ordinary window of another client mapped or restacked since
    // the last re-raise pass; acted on once before the loop sleeps.
    bool restack_wanted = false;
    // The sequence number of that pass's QueryTree: stacking events the
    // server sent before processing it are already in its reply.
    std::uint32_t tree_sequence = 0;
};

// Holds the server for its lifetime, so that other clients see all of what
// happens meanwhile as one change.
class server_grab {
public:
    explicit server_grab(xcb_connection_t* connection) : connection_{connection}
    {
        xcb_grab_server(connection_);
    }
    ~server_grab() { xcb_ungrab_server(connection_); }
    server_grab(const server_grab&) = delete;
    server_grab& operator=(const server_grab&) = delete;

private:
    xcb_connection_t* connection_;
};

inline bool is_own(const application& app, xcb_window_t id)
{
    return (id & ~app.setup->resource_id_mask) == app.setup->resource_id_base;
}

inline const tile* tile_of(const application& app, xcb_window_t id)
{
    return app.tiles.find_if([id](const tile& t) { return t.window == id; });
}

// ---------------------------------------------------------------------------
// Squares in tiles (xcb_tiles.cpp)

// The grid of tiles, none of them made yet.
void lay_out_tiles(application& app);
// Draws the squares of the record not drawn yet into the tiles under them,
// making the tiles they are the first to touch. Sent, not waited for: the
// tick's wait checks them.
void draw_new_squares(application& app);
// Draws every tile under the places again, from the record: after a square
// that is already shown changed or was hidden.
void redraw_places(application& app, const std::vector<tiling::box>& places);
// Every tile gone, in the order they were made, in the requests of the stop.
void destroy_tiles(application& app);

// ---------------------------------------------------------------------------
// Keeping the tiles on top (xcb_stacking.cpp)

// Only an ordinary window of another client can come over the squares
// uninvited: override-redirect ones (menus, tooltips, screen lockers) are
// left above, which is what keeps two self-raising programs out of a loop.
void note_stacking_change(application& app, const xcb_generic_event_t& generic, xcb_window_t window,
                          bool override_redirect);

// One pass, from the server's tree as it is now: the tiles that lie below
// the highest shown ordinary window of another client go back right above
// it, newest first, each one below the one placed before it, so that they
// keep their order among themselves and stay below any tile that was above
// it already.
void raise_tiles_over_intruders(application& app);

}  // namespace windowing::x11
