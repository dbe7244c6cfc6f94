// SPDX-License-Identifier: MIT
// One square made with the calls of the prank's tick (src/prank.cpp), in its
// order: how the benchmarks' program sides make every square. Used by the
// program driver (program_driver.cpp) and the Wayland benchmark's program
// side (wayland/program.cpp); each schedules the next tick its own way.
#pragma once

#include "probe.h"
#include "windowing/windowing.h"

namespace bench_prank {

inline windowing::window make_square(windowing::window root, probe::square_drawer& draw,
                                     const windowing::handler& stop_prank)
{
    const windowing::window pixel = windowing::create_toplevel(root);
    const int size = draw.side();
    const auto [screen_w, screen_h] = windowing::screen_size_of(root);
    const int x = draw.coordinate(screen_w);
    const int y = draw.coordinate(screen_h);
    windowing::set_geometry(pixel, x, y, size, size);
    windowing::set_override_redirect(pixel);
    windowing::set_always_on_top(pixel);
    windowing::set_background(pixel, windowing::black);
    windowing::bind_primary_button(pixel, stop_prank);
    return pixel;
}

}  // namespace bench_prank
