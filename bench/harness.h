// SPDX-License-Identifier: MIT
// The bench's harness on the tests' support (tests/support): the requests
// for its child processes, a private Xvfb of the bench's screen, and the
// observer, an XCB client of the bench's own that finds the measured
// client's windows, clicks them through XTEST and watches them go. Used by
// bench_measure (measure/) and the X11 compositor benchmark.
#pragma once

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "deadline.h"
#include "process.h"
#include "process_stats.h"
#include "x_client.h"
#include "x_reply.h"
#include "xcb_client.h"
#include "xvfb_server.h"

namespace bench_harness {

using clock_type = test_support::Clock;
using namespace std::chrono_literals;
using bench_stats::cpu_ns_of;
using bench_stats::wakeups_of;
using test_support::Point;
using test_support::wait_readable;
using test_support::XReply;

// ---------------------------------------------------------------------------
// Child processes and the X server

inline constexpr const char* screen_geometry = "1920x1080x24";

// A fresh Xvfb of the bench's screen, on the first free display.
inline test_support::XvfbOptions bench_screen()
{
    return {.screen = screen_geometry};
}

// A child of the bench: standard input and output on /dev/null (descriptors
// may say otherwise), standard error ours; the display it is given and no
// other (none: no DISPLAY), and no Wayland session of the machine's own,
// which would take the program away from the X server it is measured on;
// `environment` (NAME=VALUE) on top. It dies with the bench.
inline test_support::SpawnRequest child_request(std::vector<std::string> argv,
                                                const std::optional<std::string>& display,
                                                const std::vector<std::string>& environment = {})
{
    std::map<std::string, std::optional<std::string>> changes{
        {"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}, {"WAYLAND_SOCKET", std::nullopt}};
    for (const std::string& variable : environment) {
        const auto equals = variable.find('=');
        changes[variable.substr(0, equals)] =
            equals == std::string::npos ? std::string{} : variable.substr(equals + 1);
    }
    return {.argv = std::move(argv),
            .environment_changes = std::move(changes),
            .descriptors = {{0, test_support::dev_null_descriptor}, {1, test_support::dev_null_descriptor}},
            .own_process_group = false,
            .dies_with_parent = true,
            .run_as = std::nullopt,
            .working_directory = {}};
}

// ---------------------------------------------------------------------------
// The observer

// A client of the bench's own: it watches the root window, finds the other
// client's windows in the server's tree and clicks them through XTEST (the
// tests' input, x_client.h).
class observer {
public:
    explicit observer(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr))
    {
        if (xcb_connection_has_error(c()) != 0) {
            throw std::runtime_error("cannot connect to " + display);
        }
        setup_ = xcb_get_setup(c());
        screen_ = xcb_setup_roots_iterator(setup_).data;
        input_.emplace(c(), screen_->root, [this] { sync(); });
    }

    xcb_connection_t* c() const { return connection_.get(); }

    void watch_root(bool watching)
    {
        const std::uint32_t mask = watching ? XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY : 0;
        xcb_change_window_attributes(c(), screen_->root, XCB_CW_EVENT_MASK, &mask);
        sync();
    }

    void sync()
    {
        if (!bench_xcb::round_trip(c())) {
            throw std::runtime_error("lost the observer's connection");
        }
    }

    // The next event, waiting until the deadline; null if it passes first.
    XReply<xcb_generic_event_t> next_event(clock_type::time_point deadline)
    {
        for (;;) {
            if (XReply<xcb_generic_event_t> event{xcb_poll_for_event(c())}) {
                return event;
            }
            if (xcb_connection_has_error(c()) != 0) {
                throw std::runtime_error("lost the observer's connection");
            }
            if (!wait_readable(xcb_get_file_descriptor(c()), deadline)) {
                return nullptr;
            }
        }
    }

    void drain_events()
    {
        while (XReply<xcb_generic_event_t> event{xcb_poll_for_event(c())}) {
        }
    }

    // The time the next MapNotify of another client's window was read.
    clock_type::time_point wait_for_first_map(clock_type::time_point deadline)
    {
        while (auto event = next_event(deadline)) {
            if ((event->response_type & ~0x80) == XCB_MAP_NOTIFY) {
                return clock_type::now();
            }
        }
        throw std::runtime_error("no square was mapped in time");
    }

    // The other clients' top-level windows, lowest first.
    std::vector<xcb_window_t> foreign_windows()
    {
        XReply<xcb_query_tree_reply_t> tree{
            xcb_query_tree_reply(c(), xcb_query_tree(c(), screen_->root), nullptr)};
        if (!tree) {
            throw std::runtime_error("QueryTree failed");
        }
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        std::vector<xcb_window_t> windows;
        for (int k = 0; k < xcb_query_tree_children_length(tree.get()); ++k) {
            if (!is_own(children[k])) {
                windows.push_back(children[k]);
            }
        }
        return windows;
    }

    // A point of the topmost mapped window that shows it, on the screen
    // (x_client.h's point_showing).
    Point click_target(const std::vector<xcb_window_t>& lowest_first)
    {
        const auto target = test_support::point_showing(
            c(), lowest_first, {0, 0, screen_->width_in_pixels, screen_->height_in_pixels});
        if (!target) {
            throw std::runtime_error("no square to click");
        }
        return *target;
    }

    void move_pointer(Point p) { input_->move_pointer_to(p); }

    // Moves the pointer over the screen `motions` times through XTEST, in
    // rows from the top left, each motion to a place of its own, and returns
    // once the server has handled them all: it carries out a fake motion
    // within the request, so a round trip after the last one is enough.
    // Finding the window under the pointer is most of what a motion costs
    // the server once many windows are up.
    void sweep_pointer(int motions)
    {
        const int columns = std::max(1, static_cast<int>(std::lround(std::sqrt(motions * 16.0 / 9.0))));
        const int rows = (motions + columns - 1) / columns;
        for (int k = 0; k < motions; ++k) {
            const int row = k / columns;
            // Back and forth, so that no motion jumps across the screen.
            const int column = row % 2 == 0 ? k % columns : columns - 1 - k % columns;
            const int x = (2 * column + 1) * screen_->width_in_pixels / (2 * columns);
            const int y = (2 * row + 1) * screen_->height_in_pixels / (2 * rows);
            input_->send_motion({x, y});
        }
        sync();
    }

    // Sends a primary-button click without waiting for anything.
    void click() { input_->send_click(test_support::primary_button); }

    // Reads events until every one of the windows has been destroyed, and
    // any other window their client makes meanwhile; the time the last
    // DestroyNotify was read.
    clock_type::time_point wait_for_destroyed(const std::vector<xcb_window_t>& windows,
                                              clock_type::time_point deadline)
    {
        if (windows.empty()) {
            return clock_type::now();
        }
        const xcb_window_t client = windows.front() & ~setup_->resource_id_mask;
        std::set<xcb_window_t> left{windows.begin(), windows.end()};
        while (!left.empty()) {
            const auto event = next_event(deadline);
            if (!event) {
                throw std::runtime_error(std::to_string(left.size()) + " windows were never destroyed");
            }
            const auto type = event->response_type & ~0x80;
            if (type == XCB_CREATE_NOTIFY) {
                const auto window = reinterpret_cast<const xcb_create_notify_event_t*>(event.get())->window;
                if ((window & ~setup_->resource_id_mask) == client) {
                    left.insert(window);
                }
            } else if (type == XCB_DESTROY_NOTIFY) {
                left.erase(reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get())->window);
            }
        }
        return clock_type::now();
    }

private:
    bool is_own(xcb_window_t id) const
    {
        return (id & ~setup_->resource_id_mask) == setup_->resource_id_base;
    }

    bench_xcb::connection_ptr connection_;
    const xcb_setup_t* setup_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    std::optional<test_support::FakeInput> input_;
};

}  // namespace bench_harness
