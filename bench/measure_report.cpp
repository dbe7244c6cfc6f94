// SPDX-License-Identifier: MIT
// bench_measure's report (see measure_report.h).
#include "measure_report.h"

#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>
#include <utility>

#include "harness.h"

namespace bench_measure {

using bench_harness::screen_geometry;

namespace {

// Takes its own copy because sorting reorders the values, while the samples must stay in run order
// for pairing. An even count gives the mean of the middle two: 1, 2, 4, 10 gives 3.
double median(std::vector<double> values)
{
    // NaN stands for "nothing measured" throughout the report: fixed turns it into a dash, and it
    // fails every comparison with a goal.
    if (values.empty()) {
        return NAN;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median over the runs of one figure of a against the same run's of b
// (a/b, or a - b): the two were measured side by side in each round, so
// each pair saw one load of the machine.
double median_paired(const samples& all, const std::string& a, const std::string& b,
                     const std::string& figure, long n, double (*against)(double, double))
{
    // Tests each level before calling at(), which would throw on a missing key. A maker, figure or
    // N without samples gives an empty list, and so a NaN median in the end.
    const auto values = [&all, &figure, n](const std::string& maker) -> std::vector<double> {
        const auto m = all.find(maker);
        if (m == all.end() || !m->second.contains(figure) || !m->second.at(figure).contains(n)) {
            return {};
        }
        return m->second.at(figure).at(n);
    };
    const std::vector<double> left = values(a);
    const std::vector<double> right = values(b);
    std::vector<double> paired;
    // Pairs by position, so the k-th value on both sides has to come from the same round. The
    // shorter list sets the length: 5 runs of the floor against 3 of a variant give three pairs,
    // and the floor's last two are left out.
    for (std::size_t k = 0; k < std::min(left.size(), right.size()); ++k) {
        paired.push_back(against(left[k], right[k]));
    }
    return median(paired);
}

// Positive when a took more than b. The differences are taken run by run before the median, so a
// round that was slow for both largely cancels out.
double median_difference(const samples& all, const std::string& a, const std::string& b,
                         const std::string& figure, long n)
{
    return median_paired(all, a, b, figure, n, [](double x, double y) { return x - y; });
}

// Only NaN becomes a dash. An infinity, as from a division by zero, would be printed as text,
// which is why the summary rows test their ratio with isfinite first.
std::string fixed(double value, int decimals)
{
    if (std::isnan(value)) {
        return "–";
    }
    std::ostringstream out;
    out << std::fixed << std::setprecision(decimals) << value;
    return out.str();
}

// Finds the first line that starts with the prefix and gives what follows its colon, without the
// leading blanks. A line with no colon comes back whole; an unreadable file or no match gives "?".
std::string first_line_of(const std::string& path, const std::string& prefix)
{
    std::ifstream file{path};
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with(prefix)) {
            const auto colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    }
    return "?";
}

}  // namespace

// Looks up with find at each level because the samples are const here and operator[] would have to
// insert the missing keys.
double median_of(const samples& all, const std::string& maker, const std::string& figure, long n)
{
    const auto m = all.find(maker);
    if (m == all.end()) {
        return NAN;
    }
    const auto f = m->second.find(figure);
    if (f == m->second.end()) {
        return NAN;
    }
    const auto v = f->second.find(n);
    return v == f->second.end() ? NAN : median(v->second);
}

// The median of the runs' ratios, which can differ from the ratio of the medians: 10, 40, 30
// against 10, 10, 20 gives 1, 4 and 1.5, so 1.5, while the medians 30 and 10 would give 3.
double median_ratio(const samples& all, const std::string& a, const std::string& b, const std::string& figure,
                    long n)
{
    return median_paired(all, a, b, figure, n, [](double x, double y) { return x / y; });
}

std::string with_thousands(long value)
{
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        // A comma goes before a digit when the digits left, this one included, are a multiple of
        // three: 18000 gets it at k = 2, with three left. The test on k keeps 200 from starting
        // with a comma.
        if (k > 0 && (digits.size() - k) % 3 == 0) {
            grouped += ',';
        }
        grouped += digits[k];
    }
    return grouped;
}

// A figure shown for what it tells, with no goal of its own.
summary_row plain_row(std::string figure, std::string n, medians values, int decimals)
{
    // An empty goal, a NaN ratio limit and no program limit together make write leave the Met
    // column blank.
    return {std::move(figure), std::move(n), values, decimals, "", NAN, std::nullopt};
}

// The goal's text is made from the limit, so the two agree: 1.2 reads "ratio ≤ 1.20". The text is
// rounded to two decimals, but write compares with the limit itself.
summary_row ratio_row(std::string figure, std::string n, medians values, int decimals, double limit)
{
    std::ostringstream goal;
    goal << "ratio ≤ " << std::fixed << std::setprecision(2) << limit;
    return {std::move(figure), std::move(n), values, decimals, goal.str(), limit, std::nullopt};
}

// Here the goal's text comes from the caller and nothing ties it to the limit, so change both
// together. The ratio limit stays NaN, and the ratio is shown without being judged.
summary_row limit_row(std::string figure, std::string n, medians values, int decimals, std::string goal,
                      double limit)
{
    return {std::move(figure), std::move(n), values, decimals, std::move(goal), NAN, limit};
}

// Rows come out in the order they were added, followed by the tables computed straight from the
// samples. The folder must already exist, since opening a stream does not create it, and earlier
// results in it are overwritten.
void report::write(const plan& p, const samples& all, const std::string& machine, const std::string& loads,
                   const std::string& startup_loads, const std::string& elapsed) const
{
    std::ofstream md{folder_ / "results.md"};
    std::ofstream csv{folder_ / "summary.csv"};
    csv << "figure,squares,program,floor,ratio,goal,met\n";
    // The two spaces before each newline are Markdown's hard line break; without them these lines
    // would run together into one paragraph.
    md << "Machine: " << machine << "  \n"
       << "Load average (1, 5, 15 min) at start and end: " << loads << "  \n"
       << "Load average before and after the start-up runs: " << startup_loads << "  \n"
       << "Program measured: " << p.program << " (squares: " << p.program_driver << ")  \n"
       << "Xvfb " << screen_geometry << ", a fresh server for every client and run; "
       << (p.quick ? "quick mode: one run, no figure here means anything"
                   : "medians of " + std::to_string(p.runs) +
                         " runs (start-up: " + std::to_string(p.startup_runs) + " pairs)")
       << ". Program and floor take turns within each run; Ratio is the median of the runs' own "
          "ratios. K = "
       << p.window << " squares timed after each N; took " << elapsed << ".\n\n"
       << "| Figure | N | Program | Floor | Ratio | Goal | Met |\n"
       << "|---|--:|--:|--:|--:|---|---|\n";
    for (const auto& row : rows_) {
        const double ratio = row.values.ratio;
        std::string met;
        // A limit on the program's value takes precedence over one on the ratio. A row with a goal
        // but no samples counts as not met, because NaN <= limit is false.
        if (row.program_limit) {
            met = row.values.program <= *row.program_limit ? "yes" : "**no**";
        } else if (!std::isnan(row.ratio_limit)) {
            met = ratio <= row.ratio_limit ? "yes" : "**no**";
        }
        const std::string ratio_text = std::isfinite(ratio) ? fixed(ratio, 2) : "–";
        md << "| " << row.figure << " | " << row.n << " | " << fixed(row.values.program, row.decimals)
           << " | " << fixed(row.values.floor, row.decimals) << " | " << ratio_text << " | " << row.goal
           << " | " << met << " |\n";
        // The texts are quoted because they may hold commas, as a count like "18,000" does. A
        // ratio that is not finite leaves its field empty rather than showing the table's dash.
        csv << '"' << row.figure << "\",\"" << row.n << "\"," << row.values.program << ',' << row.values.floor
            << ',' << (std::isfinite(ratio) ? std::to_string(ratio) : "") << ",\"" << row.goal << "\"," << met
            << '\n';
    }

    // Rows of makers against columns of N, for one figure.
    const auto by_maker = [&](const std::string& title, const std::vector<std::string>& names,
                              const std::string& figure, const std::string& against, long shift,
                              int decimals) {
        // The shift changes only the heading; the samples are still looked up by the mark N. A
        // stop comes after the timed window, so with the default window of 500 the mark 10,000 is
        // headed 10,500.
        md << '\n' << title << "\n\n| " << (shift > 0 ? "Squares at the stop" : "N") << " |";
        for (const long n : p.counts) {
            md << ' ' << with_thousands(n + shift) << " |";
        }
        md << "\n|---|";
        for (std::size_t k = 0; k < p.counts.size(); ++k) {
            md << "--:|";
        }
        md << '\n';
        for (const auto& name : names) {
            md << "| " << name << " |";
            for (const long n : p.counts) {
                const double value = median_of(all, name, figure, n);
                md << ' ' << fixed(value, decimals);
                // An empty reference leaves out the ratio in brackets, for figures shown on their
                // own.
                if (!against.empty()) {
                    md << " (" << fixed(median_ratio(all, name, against, figure, n), 2) << ')';
                }
                md << " |";
            }
            md << '\n';
        }
    };
    // Other builds of the program, timed in the start-up's rounds.
    const auto other_builds = [&](const std::vector<command>& builds, const std::string& figure,
                                  const std::string& title, const std::string& reference) {
        if (builds.empty()) {
            return;
        }
        // The figure must end in "_ms": dropping those three characters turns "startup_ms" into
        // "startup" and then "startup_cpu_ms", the key run_startup fills.
        const std::string cpu = figure.substr(0, figure.size() - 3) + "_cpu_ms";
        md << '\n'
           << title << "\n\n| Build | ms | Ratio to the floor | Against " << reference
           << " (ms) | CPU ms | CPU ratio to the floor | CPU against " << reference
           << " (ms) |\n|---|--:|--:|--:|--:|--:|--:|\n";
        std::vector<std::string> names{"floor"};
        // The program is a row only among the start-up times; the exit table sets the other builds
        // against the floor alone.
        if (figure == "startup_ms") {
            names.emplace_back("program");
        }
        for (const auto& build : builds) {
            names.push_back(build.name);
        }
        for (const auto& name : names) {
            // These samples have no count of squares, and time_in_rounds files them under N = 0.
            // The reference's own row shows a difference of 0.000 when it has samples.
            md << "| " << name << " | " << fixed(median_of(all, name, figure, 0), 2) << " | "
               << fixed(median_ratio(all, name, "floor", figure, 0), 2) << " | "
               << fixed(median_difference(all, name, reference, figure, 0), 3) << " | "
               << fixed(median_of(all, name, cpu, 0), 2) << " | "
               << fixed(median_ratio(all, name, "floor", cpu, 0), 2) << " | "
               << fixed(median_difference(all, name, reference, cpu, 0), 3) << " |\n";
        }
    };
    other_builds(p.startup_variants, "startup_ms",
                 "Start-up of other builds: exec to the first square mapped, medians of " +
                     std::to_string(p.startup_runs) +
                     " rounds; the last column is the median difference, "
                     "round by round:",
                 "program");
    other_builds(p.exit_variants, "exit_ms",
                 "From exec to exit of programs that return at once from main (what loading them costs), "
                 "medians of " +
                     std::to_string(p.startup_runs) + " rounds:",
                 "floor");

    std::vector<std::string> ways;
    ways.reserve(std::size(stop_strategies) + 1);
    for (const auto& strategy : stop_strategies) {
        ways.push_back(floor_named(strategy));
    }
    // The program goes last, after every way the floor can stop, and its ratio is likewise to the
    // floor closing its connection.
    ways.emplace_back("program");
    const std::string variant_runs =
        p.quick ? "" : " (medians of " + std::to_string(p.variant_runs) + " runs)";
    by_maker(
        "Removing the squares: ms from the click to the last DestroyNotify, by a floor-like client "
        "doing it each way and by the program (ratio to closing the connection)" +
            variant_runs + ":",
        ways, "stop_ms", "floor", p.window, 1);
    by_maker("The same stops: X server CPU time (ms):", ways, "stop_server_cpu_ms", "", p.window, 1);
    by_maker(
        "Where the program's time per square goes (µs; ratio to the floor): floor/checked-each sends "
        "the program's requests, each checked on its own" +
            variant_runs + ":",
        {"program", "floor/checked-each", "floor"}, "square_us", "floor", 0, 1);
    by_maker("The same squares: client wake-ups per square:", {"program", "floor/checked-each", "floor"},
             "square_wakeups", "", 0, 2);
}

// One line per value, with runs counted from 1. Lines follow the maps' sorted keys, not the order
// of measuring, and names are written unquoted, so they must hold no comma.
void write_raw(const std::filesystem::path& folder, const samples& all)
{
    std::ofstream csv{folder / "runs.csv"};
    csv << "client,figure,squares,run,value\n";
    for (const auto& [maker, by_figure] : all) {
        for (const auto& [figure, by_n] : by_figure) {
            for (const auto& [n, values] : by_n) {
                for (std::size_t run = 0; run < values.size(); ++run) {
                    csv << maker << ',' << figure << ',' << n << ',' << run + 1 << ',' << values[run] << '\n';
                }
            }
        }
    }
}

// The columns bench/plot.gp draws.
void write_curve(const std::filesystem::path& folder, const plan& p, const samples& all)
{
    std::ofstream csv{folder / "curve.csv"};
    // The names here must keep the order of the values streamed in the loop below; nothing else
    // ties them together.
    csv << "squares,program_us,floor_us,program_server_us,floor_server_us,stop_squares,program_stop_ms,"
           "floor_stop_ms,curtain_stop_ms,program_motion_us,floor_motion_us\n";
    std::vector<long> counts = p.counts;
    // The hour's round is not among the plan's counts, so it is added to a copy as one more point:
    // 18000 after 10000 by default. Setting either field to 0 leaves it out.
    if (p.hour > 0 && p.hour_runs > 0) {
        counts.push_back(p.hour);
    }
    for (const long n : counts) {
        // The medians are streamed without fixed, so a missing one appears as a NaN rather than a
        // dash.
        csv << n << ',' << median_of(all, "program", "square_us", n) << ','
            << median_of(all, "floor", "square_us", n) << ','
            << median_of(all, "program", "square_server_cpu_us", n) << ','
            << median_of(all, "floor", "square_server_cpu_us", n) << ',' << n + p.window << ','
            << median_of(all, "program", "stop_ms", n) << ',' << median_of(all, "floor", "stop_ms", n) << ','
            << median_of(all, curtained, "stop_ms", n) << ','
            << median_of(all, "program", "motion_server_us", n) << ','
            << median_of(all, "floor", "motion_server_us", n) << '\n';
    }
}

std::string machine_description()
{
    // Zeroed first, so that the release reads as an empty string should uname fail, as its result
    // is not looked at.
    utsname system{};
    ::uname(&system);
    return std::to_string(std::thread::hardware_concurrency()) + " CPUs (nproc), " +
           first_line_of("/proc/cpuinfo", "model name") + ", Linux " + system.release;
}

}  // namespace bench_measure
