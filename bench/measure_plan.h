// SPDX-License-Identifier: MIT
// What bench_measure runs: the plan of a run (its counts, repeats and the
// builds it times), the square makers (the program driver and the floor's
// ways of stopping) and the samples every run adds to. Its options set the
// plan (measure.cpp); the runs (measure_runs.cpp) and the report
// (measure_report.cpp) read it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench_measure {

// A command to time from exec: another build of the program, or the same one
// under other settings of the dynamic linker.
struct command {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> environment;  // NAME=VALUE
};

struct plan {
    bool quick = false;
    // What is measured as the program; other builds of it can stand in.
    std::string program = DEAD_PIXELS_PATH;
    std::string program_driver = PROGRAM_DRIVER_PATH;
    int startup_runs = 11;
    std::vector<long> counts{0, 1000, 5000, 10000};
    long window = 500;  // squares timed after each N
    int runs = 5;       // of the program and the floor
    // Of the floor's other ways of stopping, and of its program-like squares:
    // each full run of one of them costs as much as the floor's own.
    int variant_runs = 3;
    int idle_runs = 5;
    std::chrono::seconds idle{60};
    std::vector<std::string> makers;  // of the square runs; empty: all of them
    // Pointer motions swept over the screen at each N, program and floor.
    int motions = 2000;
    // A round of its own at about an hour's squares (18,000 at one per
    // 200 ms): the pointer, a square and the stop then. 0: none.
    long hour = 18000;
    int hour_runs = 3;
    // Timed from exec to the first square mapped beside the program and the
    // floor (--startup-variant), or from exec to exit beside the floor's
    // own empty run (--exit-variant): what bench/startup compares.
    std::vector<command> startup_variants;
    std::vector<command> exit_variants;
};

// The plan of --quick: a pass through every figure, no figure meaning anything.
plan quick_plan();

// A client that makes squares on the bench's cue (see bench/probe.h).
struct square_maker {
    std::string name;
    bool variant = false;  // run variant_runs times rather than runs
    std::function<std::vector<std::string>(const std::string& marks, long window)> argv;
};

inline const std::string curtained = "floor/curtain-then-destroy-bottom-up";

inline const std::vector<std::string> stop_strategies = {
    "close",
    "destroy-bottom-up",
    "destroy-top-down",
    "unmap-bottom-up-then-destroy",
    "unmap-top-down-then-destroy",
    "destroy-bottom-up-ungrabbed",
    "curtain-then-destroy-bottom-up",
};

// The floor's maker that stops the `strategy` way ("floor" for closing).
std::string floor_named(const std::string& strategy);

// The program driver, then the floor in every way of stopping, then the
// floor sending the program's requests each checked.
std::vector<square_maker> square_makers(const std::string& program_driver);

// What one run of a square maker measured.
using figures = std::map<std::string, double>;

// Every sample: [maker][figure][N] -> one value per run.
using samples = std::map<std::string, std::map<std::string, std::map<long, std::vector<double>>>>;

}  // namespace bench_measure
