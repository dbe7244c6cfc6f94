// SPDX-License-Identifier: MIT
// The floor: the least an X client can do to put dead pixels on a screen,
// on raw XCB, for the benchmarks to measure dead-pixels against.
//
// A square is exactly what it needs: the screen's size (GetGeometry on the
// root), one CreateWindow carrying override-redirect, the black background
// and the input it listens for, one MapWindow, and one check that both
// worked. That is two round trips.
//
//   floor exit                    returns at once: what loading it costs
//   floor startup                 one square, then waits to be killed
//   floor idle                    a square, 200 ms asleep, again, until killed
//   floor squares MARKS K STOP [STYLE]
//       squares up to each of the counts in MARKS ("0,1000,5000"), each
//       followed (on a line from stdin) by a timed stretch of K more (see
//       probe.h); then waits for a button press on a square and removes them
//       all the STOP way (see removal_strategy). STYLE "checked-each" sends
//       each square as the program does today, one checked request at a time.
//
// Written against the C library only (no C++ runtime), so that start-up
// costs no more than a C client's.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "probe.h"
#include "xcb_client.h"

namespace {

using bench_xcb::connection_ptr;
using bench_xcb::malloced;

constexpr std::uint32_t square_events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS;

struct client {
    connection_ptr connection;
    xcb_screen_t* screen = nullptr;
    const xcb_setup_t* setup = nullptr;
    probe::square_drawer draw;
};

bool connect(client& c)
{
    bench_xcb::screen_connection opened = bench_xcb::connect_to_screen(nullptr);
    if (opened.screen == nullptr) {
        std::fputs("floor: cannot open display\n", stderr);
        return false;
    }
    c.connection = std::move(opened.connection);
    c.setup = opened.setup;
    c.screen = opened.screen;
    return true;
}

bool failed(xcb_connection_t* connection, xcb_void_cookie_t cookie)
{
    const malloced<xcb_generic_error_t> error{xcb_request_check(connection, cookie)};
    return error != nullptr;
}

// The fewest requests a square needs: two round trips.
bool make_square(client& c)
{
    xcb_connection_t* connection = c.connection.get();
    const malloced<xcb_get_geometry_reply_t> root{
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, c.screen->root), nullptr)};
    if (!root) {
        return false;
    }
    const int side = c.draw.side();
    const int x = c.draw.coordinate(root->width);
    const int y = c.draw.coordinate(root->height);
    const xcb_window_t id = xcb_generate_id(connection);
    // In the order of the value mask's bits: back pixel, override-redirect, event mask.
    const std::uint32_t values[] = {c.screen->black_pixel, 1, square_events};
    const auto created = xcb_create_window_checked(
        connection, XCB_COPY_FROM_PARENT, id, c.screen->root, static_cast<std::int16_t>(x),
        static_cast<std::int16_t>(y), static_cast<std::uint16_t>(side), static_cast<std::uint16_t>(side), 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, c.screen->root_visual,
        XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    const auto mapped = xcb_map_window_checked(connection, id);
    // The map's check is answered after the create's: one round trip for both.
    const bool map_failed = failed(connection, mapped);
    return !failed(connection, created) && !map_failed;
}

// The requests the program sends for a square today, each checked on its
// own: six round trips, then the raise and the map unchecked. The same
// server work as make_square, plus the extra requests; it shows how much of
// the program's cost is waiting for replies.
bool make_square_checked_each(client& c)
{
    xcb_connection_t* connection = c.connection.get();
    const xcb_window_t id = xcb_generate_id(connection);
    const std::uint32_t key_events = XCB_EVENT_MASK_KEY_PRESS;
    if (failed(connection,
               xcb_create_window_checked(connection, XCB_COPY_FROM_PARENT, id, c.screen->root, 0, 0, 1, 1, 0,
                                         XCB_WINDOW_CLASS_INPUT_OUTPUT, c.screen->root_visual,
                                         XCB_CW_EVENT_MASK, &key_events))) {
        return false;
    }
    const int side = c.draw.side();
    const malloced<xcb_get_geometry_reply_t> root{
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, c.screen->root), nullptr)};
    if (!root) {
        return false;
    }
    const std::uint32_t place[] = {static_cast<std::uint32_t>(c.draw.coordinate(root->width)),
                                   static_cast<std::uint32_t>(c.draw.coordinate(root->height)),
                                   static_cast<std::uint32_t>(side), static_cast<std::uint32_t>(side)};
    const std::uint16_t place_mask =
        XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
    const std::uint32_t override_redirect = 1;
    if (failed(connection, xcb_configure_window_checked(connection, id, place_mask, place)) ||
        failed(connection, xcb_change_window_attributes_checked(connection, id, XCB_CW_OVERRIDE_REDIRECT,
                                                                &override_redirect)) ||
        failed(connection, xcb_change_window_attributes_checked(connection, id, XCB_CW_BACK_PIXEL,
                                                                &c.screen->black_pixel)) ||
        failed(connection,
               xcb_change_window_attributes_checked(connection, id, XCB_CW_EVENT_MASK, &square_events))) {
        return false;
    }
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection, id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_map_window(connection, id);
    xcb_flush(connection);
    return true;
}

// A round trip: everything sent so far has been handled.
void sync(client& c)
{
    bench_xcb::round_trip(c.connection.get());
}

// The ways a client can take all its squares off the screen at once, or
// nearly; the bench times each from the click to the last DestroyNotify.
enum class removal_strategy {
    close_connection,   // let the server free everything of the client's
    destroy_bottom_up,  // what the program's destroy() does: QueryTree order, under a grab
    destroy_top_down,
    unmap_bottom_up_then_destroy,
    unmap_top_down_then_destroy,
    destroy_bottom_up_ungrabbed,
    // Under a grab: a screen-sized window without a background over them
    // all first, so that nothing the squares leave is exposed until it goes.
    curtain_then_destroy_bottom_up,
};

struct named_strategy {
    const char* name;
    removal_strategy strategy;
};

constexpr named_strategy strategies[] = {
    {"close", removal_strategy::close_connection},
    {"destroy-bottom-up", removal_strategy::destroy_bottom_up},
    {"destroy-top-down", removal_strategy::destroy_top_down},
    {"unmap-bottom-up-then-destroy", removal_strategy::unmap_bottom_up_then_destroy},
    {"unmap-top-down-then-destroy", removal_strategy::unmap_top_down_then_destroy},
    {"destroy-bottom-up-ungrabbed", removal_strategy::destroy_bottom_up_ungrabbed},
    {"curtain-then-destroy-bottom-up", removal_strategy::curtain_then_destroy_bottom_up},
};

bool parse_strategy(const char* name, removal_strategy& strategy)
{
    for (const auto& s : strategies) {
        if (std::strcmp(s.name, name) == 0) {
            strategy = s.strategy;
            return true;
        }
    }
    return false;
}

// For each of this client's top-level windows, lowest first or topmost
// first, calls request(connection, id).
template <typename Request>
void for_each_own_window(client& c, const xcb_query_tree_reply_t& tree, bool top_down, Request request)
{
    const xcb_window_t* children = xcb_query_tree_children(&tree);
    const int count = xcb_query_tree_children_length(&tree);
    for (int k = 0; k < count; ++k) {
        const xcb_window_t id = children[top_down ? count - 1 - k : k];
        if ((id & ~c.setup->resource_id_mask) == c.setup->resource_id_base) {
            request(c.connection.get(), id);
        }
    }
}

bool remove_squares(client& c, removal_strategy strategy)
{
    xcb_connection_t* connection = c.connection.get();
    if (strategy == removal_strategy::close_connection) {
        c.connection.reset();
        return true;
    }
    const bool grab = strategy != removal_strategy::destroy_bottom_up_ungrabbed;
    if (grab) {
        xcb_grab_server(connection);
    }
    const malloced<xcb_query_tree_reply_t> tree{
        xcb_query_tree_reply(connection, xcb_query_tree(connection, c.screen->root), nullptr)};
    if (!tree) {
        return false;
    }
    const bool top_down = strategy == removal_strategy::destroy_top_down ||
                          strategy == removal_strategy::unmap_top_down_then_destroy;
    xcb_window_t curtain = XCB_NONE;
    if (strategy == removal_strategy::curtain_then_destroy_bottom_up) {
        // No background: mapping it paints nothing, so the screen looks the
        // same until it is destroyed, and then all of it is exposed at once.
        curtain = xcb_generate_id(connection);
        const std::uint32_t override_redirect = 1;
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, curtain, c.screen->root, 0, 0,
                          c.screen->width_in_pixels, c.screen->height_in_pixels, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, c.screen->root_visual, XCB_CW_OVERRIDE_REDIRECT,
                          &override_redirect);
        xcb_map_window(connection, curtain);
    }
    if (strategy == removal_strategy::unmap_bottom_up_then_destroy ||
        strategy == removal_strategy::unmap_top_down_then_destroy) {
        for_each_own_window(c, *tree, top_down, xcb_unmap_window);
    }
    for_each_own_window(c, *tree, top_down, xcb_destroy_window);
    if (curtain != XCB_NONE) {
        xcb_destroy_window(connection, curtain);
    }
    if (grab) {
        xcb_ungrab_server(connection);
    }
    sync(c);
    return xcb_connection_has_error(connection) == 0;
}

bool wait_for_button_press(client& c)
{
    for (;;) {
        const malloced<xcb_generic_event_t> event{xcb_wait_for_event(c.connection.get())};
        if (!event) {
            return false;
        }
        if ((event->response_type & ~0x80) == XCB_BUTTON_PRESS) {
            return true;
        }
    }
}

int run_startup(client& c)
{
    if (!make_square(c)) {
        return 1;
    }
    // Until the bench kills it or the server goes.
    while (const malloced<xcb_generic_event_t> event{xcb_wait_for_event(c.connection.get())}) {
    }
    return 0;
}

int run_idle(client& c)
{
    const timespec tick{0, 200'000'000};
    while (make_square(c)) {
        clock_nanosleep(CLOCK_MONOTONIC, 0, &tick, nullptr);
    }
    return 1;
}

int run_squares(client& c, const probe::marks& marks, long window, removal_strategy strategy,
                bool checked_each)
{
    const auto square = checked_each ? make_square_checked_each : make_square;
    const auto make = [&c, square](long count) {
        for (long k = 0; k < count; ++k) {
            if (!square(c)) {
                return false;
            }
        }
        sync(c);
        return true;
    };
    probe::report("start", probe::take());
    long made = 0;
    for (int m = 0; m < marks.count; ++m) {
        if (made < marks.at[m]) {
            if (!make(marks.at[m] - made)) {
                return 1;
            }
            made = marks.at[m];
        }
        probe::report("filled", probe::take());
        if (!probe::wait_for_go()) {
            return 1;
        }
        const probe::reading begin = probe::take();
        if (!make(window)) {
            return 1;
        }
        const probe::reading end = probe::take();
        made += window;
        probe::report("begin", begin);
        probe::report("end", end);
        // Held until the other clients of the bench have had their turn.
        if (!probe::wait_for_go()) {
            return 1;
        }
    }
    if (!wait_for_button_press(c) || !remove_squares(c, strategy)) {
        return 1;
    }
    return 0;
}

int usage()
{
    std::fputs("usage: floor exit | floor startup | floor idle | floor squares MARKS K STOP [checked-each]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return usage();
    }
    const char* mode = argv[1];
    if (argc == 2 && std::strcmp(mode, "exit") == 0) {
        return 0;
    }
    client c;
    if (std::strcmp(mode, "squares") == 0) {
        removal_strategy strategy{};
        probe::marks marks;
        const long window = argc >= 5 ? probe::count_argument(argv[3]) : -1;
        if (argc < 5 || !marks.parse(argv[2]) || window < 1 || !marks.spaced_by(window) ||
            !parse_strategy(argv[4], strategy) || argc > 6) {
            return usage();
        }
        const bool checked_each = argc == 6 && std::strcmp(argv[5], "checked-each") == 0;
        if (argc == 6 && !checked_each) {
            return usage();
        }
        return connect(c) ? run_squares(c, marks, window, strategy, checked_each) : 1;
    }
    if (argc != 2 || (std::strcmp(mode, "startup") != 0 && std::strcmp(mode, "idle") != 0)) {
        return usage();
    }
    if (!connect(c)) {
        return 1;
    }
    return std::strcmp(mode, "startup") == 0 ? run_startup(c) : run_idle(c);
}
