// SPDX-License-Identifier: MIT
// bench_wayland's report (see report.h).
#include "report.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>
#include <utility>

#include "process_stats.h"
#include "sway.h"

namespace bench_wayland {

namespace {

// The median; 0 of nothing.
double median(std::vector<double> values)
{
    // The vector came by value, so the sort reorders a copy and the caller's runs keep their
    // order.
    std::sort(values.begin(), values.end());
    if (values.empty()) {
        return 0;
    }
    // An odd count has one middle value, an even count the mean of the two around the middle: 1,
    // 2, 4, 10 gives middle 2 and (2 + 4) / 2 = 3, while 1, 2, 4 gives the value at index 1, which
    // is 2.
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Rows of the table: a figure of each kind's runs at each mark.
class report {
public:
    // Both arguments are kept as references, so the map and the stream must outlive the table. The
    // number format set here stays on the stream and also governs what the caller writes to it
    // directly.
    report(const std::map<std::string, std::vector<run_result>>& runs, std::ostream& out)
        : runs_(runs), out_(out)
    {
        // With the fixed format the precision counts digits after the point, not significant
        // digits.
        out_.setf(std::ios::fixed);
        out_.precision(1);
    }

    // A figure of each kind's runs at mark n, median of the runs that have it.
    template <typename Get>
    std::pair<double, double> medians(long n, Get get, int* program_count = nullptr,
                                      int* floor_count = nullptr)
    {
        // Gathers one kind's values at mark n. The map must hold both "program" and "floor", even
        // with empty lists, since at() throws for a key it lacks.
        const auto of = [&](const std::string& kind, int* count) {
            std::vector<double> values;
            for (const run_result& r : runs_.at(kind)) {
                // A run that ended early has no entry for the later marks and simply adds no
                // value, so the median can rest on fewer runs than were made.
                const auto found = r.at.find(n);
                if (found != r.at.end()) {
                    // The getter answers nullopt for a figure that was not measured; leaving it
                    // out keeps a made-up 0 from pulling the median down.
                    if (const std::optional<double> v = get(found->second)) {
                        values.push_back(*v);
                    }
                }
            }
            // The count tells a median of 0 from no value at all, as median() gives 0 for both.
            if (count != nullptr) {
                *count = static_cast<int>(values.size());
            }
            return median(values);
        };
        return {of("program", program_count), of("floor", floor_count)};
    }

    // Writes one table row for each mark that has a value of either kind, with get choosing the
    // figure out of a mark's figures. The precision applies to the medians; the ratio has its own.
    template <typename Get>
    void rows(const std::string& name, const std::vector<long>& marks, Get get, int precision = 1)
    {
        out_.precision(precision);
        bool first = true;
        for (const long n : marks) {
            int program_count = 0;
            int floor_count = 0;
            const auto [program, floor] = medians(n, get, &program_count, &floor_count);
            // A figure that was not measured leaves no row. The flag first is untouched here, so
            // the name lands on the first row really written.
            if (program_count == 0 && floor_count == 0) {
                continue;
            }
            out_ << "| " << (first ? name : "") << " | " << n << " | " << program << " (" << program_count
                 << ") | " << floor << " (" << floor_count << ") | ";
            // The ratio cell stays blank unless both kinds have values and the floor is above
            // zero. Otherwise a median of nothing would pass for a ratio of 0, or the division
            // would have a zero or negative base; sway's CPU less its idle share can fall to zero
            // or below.
            if (floor > 0 && program_count > 0 && floor_count > 0) {
                // Ratios take two decimals; the rows' own precision is put back for the next mark.
                out_.precision(2);
                out_ << program / floor;
                out_.precision(precision);
            }
            out_ << " |\n";
            first = false;
        }
        // The stream is shared with the code that writes rows directly, which counts on one
        // decimal.
        out_.precision(1);
    }

private:
    const std::map<std::string, std::vector<run_result>>& runs_;
    std::ostream& out_;
};

// Every figure of every run, one line each, for the spread the medians hide.
void write_runs(const std::map<std::string, std::vector<run_result>>& results, const std::string& path)
{
    std::ofstream out{path};
    out << "kind\trun\tN\tsway_flat_us\tsway_paced_us\tclient_flat_us\tclient_paced_us\tidle_"
           "percent\theap\tshared\n";
    // The run number is the position in the list, from 0, so it is only unique together with the
    // kind.
    for (const auto& [kind, list] : results) {
        for (std::size_t run = 0; run < list.size(); ++run) {
            for (const auto& [n, m] : list[run].at) {
                // A figure that was not measured is written as -1, which keeps the columns
                // aligned.
                out << kind << "\t" << run << "\t" << n << "\t" << (m.flat ? m.flat->compositor_cpu_us : -1)
                    << "\t" << (m.paced ? m.paced->compositor_cpu_us : -1) << "\t"
                    << (m.flat ? m.flat->client_cpu_us : -1) << "\t"
                    << (m.paced ? m.paced->client_cpu_us : -1) << "\t" << m.idle_percent.value_or(-1) << "\t"
                    << m.at_mark.heap << "\t" << m.at_mark.shared << "\n";
            }
            // The stop has a line of its own below the run's marks. Its third field is the word
            // stop with the number of squares, followed by four times in milliseconds, so a reader
            // of the table must tell these lines by that word and not apply the header's names to
            // them.
            if (const auto& stop = list[run].stop) {
                out << kind << "\t" << run << "\tstop " << stop->squares << "\t" << stop->stop_returned_ms
                    << "\t" << stop->answered_ms << "\t" << stop->clear_started_ms << "\t" << stop->clear_ms
                    << "\n";
            }
        }
    }
}

}  // namespace

// The whole text is built in memory first, so that the file and the printed copy are the same.
// Unless only start-up was measured, squares.marks must not be empty, as its first and last
// elements are read. Only runs in the two result maps count towards the returned failure.
int write_report(const measured& m, const std::string& out_dir)
{
    const plan& squares = m.squares;
    const int runs = m.runs;
    const int startup_runs = m.startup_runs;
    const bool startup_only = m.startup_only;
    const std::string& load_before = m.load_before;
    // A copy, because the lookups below use operator[], which a const map does not have. A kind
    // without timings gets an empty list there, and so a median of 0.
    std::map<std::string, std::vector<double>> startup = m.startup;
    const std::map<std::string, std::vector<run_result>>& results = m.results;
    const std::map<std::string, std::vector<run_result>>& clear_results = m.clear_results;
    std::ostringstream md;
    // The second load average is read at this point, so it describes the machine when the report
    // is written.
    md << "Output " << screen_width << "x" << screen_height << ". Load average before: " << load_before
       << "; after: " << bench_stats::load_average() << ".\n\n";
    md << "| figure (median of " << runs << " runs, in brackets how many had it; start-up of " << startup_runs
       << ") | N | program | floor | program / floor |\n"
       << "|---|---|---|---|---|\n";
    md.setf(std::ios::fixed);
    md.precision(1);
    md << "| start-up: exec to one square up, stop and exit (ms) | | " << median(startup["program-start"])
       << " | " << median(startup["floor-start"]) << " | |\n";
    // The table writes into md as well, so its rows and those written directly follow each other
    // in the order of the calls.
    report table{results, md};
    // Turns a getter on a stretch into one on a mark's figures, with nullopt where the flat
    // stretch was not run. The getter is captured by value because the returned lambda outlives
    // this call.
    const auto flat = [](auto get) {
        return [get](const mark_figures& m) {
            return m.flat ? std::optional<double>{get(*m.flat)} : std::nullopt;
        };
    };
    const auto paced = [](auto get) {
        return [get](const mark_figures& m) {
            return m.paced ? std::optional<double>{get(*m.paced)} : std::nullopt;
        };
    };
    const auto sway_cpu = [](const stretch& s) { return s.compositor_cpu_us; };
    const auto client_cpu = [](const stretch& s) { return s.client_cpu_us; };
    const auto client_time = [](const stretch& s) { return s.client_us; };
    const std::string pace = std::to_string(squares.pace_ms) + " ms apart";
    if (!startup_only) {
        table.rows("sway CPU per new square, flat out (µs)", squares.marks, flat(sway_cpu));
        table.rows("sway CPU per new square, " + pace + " (µs)", squares.marks, paced(sway_cpu));
        table.rows("client CPU per square, flat out (µs)", squares.marks, flat(client_cpu));
        table.rows("client CPU per square, " + pace + " (µs)", squares.marks, paced(client_cpu));
        table.rows("client time per square, flat out (µs)", squares.marks, flat(client_time));
        table.rows(
            "sway idle CPU, N squares up (% of a core)", squares.marks,
            [](const mark_figures& m) { return m.idle_percent; }, 2);
        // Memory is compared at the largest mark only, so these rows have a single N.
        const long last = squares.marks.back();
        const auto kib = [](std::size_t bytes) { return static_cast<double>(bytes) / 1024.0; };
        table.rows("heap in use (KiB)", {last},
                   [&](const mark_figures& m) { return std::optional<double>{kib(m.at_mark.heap)}; });
        table.rows("shared memory mapped (KiB)", {last},
                   [&](const mark_figures& m) { return std::optional<double>{kib(m.at_mark.shared)}; });
        table.rows("shared mappings", {last}, [](const mark_figures& m) {
            return std::optional<double>{static_cast<double>(m.at_mark.mappings)};
        });
        table.rows("heap and shared memory (KiB)", {last}, [&](const mark_figures& m) {
            return std::optional<double>{kib(m.at_mark.heap + m.at_mark.shared)};
        });
        // Four bytes a pixel plus 1 MiB: an output of 1000x1000 would give 4,000,000 + 1,048,576
        // bytes, or 4930.25 KiB. The sides are widened before they are multiplied, so the product
        // is not computed in int.
        md << "| budget: one output's buffer and 1 MiB (KiB) | | "
           << kib(static_cast<std::size_t>(screen_width) * static_cast<std::size_t>(screen_height) * 4 +
                  std::size_t{1024} * 1024)
           << " | | |\n";
        const auto stop_rows = [&](const std::map<std::string, std::vector<run_result>>& of) {
            const auto stop_figure = [&](const std::string& name, auto get) {
                std::map<std::string, std::vector<double>> values;
                // Holds the count of the last run seen with a stop, so the row's N is right only
                // while the runs of one map all stop with equally many squares.
                long squares_up = 0;
                for (const auto& [kind, list] : of) {
                    for (const run_result& r : list) {
                        if (r.stop) {
                            values[kind].push_back(get(*r.stop));
                            squares_up = r.stop->squares;
                        }
                    }
                }
                // With no stop in the map the row is left out, so an empty map adds nothing to the
                // table.
                if (values.empty()) {
                    return;
                }
                // The worst case stands beside the median, since one slow stop would not show in
                // it. The empty list is handled first because max_element would return end(),
                // which must not be read.
                const auto worst = [](const std::vector<double>& v) {
                    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
                };
                md << "| " << name << " | " << squares_up << " | " << median(values["program"])
                   << " (at most " << worst(values["program"]) << ") | " << median(values["floor"])
                   << " (at most " << worst(values["floor"]) << ") | |\n";
            };
            stop_figure("stop: the client's own stop returned (ms)",
                        [](const stop_figures& s) { return s.stop_returned_ms; });
            stop_figure("stop: a fresh client's round trip answered (ms)",
                        [](const stop_figures& s) { return s.answered_ms; });
            stop_figure("stop: the first screenshot without black begun (ms)",
                        [](const stop_figures& s) { return s.clear_started_ms; });
            stop_figure("stop: that screenshot's first byte read (ms)",
                        [](const stop_figures& s) { return s.clear_ms; });
            stop_figure("stop: screenshots until clear", [](const stop_figures& s) { return s.shots; });
        };
        stop_rows(clear_results);
        stop_rows(results);
    }
    if (!startup_only) {
        md.precision(2);
        // A base of zero or less gives 0, so a printed 0.00 below can also mean that there was no
        // usable base.
        const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
        const long first = squares.marks.front();
        // With a single mark the second falls back to the first, and both comparisons then come
        // out the same.
        const long second = squares.marks.size() > 1 ? squares.marks[1] : first;
        const long last = squares.marks.back();
        md << "\nAgainst the goals (ratios of the medians above):\n\n";
        // Compares the last mark with the first and the second, each kind against itself. Medians
        // of 20, 22 and 30 µs at three marks give 30 / 20 = 1.50 and 30 / 22 = 1.36; a value near
        // 1 means the cost does not grow with N.
        const auto growth = [&](const std::string& name, auto get) {
            const auto [p0, f0] = table.medians(first, get);
            const auto [p1, f1] = table.medians(second, get);
            const auto [pn, fn] = table.medians(last, get);
            md << "- " << name << ", N = " << last << " against N = " << first << ": program "
               << ratio(pn, p0) << ", floor " << ratio(fn, f0) << "; against N = " << second << ": program "
               << ratio(pn, p1) << ", floor " << ratio(fn, f1) << "\n";
        };
        growth("sway CPU per new square, flat out", flat(sway_cpu));
        growth("sway CPU per new square, " + pace, paced(sway_cpu));
        growth("sway idle CPU", [](const mark_figures& m) { return m.idle_percent; });
        // Finds the range of program / floor over the marks. Medians of 30 against 20 and 44
        // against 40 give "1.10 to 1.50". A mark without a usable floor counts as 0 and so becomes
        // the lowest.
        const auto spread = [&](const std::string& name, auto get) {
            double lowest = 1e9;
            double highest = 0;
            for (const long n : squares.marks) {
                const auto [program, floor] = table.medians(n, get);
                lowest = std::min(lowest, ratio(program, floor));
                highest = std::max(highest, ratio(program, floor));
            }
            md << "- " << name << ", program against floor: " << lowest << " to " << highest << "\n";
        };
        spread("client CPU per square, flat out", flat(client_cpu));
        spread("client CPU per square, " + pace, paced(client_cpu));
        md.precision(1);
    }
    int failed = 0;
    std::ostringstream failures;
    for (const auto* of : {&results, &clear_results}) {
        for (const auto& [kind, list] : *of) {
            for (const run_result& r : list) {
                // A failed run keeps the figures it had gathered, and these are in the medians
                // above; this list is how a reader learns of it.
                if (!r.failure.empty()) {
                    ++failed;
                    failures << "- " << kind << ": " << r.failure << "\n";
                }
            }
        }
    }
    md << "\nRuns that failed (sway dropped the client, a square missing or extra, no clear screen): "
       << failed << "\n"
       << failures.str();
    // Existing directories are fine; if one cannot be created this throws, before any file is
    // written or the table printed.
    std::filesystem::create_directories(out_dir);
    std::ofstream{out_dir + "/results.md"} << md.str();
    write_runs(results, out_dir + "/runs.tsv");
    write_runs(clear_results, out_dir + "/clear-runs.tsv");
    std::cout << md.str();
    return failed == 0 ? 0 : 1;
}

}  // namespace bench_wayland
