// SPDX-License-Identifier: MIT
// What a user sees of one X client's windows, read back from the server:
// each of its mapped top-level windows' pixels (GetImage), laid over a
// background the size of the screen in stacking order, lowest first. A
// 32-bit window is blended over what lies below by its alpha (premultiplied,
// as compositors take it: transparent where alpha is 0), a 24-bit one
// covers it whole. It holds however the client makes what it shows, a
// window per square or a few large windows drawn in.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace test_support {

struct XPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row

    std::uint32_t at(int x, int y) const
    {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
};

// The windows on root that shown() accepts (by id), read under a server
// grab so that the picture is of one moment. Windows of other depths than
// 24 and 32 make it throw std::runtime_error, as does a lost connection.
XPicture picture_of_windows(xcb_connection_t* connection, xcb_window_t root,
                            const std::function<bool(xcb_window_t)>& shown, std::uint32_t background);

// The part of a resource id that tells which client made it.
std::uint32_t client_of(xcb_connection_t* connection, std::uint32_t id);

}  // namespace test_support
