// SPDX-License-Identifier: MIT
// bench_wayland's processes: the headless sway every run has of its own,
// the processes of the bench user (sway refuses root, and its clients must
// be the same user's), grim's screenshot of sway's output, and sway's CPU
// time. On the tests' child processes, pipes and compositor harness
// (tests/support).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compositor.h"
#include "fd.h"
#include "process.h"

namespace bench_wayland {

inline constexpr uid_t bench_uid = 65534;
// sway's one output (--output WxH), scale 1.
inline int screen_width = 1920;
inline int screen_height = 1080;

// CLOCK_MONOTONIC, the clients' clock too (bench/probe.h).
std::int64_t now_ns();

// Until the process has used at most 3 % of a core over each of three
// tenths of a second in a row: headless sway's idle frames (60 a second)
// take under 1 %, a square's work takes it far over.
void wait_until_idle(pid_t pid);

// "exit N" or "signal N".
std::string describe_status(const test_support::ProcessEnd& end);

// A process of the bench user's, with our environment and `environment`
// (NAME=VALUE) on top; it dies with the bench. Standard input and output on
// /dev/null, standard error to $BENCH_WAYLAND_LOG if set, else /dev/null.
test_support::SpawnRequest bench_user_request(std::vector<std::string> argv,
                                              const std::vector<std::string>& environment);

// A process of the bench user's with its standard input and output on pipes
// of ours (its standard error ours), killed and reaped when this goes.
class piped_child {
public:
    piped_child(std::vector<std::string> argv, const std::vector<std::string>& environment);

    pid_t pid() const { return process_.pid(); }

    // A line to its standard input; throws if it is gone.
    void send(const std::string& line);

    // The next line of its output; nothing at its end or after timeout_s.
    std::optional<std::string> next_line(int timeout_s);

    // Closes its standard input (the end of its commands) and our reading end.
    void close_pipes();

    // Its end, waiting as long as it takes.
    test_support::ProcessEnd wait();

private:
    test_support::Pipe input_;
    test_support::Pipe output_;
    test_support::ChildProcess process_;
    test_support::PipeReader lines_;
};

// On the tests' compositor harness (compositor_starts.h: its user, runtime
// directory, readiness and leftovers).
class sway {
public:
    // Ready once it says so and it has gone idle.
    sway();

    pid_t pid() const { return compositor_.pid(); }

    std::vector<std::string> client_environment() const;

    // Whether a fresh client gets through a round trip (waiting as long as
    // sway takes to answer).
    bool answers() const;

private:
    test_support::HeadlessCompositor compositor_;
};

// grim's screenshot of sway's output, a PPM; and when its first byte came,
// by which time grim had its frame.
std::string grim_screenshot(const sway& compositor, std::int64_t* first_byte_ns);

}  // namespace bench_wayland
