// SPDX-License-Identifier: MIT
// The program where there is nothing to show squares on, or no way to show
// them: on the tests' own compositor (fake_compositor.cpp), whose output
// has no area or is not there, or which never configures a layer surface.
// What the program asks of it is read from the requests it logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "compositor.h"
#include "program.h"

namespace wayland_test {
namespace {

using namespace std::chrono_literals;

const std::string layer_surface_made = "zwlr_layer_shell_v1.get_layer_surface";
const std::string buffer_shown = "wl_surface.attach";

class FakeCompositor {
public:
    explicit FakeCompositor(const std::vector<std::string>& arguments)
    {
        CompositorStart how;
        how.name = "fake-compositor";
        how.argv = {compositor_.runtime_dir().copy_program(FAKE_COMPOSITOR_PATH, "fake-compositor")};
        how.argv.insert(how.argv.end(), arguments.begin(), arguments.end());
        how.argv.emplace_back("@READY@");
        compositor_.start(how);
    }

    const HeadlessCompositor& compositor() const { return compositor_; }

    // Until the request has come at least times times; false at the deadline.
    bool wait_for(const std::string& request, long times, Clock::time_point deadline) const
    {
        while (count(request) < times) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);  // the log is a file: read it again shortly
        }
        return true;
    }

    // Killed, as a crash would.
    void crash() { compositor_.crash(); }

    // As a monitor switched on would: the output (made if there is none)
    // gets an area of 640x480.
    void switch_output_on() const { ::kill(compositor_.pid(), SIGUSR1); }

    // How many times a request has come, from the log.
    long count(const std::string& request) const
    {
        std::ifstream log{compositor_.log_path()};
        long found = 0;
        for (std::string line; std::getline(log, line);) {
            found += line == request ? 1 : 0;
        }
        return found;
    }

private:
    HeadlessCompositor compositor_{"fake-compositor"};
};

std::string seconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::to_string(std::chrono::duration<double>(to - from).count()) + " s";
}

// An output with nothing to show squares on from the start: the banner,
// then after a few seconds one line saying why nothing shows, the program
// waiting. When the output gets an area, the squares come, one after the
// other; Ctrl+C ends it as always.
struct NoAreaCase {
    const char* name;
    std::vector<std::string> arguments;
};

void PrintTo(const NoAreaCase& c, std::ostream* out)
{
    *out << c.name;
}

class NoAreaTest : public ::testing::TestWithParam<NoAreaCase> {};

TEST_P(NoAreaTest, SaysWhyNothingShowsWaitsAndGoesOnWhenTheOutputComes)
{
    const FakeCompositor fake{GetParam().arguments};
    ProgramRun run = start_program_on(fake.compositor(), DEAD_PIXELS_PATH);
    ASSERT_EQ(run.await_banner(deadline_in(20s)), banner_lines);
    const auto banner_seen = Clock::now();

    // The line is due a few seconds after the banner by the program's
    // clock; a loaded machine only makes it later, so it is awaited far
    // longer than that, and how long it took is said. That it did not come
    // at once holds on any machine: the margin below the few seconds is
    // for this test's own reading of the banner, if the load delayed it.
    const std::optional<std::string> report = run.err.read_line(deadline_in(30s));
    ASSERT_TRUE(report) << "nothing on the error stream in 30 s; "
                        << run.process.wait_for_exit(deadline_in(0s));
    const auto reported = Clock::now();
    EXPECT_GE(reported - banner_seen, 1s) << "reported at once, not after a few seconds: " << *report;
    std::cout << "the wait reported " << seconds_between(banner_seen, reported) << " after the banner"
              << std::endl;
    EXPECT_NE(report->find("no output"), std::string::npos) << *report;
    EXPECT_NE(report->find(fake.compositor().displays().wayland_display), std::string::npos) << *report;
    EXPECT_EQ(run.process.wait_for_exit(deadline_in(0s)), ProcessEnd{}) << "it did not wait";
    EXPECT_EQ(fake.count(layer_surface_made), 0) << "a surface for squares where there is no area";

    fake.switch_output_on();
    ASSERT_TRUE(fake.wait_for(layer_surface_made, 1, deadline_in(10s)))
        << "no surface for squares once the output has an area";
    // A buffer shown at each tick (and more where a square touches two
    // tiles): squares keep coming, not only the first.
    EXPECT_TRUE(fake.wait_for(buffer_shown, 8, deadline_in(20s)))
        << fake.count(buffer_shown) << " buffers shown since the output came";
    EXPECT_EQ(run.err.read_available(), "") << "more on the error stream";
    EXPECT_EQ(run.out.read_available(), "");

    run.process.send_signal(SIGINT);
    EXPECT_EQ(run.process.wait_for_exit(deadline_in(10s)), killed_by(SIGINT));
    EXPECT_EQ(run.out.read_to_eof(deadline_in(5s)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, NoAreaTest,
    ::testing::Values(NoAreaCase{"NoOutput", {}}, NoAreaCase{"ModeOfNoSize", {"--output", "0x0@1"}},
                      NoAreaCase{"NegativeMode", {"--output", "-640x-480@1"}},
                      NoAreaCase{"ScaleLeavingNoWholePixel", {"--output", "1280x720@1000"}}),
    [](const auto& info) { return std::string{info.param.name}; });

// The compositor gone while the program waits for an output: it ends as it
// does whenever the compositor goes, with status 1 and a line saying so.
TEST(NoAreaWaitTest, CompositorGoneWhileWaitingEndsWithStatus1)
{
    FakeCompositor fake{{"--output", "0x0@1"}};
    ProgramRun run = start_program_on(fake.compositor(), DEAD_PIXELS_PATH);
    ASSERT_EQ(run.await_banner(deadline_in(20s)), banner_lines);
    ASSERT_TRUE(run.err.read_line(deadline_in(20s))) << "no word of the wait";
    fake.crash();
    EXPECT_EQ(run.process.wait_for_exit(deadline_in(10s)), exited_with(1));
    const std::string report = run.err.read_to_eof(deadline_in(5s));
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    EXPECT_NE(report.find("Wayland compositor at"), std::string::npos) << report;
    EXPECT_EQ(run.out.read_to_eof(deadline_in(5s)), "");
}

// A compositor that never configures a layer surface: nothing can ever show.
// The program gives up after a while with one line and status 1, having
// shown no buffer.
TEST(NeverConfiguredTest, EndsWithStatus1AndOneLineAfterAWhile)
{
    const FakeCompositor fake{{"--output", "640x480@1", "--no-configure"}};
    ProgramRun run = start_program_on(fake.compositor(), DEAD_PIXELS_PATH);
    ASSERT_EQ(run.await_banner(deadline_in(20s)), banner_lines);
    const auto banner_seen = Clock::now();
    ASSERT_TRUE(fake.wait_for(layer_surface_made, 1, deadline_in(10s))) << "no surface for squares asked for";

    EXPECT_EQ(run.process.wait_for_exit(deadline_in(90s)), exited_with(1));
    const auto ended = Clock::now();
    // It gives up after 20 s of its clock; a load that delayed this test's
    // reading of the banner shortens what is seen here, by far less than
    // the 15 s of margin.
    EXPECT_GE(ended - banner_seen, 5s) << "gave up too soon: " << seconds_between(banner_seen, ended);
    const std::string report = run.err.read_to_eof(deadline_in(5s));
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    EXPECT_NE(report.find("configured"), std::string::npos) << report;
    EXPECT_EQ(run.out.read_to_eof(deadline_in(5s)), "");
    EXPECT_EQ(fake.count(buffer_shown), 0) << "a buffer shown before any configure";
}

}  // namespace
}  // namespace wayland_test
