// SPDX-License-Identifier: MIT
// bench_wayland's two clients, each run as a process of its own on sway and
// driven by the measurer through bench_wayland::script (script.h):
//   run_program  the program's windowing layer, making each square with the
//                prank's calls in its order (program.cpp)
//   run_floor    a minimal raw-libwayland client of the same design: the
//                output covered by tiles as squares touch them (floor.cpp)
// With start_only each makes one square, stops, and exits, driven by no one.
#pragma once

namespace bench_wayland {

int run_program(bool start_only);
int run_floor(bool start_only);

}  // namespace bench_wayland
