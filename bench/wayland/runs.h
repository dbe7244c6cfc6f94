// SPDX-License-Identifier: MIT
// bench_wayland's runs: one client (the program or the floor) on a sway of
// its own, filled to each mark and timed there (sway's idle CPU, stretches
// of squares flat out and paced, the client's own CPU and memory), the
// screenshot at the last mark checked against the squares meant, then the
// stop timed until the screen is clear; and the start-up, from exec to exit
// of a client that makes one square and stops.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "script.h"

namespace bench_wayland {

struct plan {
    std::vector<long> marks;  // squares up at each timed stretch's start, ascending
    long flat_window = 0;     // squares per stretch made flat out (0: none)
    long paced_window = 0;    // squares per paced stretch (0: none)
    int pace_ms = 20;
    int idle_windows = 0;  // seconds over which sway's idle CPU is read (0: not)
};

struct stretch {
    double compositor_cpu_us = 0;  // per square, net of sway's idle CPU
    double client_cpu_us = 0;
    double client_us = 0;  // the client's time per square
};

struct mark_figures {
    std::optional<stretch> flat;
    std::optional<stretch> paced;
    std::optional<double> idle_percent;  // of one core
    memory at_mark;
};

struct stop_figures {
    long squares = 0;
    double stop_returned_ms = 0;  // the client's destroy and round trip done
    double answered_ms = 0;       // a fresh client's round trip answered
    double clear_started_ms = 0;  // the first screenshot without black: begun
    double clear_ms = 0;          // and its first byte read (grim had its frame)
    int shots = 0;
};

struct run_result {
    std::map<long, mark_figures> at;
    std::optional<stop_figures> stop;
    long missing_pixels = 0;  // in the screenshot at the last mark
    long extra_pixels = 0;
    std::string failure;  // empty if the run went through
};

// A run of the client of `kind` (this binary, `self`, in that mode); a run
// that fails says why in its failure, on standard error too.
run_result run_squares(const std::string& self, const std::string& kind, const plan& p);

// Milliseconds from exec to exit of a client of `kind` ("program-start",
// "floor-start") on a fresh sway.
double startup_ms(const std::string& self, const std::string& kind);

}  // namespace bench_wayland
