// SPDX-License-Identifier: MIT
// bench_measure's measurements: rounds of square makers, each on a fresh
// Xvfb, timed at each mark and at the stop; the start-up, from exec to the
// first square mapped or to exit; and the idle program beside the idle
// floor. Each gives figures by name; measure.cpp gathers them.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "measure_plan.h"

namespace bench_measure {

// What a run of a square maker measured: at each mark, and at the stop.
struct pass_result {
    std::map<long, figures> at;
    figures stop;
};

// A round of square makers, each on a fresh server. They make their squares
// up to each mark side by side, but each timed stretch and each stop runs
// alone, while the others wait: the makers measured one right after the
// other, the load of the machine falls on them alike. order_shift turns the
// order they take their turns in, and it turns once more at every mark.
std::vector<pass_result> run_round(const std::vector<const square_maker*>& makers,
                                   const std::vector<long>& marks, long window, int motions,
                                   std::size_t order_shift);

// The time from exec to the first square mapped, and the client's CPU time
// until then: less at the mercy of the machine's load than the time.
figures run_startup(const command& what);

// From exec to exit, for a program that ends at once: what loading it costs,
// in time and in CPU time.
figures run_to_exit(const command& what);

// Runs every command once a round, a fresh Xvfb each, in an order turned by
// one each round, so that all of them see the same load of the machine.
void time_in_rounds(const std::vector<command>& commands, int runs, figures (*time)(const command&),
                    samples& all);

// The program and the floor idle side by side, each on its own server, so
// that the machine's load falls on both alike.
std::pair<figures, figures> run_idle_pair(const std::string& program_path, std::chrono::seconds length);

}  // namespace bench_measure
