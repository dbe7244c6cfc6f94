// SPDX-License-Identifier: MIT
// What the X11 compositor benchmark looks at on the X server, beside what
// the harness's observer does (bench/harness.h): which top-level windows are
// a client's, where on them a square's black pixel is, whether the screen
// still shows any, and a client's pixmaps in the server (X-Resource).
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "x_picture.h"

namespace bench_x11 {

// The client a resource id belongs to: the tests' (x_picture.h).
using test_support::client_of;

// The root's children, lowest first, of every client but those given.
std::vector<xcb_window_t> windows_of_others(xcb_connection_t* c, const std::set<std::uint32_t>& not_theirs);

// The clients that own the root's children now (and the server's own).
std::set<std::uint32_t> clients_on_root(xcb_connection_t* c);

// A point of the screen on an opaque black pixel of one of these windows
// (within its bounding shape),
// the topmost first (a 24-bit window's black, a 32-bit one's opaque black).
std::optional<bench_harness::Point> black_point(xcb_connection_t* c,
                                                const std::vector<xcb_window_t>& lowest_first);

// The opaque black pixels of these windows' contents, added up.
long black_pixels_in(xcb_connection_t* c, const std::vector<xcb_window_t>& windows);

// The black pixels of the screen as the root shows it (what a compositor
// draws on its overlay included), but for the square around the pointer.
long black_pixels_on_screen(xcb_connection_t* c, bench_harness::Point pointer);

// The rectangles of these windows' bounding shapes, added up (a window
// without a shape counts one).
long bounding_rectangles(xcb_connection_t* c, const std::vector<xcb_window_t>& windows);

// The bytes of pixmaps the server holds for the client of resource id, from
// the X-Resource extension; nothing if the server has none.
std::optional<std::uint64_t> pixmap_bytes_of(xcb_connection_t* c, std::uint32_t id);

// The owner of a selection ("_NET_WM_CM_S0"), XCB_NONE if none.
xcb_window_t selection_owner(xcb_connection_t* c, const std::string& selection);

// A window over the whole screen in white, at the bottom: what is not a
// square is white on the screen. Mapped before the clients start.
xcb_window_t map_white_backdrop(xcb_connection_t* c);

// Another client's window under the squares: an override-redirect one
// (no window manager takes it) of width x height at (x, y), grey, mapped
// before the clients start so that everything they map comes over it.
xcb_window_t map_window_under(xcb_connection_t* c, int x, int y, int width, int height);

// Moves it to (x, y) and waits until the server has done it (and drawn what
// the move exposed).
void move_window(xcb_connection_t* c, xcb_window_t window, int x, int y);

}  // namespace bench_x11
