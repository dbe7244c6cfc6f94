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
// This file holds the order of the run and the summary's rows with their
// goals, and the options; measure_plan.h what a run is made of,
// measure_runs.cpp the measurements, measure_report.cpp the output.
//
//   bench_measure [--quick] --out DIR   (--help: the other options)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "measure_plan.h"
#include "measure_report.h"
#include "measure_runs.h"
#include "process_stats.h"

namespace bench_measure {
namespace {

using clock_type = std::chrono::steady_clock;

int run(const plan& p, const std::filesystem::path& out)
{
    std::filesystem::create_directories(out);
    const auto began = clock_type::now();
    const std::string load_at_start = bench_stats::load_average();
    samples all;
    const auto progress = [&began](const std::string& what) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - began).count();
        std::cerr << "[" << seconds << " s] " << what << '\n';
    };

    // 1. Start-up, taking turns which goes first; other builds, if any, in
    // the same rounds.
    const std::string load_before_startup = bench_stats::load_average();
    std::vector<command> starting{{"program", {p.program}, {}}, {"floor", {FLOOR_PATH, "startup"}, {}}};
    starting.insert(starting.end(), p.startup_variants.begin(), p.startup_variants.end());
    time_in_rounds(starting, p.startup_runs, run_startup, all);
    if (!p.exit_variants.empty()) {
        std::vector<command> exiting{{"floor", {FLOOR_PATH, "exit"}, {}}};
        exiting.insert(exiting.end(), p.exit_variants.begin(), p.exit_variants.end());
        time_in_rounds(exiting, p.startup_runs, run_to_exit, all);
    }
    const std::string startup_loads = load_before_startup + " / " + bench_stats::load_average();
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
    table.write(p, all, machine_description(), load_at_start + " / " + bench_stats::load_average(),
                startup_loads, std::to_string(elapsed / 60) + " min " + std::to_string(elapsed % 60) + " s");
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
}  // namespace bench_measure

int main(int argc, char** argv)
{
    bench_measure::plan p;
    std::optional<std::filesystem::path> out;
    try {
        // --quick first, so that the other options can change what it sets.
        for (int k = 1; k < argc; ++k) {
            if (std::string{argv[k]} == "--quick") {
                p = bench_measure::quick_plan();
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
                p.counts = bench_measure::parse_counts(value);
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
                p.startup_variants.push_back(bench_measure::parse_command(value));
            } else if (option == "--exit-variant") {
                p.exit_variants.push_back(bench_measure::parse_command(value));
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
        std::cerr << bench_measure::usage;
        return 2;
    }
    // A reader of ours that goes away must not kill a run half-way.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return bench_measure::run(p, *out);
    } catch (const std::exception& error) {
        std::cerr << "bench_measure: " << error.what() << '\n';
        return 1;
    }
}
