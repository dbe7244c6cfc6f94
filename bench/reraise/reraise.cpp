// SPDX-License-Identifier: MIT
// The cost of the X11 backend's re-raise pass: how long the squares take to
// come back over an ordinary window raised above them all, with 1,000 and
// 5,000 squares on the screen, against how long the server takes to map as
// many, in the same run on a private Xvfb.
//
// The main thread drives the windowing layer as the prank does, without the
// 200 ms wait: one timer makes all the squares at once, and the event loop
// maps them and answers the raises. A watcher thread on a connection of its
// own sees the squares mapped, maps and raises an ordinary window of its own
// over them, and times each pass from the raise to the restack of the
// oldest square, which the pass moves last.
//
// Usage: bench_reraise [--repeats R] [N...]   (defaults: 5 repeats, N = 1000 5000)
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "windowing/windowing.h"
#include "xcb_client.h"
#include "xvfb_server.h"

namespace {

using clock_type = std::chrono::steady_clock;
using milliseconds = std::chrono::duration<double, std::milli>;
using namespace std::chrono_literals;

constexpr int screen_width = 1280;
constexpr int screen_height = 1024;

using bench_xcb::connection_ptr;
using bench_xcb::malloced;
using test_support::poll_timeout;

struct run_figures {
    milliseconds create{};  // the layer's calls for every square
    milliseconds map{};     // from the end of those calls to the last square mapped
    std::vector<milliseconds> passes;
    milliseconds queries{};  // the pass's requests, sent by the watcher itself
    // A plain XCB client doing the server's share alone, after the run.
    milliseconds raw_map{};
    std::vector<milliseconds> raw_restacks;
    bool all_above = false;
    std::size_t restacks_in_last_pass = 0;
};

// Stops the run as a click on its main window would.
void send_stop(xcb_connection_t* connection, xcb_window_t main_window)
{
    xcb_button_press_event_t press{};
    press.response_type = XCB_BUTTON_PRESS;
    press.detail = XCB_BUTTON_INDEX_1;
    press.root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    press.event = main_window;
    press.same_screen = 1;
    xcb_send_event(connection, 0, main_window, XCB_EVENT_MASK_BUTTON_PRESS,
                   reinterpret_cast<const char*>(&press));
    xcb_flush(connection);
}

// The other client: watches the squares come, raises a window over them and
// times the answers, then stops the run.
class watcher {
public:
    explicit watcher(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr))
    {
        if (xcb_connection_has_error(connection_.get()) != 0) {
            throw std::runtime_error("cannot connect to " + display);
        }
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        const malloced<xcb_generic_error_t> error{xcb_request_check(
            connection_.get(), xcb_change_window_attributes_checked(connection_.get(), screen_->root,
                                                                    XCB_CW_EVENT_MASK, &mask))};
        if (error) {
            throw std::runtime_error("cannot watch the root window");
        }
    }

    // Runs on the watcher's thread; returns once it has asked the run to stop.
    void measure(std::size_t squares, int repeats, const std::shared_future<clock_type::time_point>& created,
                 xcb_window_t main_window, run_figures& figures)
    {
        xcb_connection_t* c = connection_.get();
        const auto deadline = clock_type::now() + 10min;

        std::size_t mapped = 0;
        clock_type::time_point last_mapped{};
        next_event_until(deadline, [&](const xcb_generic_event_t& event) {
            if ((event.response_type & ~0x80) == XCB_MAP_NOTIFY) {
                const auto& map = reinterpret_cast<const xcb_map_notify_event_t&>(event);
                if (map.override_redirect != 0 && !is_own(map.window)) {
                    if (mapped++ == 0) {
                        oldest_ = map.window;
                    }
                    last_mapped = clock_type::now();
                }
            }
            return mapped == squares;
        });
        figures.map = last_mapped - created.get();

        const xcb_window_t intruder = xcb_generate_id(c);
        const std::uint32_t values[] = {screen_->white_pixel};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, intruder, screen_->root, 0, 0, screen_width, screen_height,
                          0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL, values);
        for (int repeat = 0; repeat < repeats; ++repeat) {
            const auto raised_at = clock_type::now();
            if (repeat == 0) {
                xcb_map_window(c, intruder);
            } else {
                const std::uint32_t above = XCB_STACK_MODE_ABOVE;
                xcb_configure_window(c, intruder, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            }
            xcb_flush(c);
            std::size_t restacks = 0;
            next_event_until(deadline, [&](const xcb_generic_event_t& event) {
                if ((event.response_type & ~0x80) != XCB_CONFIGURE_NOTIFY) {
                    return false;
                }
                const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
                if (is_own(configure.window)) {
                    return false;
                }
                ++restacks;
                return configure.window == oldest_ && configure.above_sibling == intruder;
            });
            figures.passes.emplace_back(clock_type::now() - raised_at);
            figures.restacks_in_last_pass = restacks;
            if (repeat == 0) {
                figures.all_above = squares_above(intruder) == squares;
            }
            // To the bottom, for the next raise; the pass this causes finds
            // nothing to do, and is given time to end before the next one.
            const std::uint32_t below = XCB_STACK_MODE_BELOW;
            xcb_configure_window(c, intruder, XCB_CONFIG_WINDOW_STACK_MODE, &below);
            xcb_flush(c);
            drain_for(200ms);
        }
        std::vector<milliseconds> queries;
        queries.reserve(static_cast<std::size_t>(repeats));
        for (int repeat = 0; repeat < repeats; ++repeat) {
            queries.push_back(time_the_pass_queries());
        }
        std::sort(queries.begin(), queries.end());
        figures.queries = queries[queries.size() / 2];

        xcb_destroy_window(c, intruder);
        send_stop(c, main_window);
    }

    // The floor, once the run is over: the watcher maps as many squares of
    // its own as the layer does (raise, map), then lifts them over an
    // ordinary window raised above them with the requests a pass ends with,
    // each timed to the reply of a request sent after the last.
    void measure_raw_floor(std::size_t squares, int repeats, run_figures& figures)
    {
        xcb_connection_t* c = connection_.get();
        std::mt19937 random{12345};
        const auto draw = [&random](int lowest, int highest) {
            return std::uniform_int_distribution<int>{lowest, highest}(random);
        };
        std::vector<xcb_window_t> own_squares(squares);
        for (xcb_window_t& square : own_squares) {
            square = xcb_generate_id(c);
            const int size = draw(3, 15);
            const std::uint32_t values[] = {screen_->black_pixel, 1};
            xcb_create_window(c, XCB_COPY_FROM_PARENT, square, screen_->root,
                              static_cast<std::int16_t>(draw(0, screen_width)),
                              static_cast<std::int16_t>(draw(0, screen_height)),
                              static_cast<std::uint16_t>(size), static_cast<std::uint16_t>(size), 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                              XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        }
        round_trip();
        const auto mapping_from = clock_type::now();
        for (const xcb_window_t square : own_squares) {
            const std::uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb_configure_window(c, square, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            xcb_map_window(c, square);
        }
        round_trip();
        figures.raw_map = clock_type::now() - mapping_from;

        const xcb_window_t intruder = xcb_generate_id(c);
        const std::uint32_t white[] = {screen_->white_pixel};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, intruder, screen_->root, 0, 0, screen_width, screen_height,
                          0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL, white);
        xcb_map_window(c, intruder);
        for (int repeat = 0; repeat < repeats; ++repeat) {
            const std::uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb_configure_window(c, intruder, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            round_trip();
            const auto restacking_from = clock_type::now();
            xcb_window_t sibling = intruder;
            std::uint32_t stack_mode = XCB_STACK_MODE_ABOVE;
            // Newest first, each below the one before, as a pass does.
            for (std::size_t i = own_squares.size(); i-- > 0;) {
                const std::uint32_t values[] = {sibling, stack_mode};
                xcb_configure_window(c, own_squares[i],
                                     XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
                sibling = own_squares[i];
                stack_mode = XCB_STACK_MODE_BELOW;
            }
            round_trip();
            figures.raw_restacks.emplace_back(clock_type::now() - restacking_from);
        }
        for (const xcb_window_t square : own_squares) {
            xcb_destroy_window(c, square);
        }
        xcb_destroy_window(c, intruder);
        round_trip();
    }

private:
    // Every request sent so far has been processed; the events it caused
    // are dropped.
    void round_trip()
    {
        xcb_connection_t* c = connection_.get();
        if (!bench_xcb::round_trip(c)) {
            throw std::runtime_error("the watcher lost its connection");
        }
        while (const malloced<xcb_generic_event_t> event{xcb_poll_for_queued_event(c)}) {
        }
    }

    bool is_own(xcb_window_t window) const
    {
        const xcb_setup_t* setup = xcb_get_setup(connection_.get());
        return (window & ~setup->resource_id_mask) == setup->resource_id_base;
    }

    template <typename Done>
    void next_event_until(clock_type::time_point deadline, Done done)
    {
        xcb_connection_t* c = connection_.get();
        for (;;) {
            while (const malloced<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
                if (done(*event)) {
                    return;
                }
            }
            pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
            if (xcb_connection_has_error(c) != 0 || ::poll(&fd, 1, poll_timeout(deadline)) <= 0) {
                throw std::runtime_error("the run stopped answering");
            }
        }
    }

    void drain_for(std::chrono::milliseconds duration)
    {
        xcb_connection_t* c = connection_.get();
        const auto until = clock_type::now() + duration;
        while (clock_type::now() < until) {
            pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&fd, 1, poll_timeout(until));
            while (const malloced<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
            }
        }
    }

    std::vector<xcb_window_t> program_windows()
    {
        xcb_connection_t* c = connection_.get();
        const malloced<xcb_query_tree_reply_t> tree{
            xcb_query_tree_reply(c, xcb_query_tree(c, screen_->root), nullptr)};
        std::vector<xcb_window_t> windows;
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            std::copy_if(children, children + xcb_query_tree_children_length(tree.get()),
                         std::back_inserter(windows), [this](xcb_window_t w) { return !is_own(w); });
        }
        return windows;
    }

    // How many of the squares are above the window.
    std::size_t squares_above(xcb_window_t window)
    {
        xcb_connection_t* c = connection_.get();
        const malloced<xcb_query_tree_reply_t> tree{
            xcb_query_tree_reply(c, xcb_query_tree(c, screen_->root), nullptr)};
        if (!tree) {
            return 0;
        }
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const xcb_window_t* end = children + xcb_query_tree_children_length(tree.get());
        const xcb_window_t* position = std::find(children, end, window);
        // Only squares are mapped override-redirect windows of the run; its
        // main window is never mapped and lies below.
        return position == end ? 0 : static_cast<std::size_t>(end - position - 1);
    }

    // The read-back a pass makes with every square below the raised window,
    // from this client: one QueryTree, then GetWindowAttributes and
    // GetProperty for each of the run's windows, all sent before any reply
    // is read. The difference to a pass is the restacking.
    milliseconds time_the_pass_queries()
    {
        xcb_connection_t* c = connection_.get();
        const char name[] = "_NET_WM_STATE";
        const malloced<xcb_intern_atom_reply_t> state{xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr)};
        const auto started = clock_type::now();
        const std::vector<xcb_window_t> windows = program_windows();
        std::vector<xcb_get_window_attributes_cookie_t> attributes;
        std::vector<xcb_get_property_cookie_t> properties;
        attributes.reserve(windows.size());
        properties.reserve(windows.size());
        for (const xcb_window_t w : windows) {
            attributes.push_back(xcb_get_window_attributes(c, w));
        }
        for (const xcb_window_t w : windows) {
            properties.push_back(xcb_get_property(c, 0, w, state ? state->atom : xcb_atom_t{XCB_ATOM_NONE},
                                                  XCB_ATOM_ATOM, 0, 32));
        }
        for (const auto cookie : attributes) {
            std::free(xcb_get_window_attributes_reply(c, cookie, nullptr));
        }
        for (const auto cookie : properties) {
            std::free(xcb_get_property_reply(c, cookie, nullptr));
        }
        return clock_type::now() - started;
    }

    connection_ptr connection_;
    const xcb_screen_t* screen_ = nullptr;
    xcb_window_t oldest_ = XCB_WINDOW_NONE;
};

run_figures measure_run(const std::string& display, std::size_t squares, int repeats)
{
    run_figures figures;
    watcher other{display};  // listening before the run makes its first window
    std::promise<clock_type::time_point> created;
    const std::shared_future<clock_type::time_point> created_at = created.get_future().share();

    const windowing::window main_window = windowing::open_main_window();
    windowing::hide(main_window);
    const windowing::handler stop = [main_window](const windowing::event&) {
        windowing::destroy(main_window);
    };
    windowing::bind_primary_button(main_window, stop);

    std::mt19937 random{12345};
    const auto draw = [&random](int lowest, int highest) {
        return std::uniform_int_distribution<int>{lowest, highest}(random);
    };
    clock_type::time_point creating_from{};
    const windowing::callback create_all = [&] {
        creating_from = clock_type::now();
        for (std::size_t i = 0; i < squares; ++i) {
            const windowing::window square = windowing::create_toplevel(main_window);
            const int size = draw(3, 15);
            windowing::set_geometry(square, draw(0, screen_width), draw(0, screen_height), size, size);
            windowing::set_override_redirect(square);
            windowing::set_always_on_top(square);
            windowing::set_background(square, windowing::black);
            windowing::bind_primary_button(square, stop);
        }
        const auto now = clock_type::now();
        figures.create = now - creating_from;
        // The event loop maps them all as soon as this returns.
        created.set_value(now);
    };
    windowing::schedule_once(main_window, 0ms, create_all);

    std::exception_ptr watcher_failure;
    std::thread watching{[&] {
        try {
            other.measure(squares, repeats, created_at, static_cast<xcb_window_t>(main_window), figures);
        } catch (...) {
            watcher_failure = std::current_exception();
            // Ends the run all the same, or it would wait forever.
            const connection_ptr fresh{xcb_connect(display.c_str(), nullptr)};
            send_stop(fresh.get(), static_cast<xcb_window_t>(main_window));
        }
    }};
    windowing::run_event_loop(main_window);
    watching.join();
    if (watcher_failure) {
        std::rethrow_exception(watcher_failure);
    }
    other.measure_raw_floor(squares, repeats, figures);
    return figures;
}

}  // namespace

int main(int argc, char** argv)
{
    int repeats = 5;
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--repeats" && i + 1 < argc) {
            repeats = std::max(1, std::atoi(argv[++i]));
        } else if (arg.find_first_not_of("0123456789") == std::string::npos) {
            counts.push_back(std::stoul(arg));
        } else {
            std::fprintf(stderr, "usage: %s [--repeats R] [N...]\n", argv[0]);
            return 2;
        }
    }
    if (counts.empty()) {
        counts = {1000, 5000};
    }
    try {
        const test_support::XvfbServer server{
            {.screen = std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24"}};
        ::setenv("DISPLAY", server.display().c_str(), 1);
        // The layer would take a Wayland session of the machine's own first.
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("WAYLAND_SOCKET");
        std::printf("One re-raise pass against mapping, on Xvfb %dx%d, %d raises each (medians)\n\n",
                    screen_width, screen_height, repeats);
        std::printf(
            "| squares | layer calls (ms) | map (ms) | pass (ms) | pass min-max (ms) | pass/map "
            "| pass queries alone (ms) | raw map (ms) | raw restacks (ms) |\n");
        std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
        for (const std::size_t count : counts) {
            run_figures figures = measure_run(server.display(), count, repeats);
            if (!figures.all_above || figures.restacks_in_last_pass != count) {
                std::fprintf(stderr, "N=%zu: after a pass %s, %zu restacks in the last one\n", count,
                             figures.all_above ? "all squares above" : "NOT all squares above",
                             figures.restacks_in_last_pass);
                return 1;
            }
            std::sort(figures.passes.begin(), figures.passes.end());
            std::sort(figures.raw_restacks.begin(), figures.raw_restacks.end());
            const milliseconds pass = figures.passes[figures.passes.size() / 2];
            const milliseconds raw_restacks = figures.raw_restacks[figures.raw_restacks.size() / 2];
            std::printf("| %zu | %.1f | %.1f | %.1f | %.1f-%.1f | %.2f | %.1f | %.1f | %.1f |\n", count,
                        figures.create.count(), figures.map.count(), pass.count(),
                        figures.passes.front().count(), figures.passes.back().count(), pass / figures.map,
                        figures.queries.count(), figures.raw_map.count(), raw_restacks.count());
            std::fflush(stdout);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_reraise: %s\n", error.what());
        return 1;
    }
    return 0;
}
