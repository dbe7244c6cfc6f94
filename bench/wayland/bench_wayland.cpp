// SPDX-License-Identifier: MIT
// bench_wayland: the program's Wayland backend against a minimal client of
// the same design (the floor), on fresh headless sways.
//
// As on X11, every figure sets the program beside the floor measured in the
// same run, the two taking turns, each on a sway of its own (one 1920x1080
// output, pixman renderer). The clients are this same binary (clients.h):
//   bench_wayland program | floor              driven through script.h
//   bench_wayland program-start | floor-start  connect, make one square,
//                                              stop, exit
// The measurer starts sway as uid 65534 (it refuses root), runs the clients
// as that user and, at each mark (a number of squares up, filled flat out):
//   - waits until sway is idle (its CPU time, from schedstat, grows by at
//     most 3 % of a core over each of three tenths of a second in a row);
//   - at the last mark, compares a screenshot (grim) with the squares the
//     clients were to draw: every pixel black that a square covers, no other;
//   - holds the client and reads sway's idle CPU (the median of one-second
//     readings);
//   - times a stretch of squares made flat out and one paced (one square a
//     frame or slower), from the command to sway idle again: sway's CPU
//     over the stretch, less its idle rate at that mark over the same time,
//     and the client's own CPU between its begin and end readings, per square.
// Then it stops the client and times, from the client's reading before its
// stop, the stop's own round trip, a fresh client's round trip to sway, and
// the first screenshot without a black pixel: when grim was started, and
// when the first byte of its picture came (it had its frame by then).
//   bench_wayland measure [--quick] [--startup-only] [--runs N]
//                         [--output WxH] --out DIR
// (5 runs of each client, 1 with --quick; the output 1920x1080 unless told).
// A run fails (exit 1) if sway drops a client, a screenshot misses a square
// or shows one too many, or the screen is not clear after the stop.
// This file holds the options and the order of the runs; sway.cpp the
// processes (sway, the bench user's, grim), screenshot.cpp what the screen
// shows, runs.cpp a run and its figures, report.cpp the output; the two
// clients are program.cpp and floor.cpp, driven through script.h.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "clients.h"
#include "probe.h"
#include "process_stats.h"
#include "report.h"
#include "runs.h"
#include "sway.h"

namespace bench_wayland {
namespace {

// A copy of this binary that the clients' user can run: the build tree may
// lie where that user cannot reach it (under /root, say). Removed at the end.
class reachable_copy {
public:
    explicit reachable_copy(const std::string& program)
    {
        std::string dir = (std::filesystem::temp_directory_path() / "dead-pixels-bench-XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr || chmod(dir.c_str(), 0755) != 0) {
            throw std::runtime_error("cannot make a directory for the clients' binary");
        }
        dir_ = dir;
        path_ = dir + "/bench_wayland";
        std::filesystem::copy_file(program, path_);
        if (chmod(path_.c_str(), 0755) != 0) {
            throw std::runtime_error("cannot make the clients' binary executable");
        }
    }
    ~reachable_copy()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    reachable_copy(const reachable_copy&) = delete;
    reachable_copy& operator=(const reachable_copy&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

int measure(const std::string& built, bool quick, bool startup_only, int runs_asked,
            const std::string& out_dir)
{
    const reachable_copy copy{built};
    const std::string& self = copy.path();
    signal(SIGPIPE, SIG_IGN);
    plan squares;
    plan clear;
    if (quick) {
        squares = {
            .marks = {0, 1000}, .flat_window = 100, .paced_window = 20, .pace_ms = 20, .idle_windows = 1};
    } else {
        squares = {.marks = {0, 1000, 5000, 10000, 18000},
                   .flat_window = 500,
                   .paced_window = 200,
                   .pace_ms = 20,
                   .idle_windows = 3};
        clear = {.marks = {1000}};
    }
    const int runs = runs_asked > 0 ? runs_asked : quick ? 1 : 5;
    const int startup_runs = quick ? 3 : 11;
    const std::string load_before = bench_stats::load_average();
    std::map<std::string, std::vector<double>> startup;
    for (int i = 0; i < startup_runs; ++i) {
        for (const char* kind : {"program-start", "floor-start"}) {
            startup[kind].push_back(startup_ms(self, kind));
        }
    }
    std::map<std::string, std::vector<run_result>> results{{"program", {}}, {"floor", {}}};
    std::map<std::string, std::vector<run_result>> clear_results{{"program", {}}, {"floor", {}}};
    for (int i = 0; i < (startup_only ? 0 : runs); ++i) {
        for (const char* kind : {"program", "floor"}) {
            results[kind].push_back(run_squares(self, kind, squares));
        }
    }
    for (int i = 0; i < (startup_only || clear.marks.empty() ? 0 : runs); ++i) {
        for (const char* kind : {"program", "floor"}) {
            clear_results[kind].push_back(run_squares(self, kind, clear));
        }
    }

    return write_report({.squares = squares,
                         .runs = runs,
                         .startup_runs = startup_runs,
                         .startup_only = startup_only,
                         .load_before = load_before,
                         .startup = std::move(startup),
                         .results = std::move(results),
                         .clear_results = std::move(clear_results)},
                        out_dir);
}

}  // namespace
}  // namespace bench_wayland

int main(int argc, char** argv)
{
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (argc == 2 && (mode == "program" || mode == "program-start")) {
            return bench_wayland::run_program(mode == "program-start");
        }
        if (argc == 2 && (mode == "floor" || mode == "floor-start")) {
            return bench_wayland::run_floor(mode == "floor-start");
        }
        if (mode == "measure") {
            bool quick = false;
            bool startup_only = false;
            int runs = 0;
            std::string out = "bench-wayland-results";
            for (int i = 2; i < argc; ++i) {
                if (std::strcmp(argv[i], "--quick") == 0) {
                    quick = true;
                } else if (std::strcmp(argv[i], "--startup-only") == 0) {
                    startup_only = true;
                } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
                    out = argv[++i];
                } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
                    runs = static_cast<int>(probe::count_argument(argv[++i]));
                } else if (std::strcmp(argv[i], "--output") == 0 && i + 1 < argc &&
                           std::sscanf(argv[i + 1], "%dx%d", &bench_wayland::screen_width,
                                       &bench_wayland::screen_height) == 2) {
                    ++i;
                } else {
                    std::fprintf(stderr, "bench_wayland: what is %s?\n", argv[i]);
                    return 2;
                }
            }
            const std::string self = std::filesystem::canonical("/proc/self/exe").string();
            return bench_wayland::measure(self, quick, startup_only, runs, out);
        }
        std::fputs(
            "usage: bench_wayland measure [--quick] [--startup-only] [--runs N] [--output WxH] [--out DIR]\n",
            stderr);
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_wayland: %s\n", error.what());
        return 1;
    }
}
