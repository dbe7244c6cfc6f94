// SPDX-License-Identifier: MIT
// bench_x11_compositor: what squares cost an X11 desktop, composited or not,
// the real program beside the two designs it can take (sides.h), each side
// on a fresh desktop of its own (desktops.h), in turns whose order changes
// every run.
//
//   bench_x11_compositor measure --desktop bare|picom|picom-sample|mutter
//       [--sides program,windows,tiles:256] [--marks 0,1000,5000,10000,18000]
//       [--runs R] [--paced K] [--fast K] [--motions M] [--motion-pace MS]
//       [--window-moves W] --out DIR
//     At each mark (squares up, made flat out; the program's at its sped-up
//     pace), once the compositor is quiet: its and the X server's idle CPU
//     over 2 s; M pointer motions over the screen (XTEST on Xvfb, mutter's
//     remote desktop on mutter, MS ms apart: mutter folds motions that come
//     faster than its frames into one) and their CPU each; K squares at the real
//     pace (one per 200 ms: the designs only, the program's clock runs 20
//     times as fast) and K more at the program's sped-up pace (10 ms), with
//     the compositor's, the server's and the client's CPU per square; the X
//     server's memory (VmRSS, RssAnon); W moves of another client's window
//     (640x480, override-redirect, mapped before the side's windows, so
//     under them) 40 px each, each waited for, and the server's and the
//     compositor's CPU per move. After the last mark the client's memory (heap, resident, anonymous; the
//     server's pixmaps of it through X-Resource) and the stop: a click on a
//     black pixel of one of its windows, timed to its last window destroyed
//     and, on picom and bare Xvfb, to the first picture of the root with no black pixel
//     left; on mutter, to mutter quiet again. A side "NAME@N" stops at the
//     marks up to N.
//   bench_x11_compositor stops --desktop D [--sides S,...] [--marks N,...]
//       [--runs R] --out DIR
//     The stop alone at each mark (as above), each side filled to it on a
//     desktop of its own.
//   bench_x11_compositor crashes [--runs R] [--up-to N] --out DIR
//     R runs of the program on mutter, its clock sped up, to N squares
//     (18,000) and the click: whether Xwayland or mutter died, the stop's
//     time and the program's exit status.
//   bench_x11_compositor inject      the pointer injector (remote_desktop.h)
// --program PATH measures another build as the program; --program-before
// PATH one more, as the side "program-before" (the program before a change);
// --program-as NAME=PATH (as often as wanted) more, each as the side NAME.
//
// CPU times are those of every thread, from /proc/PID/task/*/schedstat.
// It writes results.csv (every figure of every run) and results.md (the
// medians, a column per side) into DIR and prints the latter.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktops.h"
#include "harness.h"
#include "remote_desktop.h"
#include "sides.h"
#include "x_probe.h"

namespace bench_x11 {
namespace {

using namespace std::chrono_literals;
using test_support::Clock;

struct options {
    std::string desktop = "picom";
    std::vector<std::string> sides{"program", "windows", "tiles:256"};
    std::vector<long> marks{0, 1000, 5000, 10000, 18000};
    int runs = 1;
    long paced = 25;  // squares at 200 ms: 5 s
    long fast = 200;  // squares at 10 ms: 2 s
    int motions = 2000;
    // mutter folds motions that come faster than its frames into one.
    int motion_pace_ms = 0;
    long up_to = 18000;
    std::filesystem::path out;
    std::string self;
    std::string program = DEAD_PIXELS_PATH;
    std::string program_before;
    // More builds of the program, each a side of its own name.
    std::map<std::string, std::string> programs;
    int window_moves = 20;
};

struct row {
    std::string desktop;
    std::string side;
    int run = 0;
    long mark = 0;
    std::string figure;
    double value = 0;
};

using bench_stats::load_average;

void progress(const std::string& what)
{
    std::cerr << "[" << load_average() << "] " << what << std::endl;
}

struct cpu_snapshot {
    std::int64_t compositor = 0;
    std::int64_t server = 0;
    std::int64_t client = 0;
    Clock::time_point at;
};

cpu_snapshot snapshot(const desktop& d, pid_t client)
{
    return {bench_harness::cpu_ns_of(d.compositor_pid()), bench_harness::cpu_ns_of(d.server_pid()),
            client > 0 ? bench_harness::cpu_ns_of(client) : 0, Clock::now()};
}

double seconds_between(const cpu_snapshot& a, const cpu_snapshot& b)
{
    return std::chrono::duration<double>(b.at - a.at).count();
}

// Until the compositor and the server each use under a quarter of a core
// over three fifths of a second in a row (at most five minutes); false if
// they never did.
bool settle(const desktop& d)
{
    const auto deadline = Clock::now() + 300s;
    int quiet = 0;
    cpu_snapshot last = snapshot(d, -1);
    while (quiet < 3 && Clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        const cpu_snapshot now = snapshot(d, -1);
        const double span_ns = seconds_between(last, now) * 1e9;
        const bool calm = static_cast<double>(now.compositor - last.compositor) < 0.25 * span_ns &&
                          static_cast<double>(now.server - last.server) < 0.25 * span_ns;
        quiet = calm ? quiet + 1 : 0;
        last = now;
    }
    return quiet >= 3;
}

using bench_stats::status_field;

std::unique_ptr<desktop> make_desktop(const options& o)
{
    if (o.desktop == "picom") {
        return start_picom("");
    }
    if (o.desktop == "picom-sample") {
        const std::string sample = picom_sample_configuration();
        if (sample.empty()) {
            throw std::runtime_error("picom's sample configuration is not installed");
        }
        return start_picom(sample);
    }
    if (o.desktop == "mutter") {
        return start_mutter(o.self);
    }
    if (o.desktop == "bare") {
        return start_bare();
    }
    throw std::invalid_argument("no desktop " + o.desktop);
}

struct side_choice {
    std::string name;
    long up_to = 0;
};

side_choice parse_side(const std::string& text)
{
    const auto at = text.find('@');
    if (at == std::string::npos) {
        return {text, std::numeric_limits<long>::max()};
    }
    return {text.substr(0, at), std::stol(text.substr(at + 1))};
}

// The window another client has under the squares, and how far it goes at
// a move (a window dragged: some 40 px a frame).
constexpr struct {
    int x = 200;
    int y = 150;
    int width = 640;
    int height = 480;
    int step = 40;
} moved_window;

template <typename Record>
void measure_side(const options& o, const side_paths& paths, const side_choice& design, int run, desktop& d,
                  bench_harness::observer& observer, xcb_window_t under,
                  const std::set<std::uint32_t>& not_theirs, Record record);

// One side through every mark and the stop, on a desktop of its own.
void run_side(const options& o, const side_paths& paths, const side_choice& design, int run,
              std::vector<row>& rows)
{
    const auto record = [&](long mark, const std::string& figure, double value) {
        rows.push_back({o.desktop, design.name, run, mark, figure, value});
    };
    const std::unique_ptr<desktop> d = make_desktop(o);
    if (!d->xauthority().empty()) {
        ::setenv("XAUTHORITY", d->xauthority().c_str(), 1);
    }
    bench_harness::observer observer{d->display()};
    // Another client's window, under every window of the side's.
    const xcb_window_t under = map_window_under(observer.c(), moved_window.x, moved_window.y,
                                                moved_window.width, moved_window.height);
    const std::set<std::uint32_t> not_theirs = clients_on_root(observer.c());
    try {
        measure_side(o, paths, design, run, *d, observer, under, not_theirs, record);
    } catch (const std::exception&) {
        const bool died = !d->alive();
        record(0, "desktop_died", died ? 1 : 0);
        if (died) {
            progress(d->name() + " or its X server died; " + d->name() + "'s last words:\n" + d->log_tail());
        }
        throw;
    }
}

// The marks, the memory and the stop of one side (see run_side).
template <typename Record>
void measure_side(const options& o, const side_paths& paths, const side_choice& design, int run, desktop& d,
                  bench_harness::observer& observer, xcb_window_t under,
                  const std::set<std::uint32_t>& not_theirs, Record record)
{
    const std::unique_ptr<side> s = start_side(design.name, d, paths, observer, not_theirs);
    const auto alive_or_throw = [&](const std::string& when) {
        if (!d.alive()) {
            throw std::runtime_error(d.name() + " or its X server died " + when);
        }
    };
    long last_mark = 0;
    for (const long mark : o.marks) {
        if (mark > design.up_to) {
            break;
        }
        last_mark = mark;
        const long up = s->fill_to(mark);
        record(mark, "squares_up", static_cast<double>(up));
        alive_or_throw("on the way to " + std::to_string(mark));
        record(mark, "settled", settle(d) ? 1 : 0);

        const cpu_snapshot idle_begin = snapshot(d, s->pid());
        std::this_thread::sleep_for(2s);
        const cpu_snapshot idle_end = snapshot(d, s->pid());
        const double idle_s = seconds_between(idle_begin, idle_end);
        const double compositor_idle =
            static_cast<double>(idle_end.compositor - idle_begin.compositor) / idle_s;
        const double server_idle = static_cast<double>(idle_end.server - idle_begin.server) / idle_s;
        record(mark, "idle_compositor_pct", compositor_idle / 1e7);
        record(mark, "idle_server_pct", server_idle / 1e7);
        record(mark, "server_rss_kib", static_cast<double>(status_field(d.server_pid(), "VmRSS")));
        record(mark, "server_anonymous_kib", static_cast<double>(status_field(d.server_pid(), "RssAnon")));
        record(mark, "shape_rectangles",
               static_cast<double>(
                   bounding_rectangles(observer.c(), windows_of_others(observer.c(), not_theirs))));

        if (o.motions > 0) {
            const cpu_snapshot before = snapshot(d, s->pid());
            d.sweep_pointer(o.motions, o.motion_pace_ms);
            settle(d);
            const cpu_snapshot after = snapshot(d, s->pid());
            const double span = seconds_between(before, after);
            const double per = 1e3 * o.motions;
            record(mark, "motion_compositor_us",
                   static_cast<double>(after.compositor - before.compositor) / per);
            record(mark, "motion_server_us", static_cast<double>(after.server - before.server) / per);
            record(
                mark, "motion_compositor_net_us",
                (static_cast<double>(after.compositor - before.compositor) - compositor_idle * span) / per);
            record(mark, "motion_server_net_us",
                   (static_cast<double>(after.server - before.server) - server_idle * span) / per);
            record(mark, "motion_span_ms", span * 1e3);
            alive_or_throw("after the pointer motions at " + std::to_string(mark));
        }

        if (o.window_moves > 0) {
            // Right and back, a step a move, each waited for.
            const cpu_snapshot before = snapshot(d, s->pid());
            for (int k = 0; k < o.window_moves; ++k) {
                const int step = k < o.window_moves / 2 ? k + 1 : o.window_moves - k - 1;
                move_window(observer.c(), under, moved_window.x + step * moved_window.step, moved_window.y);
            }
            const cpu_snapshot moved = snapshot(d, s->pid());
            settle(d);
            const cpu_snapshot after = snapshot(d, s->pid());
            const double per = 1e6 * o.window_moves;
            record(mark, "move_server_ms", static_cast<double>(after.server - before.server) / per);
            record(mark, "move_compositor_ms",
                   static_cast<double>(after.compositor - before.compositor) / per);
            record(mark, "move_span_ms", 1e3 * seconds_between(before, moved) / o.window_moves);
            alive_or_throw("after the window moves at " + std::to_string(mark));
        }

        const auto stretch = [&](const std::string& name, long k, int pace_ms) {
            const cpu_snapshot before = snapshot(d, s->pid());
            cpu_snapshot after;
            const long made = s->make(k, pace_ms, [&] { after = snapshot(d, s->pid()); });
            if (made <= 0) {
                return;
            }
            const auto per = static_cast<double>(made);
            record(mark, name + "_compositor_ms",
                   static_cast<double>(after.compositor - before.compositor) / 1e6 / per);
            record(mark, name + "_server_ms", static_cast<double>(after.server - before.server) / 1e6 / per);
            record(mark, name + "_client_us", static_cast<double>(after.client - before.client) / 1e3 / per);
            record(mark, name + "_squares", per);
            settle(d);
        };
        if (s->pacable() && o.paced > 0) {
            stretch("paced", o.paced, 200);
        }
        if (o.fast > 0) {
            stretch("fast", o.fast, 200 / program_speedup);
        }
        if (s->clock_speedup() != 1.0) {
            // From this mark's stretch: where few squares overlap yet, the
            // truest (see sides.h).
            record(mark, "clock_speedup", s->clock_speedup());
        }
        alive_or_throw("after the stretches at " + std::to_string(mark));
        progress(o.desktop + " " + design.name + " run " + std::to_string(run) + ": mark " +
                 std::to_string(mark) + " done (" + std::to_string(up) + " squares up)");
    }

    // Memory, at the last mark.
    std::vector<xcb_window_t> windows = windows_of_others(observer.c(), not_theirs);
    record(last_mark, "windows", static_cast<double>(windows.size()));
    record(last_mark, "client_rss_kib", static_cast<double>(status_field(s->pid(), "VmRSS")));
    record(last_mark, "client_anonymous_kib", static_cast<double>(status_field(s->pid(), "RssAnon")));
    if (const auto heap = s->heap_bytes()) {
        record(last_mark, "client_heap_kib", static_cast<double>(*heap) / 1024);
    }
    if (!windows.empty()) {
        if (const auto pixmaps = pixmap_bytes_of(observer.c(), windows.front())) {
            record(last_mark, "client_pixmap_kib", static_cast<double>(*pixmaps) / 1024);
        }
    }

    // The stop.
    const std::optional<bench_harness::Point> target = black_point(observer.c(), windows);
    if (!target) {
        throw std::runtime_error("no black pixel of " + design.name + " to click");
    }
    observer.watch_root(true);
    observer.move_pointer(*target);
    // Every window it has: a new one may have come meanwhile.
    windows = windows_of_others(observer.c(), not_theirs);
    observer.drain_events();
    s->wake();
    const cpu_snapshot at_click = snapshot(d, -1);
    observer.click();
    const auto destroyed = observer.wait_for_destroyed(windows, Clock::now() + 600s);
    record(last_mark, "stop_destroyed_ms",
           std::chrono::duration<double, std::milli>(destroyed - at_click.at).count());
    if (d.name() == "picom" || d.name() == "bare") {
        // Timed to the asking of the first picture with no black pixel: the
        // server took it after that, and the one asked before showed some.
        for (;;) {
            const auto asked = Clock::now();
            if (black_pixels_on_screen(observer.c(), *target) == 0) {
                record(last_mark, "stop_clear_ms",
                       std::chrono::duration<double, std::milli>(asked - at_click.at).count());
                record(last_mark, "stop_clear_picture_ms",
                       std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
                break;
            }
            if (asked - at_click.at > 600s) {
                throw std::runtime_error("the screen was not clear ten minutes after the click");
            }
        }
    }
    settle(d);
    const cpu_snapshot quiet = snapshot(d, -1);
    record(last_mark, "stop_quiet_ms",
           std::chrono::duration<double, std::milli>(quiet.at - at_click.at).count());
    record(last_mark, "stop_compositor_cpu_ms",
           static_cast<double>(quiet.compositor - at_click.compositor) / 1e6);
    record(last_mark, "stop_server_cpu_ms", static_cast<double>(quiet.server - at_click.server) / 1e6);
    record(last_mark, "server_rss_after_stop_kib",
           static_cast<double>(status_field(d.server_pid(), "VmRSS")));
    const std::optional<int> status = s->wait_for_exit(60s);
    record(last_mark, "exit_status", status ? *status : -1);
    record(last_mark, "desktop_died", d.alive() ? 0 : 1);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string machine()
{
    utsname name{};
    ::uname(&name);
    return std::string{name.nodename} + ", " + std::to_string(std::thread::hardware_concurrency()) +
           " cores, " + name.release;
}

void write_results(const options& o, const std::vector<row>& rows, const std::string& loads)
{
    std::filesystem::create_directories(o.out);
    std::ofstream csv{o.out / "results.csv"};
    csv << "desktop,side,run,mark,figure,value\n";
    for (const row& r : rows) {
        csv << r.desktop << ',' << r.side << ',' << r.run << ',' << r.mark << ',' << r.figure << ','
            << r.value << '\n';
    }
    // figure -> mark -> side -> values, figures in the order first seen.
    std::vector<std::string> figures;
    std::vector<std::string> sides;
    std::map<std::string, std::map<long, std::map<std::string, std::vector<double>>>> table;
    for (const row& r : rows) {
        if (std::find(figures.begin(), figures.end(), r.figure) == figures.end()) {
            figures.push_back(r.figure);
        }
        if (std::find(sides.begin(), sides.end(), r.side) == sides.end()) {
            sides.push_back(r.side);
        }
        table[r.figure][r.mark][r.side].push_back(r.value);
    }
    std::ostringstream md;
    md << "Desktop: " << o.desktop << "; " << o.runs << " run(s); medians. Machine: " << machine()
       << ". Load (1, 5, 15 min) at start / end: " << loads << ".\n\n";
    md << "| figure | N |";
    for (const auto& name : sides) {
        md << ' ' << name << " |";
    }
    md << "\n|---|---|";
    for (std::size_t k = 0; k < sides.size(); ++k) {
        md << "---|";
    }
    md << '\n';
    for (const auto& figure : figures) {
        for (const auto& [mark, by_side] : table[figure]) {
            md << "| " << figure << " | " << mark << " |";
            for (const auto& name : sides) {
                const auto found = by_side.find(name);
                if (found == by_side.end()) {
                    md << " – |";
                } else {
                    md << ' ' << std::setprecision(4) << median(found->second) << " |";
                }
            }
            md << '\n';
        }
    }
    std::ofstream{o.out / "results.md"} << md.str();
    std::cout << md.str();
}

int measure(const options& o, const side_paths& paths)
{
    const std::string load_at_start = load_average();
    std::vector<row> rows;
    std::vector<side_choice> specs;
    for (const auto& text : o.sides) {
        specs.push_back(parse_side(text));
    }
    for (int run = 0; run < o.runs; ++run) {
        // The sides' order turns by one every run.
        for (std::size_t k = 0; k < specs.size(); ++k) {
            const side_choice& design = specs[(k + static_cast<std::size_t>(run)) % specs.size()];
            progress(o.desktop + " " + design.name + " run " + std::to_string(run) + " starts");
            try {
                run_side(o, paths, design, run, rows);
            } catch (const std::exception& error) {
                progress(o.desktop + " " + design.name + " run " + std::to_string(run) +
                         " failed: " + error.what());
                rows.push_back({o.desktop, design.name, run, 0, "failed", 1});
            }
            write_results(o, rows, load_at_start + " / " + load_average());
        }
    }
    return 0;
}

// The stop alone at each mark: a side of its own for each, filled to it and
// stopped, the sides taking turns.
int stops(options o, const side_paths& paths)
{
    const std::vector<long> marks = o.marks;
    o.motions = 0;
    o.paced = 0;
    o.fast = 0;
    const std::string load_at_start = load_average();
    std::vector<row> rows;
    for (int run = 0; run < o.runs; ++run) {
        for (const long mark : marks) {
            o.marks = {mark};
            for (std::size_t k = 0; k < o.sides.size(); ++k) {
                const side_choice design =
                    parse_side(o.sides[(k + static_cast<std::size_t>(run)) % o.sides.size()]);
                if (mark > design.up_to) {
                    continue;
                }
                try {
                    run_side(o, paths, design, run, rows);
                } catch (const std::exception& error) {
                    progress(o.desktop + " " + design.name + " stop at " + std::to_string(mark) +
                             " failed: " + error.what());
                    rows.push_back({o.desktop, design.name, run, mark, "failed", 1});
                }
                progress(o.desktop + " " + design.name + " stop at " + std::to_string(mark) + " done");
            }
        }
        write_results(o, rows, load_at_start + " / " + load_average());
    }
    return 0;
}

// The program on mutter to o.up_to squares and the stop, o.runs times.
int crashes(options o, const side_paths& paths)
{
    o.desktop = "mutter";
    o.marks = {o.up_to};
    o.motions = 0;
    o.paced = 0;
    o.fast = 0;
    const std::string load_at_start = load_average();
    std::vector<row> rows;
    for (int run = 0; run < o.runs; ++run) {
        progress("crash run " + std::to_string(run) + " starts");
        try {
            run_side(o, paths, {"program", o.up_to}, run, rows);
        } catch (const std::exception& error) {
            progress("crash run " + std::to_string(run) + ": " + error.what());
            rows.push_back({o.desktop, "program", run, o.up_to, "failed", 1});
        }
        write_results(o, rows, load_at_start + " / " + load_average());
    }
    return 0;
}

std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> parts;
    std::istringstream fields{text};
    for (std::string part; std::getline(fields, part, ',');) {
        parts.push_back(part);
    }
    return parts;
}

const char* const usage =
    "usage: bench_x11_compositor measure --desktop bare|picom|picom-sample|mutter [--sides S,...]\n"
    "           [--marks N,...] [--runs R] [--paced K] [--fast K] [--motions M] [--motion-pace MS]\n"
    "           --out DIR\n"
    "       bench_x11_compositor stops --desktop D [--sides S,...] [--marks N,...] [--runs R] --out DIR\n"
    "       bench_x11_compositor crashes [--runs R] [--up-to N] --out DIR\n"
    "       bench_x11_compositor inject\n"
    "  --program PATH: the program measured (this tree's unless told); --program-before PATH:\n"
    "  another build of it, measured as the side program-before; --program-as NAME=PATH (repeated):\n"
    "  more builds, each the side NAME; --window-moves K: moves of a window under the squares a mark\n"
    "  sides: program, windows, tiles:SIZE; NAME@N stops that side at the marks up to N\n";

}  // namespace
}  // namespace bench_x11

int main(int argc, char** argv)
{
    using namespace bench_x11;
    if (argc == 2 && std::string{argv[1]} == "inject") {
        return run_pointer_injector();
    }
    options o;
    o.self = std::filesystem::canonical("/proc/self/exe").string();
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode != "measure" && mode != "stops" && mode != "crashes") {
            throw std::invalid_argument(mode);
        }
        for (int k = 2; k + 1 < argc; k += 2) {
            const std::string option = argv[k];
            const std::string value = argv[k + 1];
            if (option == "--desktop") {
                o.desktop = value;
            } else if (option == "--sides") {
                o.sides = split(value);
            } else if (option == "--marks") {
                o.marks.clear();
                for (const auto& mark : split(value)) {
                    o.marks.push_back(std::stol(mark));
                }
            } else if (option == "--runs") {
                o.runs = std::stoi(value);
            } else if (option == "--paced") {
                o.paced = std::stol(value);
            } else if (option == "--fast") {
                o.fast = std::stol(value);
            } else if (option == "--motions") {
                o.motions = std::stoi(value);
            } else if (option == "--motion-pace") {
                o.motion_pace_ms = std::stoi(value);
            } else if (option == "--up-to") {
                o.up_to = std::stol(value);
            } else if (option == "--program") {
                o.program = value;
            } else if (option == "--program-before") {
                o.program_before = value;
            } else if (option == "--program-as") {
                // NAME=PATH
                const auto equals = value.find('=');
                if (equals == std::string::npos || equals == 0) {
                    throw std::invalid_argument(option);
                }
                o.programs[value.substr(0, equals)] = value.substr(equals + 1);
            } else if (option == "--window-moves") {
                o.window_moves = std::stoi(value);
            } else if (option == "--out") {
                o.out = value;
            } else {
                throw std::invalid_argument(option);
            }
        }
        if (o.out.empty() || argc % 2 != 0) {
            throw std::invalid_argument("--out");
        }
    } catch (const std::exception&) {
        std::cerr << usage;
        return 2;
    }
    side_paths paths{o.program, o.program_before, CLIENT_PATH, FAKETIME_PATH, o.programs};
    try {
        if (mode == "stops") {
            return stops(o, paths);
        }
        return mode == "measure" ? measure(o, paths) : crashes(o, paths);
    } catch (const std::exception& error) {
        std::cerr << "bench_x11_compositor: " << error.what() << '\n';
        return 1;
    }
}
