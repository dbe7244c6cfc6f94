// SPDX-License-Identifier: MIT
// bench_wayland's report: the medians of the runs, program against floor,
// as a Markdown table with the ratios against the goals and the runs that
// failed (results.md, also printed), and every figure of every run
// (runs.tsv, clear-runs.tsv).
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "runs.h"

namespace bench_wayland {

// The median; 0 of nothing.
double median(std::vector<double> values);

// Rows of the table: a figure of each kind's runs at each mark.
class report {
public:
    report(const std::map<std::string, std::vector<run_result>>& runs, std::ostream& out)
        : runs_(runs), out_(out)
    {
        out_.setf(std::ios::fixed);
        out_.precision(1);
    }

    // A figure of each kind's runs at mark n, median of the runs that have it.
    template <typename Get>
    std::pair<double, double> medians(long n, Get get, int* program_count = nullptr,
                                      int* floor_count = nullptr)
    {
        const auto of = [&](const std::string& kind, int* count) {
            std::vector<double> values;
            for (const run_result& r : runs_.at(kind)) {
                const auto found = r.at.find(n);
                if (found != r.at.end()) {
                    if (const std::optional<double> v = get(found->second)) {
                        values.push_back(*v);
                    }
                }
            }
            if (count != nullptr) {
                *count = static_cast<int>(values.size());
            }
            return median(values);
        };
        return {of("program", program_count), of("floor", floor_count)};
    }

    template <typename Get>
    void rows(const std::string& name, const std::vector<long>& marks, Get get, int precision = 1)
    {
        out_.precision(precision);
        bool first = true;
        for (const long n : marks) {
            int program_count = 0;
            int floor_count = 0;
            const auto [program, floor] = medians(n, get, &program_count, &floor_count);
            if (program_count == 0 && floor_count == 0) {
                continue;
            }
            out_ << "| " << (first ? name : "") << " | " << n << " | " << program << " (" << program_count
                 << ") | " << floor << " (" << floor_count << ") | ";
            if (floor > 0 && program_count > 0 && floor_count > 0) {
                out_.precision(2);
                out_ << program / floor;
                out_.precision(precision);
            }
            out_ << " |\n";
            first = false;
        }
        out_.precision(1);
    }

private:
    const std::map<std::string, std::vector<run_result>>& runs_;
    std::ostream& out_;
};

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
