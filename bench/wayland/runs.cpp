// SPDX-License-Identifier: MIT
// bench_wayland's runs (see runs.h): the measurer's side of script.h, sway's
// CPU read around each stretch, and the stop timed by screenshots.
#include "runs.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "deadline.h"
#include "probe.h"
#include "process_stats.h"
#include "screenshot.h"
#include "sway.h"

namespace bench_wayland {

using namespace std::chrono_literals;
using bench_stats::cpu_ns_of;

namespace {

// The fields are told apart by position alone, and the label is read only to step over it: "begin
// 5000 2000 300 100 7" gives time_ns 5000 and cpu_ns 2000.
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

// A client run as a child of this program, from the same executable with the kind as its argument.
// Commands go out and answers come back as lines, so each answer must be read with expect() in the
// order the client writes them.
class driven_client {
public:
    driven_client(const std::string& self, const std::string& kind, const sway& compositor)
        : kind_(kind), process_({self, kind}, compositor.client_environment())
    {
    }

    // Returns the next line if it begins with the label and throws otherwise; no line is skipped
    // in search of a match.
    std::string expect(const std::string& label, int timeout_s = 600)
    {
        const auto line = process_.next_line(timeout_s);
        if (!line) {
            // After a timeout the client may still be alive, so its pipes are closed and it is
            // told to end before its status is awaited for the message.
            process_.close_pipes();
            ::kill(process_.pid(), SIGTERM);
            const test_support::ProcessEnd status = process_.wait();
            throw std::runtime_error("the " + kind_ + " client ended awaiting \"" + label + "\" after \"" +
                                     last_command_ + "\" (" + describe_status(status) + ")");
        }
        // The space after the label keeps a longer word from matching: "stop" does not accept
        // "stopping 12".
        if (line->rfind(label + " ", 0) != 0) {
            throw std::runtime_error("the " + kind_ + " client said \"" + *line + "\", not " + label);
        }
        return *line;
    }

    void send(const std::string& command)
    {
        // Remembered so that a failure in expect() can name the command it followed.
        last_command_ = command;
        process_.send(command);
    }

    // Fills to `squares`, pace_ms apart; its begin and end readings and
    // its memory once they are up.
    std::pair<probe::reading, probe::reading> fill(long squares, int pace_ms, memory* m)
    {
        // The number is the total to reach, not how many to add: with 100 up, "fill 150 0" makes
        // 50 more.
        send("fill " + std::to_string(squares) + " " + std::to_string(pace_ms));
        const probe::reading begin = parse_reading(expect("begin"));
        const probe::reading end = parse_reading(expect("end"));
        std::istringstream fields{expect("memory")};
        std::string label;
        // m must not be null. The memory line has to be read even by callers with no use for it,
        // or the next expect() would meet it.
        fields >> label >> m->heap >> m->shared >> m->mappings;
        return {begin, end};
    }

    piped_child& process() { return process_; }

private:
    std::string kind_;
    piped_child process_;
    std::string last_command_ = "(start)";
};

// sway's CPU per ns of time with nothing happening: the median of as many
// one-second readings, so that a stray burst (a timer of sway's, say) in
// one of them does not count.
double idle_rate_of(const sway& compositor, int windows)
{
    // At least one window is needed, as the middle element is read without a check. For an even
    // count that is the upper of the two middle ones.
    std::vector<double> rates;
    for (int k = 0; k < windows; ++k) {
        const std::int64_t cpu_before = cpu_ns_of(compositor.pid());
        const std::int64_t before = now_ns();
        std::this_thread::sleep_for(1s);
        // Divided by the time that really passed, since a sleep may run over its second. 5 ms of
        // CPU in 1000 ms gives 0.005.
        rates.push_back(static_cast<double>(cpu_ns_of(compositor.pid()) - cpu_before) /
                        static_cast<double>(now_ns() - before));
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

// Adds squares to the from already up and gives the cost of each. Sway's idle share is taken off:
// 60 ms of CPU over 2 s at an idle rate of 0.005 leaves 60 - 10 = 50 ms, which over 100 squares is
// 500 µs each. The count must not be zero.
stretch time_stretch(driven_client& client, const sway& compositor, long from, long squares, int pace_ms,
                     double idle_rate)
{
    const std::int64_t cpu_before = cpu_ns_of(compositor.pid());
    const std::int64_t before = now_ns();
    memory ignored;
    const auto [begin, end] = client.fill(from + squares, pace_ms, &ignored);
    // Sway may still be working on squares after the client has reported its end; reading its CPU
    // sooner would leave that work out.
    wait_until_idle(compositor.pid());
    const std::int64_t cpu_after = cpu_ns_of(compositor.pid());
    const std::int64_t after = now_ns();
    const auto per_square = [squares](double ns) { return ns / 1000.0 / static_cast<double>(squares); };
    stretch s;
    s.compositor_cpu_us = per_square(static_cast<double>(cpu_after - cpu_before) -
                                     idle_rate * static_cast<double>(after - before));
    // The client's two figures come from its own begin and end readings, so the wait for sway is
    // not in them.
    s.client_cpu_us = per_square(static_cast<double>(end.cpu_ns - begin.cpu_ns));
    s.client_us = per_square(static_cast<double>(end.time_ns - begin.time_ns));
    return s;
}

// The stop, timed from the client's reading before it.
stop_figures time_stop(driven_client& client, const sway& compositor, long squares)
{
    client.send("stop");
    const std::int64_t stopping = parse_reading(client.expect("stopping")).time_ns;
    // Subtracts the client's time from times read here, so both processes must read the same
    // clock.
    const auto since = [stopping](std::int64_t t) { return static_cast<double>(t - stopping) / 1e6; };
    stop_figures s;
    s.squares = squares;
    if (!compositor.answers()) {
        throw std::runtime_error("sway no longer takes a client after the stop");
    }
    s.answered_ms = since(now_ns());
    // Takes screenshots until one has no black pixel. Both the start of that shot and its capture
    // time are kept, as the shot itself takes time that the first leaves out.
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
        // Checked after each shot that still shows black, so a slow screenshot can carry the wait
        // past the two minutes.
        if (since(now_ns()) > 120'000) {
            throw std::runtime_error("the screen was not clear two minutes after the stop");
        }
    }
    // This line may have been waiting since before the screenshots. Reading it late does no harm,
    // because the time in it was taken by the client.
    s.stop_returned_ms = since(parse_reading(client.expect("stopped")).time_ns);
    return s;
}

}  // namespace

// Each run has its own sway and client. The marks must ascend with room for the stretches between
// them: with windows of 50 and 50, mark 100 ends with 200 squares up, and the next fill is again
// to a total. A failure inside the try is returned in the result with the figures so far, while
// one in starting sway or the client goes to the caller.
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
            // Compared before the stretches add squares, as the expected picture is that of
            // exactly n.
            if (n == p.marks.back()) {
                const std::vector<bool> seen = black_pixels(compositor);
                const std::vector<bool> meant = expected_squares(n);
                for (std::size_t i = 0; i < seen.size(); ++i) {
                    result.missing_pixels += meant[i] && !seen[i] ? 1 : 0;
                    result.extra_pixels += seen[i] && !meant[i] ? 1 : 0;
                }
            }
            // Stays 0 when idling is not measured, and the stretches then subtract nothing. It is
            // measured before them because both use it.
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
        // Work left over from the last stretch would otherwise be counted in the stop's times.
        wait_until_idle(compositor.pid());
        result.stop = time_stop(client, compositor, up);
        client.process().close_pipes();
        const test_support::ProcessEnd status = client.process().wait();
        if (status != test_support::exited_with(0)) {
            throw std::runtime_error("the " + kind + " client's stop ended in " + describe_status(status));
        }
    } catch (const std::exception& error) {
        result.failure = error.what();
    }
    // An earlier failure keeps its own message; wrong pixels are reported only for a run that
    // otherwise went through.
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
    // Read once sway has been set up, so the figure covers the client's start, work and exit but
    // not sway's own start.
    const std::int64_t started = now_ns();
    test_support::ChildProcess c{bench_user_request({self, kind}, compositor.client_environment())};
    const test_support::ProcessEnd status = c.wait_for_exit(test_support::deadline_in(600s));
    const std::int64_t ended = now_ns();
    if (status != test_support::exited_with(0)) {
        throw std::runtime_error(kind + " ended in " + describe_status(status));
    }
    return static_cast<double>(ended - started) / 1e6;
}

}  // namespace bench_wayland
