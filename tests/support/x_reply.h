// SPDX-License-Identifier: MIT
// What the support library's and the tests' X clients share (x_picture.cpp,
// tests/x11, tests/x11_desktops, tests/wine/x_screen.cpp): an XCB reply (or
// event) owned, as XCB hands them out malloc'ed, to be freed by the caller;
// a server grab for a scope; the screen's 32-bit visual.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace test_support {

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};

template <class T>
using XReply = std::unique_ptr<T, FreeReply>;

// Other clients wait while it is held (on Xvfb; mutter's XWayland answers
// them all the same): what is read meanwhile is of one moment.
class ServerGrab {
public:
    explicit ServerGrab(xcb_connection_t* connection) : connection_(connection)
    {
        xcb_grab_server(connection_);
    }
    ~ServerGrab()
    {
        xcb_ungrab_server(connection_);
        xcb_flush(connection_);
    }
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

private:
    xcb_connection_t* connection_;
};

// The screen's 32-bit true-colour visual, what a compositor blends by its
// alpha; XCB_NONE if it has none.
inline xcb_visualid_t argb_visual(const xcb_screen_t& screen)
{
    for (auto depth = xcb_screen_allowed_depths_iterator(&screen); depth.rem > 0; xcb_depth_next(&depth)) {
        if (depth.data->depth != 32) {
            continue;
        }
        for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem > 0;
             xcb_visualtype_next(&visual)) {
            if (visual.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                return visual.data->visual_id;
            }
        }
    }
    return XCB_NONE;
}

}  // namespace test_support
