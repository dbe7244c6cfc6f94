// SPDX-License-Identifier: MIT
// bench_wayland's processes: sway, the bench user's, grim (see sway.h).
#include "sway.h"

#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "compositor_starts.h"
#include "deadline.h"
#include "probe.h"
#include "process_stats.h"

namespace bench_wayland {

using namespace std::chrono_literals;
using bench_stats::cpu_ns_of;

namespace {

// The longest any of the bench user's processes is waited for: far longer
// than any of them takes.
constexpr auto patience = 600s;

// The pipes are only borrowed here: the request takes the raw numbers of their ends, so both pipes
// must stay open until the process has been started from it.
test_support::SpawnRequest piped_request(std::vector<std::string> argv,
                                         const std::vector<std::string>& environment,
                                         const test_support::Pipe& input, const test_support::Pipe& output)
{
    test_support::SpawnRequest request = bench_user_request(std::move(argv), environment);
    // This replaces the whole set that bench_user_request filled in, its entry for descriptor 2
    // included, which is why BENCH_WAYLAND_LOG has no effect on these children.
    request.descriptors = {{0, input.read_end.get()}, {1, output.write_end.get()}};
    return request;
}

}  // namespace

std::int64_t now_ns()
{
    return probe::nanoseconds(CLOCK_MONOTONIC);
}

void wait_until_idle(pid_t pid)
{
    // 120 s in nanoseconds, the unit of now_ns.
    const std::int64_t deadline = now_ns() + 120'000'000'000;
    int quiet = 0;
    std::int64_t last = cpu_ns_of(pid);
    while (quiet < 3 && now_ns() < deadline) {
        std::this_thread::sleep_for(100ms);
        const std::int64_t cpu = cpu_ns_of(pid);
        // 3'000'000 ns of CPU in a 100 ms sleep is the 3 %. One busy interval starts the count
        // over: 2, 2, 5, 1, 1 and 1 ms give quiet = 1, 2, 0, 1, 2, 3.
        quiet = cpu - last <= 3'000'000 ? quiet + 1 : 0;
        last = cpu;
    }
    // Tests the count and not the clock, so a third quiet interval that ends past the deadline
    // still passes.
    if (quiet < 3) {
        throw std::runtime_error("sway did not go idle within two minutes");
    }
}

std::string describe_status(const test_support::ProcessEnd& end)
{
    switch (end.kind) {
    case test_support::ProcessEnd::Kind::exited:
        return "exit " + std::to_string(end.number);
    case test_support::ProcessEnd::Kind::killed:
        return "signal " + std::to_string(end.number);
    case test_support::ProcessEnd::Kind::still_running:
        break;
    }
    return "still running";
}

test_support::SpawnRequest bench_user_request(std::vector<std::string> argv,
                                              const std::vector<std::string>& environment)
{
    test_support::SpawnRequest request;
    request.argv = std::move(argv);
    for (const std::string& variable : environment) {
        const auto equals = variable.find('=');
        // Split at the first '=', so a value may hold more of them. Without any, substr takes the
        // whole text as the name and the value is empty, as it is for "DISPLAY=". A name given
        // twice keeps its last value.
        request.environment_changes[variable.substr(0, equals)] =
            equals == std::string::npos ? std::string{} : variable.substr(equals + 1);
    }
    const char* log = std::getenv("BENCH_WAYLAND_LOG");
    request.descriptors = {{0, test_support::dev_null_descriptor},
                           {1, test_support::dev_null_descriptor},
                           {2, log != nullptr ? test_support::ChildDescriptor::appended_file(log)
                                              : test_support::dev_null_descriptor}};
    request.dies_with_parent = true;
    request.run_as = test_support::Credentials{bench_uid, bench_uid};
    return request;
}

// Members are initialised in the order they are declared, so input_ and output_ must stay declared
// before process_, which is started on their ends.
piped_child::piped_child(std::vector<std::string> argv, const std::vector<std::string>& environment)
    : input_(test_support::make_pipe()),
      output_(test_support::make_pipe()),
      process_(piped_request(std::move(argv), environment, input_, output_))
{
    // The child has its own copies of these two ends. If ours stayed open, its output would not
    // reach its end when it exits.
    input_.read_end.reset();
    output_.write_end.reset();
    lines_ = test_support::PipeReader{std::move(output_.read_end)};
}

void piped_child::send(const std::string& line)
{
    const std::string text = line + "\n";
    // A short write counts as a failure too, since it would leave part of a command in the pipe.
    // After close_pipes the write end is empty and this throws.
    if (!input_.write_end ||
        ::write(input_.write_end.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("the client is gone (writing \"" + line + "\")");
    }
}

std::optional<std::string> piped_child::next_line(int timeout_s)
{
    return lines_.read_line(test_support::deadline_in(std::chrono::seconds{timeout_s}));
}

void piped_child::close_pipes()
{
    input_.write_end.reset();
    lines_.close();
}

test_support::ProcessEnd piped_child::wait()
{
    return process_.wait_for_exit(test_support::deadline_in(patience));
}

// The output's size is read from screen_width and screen_height here, so they must be set before a
// sway is made.
sway::sway() : compositor_("bench-wayland")
{
    std::ostringstream config;
    config << "xwayland disable\noutput HEADLESS-1 mode " << screen_width << "x" << screen_height
           << " bg #336699 solid_color\n";
    test_support::start_sway(compositor_, "/usr/bin/sway", config.str(), {{"WLR_BACKENDS", "headless"}});
    wait_until_idle(pid());
}

std::vector<std::string> sway::client_environment() const
{
    // The empty DISPLAY overrides one inherited from our environment, so that a client does not
    // turn to an X server outside this sway.
    return {"XDG_RUNTIME_DIR=" + compositor_.runtime_dir().path(),
            "WAYLAND_DISPLAY=" + compositor_.displays().wayland_display, "DISPLAY="};
}

bool sway::answers() const
{
    // libwayland looks a relative display name up in XDG_RUNTIME_DIR. This changes the bench's own
    // environment, and it stays changed after the call.
    setenv("XDG_RUNTIME_DIR", compositor_.runtime_dir().path().c_str(), 1);
    wl_display* display = wl_display_connect(compositor_.displays().wayland_display.c_str());
    if (display == nullptr) {
        return false;
    }
    // The round trip returns the number of events dispatched, so 0 is a success and -1 a failure.
    const bool answered = wl_display_roundtrip(display) >= 0;
    wl_display_disconnect(display);
    return answered;
}

// The first_byte_ns pointer must not be null: it is written without a check.
std::string grim_screenshot(const sway& compositor, std::int64_t* first_byte_ns)
{
    test_support::Pipe output = test_support::make_pipe();
    test_support::SpawnRequest request =
        bench_user_request({"/usr/bin/grim", "-t", "ppm", "-"}, compositor.client_environment());
    // Its standard error ours.
    request.descriptors = {{0, test_support::dev_null_descriptor}, {1, output.write_end.get()}};
    test_support::ChildProcess grim{request};
    // With our write end open, read_to_eof would wait for an end that never comes.
    output.write_end.reset();
    // One deadline covers both the wait for the first byte and the reading of the rest.
    const auto deadline = test_support::deadline_in(60s);
    // Readable once the first byte is there (or grim is gone without one).
    if (!test_support::wait_readable(output.read_end.get(), deadline)) {
        throw std::runtime_error("a child's output did not end in time");
    }
    *first_byte_ns = now_ns();
    test_support::PipeReader reader{std::move(output.read_end)};
    std::string picture = reader.read_to_eof(deadline);
    // Reading can stop at the deadline with part of the picture, so the end is checked before it
    // is used.
    if (!reader.at_eof()) {
        throw std::runtime_error("a child's output did not end in time");
    }
    // Waited for only after the pipe is drained: grim would block on a full pipe and not exit.
    if (grim.wait_for_exit(test_support::deadline_in(patience)) != test_support::exited_with(0)) {
        throw std::runtime_error("grim failed");
    }
    return picture;
}

}  // namespace bench_wayland
