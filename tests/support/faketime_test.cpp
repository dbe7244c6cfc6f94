// SPDX-License-Identifier: MIT
// The faster clock (faketime.h): time goes twenty times as fast, and a wait
// shorter than a real millisecond's worth still sleeps, whichever call makes
// it, where libfaketime alone cuts it to nothing and the waiter spins. The
// shared clock: processes started apart read one clock, at the real pace
// and then faster.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "faketime.h"
#include "fd.h"
#include "process.h"

namespace {

using namespace test_support;
using namespace std::chrono_literals;

// A wait call, on a process's own faster clock or on the shared one (the
// speed-up read from its file, as Wine's processes run).
struct WaitCase {
    const char* call;
    bool shared;
};

void PrintTo(const WaitCase& wait_case, std::ostream* out)
{
    *out << wait_case.call << (wait_case.shared ? " on the shared clock" : "");
}

class FasterClockTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(FasterClockTest, TheClockGoesTwentyTimesAsFastAndShortWaitsStillSleep)
{
    std::optional<SharedFasterClock> shared;
    if (GetParam().shared) {
        shared.emplace(20);
        shared->speed_up();
    }
    Pipe out = make_pipe();
    ChildProcess probe{SpawnRequest{.argv = {SHORT_WAITS_PROBE_PATH, GetParam().call},
                                    .environment_changes = shared ? shared->environment() : faster_clock(20),
                                    .descriptors = {{1, out.write_end.get()}},
                                    .own_process_group = false,
                                    .dies_with_parent = true,
                                    .run_as = std::nullopt,
                                    .working_directory = {}}};
    out.write_end.reset();
    PipeReader reader{std::move(out.read_end)};
    const std::string printed = reader.read_to_eof(deadline_in(30s));
    ASSERT_EQ(probe.wait_for_exit(deadline_in(10s)), exited_with(0));
    std::istringstream fields{printed};
    long waits = 0;
    double clock_ns = 0;
    double real_ns = 0;
    ASSERT_TRUE(fields >> waits >> clock_ns >> real_ns) << "the probe printed: " << printed;
    ASSERT_GT(real_ns, 0) << printed;

    // Its clock against the real one over the same stretch of its own run:
    // the speed-up itself, which a loaded machine only stretches both sides
    // of (its start-up, which may take seconds here, is left out).
    const double speed_up = clock_ns / real_ns;
    EXPECT_GT(speed_up, 10.0) << "time did not speed up: " << clock_ns / 1e6 << " ms of its clock in "
                              << real_ns / 1e6 << " real ms";
    EXPECT_LT(speed_up, 40.0) << clock_ns / 1e6 << " ms of its clock in " << real_ns / 1e6 << " real ms";
    // A 10 ms wait sleeps a real millisecond (20 ms of its clock): about a
    // hundred of them. Cut to nothing, they are tens of thousands.
    EXPECT_LE(waits, 400) << "short waits do not sleep";
    EXPECT_GE(waits, 10);
}

INSTANTIATE_TEST_SUITE_P(Calls, FasterClockTest,
                         ::testing::Values(WaitCase{"poll", false}, WaitCase{"epoll_wait", false},
                                           WaitCase{"epoll_pwait", false}, WaitCase{"poll", true},
                                           WaitCase{"epoll_wait", true}, WaitCase{"epoll_pwait", true}),
                         [](const auto& info) {
                             return std::string{info.param.call} + (info.param.shared ? "_shared" : "");
                         });

// A process's reading of its clock, in seconds, and the real moments
// (here) between which it read it.
struct Reading {
    double clock = 0;
    Clock::time_point after;
    Clock::time_point before;
};

Reading read_clock(const std::map<std::string, std::optional<std::string>>& environment)
{
    Pipe out = make_pipe();
    Reading reading;
    reading.after = Clock::now();
    ChildProcess date{SpawnRequest{.argv = {"/bin/date", "+%s.%N"},
                                   .environment_changes = environment,
                                   .descriptors = {{1, out.write_end.get()}},
                                   .own_process_group = false,
                                   .dies_with_parent = true,
                                   .run_as = std::nullopt,
                                   .working_directory = {}}};
    out.write_end.reset();
    PipeReader reader{std::move(out.read_end)};
    const std::string printed = reader.read_to_eof(deadline_in(30s));
    EXPECT_EQ(date.wait_for_exit(deadline_in(10s)), exited_with(0));
    reading.before = Clock::now();
    reading.clock = printed.empty() ? 0 : std::stod(printed);
    return reading;
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// How far the clock went between two readings, against the real time
// between them: at least the shortest and at most the longest it can have
// been (each reading lies somewhere in its process's life).
void expect_pace(const Reading& first, const Reading& second, double factor, const char* when)
{
    const double went = second.clock - first.clock;
    const double least = seconds(second.after - first.before) * factor;
    const double most = seconds(second.before - first.after) * factor;
    // Half a real second beyond either bound: date's clock has its own
    // start-up, and a sped-up reading rounds.
    EXPECT_GE(went, least - 0.5) << when << ": " << went << " s of the clock in at least " << least / factor
                                 << " real s";
    EXPECT_LE(went, most + 0.5) << when << ": " << went << " s of the clock in at most " << most / factor
                                << " real s";
}

TEST(SharedFasterClockTest, ProcessesStartedApartReadOneClockAtTheRealPaceThenFaster)
{
    constexpr int factor = 20;
    SharedFasterClock clock{factor};
    // Each process a new one: on its own clock, each would start again from
    // the real time and read about the real time.
    const Reading first = read_clock(clock.environment());
    std::this_thread::sleep_for(300ms);
    const Reading second = read_clock(clock.environment());
    expect_pace(first, second, 1, "before the speed-up");

    clock.speed_up();
    const Reading third = read_clock(clock.environment());
    std::this_thread::sleep_for(300ms);
    const Reading fourth = read_clock(clock.environment());
    expect_pace(third, fourth, factor, "after it");
    // From the one start, as if it had been that fast from then on: ahead
    // of the real time by (factor - 1) times the time since.
    const double ahead = fourth.clock - seconds(std::chrono::system_clock::now().time_since_epoch());
    EXPECT_GE(ahead, seconds(fourth.after - first.before) * (factor - 1) - 0.5);
}

}  // namespace
