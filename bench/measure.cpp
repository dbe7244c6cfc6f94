// SPDX-License-Identifier: MIT
// bench_measure: dead-pixels against the floor client, on fresh Xvfbs.
//
// Every figure is a ratio between the program and the floor (bench/floor.cpp)
// measured in the same run, the two alternating so that whatever else the
// machine does hits both. It measures start-up, the cost of a square with N
// squares already on screen (time, client CPU, server CPU, wake-ups), the
// client's memory, the stop, the ways of removing the squares, and the idle
// program over a stretch of ticks. It writes the raw runs and the figures as
// CSV and a Markdown table into the output folder; bench/run draws the plot.
//
//   bench_measure [--quick] --out DIR   (--help: the other options)
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

// ---------------------------------------------------------------------------
// The runs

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

plan quick_plan()
{
    plan p;
    p.quick = true;
    p.startup_runs = 1;
    p.counts = {0, 200};
    p.window = 50;
    p.runs = 1;
    p.variant_runs = 1;
    p.idle_runs = 1;
    p.idle = 3s;
    p.motions = 200;
    p.hour = 300;
    p.hour_runs = 1;
    return p;
}

// A client that makes squares on the bench's cue (see bench/probe.h).
struct square_maker {
    std::string name;
    bool variant = false;  // run variant_runs times rather than runs
    std::function<std::vector<std::string>(const std::string& marks, long window)> argv;
};

const std::string curtained = "floor/curtain-then-destroy-bottom-up";

const std::vector<std::string> stop_strategies = {
    "close",
    "destroy-bottom-up",
    "destroy-top-down",
    "unmap-bottom-up-then-destroy",
    "unmap-top-down-then-destroy",
    "destroy-bottom-up-ungrabbed",
    "curtain-then-destroy-bottom-up",
};

std::string floor_named(const std::string& strategy)
{
    return strategy == "close" ? std::string{"floor"} : "floor/" + strategy;
}

std::vector<square_maker> square_makers(const std::string& program_driver)
{
    std::vector<square_maker> makers;
    makers.push_back({"program", false, [program_driver](const std::string& marks, long k) {
                          return std::vector<std::string>{program_driver, marks, std::to_string(k)};
                      }});
    for (const auto& strategy : stop_strategies) {
        makers.push_back(
            {floor_named(strategy), strategy != "close", [strategy](const std::string& marks, long k) {
                 return std::vector<std::string>{FLOOR_PATH, "squares", marks, std::to_string(k), strategy};
             }});
    }
    makers.push_back({"floor/checked-each", true, [](const std::string& marks, long k) {
                          return std::vector<std::string>{FLOOR_PATH,        "squares", marks,
                                                          std::to_string(k), "close",   "checked-each"};
                      }});
    return makers;
}

struct reading {
    std::int64_t time_ns = 0;
    std::int64_t cpu_ns = 0;
    long rss_kib = 0;
    long anonymous_kib = 0;
    long wakeups = 0;
};

reading expect_reading(line_reader& lines, const std::string& label, clock_type::time_point deadline)
{
    const auto line = lines.next(deadline);
    std::istringstream fields{line.value_or("")};
    std::string got;
    reading r;
    if (!(fields >> got >> r.time_ns >> r.cpu_ns >> r.rss_kib >> r.anonymous_kib >> r.wakeups) ||
        got != label) {
        throw std::runtime_error("expected a '" + label + "' reading from the client, got '" +
                                 line.value_or("<nothing>") + "'");
    }
    return r;
}

// What one run of a square maker measured.
using figures = std::map<std::string, double>;

// Every sample: [maker][figure][N] -> one value per run.
using samples = std::map<std::string, std::map<std::string, std::map<long, std::vector<double>>>>;

double ns_to(std::int64_t ns, double unit_ns)
{
    return static_cast<double>(ns) / unit_ns;
}

void expect_clean_exit(child_process& child, const std::string& what)
{
    const auto status = child.wait(clock_type::now() + 60s);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        throw std::runtime_error(what + " did not exit cleanly");
    }
}

// What a run of a square maker measured: at each mark, and at the stop.
struct pass_result {
    std::map<long, figures> at;
    figures stop;
};

std::string joined(const std::vector<long>& counts)
{
    std::ostringstream text;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        text << (k > 0 ? "," : "") << counts[k];
    }
    return text.str();
}

// One square maker of a group, on a server of its own.
struct group_member {
    const square_maker* maker;
    xvfb server;
    observer watcher{server.display()};
    pipe_ends to_child = make_pipe();
    pipe_ends from_child = make_pipe();
    std::unique_ptr<child_process> child;
    std::unique_ptr<line_reader> lines;
    reading start;
    reading filled;  // at the latest mark
    pass_result result;

    group_member(const square_maker& m, const std::vector<long>& marks, long window) : maker(&m)
    {
        child = std::make_unique<child_process>(spawn_request{
            .argv = maker->argv(joined(marks), window),
            .display = server.display(),
            .standard_input = to_child.read.get(),
            .standard_output = from_child.write.get(),
        });
        to_child.read.reset();
        from_child.write.reset();
        lines = std::make_unique<line_reader>(std::move(from_child.read));
    }

    void go()
    {
        if (::write(to_child.write.get(), "go\n", 3) != 3) {
            throw_errno("write to " + maker->name);
        }
    }

    reading expect(const std::string& label, clock_type::time_point deadline)
    {
        return expect_reading(*lines, label, deadline);
    }
};

// A round of square makers, each on a fresh server. They make their squares
// up to each mark side by side, but each timed stretch and each stop runs
// alone, while the others wait: the makers measured one right after the
// other, the load of the machine falls on them alike. order_shift turns the
// order they take their turns in, and it turns once more at every mark.
std::vector<pass_result> run_round(const std::vector<const square_maker*>& makers,
                                   const std::vector<long>& marks, long window, int motions,
                                   std::size_t order_shift)
{
    std::vector<std::unique_ptr<group_member>> members;
    members.reserve(makers.size());
    for (const square_maker* maker : makers) {
        members.push_back(std::make_unique<group_member>(*maker, marks, window));
    }
    // 10,000 squares take a while on a busy machine, but never this long.
    const auto patience = clock_type::now() + 1800s;
    const auto in_turn = [&members](std::size_t shift) {
        std::vector<group_member*> order;
        for (std::size_t k = 0; k < members.size(); ++k) {
            order.push_back(members[(k + shift) % members.size()].get());
        }
        return order;
    };
    for (auto& member : members) {
        member->start = member->expect("start", patience);
    }
    for (std::size_t m = 0; m < marks.size(); ++m) {
        for (auto& member : members) {
            member->filled = member->expect("filled", patience);
        }
        for (group_member* member : in_turn(order_shift + m)) {
            figures& f = member->result.at[marks[m]];
            // What the squares on screen cost the pointer: the server's CPU
            // per motion while the client waits.
            if (motions > 0) {
                const std::int64_t before = cpu_ns_of(member->server.pid());
                member->watcher.sweep_pointer(motions);
                f["motion_server_us"] = ns_to(cpu_ns_of(member->server.pid()) - before, 1e3) / motions;
            }
            const std::int64_t server_before = cpu_ns_of(member->server.pid());
            member->go();
            const reading begin = member->expect("begin", patience);
            const reading end = member->expect("end", patience);
            const std::int64_t server_after = cpu_ns_of(member->server.pid());
            const reading& at_mark = member->filled;
            const double squares = static_cast<double>(window);
            f["square_us"] = ns_to(end.time_ns - begin.time_ns, 1e3) / squares;
            f["square_cpu_us"] = ns_to(end.cpu_ns - begin.cpu_ns, 1e3) / squares;
            f["square_server_cpu_us"] = ns_to(server_after - server_before, 1e3) / squares;
            f["square_wakeups"] = static_cast<double>(end.wakeups - begin.wakeups) / squares;
            f["rss_growth_kib"] = static_cast<double>(at_mark.rss_kib - member->start.rss_kib);
            f["anonymous_growth_kib"] =
                static_cast<double>(at_mark.anonymous_kib - member->start.anonymous_kib);
        }
        for (auto& member : members) {
            member->go();
        }
    }

    // The stops: a click on a square, until the server has none of its windows.
    for (group_member* member : in_turn(order_shift + marks.size())) {
        observer& watcher = member->watcher;
        const std::vector<xcb_window_t> windows = watcher.foreign_windows();
        const point target = watcher.click_target(windows);
        watcher.watch_root(true);
        watcher.move_pointer(target);
        watcher.drain_events();
        const std::int64_t server_at_click = cpu_ns_of(member->server.pid());
        const auto clicked = clock_type::now();
        watcher.click();
        const auto cleared = watcher.wait_for_destroyed(windows, clock_type::now() + 600s);
        figures& f = member->result.stop;
        f["stop_ms"] = std::chrono::duration<double, std::milli>(cleared - clicked).count();
        f["stop_server_cpu_ms"] = ns_to(cpu_ns_of(member->server.pid()) - server_at_click, 1e6);
        expect_clean_exit(*member->child, member->maker->name);
    }
    std::vector<pass_result> results;
    results.reserve(members.size());
    for (auto& member : members) {
        results.push_back(member->result);
    }
    return results;
}

// The time from exec to the first square mapped, and the client's CPU time
// until then: less at the mercy of the machine's load than the time.
figures run_startup(const command& what)
{
    xvfb server;
    observer watcher{server.display()};
    watcher.watch_root(true);
    const auto started = clock_type::now();
    child_process child{
        spawn_request{.argv = what.argv, .display = server.display(), .environment = what.environment}};
    const auto mapped = watcher.wait_for_first_map(clock_type::now() + 30s);
    const std::int64_t cpu = cpu_ns_of(child.pid());
    child.send_signal(SIGKILL);
    child.wait(clock_type::now() + 10s);
    return {{"startup_ms", std::chrono::duration<double, std::milli>(mapped - started).count()},
            {"startup_cpu_ms", ns_to(cpu, 1e6)}};
}

// From exec to exit, for a program that ends at once: what loading it costs,
// in time and in CPU time.
figures run_to_exit(const command& what)
{
    const auto started = clock_type::now();
    child_process child{spawn_request{.argv = what.argv, .environment = what.environment}};
    if (!child.wait(clock_type::now() + 30s)) {
        throw std::runtime_error(what.name + " did not exit");
    }
    return {{"exit_ms", std::chrono::duration<double, std::milli>(clock_type::now() - started).count()},
            {"exit_cpu_ms", ns_to(child.cpu_ns(), 1e6)}};
}

// Runs every command once a round, a fresh Xvfb each, in an order turned by
// one each round, so that all of them see the same load of the machine.
void time_in_rounds(const std::vector<command>& commands, int runs, figures (*time)(const command&),
                    samples& all)
{
    for (int run = 0; run < runs; ++run) {
        for (std::size_t k = 0; k < commands.size(); ++k) {
            const command& next = commands[(k + static_cast<std::size_t>(run)) % commands.size()];
            for (const auto& [figure, value] : time(next)) {
                all[next.name][figure][0].push_back(value);
            }
        }
    }
}

// One idle client: its own server, watched from its first square on.
struct idle_run {
    xvfb server;
    observer watcher{server.display()};
    std::unique_ptr<child_process> child;
    clock_type::time_point first_square;
    std::int64_t cpu_ns = 0;
    long wakeups = 0;
    std::size_t windows = 0;

    explicit idle_run(std::vector<std::string> argv)
    {
        watcher.watch_root(true);
        child = std::make_unique<child_process>(
            spawn_request{.argv = std::move(argv), .display = server.display()});
    }

    void begin()
    {
        first_square = watcher.wait_for_first_map(clock_type::now() + 30s);
        watcher.watch_root(false);
        cpu_ns = cpu_ns_of(child->pid());
        wakeups = wakeups_of(child->pid());
        windows = watcher.foreign_windows().size();
    }

    figures end(std::chrono::seconds length)
    {
        std::this_thread::sleep_until(first_square + length);
        figures f;
        const double seconds = std::chrono::duration<double>(clock_type::now() - first_square).count();
        f["idle_cpu_ms"] = ns_to(cpu_ns_of(child->pid()) - cpu_ns, 1e6);
        f["idle_wakeups"] = static_cast<double>(wakeups_of(child->pid()) - wakeups);
        f["idle_ticks"] = static_cast<double>(watcher.foreign_windows().size() - windows);
        f["idle_seconds"] = seconds;
        // Per tick, so that a tick more or less on either side does not count.
        f["idle_cpu_ms_per_300_ticks"] = f["idle_cpu_ms"] / f["idle_ticks"] * 300;
        f["idle_wakeups_per_tick"] = f["idle_wakeups"] / f["idle_ticks"];
        f["idle_wakeups_per_second"] = f["idle_wakeups"] / seconds;
        child->send_signal(SIGKILL);
        child->wait(clock_type::now() + 10s);
        return f;
    }
};

// The program and the floor idle side by side, each on its own server, so
// that the machine's load falls on both alike.
std::pair<figures, figures> run_idle_pair(const std::string& program_path, std::chrono::seconds length)
{
    idle_run program{{program_path}};
    idle_run floor{{FLOOR_PATH, "idle"}};
    program.begin();
    floor.begin();
    figures p = program.end(length);
    figures f = floor.end(length);
    return {p, f};
}

// ---------------------------------------------------------------------------
// Results

double median(std::vector<double> values)
{
    if (values.empty()) {
        return NAN;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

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

// The median over the runs of one figure of a against the same run's of b
// (a/b, or a - b): the two were measured side by side in each round, so
// each pair saw one load of the machine.
double median_paired(const samples& all, const std::string& a, const std::string& b,
                     const std::string& figure, long n, double (*against)(double, double))
{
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
    for (std::size_t k = 0; k < std::min(left.size(), right.size()); ++k) {
        paired.push_back(against(left[k], right[k]));
    }
    return median(paired);
}

double median_ratio(const samples& all, const std::string& a, const std::string& b, const std::string& figure,
                    long n)
{
    return median_paired(all, a, b, figure, n, [](double x, double y) { return x / y; });
}

double median_difference(const samples& all, const std::string& a, const std::string& b,
                         const std::string& figure, long n)
{
    return median_paired(all, a, b, figure, n, [](double x, double y) { return x - y; });
}

std::string fixed(double value, int decimals)
{
    if (std::isnan(value)) {
        return "–";
    }
    std::ostringstream out;
    out << std::fixed << std::setprecision(decimals) << value;
    return out.str();
}

std::string with_thousands(long value)
{
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        if (k > 0 && (digits.size() - k) % 3 == 0) {
            grouped += ',';
        }
        grouped += digits[k];
    }
    return grouped;
}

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

std::string load_average()
{
    std::ifstream file{"/proc/loadavg"};
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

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
summary_row plain_row(std::string figure, std::string n, medians values, int decimals)
{
    return {std::move(figure), std::move(n), values, decimals, "", NAN, std::nullopt};
}

summary_row ratio_row(std::string figure, std::string n, medians values, int decimals, double limit)
{
    std::ostringstream goal;
    goal << "ratio ≤ " << std::fixed << std::setprecision(2) << limit;
    return {std::move(figure), std::move(n), values, decimals, goal.str(), limit, std::nullopt};
}

summary_row limit_row(std::string figure, std::string n, medians values, int decimals, std::string goal,
                      double limit)
{
    return {std::move(figure), std::move(n), values, decimals, std::move(goal), NAN, limit};
}

class report {
public:
    explicit report(std::filesystem::path folder) : folder_(std::move(folder)) {}

    void add(summary_row row) { rows_.push_back(std::move(row)); }

    void write(const plan& p, const samples& all, const std::string& machine, const std::string& loads,
               const std::string& startup_loads, const std::string& elapsed) const
    {
        std::ofstream md{folder_ / "results.md"};
        std::ofstream csv{folder_ / "summary.csv"};
        csv << "figure,squares,program,floor,ratio,goal,met\n";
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
            if (row.program_limit) {
                met = row.values.program <= *row.program_limit ? "yes" : "**no**";
            } else if (!std::isnan(row.ratio_limit)) {
                met = ratio <= row.ratio_limit ? "yes" : "**no**";
            }
            const std::string ratio_text = std::isfinite(ratio) ? fixed(ratio, 2) : "–";
            md << "| " << row.figure << " | " << row.n << " | " << fixed(row.values.program, row.decimals)
               << " | " << fixed(row.values.floor, row.decimals) << " | " << ratio_text << " | " << row.goal
               << " | " << met << " |\n";
            csv << '"' << row.figure << "\",\"" << row.n << "\"," << row.values.program << ','
                << row.values.floor << ',' << (std::isfinite(ratio) ? std::to_string(ratio) : "") << ",\""
                << row.goal << "\"," << met << '\n';
        }

        // Rows of makers against columns of N, for one figure.
        const auto by_maker = [&](const std::string& title, const std::vector<std::string>& names,
                                  const std::string& figure, const std::string& against, long shift,
                                  int decimals) {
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
            const std::string cpu = figure.substr(0, figure.size() - 3) + "_cpu_ms";
            md << '\n'
               << title << "\n\n| Build | ms | Ratio to the floor | Against " << reference
               << " (ms) | CPU ms | CPU ratio to the floor | CPU against " << reference
               << " (ms) |\n|---|--:|--:|--:|--:|--:|--:|\n";
            std::vector<std::string> names{"floor"};
            if (figure == "startup_ms") {
                names.emplace_back("program");
            }
            for (const auto& build : builds) {
                names.push_back(build.name);
            }
            for (const auto& name : names) {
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

private:
    std::filesystem::path folder_;
    std::vector<summary_row> rows_;
};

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
    csv << "squares,program_us,floor_us,program_server_us,floor_server_us,stop_squares,program_stop_ms,"
           "floor_stop_ms,curtain_stop_ms,program_motion_us,floor_motion_us\n";
    std::vector<long> counts = p.counts;
    if (p.hour > 0 && p.hour_runs > 0) {
        counts.push_back(p.hour);
    }
    for (const long n : counts) {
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
    utsname system{};
    ::uname(&system);
    return std::to_string(std::thread::hardware_concurrency()) + " CPUs (nproc), " +
           first_line_of("/proc/cpuinfo", "model name") + ", Linux " + system.release;
}

int run(const plan& p, const std::filesystem::path& out)
{
    std::filesystem::create_directories(out);
    const auto began = clock_type::now();
    const std::string load_at_start = load_average();
    samples all;
    const auto progress = [&began](const std::string& what) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - began).count();
        std::cerr << "[" << seconds << " s] " << what << '\n';
    };

    // 1. Start-up, taking turns which goes first; other builds, if any, in
    // the same rounds.
    const std::string load_before_startup = load_average();
    std::vector<command> starting{{"program", {p.program}, {}}, {"floor", {FLOOR_PATH, "startup"}, {}}};
    starting.insert(starting.end(), p.startup_variants.begin(), p.startup_variants.end());
    time_in_rounds(starting, p.startup_runs, run_startup, all);
    if (!p.exit_variants.empty()) {
        std::vector<command> exiting{{"floor", {FLOOR_PATH, "exit"}, {}}};
        exiting.insert(exiting.end(), p.exit_variants.begin(), p.exit_variants.end());
        time_in_rounds(exiting, p.startup_runs, run_to_exit, all);
    }
    const std::string startup_loads = load_before_startup + " / " + load_average();
    progress("start-up done");

    // 2-4. Squares, memory and the stop, in rounds (see run_round). A full
    // round goes through every N, timing K squares after each, and stops at
    // the largest; the stops at the smaller N take rounds of their own.
    const std::vector<square_maker> makers = square_makers(p.program_driver);
    for (int run = 0; run < std::max(p.runs, p.variant_runs); ++run) {
        std::vector<const square_maker*> round;
        for (const auto& maker : makers) {
            const bool chosen =
                p.makers.empty() || std::find(p.makers.begin(), p.makers.end(), maker.name) != p.makers.end();
            if (chosen && run < (maker.variant ? p.variant_runs : p.runs)) {
                round.push_back(&maker);
            }
        }
        const auto shift = static_cast<std::size_t>(run);
        for (std::size_t k = 0; k + 1 < p.counts.size(); ++k) {
            const long n = p.counts[k];
            const std::vector<pass_result> results = run_round(round, {n}, p.window, 0, shift);
            for (std::size_t m = 0; m < round.size(); ++m) {
                for (const auto& [figure, value] : results[m].stop) {
                    all[round[m]->name][figure][n].push_back(value);
                }
            }
            progress("round " + std::to_string(run + 1) + ": stops at " + std::to_string(n + p.window) +
                     " done");
        }
        const std::vector<pass_result> results = run_round(round, p.counts, p.window, p.motions, shift);
        for (std::size_t m = 0; m < round.size(); ++m) {
            for (const auto& [n, figures_at_n] : results[m].at) {
                for (const auto& [figure, value] : figures_at_n) {
                    all[round[m]->name][figure][n].push_back(value);
                }
            }
            for (const auto& [figure, value] : results[m].stop) {
                all[round[m]->name][figure][p.counts.back()].push_back(value);
            }
        }
        progress("round " + std::to_string(run + 1) + ": full round done");
    }

    // An hour of squares: program, floor and the curtained floor-like stop.
    for (int run = 0; run < (p.hour > 0 ? p.hour_runs : 0); ++run) {
        std::vector<const square_maker*> round;
        for (const auto& maker : makers) {
            const bool chosen =
                p.makers.empty() || std::find(p.makers.begin(), p.makers.end(), maker.name) != p.makers.end();
            if (chosen && (maker.name == "program" || maker.name == "floor" || maker.name == curtained)) {
                round.push_back(&maker);
            }
        }
        const std::vector<pass_result> results =
            run_round(round, {p.hour}, p.window, p.motions, static_cast<std::size_t>(run));
        for (std::size_t m = 0; m < round.size(); ++m) {
            for (const auto& [figure, value] : results[m].at.at(p.hour)) {
                all[round[m]->name][figure][p.hour].push_back(value);
            }
            for (const auto& [figure, value] : results[m].stop) {
                all[round[m]->name][figure][p.hour].push_back(value);
            }
        }
        progress("hour round " + std::to_string(run + 1) + " done");
    }

    // 5. Idle.
    for (int run = 0; run < p.idle_runs; ++run) {
        const auto [program, floor] = run_idle_pair(p.program, p.idle);
        for (const auto& [figure, value] : program) {
            all["program"][figure][0].push_back(value);
        }
        for (const auto& [figure, value] : floor) {
            all["floor"][figure][0].push_back(value);
        }
        progress("idle run " + std::to_string(run + 1) + " done");
    }

    // The figures.
    report table{out};
    const auto against = [&all](const std::string& other, const std::string& figure, long n) {
        return medians{median_of(all, "program", figure, n), median_of(all, other, figure, n),
                       median_ratio(all, "program", other, figure, n)};
    };
    const auto both = [&against](const std::string& figure, long n) { return against("floor", figure, n); };
    // The counts of the full rounds, then the hour's if it was run.
    std::vector<long> every_count = p.counts;
    if (p.hour > 0 && p.hour_runs > 0) {
        every_count.push_back(p.hour);
    }
    const auto label = [&p](long n) {
        return with_thousands(n) + (n == p.hour && p.hour > 0 && !p.quick ? " (an hour)" : "");
    };
    const auto in_full_rounds = [&p](long n) {
        return std::find(p.counts.begin(), p.counts.end(), n) != p.counts.end();
    };
    const long largest = p.counts.back();

    table.add(ratio_row("Start-up: exec to first square mapped (ms)", "–", both("startup_ms", 0), 2, 1.2));
    table.add(
        plain_row("Start-up: the client's CPU time until then (ms)", "–", both("startup_cpu_ms", 0), 2));
    for (const long n : every_count) {
        // One round trip a square against the floor's two: no slower even
        // with few squares, and within 5 % once the server's work dominates.
        const medians m = both("square_us", n);
        table.add(in_full_rounds(n) ? ratio_row("Time per square (µs)", label(n), m, 1, n < 5000 ? 1.0 : 1.05)
                                    : plain_row("Time per square (µs)", label(n), m, 1));
    }
    for (const long n : every_count) {
        const medians m = both("square_cpu_us", n);
        table.add(in_full_rounds(n) ? ratio_row("Client CPU per square (µs)", label(n), m, 1, 1.1)
                                    : plain_row("Client CPU per square (µs)", label(n), m, 1));
    }
    for (const long n : every_count) {
        table.add(plain_row("X server CPU per square (µs)", label(n), both("square_server_cpu_us", n), 1));
    }
    for (const long n : every_count) {
        const medians m = both("square_wakeups", n);
        table.add(in_full_rounds(n) ? limit_row("Client wake-ups per square", label(n), m, 2, "≤ 2", 2)
                                    : plain_row("Client wake-ups per square", label(n), m, 2));
    }
    if (p.motions > 0) {
        for (const long n : every_count) {
            // The program must add nothing to what the squares cost the
            // pointer; the 5 % is for noise.
            table.add(ratio_row("X server CPU per pointer motion (µs)", label(n), both("motion_server_us", n),
                                2, 1.05));
        }
    }
    for (const long n : p.counts) {
        table.add(
            plain_row("Client RSS growth after N squares (KiB)", label(n), both("rss_growth_kib", n), 0));
    }
    for (const long n : p.counts) {
        // The goal is set at the largest N: next to nothing kept per square.
        const std::string figure = "… of which anonymous (heap, stack), not code pages (KiB)";
        const medians m = both("anonymous_growth_kib", n);
        table.add(n == largest ? limit_row(figure, label(n), m, 0, "≤ 8 KiB", 8)
                               : plain_row(figure, label(n), m, 0));
    }
    for (const long n : every_count) {
        const std::string figure = "Stop: click to no window left (ms)";
        const medians m = both("stop_ms", n);
        table.add(n == largest ? ratio_row(figure, label(n + p.window), m, 1, 0.2)
                               : plain_row(figure, label(n + p.window), m, 1));
    }
    for (const long n : every_count) {
        const std::string figure =
            "Stop against the curtained floor-like stop (ms; Floor: " + curtained + ")";
        const medians m = against(curtained, "stop_ms", n);
        table.add(n == largest ? ratio_row(figure, label(n + p.window), m, 1, 1.1)
                               : plain_row(figure, label(n + p.window), m, 1));
    }
    for (const long n : every_count) {
        table.add(plain_row("X server CPU of the stop (ms)", label(n + p.window),
                            both("stop_server_cpu_ms", n), 1));
    }
    const std::string span = std::to_string(p.idle.count()) + " s";
    table.add(plain_row("Idle: squares (ticks) made", span, both("idle_ticks", 0), 0));
    table.add(
        ratio_row("Idle: CPU time per 300 ticks (ms)", span, both("idle_cpu_ms_per_300_ticks", 0), 1, 1.1));
    table.add(plain_row("Idle: wake-ups per second", span, both("idle_wakeups_per_second", 0), 1));
    // No input comes in while idle: the timer's wake-up, and one for the
    // reply that tells the tick its requests were carried out.
    table.add(limit_row("Idle: wake-ups per tick", span, both("idle_wakeups_per_tick", 0), 2, "≤ 2", 2));
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - began).count();
    write_raw(out, all);
    write_curve(out, p, all);
    table.write(p, all, machine_description(), load_at_start + " / " + load_average(), startup_loads,
                std::to_string(elapsed / 60) + " min " + std::to_string(elapsed % 60) + " s");
    return 0;
}

const char* const usage =
    "usage: bench_measure [--quick] [--runs R] [--variant-runs R] [--counts N,N,...] [--window K]\n"
    "                     [--startup-runs R] [--program PATH] [--program-driver PATH]\n"
    "                    "
    " [--idle-runs R] [--idle-seconds S] [--only startup|squares|idle]\n"
    "                     [--makers program,floor,floor/STRATEGY,...] [--motions M]\n"
    "                     [--hour N] [--hour-runs R]\n"
    "                     [--startup-variant 'NAME=[VAR=VALUE ...] PATH [ARG ...]']...\n"
    "                     [--exit-variant 'NAME=[VAR=VALUE ...] PATH [ARG ...]']... --out DIR\n"
    "  --motions    pointer motions swept over the screen at each N (0: none)\n"
    "  --hour       the squares of a round of its own (program, floor, curtained floor; 0: none)\n"
    "  --startup-variant  another build timed from exec to the first square, in the start-up's rounds\n"
    "  --exit-variant     a program that returns at once from main, timed from exec to exit\n";

// "NAME=[VAR=VALUE ...] PATH [ARGUMENT ...]", split at spaces.
command parse_command(const std::string& text)
{
    const auto equals = text.find('=');
    if (equals == 0 || equals == std::string::npos) {
        throw std::invalid_argument(text);
    }
    command c{text.substr(0, equals), {}, {}};
    std::istringstream words{text.substr(equals + 1)};
    for (std::string word; words >> word;) {
        if (c.argv.empty() && word.find('=') != std::string::npos) {
            c.environment.push_back(word);
        } else {
            c.argv.push_back(word);
        }
    }
    if (c.argv.empty()) {
        throw std::invalid_argument(text);
    }
    return c;
}

std::vector<long> parse_counts(const std::string& text)
{
    std::vector<long> counts;
    std::istringstream fields{text};
    for (std::string field; std::getline(fields, field, ',');) {
        counts.push_back(std::stol(field));
    }
    return counts;
}

}  // namespace

int main(int argc, char** argv)
{
    plan p;
    std::optional<std::filesystem::path> out;
    try {
        // --quick first, so that the other options can change what it sets.
        for (int k = 1; k < argc; ++k) {
            if (std::string{argv[k]} == "--quick") {
                p = quick_plan();
            }
        }
        for (int k = 1; k < argc; ++k) {
            const std::string option = argv[k];
            if (option == "--quick") {
                continue;
            }
            if (k + 1 >= argc) {
                throw std::invalid_argument(option);
            }
            const std::string value = argv[++k];
            if (option == "--out") {
                out = value;
            } else if (option == "--runs") {
                p.runs = std::stoi(value);
            } else if (option == "--counts") {
                p.counts = parse_counts(value);
            } else if (option == "--window") {
                p.window = std::stol(value);
            } else if (option == "--program") {
                p.program = value;
            } else if (option == "--program-driver") {
                p.program_driver = value;
            } else if (option == "--makers") {
                std::istringstream names{value};
                for (std::string name; std::getline(names, name, ',');) {
                    p.makers.push_back(name);
                }
            } else if (option == "--variant-runs") {
                p.variant_runs = std::stoi(value);
            } else if (option == "--startup-runs") {
                p.startup_runs = std::stoi(value);
            } else if (option == "--idle-runs") {
                p.idle_runs = std::stoi(value);
            } else if (option == "--idle-seconds") {
                p.idle = std::chrono::seconds{std::stoi(value)};
            } else if (option == "--motions") {
                p.motions = std::stoi(value);
            } else if (option == "--hour") {
                p.hour = std::stol(value);
            } else if (option == "--hour-runs") {
                p.hour_runs = std::stoi(value);
            } else if (option == "--startup-variant") {
                p.startup_variants.push_back(parse_command(value));
            } else if (option == "--exit-variant") {
                p.exit_variants.push_back(parse_command(value));
            } else if (option == "--only") {
                p.startup_runs = value == "startup" ? p.startup_runs : 0;
                p.runs = value == "squares" ? p.runs : 0;
                p.variant_runs = value == "squares" ? p.variant_runs : 0;
                p.hour_runs = value == "squares" ? p.hour_runs : 0;
                p.idle_runs = value == "idle" ? p.idle_runs : 0;
            } else {
                throw std::invalid_argument(option);
            }
        }
        bool spaced = !p.counts.empty() && p.counts.front() >= 0 && p.motions >= 0 && p.hour >= 0;
        for (std::size_t k = 1; k < p.counts.size(); ++k) {
            spaced = spaced && p.counts[k] >= p.counts[k - 1] + p.window;
        }
        if (!out || !spaced || p.window < 1) {
            throw std::invalid_argument("the counts must ascend by at least K");
        }
    } catch (const std::exception&) {
        std::cerr << usage;
        return 2;
    }
    // A reader of ours that goes away must not kill a run half-way.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return run(p, *out);
    } catch (const std::exception& error) {
        std::cerr << "bench_measure: " << error.what() << '\n';
        return 1;
    }
}
