// SPDX-License-Identifier: MIT
// What an X server shows, as an image (screen_image.h): the root's pixels
// (what the screen shows, a compositor's drawing included), and what a user
// sees of one X client's windows, read back from the server: each of its
// mapped top-level windows' pixels (GetImage), laid over a background the
// size of the screen in stacking order, lowest first. A 32-bit window is
// blended over what lies below by its alpha (premultiplied, as compositors
// take it: transparent where alpha is 0), a 24-bit one covers it whole. It
// holds however the client makes what it shows, a window per square or a
// few large windows drawn in. Used by tests/x11, tests/desktops (XWayland),
// tests/wine and bench/x11_compositor.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "screen_image.h"

namespace test_support {

// The area of the root, which must lie on the screen, of a server at depth
// 24 in 32-bit pixels (Xvfb's and XWayland's); throws std::runtime_error
// when the server answers otherwise or is gone.
Image root_image(xcb_connection_t* connection, xcb_window_t root, const Rect& area);

// The windows on root that shown() accepts (by id), as of one moment: read
// under a server grab, and read again whenever the windows changed while
// they were read (a window gone, mapped or unmapped, another one come), for
// a server that goes on with other clients' requests under a grab, as
// mutter's XWayland does. Windows of other depths than 24 and 32 make it
// throw std::runtime_error, as do a lost connection and windows that keep
// changing for 30 s.
Image picture_of_windows(xcb_connection_t* connection, xcb_window_t root,
                         const std::function<bool(xcb_window_t)>& shown, Rgb background);

// The part of a resource id that tells which client made it.
std::uint32_t client_of(xcb_connection_t* connection, std::uint32_t id);

}  // namespace test_support
