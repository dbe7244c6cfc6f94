// SPDX-License-Identifier: MIT
// What every X client of the tests and benchmarks shares (x_picture.cpp,
// x_client.h and the folders on it): an XCB reply (or event, or error)
// owned, as XCB hands them out malloc'ed, to be freed by the caller;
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

// The reply of a request, with any error dropped (the reply is then null).
template <class Reply, class Cookie>
XReply<Reply> reply_of(xcb_connection_t* connection, Cookie cookie,
                       Reply* (*get_reply)(xcb_connection_t*, Cookie, xcb_generic_error_t**))
{
    xcb_generic_error_t* error = nullptr;
    XReply<Reply> reply{get_reply(connection, cookie, &error)};
    std::free(error);
    return reply;
}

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
