// SPDX-License-Identifier: MIT
// The bench's harness: child processes with their pipes, a private Xvfb
// started with -displayfd, CPU times and wake-ups read from /proc, and the
// observer, an XCB client of the bench's own that finds the measured
// client's windows, clicks them through XTEST and watches them go.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace harness {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Processes and pipes

[[noreturn]] inline void throw_errno(const std::string& what)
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

inline pipe_ends make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_errno("pipe2");
    }
    return {unique_fd{fds[0]}, unique_fd{fds[1]}};
}

inline int poll_timeout(clock_type::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

// Waits until fd is readable or the deadline passes; tells which.
inline bool wait_readable(int fd, clock_type::time_point deadline)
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

inline constexpr int dev_null = -1;

struct spawn_request {
    std::vector<std::string> argv;
    std::optional<std::string> display{};
    int standard_input = dev_null;
    int standard_output = dev_null;
    bool quiet = false;                      // standard error to /dev/null rather than ours
    int kept_descriptor = -1;                // passed on under its own number
    std::vector<std::string> environment{};  // NAME=VALUE, on top of ours
};

// Whether a variable of ours stays out of a child's environment: its display
// is the one it is given, and a Wayland session of the machine's own must not
// take the program away from the X server it is measured on.
inline bool kept_from_children(const char* entry)
{
    for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "WAYLAND_SOCKET="}) {
        if (std::strncmp(entry, name, std::strlen(name)) == 0) {
            return true;
        }
    }
    return false;
}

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
            if (!kept_from_children(*entry)) {
                environment.emplace_back(*entry);
            }
        }
        if (request.display) {
            environment.push_back("DISPLAY=" + *request.display);
        }
        environment.insert(environment.end(), request.environment.begin(), request.environment.end());
        std::vector<std::string> argv = request.argv;
        const auto pointers = [](std::vector<std::string>& strings) {
            std::vector<char*> result;
            result.reserve(strings.size() + 1);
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
            rusage usage{};
            while (::wait4(pid_, &status, 0, &usage) < 0) {
                if (errno != EINTR) {
                    throw_errno("wait4");
                }
            }
            status_ = status;
            const auto ns = [](const timeval& t) {
                return std::int64_t{t.tv_sec} * 1'000'000'000 + std::int64_t{t.tv_usec} * 1'000;
            };
            cpu_ns_ = ns(usage.ru_utime) + ns(usage.ru_stime);
        }
        return status_;
    }

    // The CPU time it used, user and system, once wait() has seen it end.
    std::int64_t cpu_ns() const { return cpu_ns_; }

private:
    pid_t pid_ = -1;
    unique_fd pidfd_;
    std::optional<int> status_;
    std::int64_t cpu_ns_ = 0;
};

// CPU time of a process, all threads, in ns: precise, unlike /proc/PID/stat.
inline std::int64_t cpu_ns_of(pid_t pid)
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

inline long wakeups_of(pid_t pid)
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

inline constexpr const char* screen_geometry = "1920x1080x24";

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
        // A server that cannot be stopped is no reason to end the benchmark.
        try {
            process_->send_signal(SIGTERM);
            process_->wait(clock_type::now() + 10s);
        } catch (...) {
        }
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
        // NOLINTNEXTLINE(modernize-loop-convert): clang 14 cannot parse std::ranges::reverse_view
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

    // Moves the pointer over the screen `motions` times through XTEST, in
    // rows from the top left, each motion to a place of its own, and returns
    // once the server has handled them all: it carries out a fake motion
    // within the request, so a round trip after the last one is enough.
    // Finding the window under the pointer is most of what a motion costs
    // the server once many windows are up.
    void sweep_pointer(int motions)
    {
        const int columns = std::max(1, static_cast<int>(std::lround(std::sqrt(motions * 16.0 / 9.0))));
        const int rows = (motions + columns - 1) / columns;
        for (int k = 0; k < motions; ++k) {
            const int row = k / columns;
            // Back and forth, so that no motion jumps across the screen.
            const int column = row % 2 == 0 ? k % columns : columns - 1 - k % columns;
            const int x = (2 * column + 1) * screen_->width_in_pixels / (2 * columns);
            const int y = (2 * row + 1) * screen_->height_in_pixels / (2 * rows);
            xcb_test_fake_input(c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root,
                                static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
        }
        sync();
    }

    // Sends a primary-button click without waiting for anything.
    void click()
    {
        xcb_test_fake_input(c(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(c());
    }

    // Reads events until every one of the windows has been destroyed, and
    // any other window their client makes meanwhile; the time the last
    // DestroyNotify was read.
    clock_type::time_point wait_for_destroyed(const std::vector<xcb_window_t>& windows,
                                              clock_type::time_point deadline)
    {
        if (windows.empty()) {
            return clock_type::now();
        }
        const xcb_window_t client = windows.front() & ~setup_->resource_id_mask;
        std::set<xcb_window_t> left{windows.begin(), windows.end()};
        while (!left.empty()) {
            const auto event = next_event(deadline);
            if (!event) {
                throw std::runtime_error(std::to_string(left.size()) + " windows were never destroyed");
            }
            const auto type = event->response_type & ~0x80;
            if (type == XCB_CREATE_NOTIFY) {
                const auto window = reinterpret_cast<const xcb_create_notify_event_t*>(event.get())->window;
                if ((window & ~setup_->resource_id_mask) == client) {
                    left.insert(window);
                }
            } else if (type == XCB_DESTROY_NOTIFY) {
                left.erase(reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get())->window);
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

}  // namespace harness
