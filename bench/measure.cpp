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
//   bench_measure [--quick] --out DIR
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Processes and pipes

[[noreturn]] void throw_errno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct pipe_ends {
    unique_fd read;
    unique_fd write;
};

pipe_ends make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_errno("pipe2");
    }
    return {unique_fd{fds[0]}, unique_fd{fds[1]}};
}

int poll_timeout(clock_type::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

// Waits until fd is readable or the deadline passes; tells which.
bool wait_readable(int fd, clock_type::time_point deadline)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, poll_timeout(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 && clock_type::now() >= deadline) {
            return false;
        }
        if (ready < 0 && errno != EINTR) {
            throw_errno("poll");
        }
    }
}

// Lines from a child's standard output, each awaited until a deadline.
class line_reader {
public:
    explicit line_reader(unique_fd fd) : fd_(std::move(fd)) {}

    std::optional<std::string> next(clock_type::time_point deadline)
    {
        for (;;) {
            const auto newline = pending_.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return line;
            }
            if (!wait_readable(fd_.get(), deadline)) {
                return std::nullopt;
            }
            char buffer[4096];
            const ssize_t count = ::read(fd_.get(), buffer, sizeof buffer);
            if (count == 0) {
                return std::nullopt;
            }
            if (count < 0 && errno != EINTR) {
                throw_errno("read");
            }
            if (count > 0) {
                pending_.append(buffer, static_cast<std::size_t>(count));
            }
        }
    }

private:
    unique_fd fd_;
    std::string pending_;
};

constexpr int dev_null = -1;

struct spawn_request {
    std::vector<std::string> argv;
    std::optional<std::string> display;
    int standard_input = dev_null;
    int standard_output = dev_null;
    bool quiet = false;        // standard error to /dev/null rather than ours
    int kept_descriptor = -1;  // passed on under its own number
};

// A child process, killed and reaped at the latest when this goes away.
class child_process {
public:
    explicit child_process(const spawn_request& request)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const auto give = [&actions](int child_fd, int our_fd) {
            if (our_fd == dev_null) {
                posix_spawn_file_actions_addopen(&actions, child_fd, "/dev/null", O_RDWR, 0);
            } else {
                posix_spawn_file_actions_adddup2(&actions, our_fd, child_fd);
            }
        };
        give(STDIN_FILENO, request.standard_input);
        give(STDOUT_FILENO, request.standard_output);
        if (request.quiet) {
            give(STDERR_FILENO, dev_null);
        }
        if (request.kept_descriptor >= 0) {
            posix_spawn_file_actions_adddup2(&actions, request.kept_descriptor, request.kept_descriptor);
        }
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "DISPLAY=", 8) != 0) {
                environment.emplace_back(*entry);
            }
        }
        if (request.display) {
            environment.push_back("DISPLAY=" + *request.display);
        }
        std::vector<std::string> argv = request.argv;
        const auto pointers = [](std::vector<std::string>& strings) {
            std::vector<char*> result;
            for (auto& s : strings) {
                result.push_back(s.data());
            }
            result.push_back(nullptr);
            return result;
        };
        auto argv_pointers = pointers(argv);
        auto environment_pointers = pointers(environment);
        const int error = ::posix_spawn(&pid_, argv.front().c_str(), &actions, nullptr, argv_pointers.data(),
                                        environment_pointers.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), "posix_spawn " + argv.front());
        }
        pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
        if (pidfd_.get() < 0) {
            throw_errno("pidfd_open");
        }
    }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process()
    {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    pid_t pid() const { return pid_; }
    void send_signal(int signal) const
    {
        if (!status_) {
            ::kill(pid_, signal);
        }
    }

    // The wait status once it has ended; nothing if the deadline passes first.
    std::optional<int> wait(clock_type::time_point deadline)
    {
        if (!status_ && wait_readable(pidfd_.get(), deadline)) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0) {
                if (errno != EINTR) {
                    throw_errno("waitpid");
                }
            }
            status_ = status;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    unique_fd pidfd_;
    std::optional<int> status_;
};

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

long wakeups_of(pid_t pid)
{
    std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("voluntary_ctxt_switches:")) {
            return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------
// The X server and the observer

constexpr const char* screen_geometry = "1920x1080x24";

class xvfb {
public:
    xvfb()
    {
        pipe_ends display_pipe = make_pipe();
        process_ = std::make_unique<child_process>(spawn_request{
            .argv = {XVFB_PATH, "-displayfd", std::to_string(display_pipe.write.get()), "-screen", "0",
                     screen_geometry, "-nolisten", "tcp", "-noreset"},
            .display = std::nullopt,
            .standard_input = dev_null,
            .standard_output = dev_null,
            // It tells of every display it finds taken on the way.
            .quiet = true,
            .kept_descriptor = display_pipe.write.get(),
        });
        display_pipe.write.reset();
        line_reader number{std::move(display_pipe.read)};
        const auto line = number.next(clock_type::now() + 30s);
        if (!line || line->empty()) {
            throw std::runtime_error("Xvfb did not start");
        }
        display_ = ":" + *line;
    }
    xvfb(const xvfb&) = delete;
    xvfb& operator=(const xvfb&) = delete;
    ~xvfb()
    {
        process_->send_signal(SIGTERM);
        process_->wait(clock_type::now() + 10s);
    }

    const std::string& display() const { return display_; }
    pid_t pid() const { return process_->pid(); }

private:
    std::unique_ptr<child_process> process_;
    std::string display_;
};

struct free_deleter {
    void operator()(void* pointer) const noexcept { std::free(pointer); }
};
template <typename T>
using malloced = std::unique_ptr<T, free_deleter>;
struct connection_deleter {
    void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};

struct point {
    int x = 0;
    int y = 0;
};

// A client of the bench's own: it watches the root window, finds the other
// client's windows in the server's tree and clicks them through XTEST.
class observer {
public:
    explicit observer(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr))
    {
        if (xcb_connection_has_error(c()) != 0) {
            throw std::runtime_error("cannot connect to " + display);
        }
        setup_ = xcb_get_setup(c());
        screen_ = xcb_setup_roots_iterator(setup_).data;
        const auto* xtest = xcb_get_extension_data(c(), &xcb_test_id);
        if (xtest == nullptr || xtest->present == 0) {
            throw std::runtime_error("the X server has no XTEST");
        }
    }

    xcb_connection_t* c() const { return connection_.get(); }

    void watch_root(bool watching)
    {
        const std::uint32_t mask = watching ? XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY : 0;
        xcb_change_window_attributes(c(), screen_->root, XCB_CW_EVENT_MASK, &mask);
        sync();
    }

    void sync()
    {
        malloced<xcb_get_input_focus_reply_t> reply{
            xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr)};
        if (!reply) {
            throw std::runtime_error("lost the observer's connection");
        }
    }

    // The next event, waiting until the deadline; null if it passes first.
    malloced<xcb_generic_event_t> next_event(clock_type::time_point deadline)
    {
        for (;;) {
            if (malloced<xcb_generic_event_t> event{xcb_poll_for_event(c())}) {
                return event;
            }
            if (xcb_connection_has_error(c()) != 0) {
                throw std::runtime_error("lost the observer's connection");
            }
            if (!wait_readable(xcb_get_file_descriptor(c()), deadline)) {
                return nullptr;
            }
        }
    }

    void drain_events()
    {
        while (malloced<xcb_generic_event_t> event{xcb_poll_for_event(c())}) {
        }
    }

    // The time the next MapNotify of another client's window was read.
    clock_type::time_point wait_for_first_map(clock_type::time_point deadline)
    {
        while (auto event = next_event(deadline)) {
            if ((event->response_type & ~0x80) == XCB_MAP_NOTIFY) {
                return clock_type::now();
            }
        }
        throw std::runtime_error("no square was mapped in time");
    }

    // The other clients' top-level windows, lowest first.
    std::vector<xcb_window_t> foreign_windows()
    {
        malloced<xcb_query_tree_reply_t> tree{
            xcb_query_tree_reply(c(), xcb_query_tree(c(), screen_->root), nullptr)};
        if (!tree) {
            throw std::runtime_error("QueryTree failed");
        }
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        std::vector<xcb_window_t> windows;
        for (int k = 0; k < xcb_query_tree_children_length(tree.get()); ++k) {
            if (!is_own(children[k])) {
                windows.push_back(children[k]);
            }
        }
        return windows;
    }

    // The middle of the topmost mapped window lying wholly on the screen.
    point click_target(const std::vector<xcb_window_t>& lowest_first)
    {
        for (auto it = lowest_first.rbegin(); it != lowest_first.rend(); ++it) {
            malloced<xcb_get_window_attributes_reply_t> attributes{
                xcb_get_window_attributes_reply(c(), xcb_get_window_attributes(c(), *it), nullptr)};
            malloced<xcb_get_geometry_reply_t> geometry{
                xcb_get_geometry_reply(c(), xcb_get_geometry(c(), *it), nullptr)};
            if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
                continue;
            }
            if (geometry->x >= 0 && geometry->y >= 0 &&
                geometry->x + geometry->width <= screen_->width_in_pixels &&
                geometry->y + geometry->height <= screen_->height_in_pixels) {
                return {geometry->x + geometry->width / 2, geometry->y + geometry->height / 2};
            }
        }
        throw std::runtime_error("no square to click");
    }

    void move_pointer(point p)
    {
        xcb_test_fake_input(c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root,
                            static_cast<std::int16_t>(p.x), static_cast<std::int16_t>(p.y), 0);
        sync();
    }

    // Sends a primary-button click without waiting for anything.
    void click()
    {
        xcb_test_fake_input(c(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(c());
    }

    // Reads events until every one of the windows has been destroyed; the
    // time the last DestroyNotify was read.
    clock_type::time_point wait_for_destroyed(const std::vector<xcb_window_t>& windows,
                                              clock_type::time_point deadline)
    {
        std::vector<xcb_window_t> left = windows;
        std::sort(left.begin(), left.end());
        std::vector<bool> gone(left.size(), false);
        std::size_t remaining = left.size();
        while (remaining > 0) {
            const auto event = next_event(deadline);
            if (!event) {
                throw std::runtime_error(std::to_string(remaining) + " windows were never destroyed");
            }
            if ((event->response_type & ~0x80) != XCB_DESTROY_NOTIFY) {
                continue;
            }
            const auto window = reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get())->window;
            const auto it = std::lower_bound(left.begin(), left.end(), window);
            if (it != left.end() && *it == window && !gone[it - left.begin()]) {
                gone[it - left.begin()] = true;
                --remaining;
            }
        }
        return clock_type::now();
    }

private:
    bool is_own(xcb_window_t id) const
    {
        return (id & ~setup_->resource_id_mask) == setup_->resource_id_base;
    }

    std::unique_ptr<xcb_connection_t, connection_deleter> connection_;
    const xcb_setup_t* setup_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

// ---------------------------------------------------------------------------
// The runs

struct plan {
    bool quick = false;
    int startup_runs = 11;
    std::vector<long> counts{0, 1000, 5000, 10000};
    long window = 500;  // squares timed after each N
    int runs = 5;       // of the program and the floor
    // Of the floor's other ways of stopping, and of its program-like squares:
    // each full run of one of them costs as much as the floor's own.
    int variant_runs = 3;
    int idle_runs = 5;
    std::chrono::seconds idle{60};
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
    return p;
}

// A client that makes squares on the bench's cue (see bench/probe.h).
struct square_maker {
    std::string name;
    bool variant = false;  // run variant_runs times rather than runs
    std::function<std::vector<std::string>(const std::string& marks, long window)> argv;
};

const std::vector<std::string> stop_strategies = {
    "close",
    "destroy-bottom-up",
    "destroy-top-down",
    "unmap-bottom-up-then-destroy",
    "unmap-top-down-then-destroy",
    "destroy-bottom-up-ungrabbed",
};

std::string floor_named(const std::string& strategy)
{
    return strategy == "close" ? std::string{"floor"} : "floor/" + strategy;
}

std::vector<square_maker> square_makers()
{
    std::vector<square_maker> makers;
    makers.push_back({"program", false, [](const std::string& marks, long k) {
                          return std::vector<std::string>{PROGRAM_DRIVER_PATH, marks, std::to_string(k)};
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
    std::string text;
    for (const long n : counts) {
        text += (text.empty() ? "" : ",") + std::to_string(n);
    }
    return text;
}

pass_result run_pass(const square_maker& maker, const std::vector<long>& marks, long window)
{
    xvfb server;
    observer watcher{server.display()};
    pipe_ends to_child = make_pipe();
    pipe_ends from_child = make_pipe();
    child_process child{spawn_request{
        .argv = maker.argv(joined(marks), window),
        .display = server.display(),
        .standard_input = to_child.read.get(),
        .standard_output = from_child.write.get(),
    }};
    to_child.read.reset();
    from_child.write.reset();
    line_reader lines{std::move(from_child.read)};

    // 10,000 squares take a while on a busy machine, but never this long.
    const auto patience = clock_type::now() + 900s;
    pass_result result;
    const reading start = expect_reading(lines, "start", patience);
    for (const long n : marks) {
        const reading filled = expect_reading(lines, "filled", patience);
        const std::int64_t server_before = cpu_ns_of(server.pid());
        if (::write(to_child.write.get(), "go\n", 3) != 3) {
            throw_errno("write");
        }
        const reading begin = expect_reading(lines, "begin", patience);
        const reading end = expect_reading(lines, "end", patience);
        const std::int64_t server_after = cpu_ns_of(server.pid());
        figures& f = result.at[n];
        const double squares = static_cast<double>(window);
        f["square_us"] = ns_to(end.time_ns - begin.time_ns, 1e3) / squares;
        f["square_cpu_us"] = ns_to(end.cpu_ns - begin.cpu_ns, 1e3) / squares;
        f["square_server_cpu_us"] = ns_to(server_after - server_before, 1e3) / squares;
        f["square_wakeups"] = static_cast<double>(end.wakeups - begin.wakeups) / squares;
        f["rss_growth_kib"] = static_cast<double>(filled.rss_kib - start.rss_kib);
        f["anonymous_growth_kib"] = static_cast<double>(filled.anonymous_kib - start.anonymous_kib);
    }

    // The stop: a click on a square, until the server has none of its windows.
    const std::vector<xcb_window_t> windows = watcher.foreign_windows();
    const point target = watcher.click_target(windows);
    watcher.watch_root(true);
    watcher.move_pointer(target);
    watcher.drain_events();
    const std::int64_t server_at_click = cpu_ns_of(server.pid());
    const auto clicked = clock_type::now();
    watcher.click();
    const auto cleared = watcher.wait_for_destroyed(windows, clock_type::now() + 600s);
    result.stop["stop_ms"] = std::chrono::duration<double, std::milli>(cleared - clicked).count();
    result.stop["stop_server_cpu_ms"] = ns_to(cpu_ns_of(server.pid()) - server_at_click, 1e6);
    expect_clean_exit(child, maker.name);
    return result;
}

double run_startup(const std::vector<std::string>& argv)
{
    xvfb server;
    observer watcher{server.display()};
    watcher.watch_root(true);
    const auto started = clock_type::now();
    child_process child{spawn_request{.argv = argv, .display = server.display()}};
    const auto mapped = watcher.wait_for_first_map(clock_type::now() + 30s);
    child.send_signal(SIGKILL);
    child.wait(clock_type::now() + 10s);
    return std::chrono::duration<double, std::milli>(mapped - started).count();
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
        child->send_signal(SIGKILL);
        child->wait(clock_type::now() + 10s);
        return f;
    }
};

// The program and the floor idle side by side, each on its own server, so
// that the machine's load falls on both alike.
std::pair<figures, figures> run_idle_pair(std::chrono::seconds length)
{
    idle_run program{{DEAD_PIXELS_PATH}};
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

// Every sample: [maker][figure][N] -> one value per run.
using samples = std::map<std::string, std::map<std::string, std::map<long, std::vector<double>>>>;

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

struct summary_row {
    std::string figure;
    std::string n;
    double program = NAN;
    double floor = NAN;
    int decimals = 1;
    std::string goal;  // empty: no goal, shown for the curve
    double ratio_limit = NAN;
    // When set, the goal is on the program's value rather than the ratio.
    std::optional<double> program_limit;
};

// A figure shown for what it tells, with no goal of its own.
summary_row plain_row(std::string figure, std::string n, double program, double floor, int decimals)
{
    return {std::move(figure), std::move(n), program, floor, decimals, "", NAN, std::nullopt};
}

summary_row ratio_row(std::string figure, std::string n, double program, double floor, int decimals,
                      double limit)
{
    std::ostringstream goal;
    goal << "ratio ≤ " << limit;
    return {std::move(figure), std::move(n), program, floor, decimals, goal.str(), limit, std::nullopt};
}

summary_row limit_row(std::string figure, std::string n, double program, double floor, int decimals,
                      std::string goal, double limit)
{
    return {std::move(figure), std::move(n), program, floor, decimals, std::move(goal), NAN, limit};
}

class report {
public:
    explicit report(std::filesystem::path folder) : folder_(std::move(folder)) {}

    void add(summary_row row) { rows_.push_back(std::move(row)); }

    void write(const plan& p, const samples& all, const std::string& machine, const std::string& loads,
               const std::string& elapsed) const
    {
        std::ofstream md{folder_ / "results.md"};
        std::ofstream csv{folder_ / "summary.csv"};
        csv << "figure,squares,program,floor,ratio,goal,met\n";
        md << "Machine: " << machine << "  \n"
           << "Load average (1, 5, 15 min) at start and end: " << loads << "  \n"
           << "Xvfb " << screen_geometry << ", a fresh server for every run; "
           << (p.quick ? "quick mode (no figure here means anything)"
                       : "medians of " + std::to_string(p.runs) + " alternating runs")
           << "; K = " << p.window << " squares timed after each N; took " << elapsed << ".\n\n"
           << "| Figure | N | Program | Floor | Ratio | Goal | Met |\n"
           << "|---|--:|--:|--:|--:|---|---|\n";
        for (const auto& row : rows_) {
            const double ratio = row.program / row.floor;
            std::string met = "";
            if (row.program_limit) {
                met = row.program <= *row.program_limit ? "yes" : "**no**";
            } else if (!std::isnan(row.ratio_limit)) {
                met = ratio <= row.ratio_limit ? "yes" : "**no**";
            }
            const std::string ratio_text = std::isfinite(ratio) ? fixed(ratio, 2) : "–";
            md << "| " << row.figure << " | " << row.n << " | " << fixed(row.program, row.decimals) << " | "
               << fixed(row.floor, row.decimals) << " | " << ratio_text << " | " << row.goal << " | " << met
               << " |\n";
            csv << '"' << row.figure << "\"," << row.n << ',' << row.program << ',' << row.floor << ','
                << (std::isfinite(ratio) ? std::to_string(ratio) : "") << ",\"" << row.goal << "\"," << met
                << '\n';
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
                        md << " (" << fixed(value / median_of(all, against, figure, n), 2) << ')';
                    }
                    md << " |";
                }
                md << '\n';
            }
        };
        std::vector<std::string> ways;
        for (const auto& strategy : stop_strategies) {
            ways.push_back(floor_named(strategy));
        }
        ways.push_back("program");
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
           "floor_stop_ms\n";
    for (const long n : p.counts) {
        csv << n << ',' << median_of(all, "program", "square_us", n) << ','
            << median_of(all, "floor", "square_us", n) << ','
            << median_of(all, "program", "square_server_cpu_us", n) << ','
            << median_of(all, "floor", "square_server_cpu_us", n) << ',' << n + p.window << ','
            << median_of(all, "program", "stop_ms", n) << ',' << median_of(all, "floor", "stop_ms", n)
            << '\n';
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

    // 1. Start-up, alternating which goes first.
    for (int run = 0; run < p.startup_runs; ++run) {
        const bool program_first = run % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            const bool program = (k == 0) == program_first;
            const double ms = run_startup(program ? std::vector<std::string>{DEAD_PIXELS_PATH}
                                                  : std::vector<std::string>{FLOOR_PATH, "startup"});
            all[program ? "program" : "floor"]["startup_ms"][0].push_back(ms);
        }
    }
    progress("start-up done");

    // 2-4. Squares, memory and the stop. A full run goes through every N
    // (timing K squares after each) and stops at the largest; the stops at
    // the smaller N take runs of their own. Every maker in turn, the order
    // reversed on every other round, the program always next to the floor.
    const std::vector<square_maker> makers = square_makers();
    for (int run = 0; run < std::max(p.runs, p.variant_runs); ++run) {
        std::vector<const square_maker*> order;
        for (const auto& maker : makers) {
            if (run < (maker.variant ? p.variant_runs : p.runs)) {
                order.push_back(&maker);
            }
        }
        if (run % 2 == 1) {
            std::reverse(order.begin(), order.end());
        }
        for (std::size_t k = 0; k + 1 < p.counts.size(); ++k) {
            const long n = p.counts[k];
            for (const square_maker* maker : order) {
                for (const auto& [figure, value] : run_pass(*maker, {n}, p.window).stop) {
                    all[maker->name][figure][n].push_back(value);
                }
            }
            progress("round " + std::to_string(run + 1) + ": stops at " + std::to_string(n + p.window) +
                     " done");
        }
        for (const square_maker* maker : order) {
            const pass_result result = run_pass(*maker, p.counts, p.window);
            for (const auto& [n, figures_at_n] : result.at) {
                for (const auto& [figure, value] : figures_at_n) {
                    all[maker->name][figure][n].push_back(value);
                }
            }
            for (const auto& [figure, value] : result.stop) {
                all[maker->name][figure][p.counts.back()].push_back(value);
            }
            progress("round " + std::to_string(run + 1) + ": full run of " + maker->name + " done");
        }
    }

    // 5. Idle.
    for (int run = 0; run < p.idle_runs; ++run) {
        const auto [program, floor] = run_idle_pair(p.idle);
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
    const auto both = [&all](const std::string& figure, long n) {
        return std::pair{median_of(all, "program", figure, n), median_of(all, "floor", figure, n)};
    };
    {
        const auto [program, floor] = both("startup_ms", 0);
        table.add(ratio_row("Start-up: exec to first square mapped (ms)", "–", program, floor, 2, 1.2));
    }
    for (const long n : p.counts) {
        const auto [program, floor] = both("square_us", n);
        table.add(ratio_row("Time per square (µs)", with_thousands(n), program, floor, 1, 1.1));
    }
    for (const long n : p.counts) {
        const auto [program, floor] = both("square_cpu_us", n);
        table.add(plain_row("Client CPU per square (µs)", with_thousands(n), program, floor, 1));
    }
    for (const long n : p.counts) {
        const auto [program, floor] = both("square_server_cpu_us", n);
        table.add(plain_row("X server CPU per square (µs)", with_thousands(n), program, floor, 1));
    }
    for (const long n : p.counts) {
        const auto [program, floor] = both("square_wakeups", n);
        table.add(plain_row("Client wake-ups per square", with_thousands(n), program, floor, 2));
    }
    for (const long n : p.counts) {
        const auto [program, floor] = both("rss_growth_kib", n);
        const std::string figure = "Client RSS growth after N squares (KiB)";
        // The goal is set at the largest N: no growth per square.
        table.add(n == p.counts.back()
                      ? limit_row(figure, with_thousands(n), program, floor, 0, "≤ 64 KiB", 64)
                      : plain_row(figure, with_thousands(n), program, floor, 0));
    }
    for (const long n : p.counts) {
        const auto [program, floor] = both("anonymous_growth_kib", n);
        table.add(plain_row("… of which anonymous (heap, stack), not code pages (KiB)", with_thousands(n),
                            program, floor, 0));
    }
    for (const long n : p.counts) {
        const auto [program, floor] = both("stop_ms", n);
        table.add(ratio_row("Stop: click to no window left (ms)", with_thousands(n + p.window), program,
                            floor, 1, 1.05));
    }
    for (const long n : p.counts) {
        const auto [program, floor] = both("stop_server_cpu_ms", n);
        table.add(
            plain_row("X server CPU of the stop (ms)", with_thousands(n + p.window), program, floor, 1));
    }
    {
        const double program_ticks = median_of(all, "program", "idle_ticks", 0);
        const double floor_ticks = median_of(all, "floor", "idle_ticks", 0);
        const double program_seconds = median_of(all, "program", "idle_seconds", 0);
        const double floor_seconds = median_of(all, "floor", "idle_seconds", 0);
        const std::string span = std::to_string(std::lround(program_seconds)) + " s";
        const auto [program_cpu, floor_cpu] = both("idle_cpu_ms", 0);
        const auto [program_wakeups, floor_wakeups] = both("idle_wakeups", 0);
        table.add(plain_row("Idle: squares (ticks) made", span, program_ticks, floor_ticks, 0));
        // Per tick, so that a tick more or less on either side does not count.
        table.add(ratio_row("Idle: CPU time per 300 ticks (ms)", span, program_cpu / program_ticks * 300,
                            floor_cpu / floor_ticks * 300, 1, 1.5));
        table.add(plain_row("Idle: wake-ups per second", span, program_wakeups / program_seconds,
                            floor_wakeups / floor_seconds, 1));
        // No input comes in while idle, so one wake-up per tick is all there
        // should be; the slack is for the odd wake-up of the first tick.
        table.add(limit_row("Idle: wake-ups per tick", span, program_wakeups / program_ticks,
                            floor_wakeups / floor_ticks, 2, "≤ 1 (no events come)", 1.05));
    }

    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - began).count();
    write_raw(out, all);
    write_curve(out, p, all);
    table.write(p, all, machine_description(), load_at_start + " / " + load_average(),
                std::to_string(elapsed / 60) + " min " + std::to_string(elapsed % 60) + " s");
    return 0;
}

const char* const usage =
    "usage: bench_measure [--quick] [--runs R] [--variant-runs R] [--counts N,N,...] [--window K]\n"
    "                     [--startup-runs R]"
    " [--idle-runs R] [--idle-seconds S] [--only startup|squares|idle] --out DIR\n";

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
            } else if (option == "--variant-runs") {
                p.variant_runs = std::stoi(value);
            } else if (option == "--startup-runs") {
                p.startup_runs = std::stoi(value);
            } else if (option == "--idle-runs") {
                p.idle_runs = std::stoi(value);
            } else if (option == "--idle-seconds") {
                p.idle = std::chrono::seconds{std::stoi(value)};
            } else if (option == "--only") {
                p.startup_runs = value == "startup" ? p.startup_runs : 0;
                p.runs = value == "squares" ? p.runs : 0;
                p.variant_runs = value == "squares" ? p.variant_runs : 0;
                p.idle_runs = value == "idle" ? p.idle_runs : 0;
            } else {
                throw std::invalid_argument(option);
            }
        }
        bool spaced = !p.counts.empty() && p.counts.front() >= 0;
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
