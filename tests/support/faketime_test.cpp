// SPDX-License-Identifier: MIT
// The faster clock (faketime.h): time goes twenty times as fast, and a wait
// shorter than a real millisecond's worth still sleeps, whichever call makes
// it, where libfaketime alone cuts it to nothing and the waiter spins.
#include <gtest/gtest.h>

#include <string>

#include "faketime.h"
#include "fd.h"
#include "process.h"

namespace {

using namespace test_support;
using namespace std::chrono_literals;

struct WaitCase {
    const char* call;
};

void PrintTo(const WaitCase& wait_case, std::ostream* out)
{
    *out << wait_case.call;
}

class FasterClockTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(FasterClockTest, TheClockGoesTwentyTimesAsFastAndShortWaitsStillSleep)
{
    Pipe out = make_pipe();
    const auto started = Clock::now();
    ChildProcess probe{SpawnRequest{.argv = {SHORT_WAITS_PROBE_PATH, GetParam().call},
                                    .environment_changes = faster_clock(20),
                                    .descriptors = {{1, out.write_end.get()}},
                                    .own_process_group = false,
                                    .dies_with_parent = true,
                                    .run_as = std::nullopt,
                                    .working_directory = {}}};
    out.write_end.reset();
    PipeReader reader{std::move(out.read_end)};
    const std::string printed = reader.read_to_eof(deadline_in(30s));
    const auto took = Clock::now() - started;
    ASSERT_EQ(probe.wait_for_exit(deadline_in(10s)), exited_with(0));
    ASSERT_FALSE(printed.empty());
    const long waits = std::stol(printed);

    // Two seconds of its clock are a tenth of a second here; a loaded
    // machine may take longer, but not twenty times as long.
    EXPECT_LT(took, 2s) << "time did not speed up";
    // A 10 ms wait sleeps a real millisecond (20 ms of its clock): about a
    // hundred of them. Cut to nothing, they are tens of thousands.
    EXPECT_LE(waits, 400) << "short waits do not sleep";
    EXPECT_GE(waits, 10);
}

INSTANTIATE_TEST_SUITE_P(Calls, FasterClockTest,
                         ::testing::Values(WaitCase{"poll"}, WaitCase{"epoll_wait"}, WaitCase{"epoll_pwait"}),
                         [](const auto& info) { return std::string{info.param.call}; });

}  // namespace
