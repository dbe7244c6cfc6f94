// SPDX-License-Identifier: MIT
// bench_wayland's report: the medians of the runs, program against floor,
// as a Markdown table with the ratios against the goals and the runs that
// failed (results.md, also printed), and every figure of every run
// (runs.tsv, clear-runs.tsv).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "runs.h"

namespace bench_wayland {

// What a measurement gathered, for the report.
struct measured {
    plan squares;
    int runs = 0;
    int startup_runs = 0;
    bool startup_only = false;
    std::string load_before;
    std::map<std::string, std::vector<double>> startup;  // by kind, ms
    std::map<std::string, std::vector<run_result>> results;
    std::map<std::string, std::vector<run_result>> clear_results;
};

// Writes the report into out_dir and prints the table; 0 if no run failed.
int write_report(const measured& m, const std::string& out_dir);

}  // namespace bench_wayland
