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
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clients.h"
#include "probe.h"
#include "script.h"

namespace bench_wayland {
namespace {

using namespace std::chrono_literals;

constexpr uid_t bench_uid = 65534;
// sway's one output (--output WxH), scale 1.
int screen_width = 1920;
int screen_height = 1080;

std::int64_t now_ns()
{
    return probe::nanoseconds(CLOCK_MONOTONIC);
}

// CPU time of a process, all threads, in ns: precise, unlike /proc/PID/stat.
std::int64_t cpu_ns_of(pid_t pid)
{
    std::int64_t total = 0;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream schedstat{task.path() / "schedstat"};
        std::int64_t on_cpu = 0;
        if (schedstat >> on_cpu) {
            total += on_cpu;
        }
    }
    return total;
}

// Until the process has used at most 3 % of a core over each of three
// tenths of a second in a row: headless sway's idle frames (60 a second)
// take under 1 %, a square's work takes it far over.
void wait_until_idle(pid_t pid)
{
    const std::int64_t deadline = now_ns() + 120'000'000'000;
    int quiet = 0;
    std::int64_t last = cpu_ns_of(pid);
    while (quiet < 3 && now_ns() < deadline) {
        std::this_thread::sleep_for(100ms);
        const std::int64_t cpu = cpu_ns_of(pid);
        quiet = cpu - last <= 3'000'000 ? quiet + 1 : 0;
        last = cpu;
    }
    if (quiet < 3) {
        throw std::runtime_error("sway did not go idle within two minutes");
    }
}

// --- Processes -------------------------------------------------------------

class child {
public:
    // Runs argv as the bench user with the environment given on top of
    // ours; with pipes, its standard input and output are on pipes of ours
    // (its standard error is ours), else on /dev/null (standard error to
    // $BENCH_WAYLAND_LOG if set).
    child(const std::vector<std::string>& argv, const std::vector<std::string>& environment, bool pipes)
    {
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (pipes && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) {
            throw std::runtime_error("pipe");
        }
        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork");
        }
        if (pid_ == 0) {
            if (pipes) {
                dup2(in[0], 0);
                dup2(out[1], 1);
            } else {
                const int null = open("/dev/null", O_RDWR);
                dup2(null, 0);
                dup2(null, 1);
                const char* log = std::getenv("BENCH_WAYLAND_LOG");
                const int err = log != nullptr ? open(log, O_WRONLY | O_CREAT | O_APPEND, 0666) : null;
                dup2(err, 2);
            }
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (setgroups(0, nullptr) != 0 || setgid(bench_uid) != 0 || setuid(bench_uid) != 0) {
                _exit(126);
            }
            for (const auto& variable : environment) {
                putenv(const_cast<char*>(variable.c_str()));
            }
            std::vector<char*> args;
            args.reserve(argv.size() + 1);
            for (const auto& a : argv) {
                args.push_back(const_cast<char*>(a.c_str()));
            }
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (pipes) {
            close(in[0]);
            close(out[1]);
            to_ = in[1];
            from_ = out[0];
        }
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    ~child()
    {
        if (!status_) {
            kill(pid_, SIGKILL);
            wait();
        }
        close_pipes();
    }

    pid_t pid() const { return pid_; }

    void send(const std::string& line)
    {
        const std::string text = line + "\n";
        if (to_ < 0 || write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("the client is gone (writing \"" + line + "\")");
        }
    }

    // The next line of its output; nothing at its end or after timeout_s.
    std::optional<std::string> next_line(int timeout_s)
    {
        const std::int64_t deadline = now_ns() + std::int64_t{timeout_s} * 1'000'000'000;
        for (;;) {
            const auto newline = pending_.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return line;
            }
            const std::int64_t left_ms = (deadline - now_ns()) / 1'000'000;
            pollfd p{from_, POLLIN, 0};
            if (from_ < 0 || left_ms <= 0 || poll(&p, 1, static_cast<int>(left_ms)) == 0) {
                return std::nullopt;
            }
            char buffer[4096];
            const ssize_t count = read(from_, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return std::nullopt;
            }
            pending_.append(buffer, static_cast<std::size_t>(count));
        }
    }

    // All of its output, and when the first byte of it came.
    std::string read_to_end(std::int64_t* first_byte_ns, int timeout_s)
    {
        const std::int64_t deadline = now_ns() + std::int64_t{timeout_s} * 1'000'000'000;
        std::string all = std::move(pending_);
        pending_.clear();
        *first_byte_ns = all.empty() ? 0 : now_ns();
        for (;;) {
            const std::int64_t left_ms = (deadline - now_ns()) / 1'000'000;
            pollfd p{from_, POLLIN, 0};
            if (from_ < 0 || left_ms <= 0 || poll(&p, 1, static_cast<int>(left_ms)) == 0) {
                throw std::runtime_error("a child's output did not end in time");
            }
            char buffer[65536];
            const ssize_t count = read(from_, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return all;
            }
            if (all.empty()) {
                *first_byte_ns = now_ns();
            }
            all.append(buffer, static_cast<std::size_t>(count));
        }
    }

    void close_pipes()
    {
        for (int* fd : {&to_, &from_}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }

    int wait()
    {
        if (!status_) {
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = status;
        }
        return *status_;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

std::string describe_status(int status)
{
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

// --- sway --------------------------------------------------------------

class sway {
public:
    sway() : runtime_dir_(make_runtime_dir()), process_(start(runtime_dir_), {}, false)
    {
        // Ready once its socket answers.
        const std::int64_t deadline = now_ns() + 20'000'000'000;
        while (!answers()) {
            if (now_ns() > deadline) {
                throw std::runtime_error("sway did not come up");
            }
            std::this_thread::sleep_for(10ms);
        }
        wait_until_idle(pid());
    }
    sway(const sway&) = delete;
    sway& operator=(const sway&) = delete;
    ~sway()
    {
        kill(process_.pid(), SIGTERM);
        process_.wait();
        std::error_code ignored;
        std::filesystem::remove_all(runtime_dir_, ignored);
    }

    pid_t pid() const { return process_.pid(); }
    const std::string& runtime_dir() const { return runtime_dir_; }

    std::vector<std::string> client_environment() const
    {
        return {"XDG_RUNTIME_DIR=" + runtime_dir_, "WAYLAND_DISPLAY=wayland-1", "DISPLAY="};
    }

    // Whether a fresh client gets through a round trip (waiting as long as
    // sway takes to answer).
    bool answers() const
    {
        setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
        wl_display* display = wl_display_connect("wayland-1");
        if (display == nullptr) {
            return false;
        }
        const bool answered = wl_display_roundtrip(display) >= 0;
        wl_display_disconnect(display);
        return answered;
    }

private:
    static std::string make_runtime_dir()
    {
        std::string dir = (std::filesystem::temp_directory_path() / "bench-wayland-XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr || chown(dir.c_str(), bench_uid, bench_uid) != 0 ||
            chmod(dir.c_str(), 0700) != 0) {
            throw std::runtime_error("cannot make a runtime directory");
        }
        return dir;
    }

    static std::vector<std::string> start(const std::string& dir)
    {
        const std::string config = dir + "/config";
        std::ofstream{config} << "xwayland disable\noutput HEADLESS-1 mode " << screen_width << "x"
                              << screen_height << " bg #336699 solid_color\n";
        if (chown(config.c_str(), bench_uid, bench_uid) != 0) {
            throw std::runtime_error("cannot hand the config over");
        }
        return {"/usr/bin/env",
                "XDG_RUNTIME_DIR=" + dir,
                "HOME=" + dir,
                "WLR_BACKENDS=headless",
                "WLR_RENDERER=pixman",
                "WLR_LIBINPUT_NO_DEVICES=1",
                "/usr/bin/sway",
                "--config",
                config};
    }

    std::string runtime_dir_;
    child process_;
};

// --- Screenshots -------------------------------------------------------

// Which pixels of sway's output are black (a square's), by row; and when
// the screenshot's first byte came, by which time grim had its frame.
std::vector<bool> black_pixels(const sway& compositor, std::int64_t* captured_by = nullptr)
{
    child grim{{"/usr/bin/grim", "-t", "ppm", "-"}, compositor.client_environment(), true};
    std::int64_t first_byte = 0;
    std::istringstream file{grim.read_to_end(&first_byte, 60)};
    grim.close_pipes();
    if (grim.wait() != 0) {
        throw std::runtime_error("grim failed");
    }
    if (captured_by != nullptr) {
        *captured_by = first_byte;
    }
    std::string magic;
    int width = 0;
    int height = 0;
    int maximum = 0;
    file >> magic >> width >> height >> maximum;
    file.get();
    if (magic != "P6" || width != screen_width || height != screen_height || maximum != 255) {
        throw std::runtime_error("grim's screenshot is not a PPM of the output's size");
    }
    std::vector<char> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    file.read(rgb.data(), static_cast<std::streamsize>(rgb.size()));
    if (!file) {
        throw std::runtime_error("grim's screenshot is cut short");
    }
    std::vector<bool> black(rgb.size() / 3);
    for (std::size_t i = 0; i < black.size(); ++i) {
        black[i] = rgb[3 * i] == 0 && rgb[3 * i + 1] == 0 && rgb[3 * i + 2] == 0;
    }
    return black;
}

// The pixels the first `count` squares cover, drawn as the clients draw them.
std::vector<bool> expected_squares(long count)
{
    std::vector<bool> covered(static_cast<std::size_t>(screen_width) * screen_height);
    probe::square_drawer draw;
    for (long k = 0; k < count; ++k) {
        const int side = draw.side();
        const int x = draw.coordinate(screen_width);
        const int y = draw.coordinate(screen_height);
        for (int row = y; row < std::min(y + side, screen_height); ++row) {
            for (int column = x; column < std::min(x + side, screen_width); ++column) {
                covered[static_cast<std::size_t>(row) * screen_width + static_cast<std::size_t>(column)] =
                    true;
            }
        }
    }
    return covered;
}

// --- A run ---------------------------------------------------------------

struct plan {
    std::vector<long> marks;  // squares up at each timed stretch's start, ascending
    long flat_window = 0;     // squares per stretch made flat out (0: none)
    long paced_window = 0;    // squares per paced stretch (0: none)
    int pace_ms = 20;
    int idle_windows = 0;  // seconds over which sway's idle CPU is read (0: not)
};

struct stretch {
    double compositor_cpu_us = 0;  // per square, net of sway's idle CPU
    double client_cpu_us = 0;
    double client_us = 0;  // the client's time per square
};

struct mark_figures {
    std::optional<stretch> flat;
    std::optional<stretch> paced;
    std::optional<double> idle_percent;  // of one core
    memory at_mark;
};

struct stop_figures {
    long squares = 0;
    double stop_returned_ms = 0;  // the client's destroy and round trip done
    double answered_ms = 0;       // a fresh client's round trip answered
    double clear_started_ms = 0;  // the first screenshot without black: begun
    double clear_ms = 0;          // and its first byte read (grim had its frame)
    int shots = 0;
};

struct run_result {
    std::map<long, mark_figures> at;
    std::optional<stop_figures> stop;
    long missing_pixels = 0;  // in the screenshot at the last mark
    long extra_pixels = 0;
    std::string failure;  // empty if the run went through
};

probe::reading parse_reading(const std::string& line)
{
    std::istringstream fields{line};
    std::string label;
    probe::reading r;
    long long time = 0;
    long long cpu = 0;
    fields >> label >> time >> cpu >> r.rss_kib >> r.anonymous_kib >> r.wakeups;
    r.time_ns = time;
    r.cpu_ns = cpu;
    return r;
}

class driven_client {
public:
    driven_client(const std::string& self, const std::string& kind, const sway& compositor)
        : kind_(kind), process_({self, kind}, compositor.client_environment(), true)
    {
    }

    std::string expect(const std::string& label, int timeout_s = 600)
    {
        const auto line = process_.next_line(timeout_s);
        if (!line) {
            process_.close_pipes();
            kill(process_.pid(), SIGTERM);
            const int status = process_.wait();
            throw std::runtime_error("the " + kind_ + " client ended awaiting \"" + label + "\" after \"" +
                                     last_command_ + "\" (" + describe_status(status) + ")");
        }
        if (line->rfind(label + " ", 0) != 0) {
            throw std::runtime_error("the " + kind_ + " client said \"" + *line + "\", not " + label);
        }
        return *line;
    }

    void send(const std::string& command)
    {
        last_command_ = command;
        process_.send(command);
    }

    // Fills to `squares`, pace_ms apart; its begin and end readings and
    // its memory once they are up.
    std::pair<probe::reading, probe::reading> fill(long squares, int pace_ms, memory* m)
    {
        send("fill " + std::to_string(squares) + " " + std::to_string(pace_ms));
        const probe::reading begin = parse_reading(expect("begin"));
        const probe::reading end = parse_reading(expect("end"));
        std::istringstream fields{expect("memory")};
        std::string label;
        fields >> label >> m->heap >> m->shared >> m->mappings;
        return {begin, end};
    }

    child& process() { return process_; }

private:
    std::string kind_;
    child process_;
    std::string last_command_ = "(start)";
};

// sway's CPU per ns of time with nothing happening: the median of as many
// one-second readings, so that a stray burst (a timer of sway's, say) in
// one of them does not count.
double idle_rate_of(const sway& compositor, int windows)
{
    std::vector<double> rates;
    for (int k = 0; k < windows; ++k) {
        const std::int64_t cpu_before = cpu_ns_of(compositor.pid());
        const std::int64_t before = now_ns();
        std::this_thread::sleep_for(1s);
        rates.push_back(static_cast<double>(cpu_ns_of(compositor.pid()) - cpu_before) /
                        static_cast<double>(now_ns() - before));
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

stretch time_stretch(driven_client& client, const sway& compositor, long from, long squares, int pace_ms,
                     double idle_rate)
{
    const std::int64_t cpu_before = cpu_ns_of(compositor.pid());
    const std::int64_t before = now_ns();
    memory ignored;
    const auto [begin, end] = client.fill(from + squares, pace_ms, &ignored);
    wait_until_idle(compositor.pid());
    const std::int64_t cpu_after = cpu_ns_of(compositor.pid());
    const std::int64_t after = now_ns();
    const auto per_square = [squares](double ns) { return ns / 1000.0 / static_cast<double>(squares); };
    stretch s;
    s.compositor_cpu_us = per_square(static_cast<double>(cpu_after - cpu_before) -
                                     idle_rate * static_cast<double>(after - before));
    s.client_cpu_us = per_square(static_cast<double>(end.cpu_ns - begin.cpu_ns));
    s.client_us = per_square(static_cast<double>(end.time_ns - begin.time_ns));
    return s;
}

// The stop, timed from the client's reading before it.
stop_figures time_stop(driven_client& client, const sway& compositor, long squares)
{
    client.send("stop");
    const std::int64_t stopping = parse_reading(client.expect("stopping")).time_ns;
    const auto since = [stopping](std::int64_t t) { return static_cast<double>(t - stopping) / 1e6; };
    stop_figures s;
    s.squares = squares;
    if (!compositor.answers()) {
        throw std::runtime_error("sway no longer takes a client after the stop");
    }
    s.answered_ms = since(now_ns());
    for (;;) {
        const std::int64_t shot_start = now_ns();
        std::int64_t captured_by = 0;
        const std::vector<bool> black = black_pixels(compositor, &captured_by);
        ++s.shots;
        if (std::none_of(black.begin(), black.end(), [](bool b) { return b; })) {
            s.clear_ms = since(captured_by);
            s.clear_started_ms = since(shot_start);
            break;
        }
        if (since(now_ns()) > 120'000) {
            throw std::runtime_error("the screen was not clear two minutes after the stop");
        }
    }
    s.stop_returned_ms = since(parse_reading(client.expect("stopped")).time_ns);
    return s;
}

run_result run_squares(const std::string& self, const std::string& kind, const plan& p)
{
    run_result result;
    const sway compositor;
    driven_client client{self, kind, compositor};
    long up = 0;
    try {
        for (const long n : p.marks) {
            mark_figures& figures = result.at[n];
            client.fill(n, 0, &figures.at_mark);
            up = n;
            wait_until_idle(compositor.pid());
            if (n == p.marks.back()) {
                const std::vector<bool> seen = black_pixels(compositor);
                const std::vector<bool> meant = expected_squares(n);
                for (std::size_t i = 0; i < seen.size(); ++i) {
                    result.missing_pixels += meant[i] && !seen[i] ? 1 : 0;
                    result.extra_pixels += seen[i] && !meant[i] ? 1 : 0;
                }
            }
            double idle_rate = 0;
            if (p.idle_windows > 0) {
                client.send("hold");
                idle_rate = idle_rate_of(compositor, p.idle_windows);
                figures.idle_percent = 100 * idle_rate;
            }
            if (p.flat_window > 0) {
                figures.flat = time_stretch(client, compositor, up, p.flat_window, 0, idle_rate);
                up += p.flat_window;
            }
            if (p.paced_window > 0) {
                figures.paced = time_stretch(client, compositor, up, p.paced_window, p.pace_ms, idle_rate);
                up += p.paced_window;
            }
        }
        wait_until_idle(compositor.pid());
        result.stop = time_stop(client, compositor, up);
        client.process().close_pipes();
        const int status = client.process().wait();
        if (status != 0) {
            throw std::runtime_error("the " + kind + " client's stop ended in " + describe_status(status));
        }
    } catch (const std::exception& error) {
        result.failure = error.what();
    }
    if (result.failure.empty() && (result.missing_pixels != 0 || result.extra_pixels != 0)) {
        result.failure = "the screenshot at " + std::to_string(p.marks.back()) + " squares misses " +
                         std::to_string(result.missing_pixels) + " of their pixels and shows " +
                         std::to_string(result.extra_pixels) + " black pixels besides";
    }
    if (!result.failure.empty()) {
        std::cerr << "bench_wayland: " << kind << " run: " << result.failure << "\n";
    }
    return result;
}

double startup_ms(const std::string& self, const std::string& kind)
{
    const sway compositor;
    const std::int64_t started = now_ns();
    child c{{self, kind}, compositor.client_environment(), false};
    const int status = c.wait();
    const std::int64_t ended = now_ns();
    if (status != 0) {
        throw std::runtime_error(kind + " ended in " + describe_status(status));
    }
    return static_cast<double>(ended - started) / 1e6;
}

// --- The report ------------------------------------------------------------

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty()) {
        return 0;
    }
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string load_average()
{
    std::ifstream file{"/proc/loadavg"};
    std::string one;
    std::string five;
    std::string fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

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

// Every figure of every run, one line each, for the spread the medians hide.
void write_runs(const std::map<std::string, std::vector<run_result>>& results, const std::string& path)
{
    std::ofstream out{path};
    out << "kind\trun\tN\tsway_flat_us\tsway_paced_us\tclient_flat_us\tclient_paced_us\tidle_"
           "percent\theap\tshared\n";
    for (const auto& [kind, list] : results) {
        for (std::size_t run = 0; run < list.size(); ++run) {
            for (const auto& [n, m] : list[run].at) {
                out << kind << "\t" << run << "\t" << n << "\t" << (m.flat ? m.flat->compositor_cpu_us : -1)
                    << "\t" << (m.paced ? m.paced->compositor_cpu_us : -1) << "\t"
                    << (m.flat ? m.flat->client_cpu_us : -1) << "\t"
                    << (m.paced ? m.paced->client_cpu_us : -1) << "\t" << m.idle_percent.value_or(-1) << "\t"
                    << m.at_mark.heap << "\t" << m.at_mark.shared << "\n";
            }
            if (const auto& stop = list[run].stop) {
                out << kind << "\t" << run << "\tstop " << stop->squares << "\t" << stop->stop_returned_ms
                    << "\t" << stop->answered_ms << "\t" << stop->clear_started_ms << "\t" << stop->clear_ms
                    << "\n";
            }
        }
    }
}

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
    const std::string load_before = load_average();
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

    std::ostringstream md;
    md << "Output " << screen_width << "x" << screen_height << ". Load average before: " << load_before
       << "; after: " << load_average() << ".\n\n";
    md << "| figure (median of " << runs << " runs, in brackets how many had it; start-up of " << startup_runs
       << ") | N | program | floor | program / floor |\n"
       << "|---|---|---|---|---|\n";
    md.setf(std::ios::fixed);
    md.precision(1);
    md << "| start-up: exec to one square up, stop and exit (ms) | | " << median(startup["program-start"])
       << " | " << median(startup["floor-start"]) << " | |\n";
    report table{results, md};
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
        md << "| budget: one output's buffer and 1 MiB (KiB) | | "
           << kib(static_cast<std::size_t>(screen_width) * static_cast<std::size_t>(screen_height) * 4 +
                  std::size_t{1024} * 1024)
           << " | | |\n";
        const auto stop_rows = [&](const std::map<std::string, std::vector<run_result>>& of) {
            const auto stop_figure = [&](const std::string& name, auto get) {
                std::map<std::string, std::vector<double>> values;
                long squares_up = 0;
                for (const auto& [kind, list] : of) {
                    for (const run_result& r : list) {
                        if (r.stop) {
                            values[kind].push_back(get(*r.stop));
                            squares_up = r.stop->squares;
                        }
                    }
                }
                if (values.empty()) {
                    return;
                }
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
        const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
        const long first = squares.marks.front();
        const long second = squares.marks.size() > 1 ? squares.marks[1] : first;
        const long last = squares.marks.back();
        md << "\nAgainst the goals (ratios of the medians above):\n\n";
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
    std::filesystem::create_directories(out_dir);
    std::ofstream{out_dir + "/results.md"} << md.str();
    write_runs(results, out_dir + "/runs.tsv");
    write_runs(clear_results, out_dir + "/clear-runs.tsv");
    std::cout << md.str();
    return failed == 0 ? 0 : 1;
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
