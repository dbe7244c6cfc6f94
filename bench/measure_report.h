// SPDX-License-Identifier: MIT
// bench_measure's report: the medians of the samples, program against
// floor, the rows of the summary with their goals, and what goes into the
// output folder (results.md, summary.csv, runs.csv, and curve.csv, which
// bench/plot.gp draws).
#pragma once

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "measure_plan.h"

namespace bench_measure {

// The median over the runs of one figure of one maker at N; NaN if none.
double median_of(const samples& all, const std::string& maker, const std::string& figure, long n);

double median_ratio(const samples& all, const std::string& a, const std::string& b, const std::string& figure,
                    long n);

// 18000 as "18,000".
std::string with_thousands(long value);

// Medians of the program and the floor, and of their ratios run by run.
struct medians {
    double program = NAN;
    double floor = NAN;
    double ratio = NAN;
};

struct summary_row {
    std::string figure;
    std::string n;
    medians values;
    int decimals = 1;
    std::string goal;  // empty: no goal, shown for the curve
    double ratio_limit = NAN;
    // When set, the goal is on the program's value rather than the ratio.
    std::optional<double> program_limit;
};

// A figure shown for what it tells, with no goal of its own.
summary_row plain_row(std::string figure, std::string n, medians values, int decimals);

summary_row ratio_row(std::string figure, std::string n, medians values, int decimals, double limit);

summary_row limit_row(std::string figure, std::string n, medians values, int decimals, std::string goal,
                      double limit);

// The summary table, and the tables by maker and by build after it.
class report {
public:
    explicit report(std::filesystem::path folder) : folder_(std::move(folder)) {}

    void add(summary_row row) { rows_.push_back(std::move(row)); }

    void write(const plan& p, const samples& all, const std::string& machine, const std::string& loads,
               const std::string& startup_loads, const std::string& elapsed) const;

private:
    std::filesystem::path folder_;
    std::vector<summary_row> rows_;
};

// Every sample of every run, one a line: runs.csv.
void write_raw(const std::filesystem::path& folder, const samples& all);

// The columns bench/plot.gp draws.
void write_curve(const std::filesystem::path& folder, const plan& p, const samples& all);

// The CPUs and the kernel, for the report's first line.
std::string machine_description();

}  // namespace bench_measure
