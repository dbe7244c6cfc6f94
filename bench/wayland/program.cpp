// SPDX-License-Identifier: MIT
// The program's side: the windowing layer, making each square with the
// prank's calls in its order, each the work of one tick of the real event
// loop; the next tick is scheduled after the pace the measurer asks for (0
// ms when filling flat out). The stop is the prank's: the main window
// destroyed, which takes every square with it.
#include <chrono>

#include "clients.h"
#include "prank_square.h"
#include "probe.h"
#include "script.h"
#include "windowing/windowing.h"

namespace bench_wayland {

int run_program(bool start_only)
{
    const windowing::window root = windowing::open_main_window();
    windowing::hide(root);
    bool is_running = true;
    script driver;
    const windowing::handler stop_prank = [&](const windowing::event& /*event*/) {
        if (!is_running) {
            return;
        }
        is_running = false;
        windowing::destroy(root);
        driver.stopped();
    };
    windowing::bind_escape(root, stop_prank);
    probe::square_drawer draw;
    long made = 0;
    windowing::callback create_pixel;
    create_pixel = [&] {
        if (!is_running) {
            return;
        }
        const step next =
            start_only ? step{made < 1 ? step_kind::make : step_kind::stop, 0} : driver.next(made);
        if (next.kind == step_kind::stop) {
            stop_prank(windowing::event{});
            return;
        }
        if (next.kind == step_kind::wait) {
            // Often enough for the measurer, seldom enough to leave sway
            // idle while it is awaited.
            windowing::schedule_once(root, std::chrono::milliseconds{2}, create_pixel);
            return;
        }
        bench_prank::make_square(root, draw, stop_prank);
        windowing::schedule_once(root, std::chrono::milliseconds{next.pace_ms}, create_pixel);
        ++made;
    };
    create_pixel();
    windowing::run_event_loop(root);
    return 0;
}

}  // namespace bench_wayland
