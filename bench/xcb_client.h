// SPDX-License-Identifier: MIT
// The start the benchmarks' raw-XCB clients share: replies freed with free(),
// a connection closed when its handle goes, the screen a display names, and
// a round trip. Used by the floor (floor.cpp), the X11 compositor
// benchmark's clients and probes (x11_compositor/) and the observer
// (harness.h). Header-only and free of
// exceptions: the floor links no C++ runtime.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace bench_xcb {

struct free_deleter {
    void operator()(void* pointer) const noexcept { std::free(pointer); }
};
// A reply, event or error of XCB's, freed with free().
template <typename T>
using malloced = std::unique_ptr<T, free_deleter>;

struct connection_deleter {
    void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};
using connection_ptr = std::unique_ptr<xcb_connection_t, connection_deleter>;

// A connection and the screen it was opened for.
struct screen_connection {
    connection_ptr connection;
    const xcb_setup_t* setup = nullptr;
    xcb_screen_t* screen = nullptr;  // null when the connection failed
};

// Connects to the display (null: $DISPLAY) and finds the screen it names.
inline screen_connection connect_to_screen(const char* display)
{
    screen_connection result;
    int screen_number = 0;
    result.connection.reset(xcb_connect(display, &screen_number));
    if (xcb_connection_has_error(result.connection.get()) != 0) {
        return result;
    }
    result.setup = xcb_get_setup(result.connection.get());
    auto screens = xcb_setup_roots_iterator(result.setup);
    for (; screens.rem > 0 && screen_number > 0; --screen_number) {
        xcb_screen_next(&screens);
    }
    result.screen = screens.data;
    return result;
}

// Everything sent so far has been handled by the server; false if the
// connection is lost.
inline bool round_trip(xcb_connection_t* connection)
{
    const malloced<xcb_get_input_focus_reply_t> focus{
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)};
    return focus != nullptr;
}

}  // namespace bench_xcb
