// SPDX-License-Identifier: MIT
// The program's own square-making path, driven flat out for the benchmarks.
//
//   program_driver MARKS K
//
// It links the real windowing library and makes, for every square, the same
// windowing-layer calls in the same order as the tick in src/prank.cpp, but
// reschedules itself after 0 ms instead of 200 ms: the layer maps each new
// square when control returns to its event loop, so every square takes one
// full pass of the real loop. At each count in MARKS ("0,1000,5000") it
// reports and waits for a line on stdin, then times K more squares (see
// probe.h); after the last it runs on like the prank: a click on a square
// stops it through windowing::destroy().
#include <chrono>
#include <cstdio>

#include "prank_square.h"
#include "probe.h"
#include "windowing/windowing.h"

int main(int argc, char** argv)
{
    probe::marks marks;
    const long window = argc == 3 ? probe::count_argument(argv[2]) : -1;
    if (argc != 3 || !marks.parse(argv[1]) || window < 1 || !marks.spaced_by(window)) {
        std::fputs("usage: program_driver MARKS K\n", stderr);
        return 2;
    }
    try {
        const windowing::window root = windowing::open_main_window();
        windowing::hide(root);
        bool is_running = true;
        const windowing::handler stop_prank = [&](const windowing::event& /*event*/) {
            is_running = false;
            try {
                windowing::destroy(root);
                std::puts("stopped");
            } catch (...) {
            }
        };
        windowing::bind_escape(root, stop_prank);

        // A round trip, so that the server has done everything sent before
        // it: a colour other than black has to be allocated, and the X11
        // backend waits for the reply. (Nothing else in the layer is sure
        // to wait for the server; the hidden main window never shows it.)
        const auto sync_with_server = [root] { windowing::set_background(root, windowing::colour{0, 0, 1}); };

        probe::square_drawer draw;
        probe::report("start", probe::take());
        long made = 0;
        int next_mark = 0;
        long left_to_time = 0;
        probe::reading begin;
        windowing::callback create_pixel;
        create_pixel = [&] {
            if (!is_running) {
                return;
            }
            // Each boundary of a timed stretch starts with a round trip.
            if (left_to_time == 0 && next_mark > 0 && made == marks.at[next_mark - 1] + window) {
                sync_with_server();
                const probe::reading end = probe::take();
                probe::report("begin", begin);
                probe::report("end", end);
                // Held until the other clients of the bench have had their turn.
                if (!probe::wait_for_go()) {
                    windowing::destroy(root);
                    return;
                }
            }
            if (next_mark < marks.count && made == marks.at[next_mark]) {
                sync_with_server();
                probe::report("filled", probe::take());
                if (!probe::wait_for_go()) {
                    windowing::destroy(root);
                    return;
                }
                ++next_mark;
                left_to_time = window;
                begin = probe::take();
            }
            if (next_mark == marks.count && left_to_time == 0) {
                return;  // no more squares: the loop waits for the click
            }
            // From here on, the calls of the prank's tick, in its order.
            bench_prank::make_square(root, draw, stop_prank);
            windowing::schedule_once(root, std::chrono::milliseconds{0}, create_pixel);
            ++made;
            if (left_to_time > 0) {
                --left_to_time;
            }
        };
        create_pixel();
        windowing::run_event_loop(root);
    } catch (const windowing::failure& error) {
        std::fprintf(stderr, "program_driver: %s\n", error.what());
        return 1;
    }
    return 0;
}
