// SPDX-License-Identifier: MIT
// bench_wayland: the program's Wayland backend against a minimal layer-shell
// client (the floor), on fresh headless sways.
//
// As on X11, every figure sets the program beside the floor measured in the
// same run, the two taking turns. The clients are this same binary:
//   bench_wayland program MARKS K   the windowing layer, making each square
//                                   with the prank's calls in its order,
//                                   rescheduled after 0 ms (one full pass of
//                                   the real event loop per square)
//   bench_wayland floor MARKS K     raw libwayland: per square a surface and
//                                   a layer surface, one shared buffer per
//                                   size, one flush
//   bench_wayland program-start / floor-start
//                                   connect, make one square, flush, exit
// Both report probe readings (bench/probe.h) plus their heap in use. The
// measurer starts sway as uid 65534 (it refuses root), runs the clients as
// that user, and, at each boundary, waits until the compositor has gone idle
// (its CPU time stands still) so that its share of a stretch is counted in
// full:
//   bench_wayland measure [--quick] [--startup-only] --out DIR
// (The square runs die on sway 1.7 after a few hundred squares made flat
// out: it sends every layer surface a configure whenever one changes, and
// drops a client that cannot take such a burst at once.)
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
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
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "probe.h"
#include "windowing/windowing.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"

namespace {

std::size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

void report_heap(const char* label)
{
    std::printf("heap-%s %zu\n", label, heap_in_use());
    std::fflush(stdout);
}

// The boundaries both clients share: at each mark "filled" and a wait, then
// K timed squares between "begin" and "end", and a wait again. The waits do
// not block: a client that stopped reading the compositor meanwhile would
// be dropped by sway 1.7 (see the header), so it keeps running its loop and
// asks again.
enum class next_step { make, wait, stop };

class stretches {
public:
    stretches(const probe::marks& marks, long window) : marks_(marks), window_(window) {}

    // Called before each square, and again after each wait.
    next_step before_square(long made)
    {
        if (awaiting_go_) {
            pollfd in{0, POLLIN, 0};
            if (poll(&in, 1, 0) <= 0) {
                return next_step::wait;
            }
            if (!probe::wait_for_go()) {
                return next_step::stop;
            }
            awaiting_go_ = false;
            if (filling_) {
                filling_ = false;
                ++next_;
                left_ = window_;
                begin_ = probe::take();
                return proceed();
            }
        }
        if (left_ == 0 && next_ > 0 && made == marks_.at[next_ - 1] + window_ && made != ended_at_) {
            const probe::reading end = probe::take();
            probe::report("begin", begin_);
            probe::report("end", end);
            ended_at_ = made;
            awaiting_go_ = true;
            return next_step::wait;
        }
        if (next_ < marks_.count && made == marks_.at[next_]) {
            probe::report("filled", probe::take());
            report_heap("filled");
            awaiting_go_ = true;
            filling_ = true;
            return next_step::wait;
        }
        return proceed();
    }

private:
    next_step proceed()
    {
        if (next_ == marks_.count && left_ == 0) {
            return next_step::stop;
        }
        if (left_ > 0) {
            --left_;
        }
        return next_step::make;
    }

    probe::marks marks_;
    long window_;
    int next_ = 0;
    long left_ = 0;
    long ended_at_ = -1;
    bool awaiting_go_ = false;
    bool filling_ = false;
    probe::reading begin_;
};

// --- The program's side ----------------------------------------------------

int run_program(const probe::marks& marks, long window, bool start_only)
{
    const windowing::window root = windowing::open_main_window();
    windowing::hide(root);
    bool is_running = true;
    const windowing::handler stop_prank = [&](const windowing::event& /*event*/) {
        is_running = false;
        windowing::destroy(root);
    };
    windowing::bind_escape(root, stop_prank);
    probe::square_drawer draw;
    stretches bounds{marks, window};
    if (!start_only) {
        probe::report("start", probe::take());
    }
    long made = 0;
    windowing::callback create_pixel;
    create_pixel = [&] {
        if (!is_running) {
            return;
        }
        const next_step step =
            start_only ? (made == 1 ? next_step::stop : next_step::make) : bounds.before_square(made);
        if (step == next_step::stop) {
            stop_prank(windowing::event{});
            return;
        }
        if (step == next_step::wait) {
            windowing::schedule_once(root, std::chrono::milliseconds{1}, create_pixel);
            return;
        }
        const windowing::window pixel = windowing::create_toplevel(root);
        const int size = draw.side();
        const auto [screen_w, screen_h] = windowing::screen_size_of(root);
        const int x = draw.coordinate(screen_w);
        const int y = draw.coordinate(screen_h);
        windowing::set_geometry(pixel, x, y, size, size);
        windowing::set_override_redirect(pixel);
        windowing::set_always_on_top(pixel);
        windowing::set_background(pixel, windowing::black);
        windowing::bind_primary_button(pixel, stop_prank);
        windowing::schedule_once(root, std::chrono::milliseconds{0}, create_pixel);
        ++made;
    };
    create_pixel();
    windowing::run_event_loop(root);
    return 0;
}

// --- The floor -------------------------------------------------------------

struct floor_client {
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    zwlr_layer_shell_v1* shell = nullptr;
    wl_output* output = nullptr;
    int width = 0;
    int height = 0;
    wl_shm_pool* pool = nullptr;
    wl_buffer* buffers[16] = {};  // by side
    int awaiting_configure = 0;
};

floor_client* the_floor = nullptr;
// Volatile: a store nobody reads must still be made.
wl_display* volatile floor_display = nullptr;

void floor_configure(void* data, zwlr_layer_surface_v1* layer_surface, std::uint32_t serial,
                     std::uint32_t width, std::uint32_t /*height*/)
{
    auto* surface = static_cast<wl_surface*>(data);
    zwlr_layer_surface_v1_ack_configure(layer_surface, serial);
    // As the program does: the acks go out in batches.
    static int acks = 0;
    if (++acks % 128 == 0) {
        wl_display_flush(the_floor->display);
    }
    // sway 1.7 configures every layer surface whenever one changes: only
    // the first configure of a square gets its buffer.
    if (wl_surface_get_user_data(surface) != nullptr) {
        return;
    }
    wl_surface_set_user_data(surface, the_floor);
    --the_floor->awaiting_configure;
    wl_surface_attach(surface, the_floor->buffers[std::min<std::uint32_t>(width, 15)], 0, 0);
    wl_surface_damage_buffer(surface, 0, 0, 15, 15);
    wl_surface_commit(surface);
}

void floor_closed(void* /*data*/, zwlr_layer_surface_v1* /*layer_surface*/) {}

constexpr zwlr_layer_surface_v1_listener floor_layer_events{floor_configure, floor_closed};

void floor_mode(void* data, wl_output* /*o*/, std::uint32_t flags, std::int32_t w, std::int32_t h,
                std::int32_t)
{
    if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
        static_cast<floor_client*>(data)->width = w;
        static_cast<floor_client*>(data)->height = h;
    }
}

constexpr wl_output_listener floor_output_events{
    [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, const char*,
       const char*, std::int32_t) {},
    floor_mode,
    [](void*, wl_output*) {},
    [](void*, wl_output*, std::int32_t) {},
    [](void*, wl_output*, const char*) {},
    [](void*, wl_output*, const char*) {},
};

void floor_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                  std::uint32_t /*version*/)
{
    auto& f = *static_cast<floor_client*>(data);
    const std::string_view offered{interface};
    if (offered == wl_compositor_interface.name) {
        f.compositor =
            static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    } else if (offered == wl_shm_interface.name) {
        f.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (offered == zwlr_layer_shell_v1_interface.name) {
        f.shell = static_cast<zwlr_layer_shell_v1*>(
            wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, 1));
    } else if (offered == wl_output_interface.name && f.output == nullptr) {
        f.output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 2));
        wl_output_add_listener(f.output, &floor_output_events, &f);
    }
}

constexpr wl_registry_listener floor_registry_events{floor_global, [](void*, wl_registry*, std::uint32_t) {}};

void floor_square(floor_client& f, int x, int y, int size)
{
    wl_surface* surface = wl_compositor_create_surface(f.compositor);
    zwlr_layer_surface_v1* layer_surface = zwlr_layer_shell_v1_get_layer_surface(
        f.shell, surface, f.output, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "floor");
    zwlr_layer_surface_v1_add_listener(layer_surface, &floor_layer_events, surface);
    zwlr_layer_surface_v1_set_anchor(layer_surface,
                                     ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT);
    zwlr_layer_surface_v1_set_size(layer_surface, static_cast<std::uint32_t>(size),
                                   static_cast<std::uint32_t>(size));
    zwlr_layer_surface_v1_set_margin(layer_surface, y, 0, 0, x);
    zwlr_layer_surface_v1_set_exclusive_zone(layer_surface, -1);
    wl_surface_commit(surface);
    ++f.awaiting_configure;
    // The proxies are kept by nobody: the floor never touches a square again.
}

// One pass of an event loop that does not sleep: flush, read what is there.
void floor_pass(floor_client& f, int timeout_ms)
{
    // Nothing more is queued before the last of it has gone out.
    while (wl_display_flush(f.display) < 0 && errno == EAGAIN) {
        pollfd out{wl_display_get_fd(f.display), POLLOUT, 0};
        poll(&out, 1, -1);
    }
    // As the program does: one square at a time waits for its configure.
    while (f.awaiting_configure >= 1) {
        if (wl_display_dispatch(f.display) < 0) {
            throw std::runtime_error("the floor lost its connection");
        }
    }
    while (wl_display_prepare_read(f.display) != 0) {
        wl_display_dispatch_pending(f.display);
    }
    // As the program does: nothing new while the socket takes no more.
    const bool socket_full = wl_display_flush(f.display) < 0 && errno == EAGAIN;
    pollfd p{wl_display_get_fd(f.display), static_cast<short>(POLLIN | (socket_full ? POLLOUT : 0)), 0};
    if (poll(&p, 1, socket_full ? -1 : timeout_ms) > 0 && (p.revents & POLLIN) != 0) {
        wl_display_read_events(f.display);
    } else {
        wl_display_cancel_read(f.display);
    }
    wl_display_dispatch_pending(f.display);
    // As the program does: everything there is read before the next square.
    for (pollfd more{wl_display_get_fd(f.display), POLLIN, 0};
         poll(&more, 1, 0) > 0 && (more.revents & POLLIN) != 0;) {
        if (wl_display_dispatch(f.display) < 0) {
            break;
        }
    }
    if (wl_display_get_error(f.display) != 0) {
        throw std::runtime_error("the floor lost its connection");
    }
}

int run_floor(const probe::marks& marks, long window, bool start_only)
{
    floor_client f;
    the_floor = &f;
    f.display = wl_display_connect(nullptr);
    if (f.display == nullptr) {
        throw std::runtime_error("the floor cannot connect");
    }
    wl_registry_add_listener(wl_display_get_registry(f.display), &floor_registry_events, &f);
    wl_display_roundtrip(f.display);
    wl_display_roundtrip(f.display);
    if (f.shell == nullptr || f.shm == nullptr || f.compositor == nullptr) {
        throw std::runtime_error("the compositor lacks what the floor needs");
    }
    // One pool of 15 by 15 black pixels; a buffer for each side over it.
    const int bytes = 15 * 15 * 4;
    const int fd = memfd_create("floor", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, bytes) != 0) {
        throw std::runtime_error("no shared memory");
    }
    f.pool = wl_shm_create_pool(f.shm, fd, bytes);
    close(fd);
    for (int side = 1; side <= 15; ++side) {
        f.buffers[side] = wl_shm_pool_create_buffer(f.pool, 0, side, side, 15 * 4, WL_SHM_FORMAT_XRGB8888);
    }
    probe::square_drawer draw;
    stretches bounds{marks, window};
    if (!start_only) {
        probe::report("start", probe::take());
    }
    for (long made = 0;;) {
        const next_step step =
            start_only ? (made < 1 ? next_step::make : next_step::stop) : bounds.before_square(made);
        if (step == next_step::stop) {
            break;
        }
        if (step == next_step::wait) {
            floor_pass(f, 1);
            continue;
        }
        const int size = draw.side();
        const int x = draw.coordinate(f.width);
        const int y = draw.coordinate(f.height);
        floor_square(f, x, y, size);
        floor_pass(f, 0);
        ++made;
    }
    wl_display_flush(f.display);
    // The end of the process hangs up, which removes everything, as the
    // program's stop does. The connection is left open till then: the
    // squares' proxies, which the floor keeps no record of, stay reachable
    // through it and are no leak.
    floor_display = f.display;
    return 0;
}

// --- The measurer ----------------------------------------------------------

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uid_t bench_uid = 65534;

std::int64_t cpu_ns_of(pid_t pid)
{
    std::ifstream file{"/proc/" + std::to_string(pid) + "/stat"};
    std::string stat;
    std::getline(file, stat);
    std::istringstream fields{stat.substr(stat.rfind(')') + 2)};
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoll(field);
        } else if (i == 15) {
            stime = std::stoll(field);
        }
    }
    return (utime + stime) * (1'000'000'000 / sysconf(_SC_CLK_TCK));
}

// Until the process's CPU time has stood still for a while.
void wait_until_idle(pid_t pid)
{
    const auto deadline = clock::now() + 60s;
    std::int64_t last = cpu_ns_of(pid);
    int still = 0;
    while (still < 5 && clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        const std::int64_t now = cpu_ns_of(pid);
        still = now == last ? still + 1 : 0;
        last = now;
    }
}

struct child {
    pid_t pid = -1;
    FILE* to = nullptr;
    FILE* from = nullptr;
};

// Runs argv as the bench user with the environment given, its standard
// input and output on pipes of ours.
child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment, bool pipes)
{
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (pipes && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe");
    }
    const pid_t pid = fork();
    if (pid == 0) {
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
    child c;
    c.pid = pid;
    if (pipes) {
        close(in[0]);
        close(out[1]);
        c.to = fdopen(in[1], "w");
        c.from = fdopen(out[0], "r");
    }
    return c;
}

int wait_for(child& c)
{
    if (c.to != nullptr) {
        std::fclose(c.to);
        c.to = nullptr;
    }
    if (c.from != nullptr) {
        std::fclose(c.from);
        c.from = nullptr;
    }
    int status = 0;
    waitpid(c.pid, &status, 0);
    return status;
}

struct sway {
    std::string runtime_dir;
    child process;

    sway()
    {
        runtime_dir = (std::filesystem::temp_directory_path() / "bench-wayland-XXXXXX").string();
        if (mkdtemp(runtime_dir.data()) == nullptr || chown(runtime_dir.c_str(), bench_uid, bench_uid) != 0 ||
            chmod(runtime_dir.c_str(), 0700) != 0) {
            throw std::runtime_error("cannot make a runtime directory");
        }
        const std::string config = runtime_dir + "/config";
        std::ofstream{config}
            << "xwayland disable\noutput HEADLESS-1 mode 1920x1080 bg #336699 solid_color\n";
        if (chown(config.c_str(), bench_uid, bench_uid) != 0) {
            throw std::runtime_error("cannot hand the config over");
        }
        process = spawn({"/usr/bin/sway", "--config", config},
                        {"XDG_RUNTIME_DIR=" + runtime_dir, "HOME=" + runtime_dir, "WLR_BACKENDS=headless",
                         "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"},
                        false);
        // Ready once its socket takes connections.
        const auto deadline = clock::now() + 20s;
        for (;;) {
            setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
            if (wl_display* d = wl_display_connect("wayland-1")) {
                wl_display_roundtrip(d);
                wl_display_disconnect(d);
                break;
            }
            if (clock::now() > deadline) {
                throw std::runtime_error("sway did not come up");
            }
            std::this_thread::sleep_for(10ms);
        }
        wait_until_idle(process.pid);
    }
    ~sway()
    {
        kill(process.pid, SIGTERM);
        wait_for(process);
        std::error_code ignored;
        std::filesystem::remove_all(runtime_dir, ignored);
    }
    sway(const sway&) = delete;
    sway& operator=(const sway&) = delete;

    std::vector<std::string> client_environment() const
    {
        return {"XDG_RUNTIME_DIR=" + runtime_dir, "WAYLAND_DISPLAY=wayland-1", "DISPLAY="};
    }
};

struct stretch {
    double client_us = 0;  // per square
    double client_cpu_us = 0;
    double compositor_cpu_us = 0;
};

struct run_result {
    std::map<long, stretch> at;
    std::map<long, double> heap_bytes;  // in use at each mark
    std::map<long, long> anonymous_kib;
};

probe::reading parse_reading(const std::string& line)
{
    std::istringstream fields{line};
    std::string label;
    probe::reading r;
    long long t = 0;
    long long c = 0;
    fields >> label >> t >> c >> r.rss_kib >> r.anonymous_kib >> r.wakeups;
    r.time_ns = t;
    r.cpu_ns = c;
    return r;
}

run_result run_squares(const std::string& self, const char* kind, const std::vector<long>& marks, long window)
{
    const sway compositor;
    std::string mark_list;
    for (const long m : marks) {
        mark_list += (mark_list.empty() ? "" : ",") + std::to_string(m);
    }
    child c = spawn({self, kind, mark_list, std::to_string(window)}, compositor.client_environment(), true);
    run_result result;
    std::size_t mark = 0;
    std::int64_t compositor_begin = 0;
    probe::reading begin;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, c.from) != nullptr) {
        const std::string line = buffer;
        if (line.rfind("heap-filled", 0) == 0) {
            result.heap_bytes[marks[mark]] = std::stod(line.substr(12));
            wait_until_idle(compositor.process.pid);
            compositor_begin = cpu_ns_of(compositor.process.pid);
            std::fputs("go\n", c.to);
            std::fflush(c.to);
        } else if (line.rfind("filled", 0) == 0) {
            result.anonymous_kib[marks[mark]] = parse_reading(line).anonymous_kib;
        } else if (line.rfind("begin", 0) == 0) {
            begin = parse_reading(line);
        } else if (line.rfind("end", 0) == 0) {
            const probe::reading end = parse_reading(line);
            wait_until_idle(compositor.process.pid);
            const std::int64_t compositor_end = cpu_ns_of(compositor.process.pid);
            stretch s;
            s.client_us =
                static_cast<double>(end.time_ns - begin.time_ns) / 1000.0 / static_cast<double>(window);
            s.client_cpu_us =
                static_cast<double>(end.cpu_ns - begin.cpu_ns) / 1000.0 / static_cast<double>(window);
            s.compositor_cpu_us =
                static_cast<double>(compositor_end - compositor_begin) / 1000.0 / static_cast<double>(window);
            result.at[marks[mark]] = s;
            ++mark;
            std::fputs("go\n", c.to);
            std::fflush(c.to);
        }
    }
    wait_for(c);
    return result;
}

double startup_ms(const std::string& self, const char* kind)
{
    const sway compositor;
    const auto started = clock::now();
    child c = spawn({self, kind}, compositor.client_environment(), false);
    wait_for(c);
    return std::chrono::duration<double, std::milli>(clock::now() - started).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

int measure(const std::string& self, bool quick, bool startup_only, const std::string& out_dir)
{
    // Up to 1,000 squares: sway 1.7's work per square grows with the number
    // already there (see the header), and made flat out beyond a few
    // thousand the clients are dropped.
    const std::vector<long> marks = quick ? std::vector<long>{0, 200} : std::vector<long>{0, 250, 500, 1000};
    const long window = 100;
    const int runs = quick ? 1 : 3;
    const int startup_runs = quick ? 3 : 11;
    std::map<std::string, std::vector<double>> startup;
    std::map<std::string, std::vector<run_result>> squares;
    for (int i = 0; i < startup_runs; ++i) {
        for (const char* kind : {"program-start", "floor-start"}) {
            startup[kind].push_back(startup_ms(self, kind));
        }
    }
    for (int i = 0; i < (startup_only ? 0 : runs); ++i) {
        for (const char* kind : {"program", "floor"}) {
            squares[kind].push_back(run_squares(self, kind, marks, window));
        }
    }
    std::ostringstream md;
    md << "| figure (median of " << runs << " runs; start-up of " << startup_runs
       << ") | N | program | floor |\n"
       << "|---|---|---|---|\n";
    md.setf(std::ios::fixed);
    md.precision(2);
    md << "| start-up: exec to one square sent and exit (ms) | | " << median(startup["program-start"])
       << " | " << median(startup["floor-start"]) << " |\n";
    if (startup_only) {
        std::filesystem::create_directories(out_dir);
        std::ofstream{out_dir + "/results.md"} << md.str();
        std::cout << md.str();
        return 0;
    }
    const auto figure = [&](const char* name, long n, auto get) {
        std::vector<double> p;
        std::vector<double> f;
        // A run the compositor dropped has no figure from there on.
        for (const auto& r : squares["program"]) {
            if (r.at.count(n) != 0) {
                p.push_back(get(r, n));
            }
        }
        for (const auto& r : squares["floor"]) {
            if (r.at.count(n) != 0) {
                f.push_back(get(r, n));
            }
        }
        md << "| " << name << " | " << n << " | " << median(p) << " (" << p.size() << ") | " << median(f)
           << " (" << f.size() << ") |\n";
    };
    for (const long n : marks) {
        figure("time per square, client (µs)", n,
               [](const run_result& r, long m) { return r.at.at(m).client_us; });
    }
    for (const long n : marks) {
        figure("client CPU per square (µs)", n,
               [](const run_result& r, long m) { return r.at.at(m).client_cpu_us; });
    }
    for (const long n : marks) {
        figure("compositor CPU per square (µs)", n,
               [](const run_result& r, long m) { return r.at.at(m).compositor_cpu_us; });
    }
    const long last = marks.back();
    figure("heap growth from 0 to N squares (KiB)", last,
           [](const run_result& r, long m) { return (r.heap_bytes.at(m) - r.heap_bytes.at(0)) / 1024.0; });
    figure("anonymous memory growth from 0 to N squares (KiB)", last, [](const run_result& r, long m) {
        return static_cast<double>(r.anonymous_kib.at(m) - r.anonymous_kib.at(0));
    });
    std::filesystem::create_directories(out_dir);
    std::ofstream{out_dir + "/results.md"} << md.str();
    std::cout << md.str();
    // A run the compositor dropped fails the measurement (and bench.wayland.quick).
    for (const auto& [kind, results] : squares) {
        for (const auto& r : results) {
            if (r.at.size() != marks.size()) {
                std::cerr << "bench_wayland: a " << kind << " run ended before its last mark\n";
                return 1;
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "program-start" || mode == "floor-start") {
            probe::marks none;
            return mode == "program-start" ? run_program(none, 1, true) : run_floor(none, 1, true);
        }
        if ((mode == "program" || mode == "floor") && argc == 4) {
            probe::marks marks;
            const long window = probe::count_argument(argv[3]);
            if (!marks.parse(argv[2]) || window < 1 || !marks.spaced_by(window)) {
                throw std::runtime_error("bad MARKS or K");
            }
            return mode == "program" ? run_program(marks, window, false) : run_floor(marks, window, false);
        }
        if (mode == "measure") {
            bool quick = false;
            bool startup_only = false;
            std::string out = "bench-wayland-results";
            for (int i = 2; i < argc; ++i) {
                if (std::strcmp(argv[i], "--quick") == 0) {
                    quick = true;
                } else if (std::strcmp(argv[i], "--startup-only") == 0) {
                    startup_only = true;
                } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
                    out = argv[++i];
                }
            }
            const std::string self = std::filesystem::canonical("/proc/self/exe").string();
            return measure(self, quick, startup_only, out);
        }
        std::fputs("usage: bench_wayland measure [--quick] [--out DIR]\n", stderr);
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_wayland: %s\n", error.what());
        return 1;
    }
}
