// SPDX-License-Identifier: MIT
// The compositor harness's own tests, on stand-ins made of sh: readiness,
// the failures it must name plainly, and that nothing a compositor started
// outlives stop(), in its group or out of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>

#include "compositor.h"

namespace {

using namespace test_support;
using namespace std::chrono_literals;

std::string start_failure(HeadlessCompositor& compositor, const CompositorStart& how)
{
    try {
        compositor.start(how);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(it started)";
}

pid_t pid_in(const HeadlessCompositor& compositor, const std::string& name)
{
    std::ifstream file{compositor.runtime_dir().path() + "/" + name};
    pid_t pid = 0;
    file >> pid;
    return pid;
}

// Gone and reaped: no process of that id, not even a zombie.
bool gone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(HeadlessCompositor, IsReadyWhenItsCommandReportsAndTellsItsClientsWhatItSaw)
{
    HeadlessCompositor compositor{"stand-in"};
    // The stand-in runs the command itself, as a compositor would once up,
    // with the displays it gives its clients.
    compositor.start({.name = "stand-in",
                      .argv = {"/bin/sh", "-c", "@READY_SCRIPT@"},
                      .environment = {{"WAYLAND_DISPLAY", "wayland-7"}, {"DISPLAY", ":7"}}});
    EXPECT_EQ(compositor.displays().wayland_display, "wayland-7");
    EXPECT_EQ(compositor.displays().x_display, ":7");
    EXPECT_TRUE(compositor.running());
    const Environment client = compositor.client_environment();
    EXPECT_EQ(client.at("WAYLAND_DISPLAY"), "wayland-7");
    EXPECT_EQ(client.at("XDG_RUNTIME_DIR"), compositor.runtime_dir().path());
}

// As sway does: the command comes from a configuration file, written
// before the start, and runs in a session of its own.
TEST(HeadlessCompositor, IsReadyWhenTheCommandOfItsConfigurationReports)
{
    HeadlessCompositor compositor{"stand-in"};
    compositor.runtime_dir().write_file("config", "/bin/sh " + compositor.write_ready_script() + "\n");
    compositor.start({.name = "stand-in",
                      .argv = {"/bin/sh", "-c", "read -r command < config; setsid $command & wait"},
                      .environment = {{"WAYLAND_DISPLAY", "wayland-3"}, {"XAUTHORITY", "/tmp/auth"}}});
    EXPECT_EQ(compositor.displays().wayland_display, "wayland-3");
    EXPECT_EQ(compositor.displays().x_display, "");
    EXPECT_EQ(compositor.displays().xauthority, "/tmp/auth");
    EXPECT_EQ(compositor.client_environment().at("DISPLAY"), std::nullopt);
}

TEST(HeadlessCompositor, OneThatEndsWhileStartingSaysHowAndWhatItLogged)
{
    HeadlessCompositor compositor{"stand-in"};
    const std::string why = start_failure(
        compositor, {.name = "stand-in", .argv = {"/bin/sh", "-c", "echo no output found >&2; exit 3"}});
    EXPECT_NE(why.find("stand-in ended while starting (exited with status 3)"), std::string::npos) << why;
    EXPECT_NE(why.find("no output found"), std::string::npos) << why;
}

TEST(HeadlessCompositor, OneThatNeverReportsFailsAtItsLimit)
{
    HeadlessCompositor compositor{"stand-in"};
    const auto started = Clock::now();
    const std::string why = start_failure(
        compositor,
        {.name = "stand-in", .argv = {"/bin/sleep", "60"}, .start_limit = std::chrono::seconds{1}});
    EXPECT_NE(why.find("gave no sign of readiness in 1 s"), std::string::npos) << why;
    // Its limit is 1 s and its stand-in sleeps a minute: a bound ten times
    // the limit tells one from the other on any machine.
    const auto took = Clock::now() - started;
    EXPECT_LT(took, 10s) << "gave up after "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(HeadlessCompositor, OneThatCannotBeExecutedSaysSo)
{
    HeadlessCompositor compositor{"stand-in"};
    const std::string why =
        start_failure(compositor, {.name = "stand-in", .argv = {"/nonexistent/compositor"}});
    EXPECT_NE(why.find("stand-in could not be started"), std::string::npos) << why;
}

// What a compositor leaves: a child in its group, one in a session of its
// own (as kwin starts its command), and its start-up command.
struct Ending {
    const char* name;
    bool crash_first;
};

class Leftovers : public ::testing::TestWithParam<Ending> {};

TEST_P(Leftovers, NothingItStartedOutlivesStop)
{
    HeadlessCompositor compositor{"stand-in"};
    compositor.start({.name = "stand-in",
                      .argv = {"/bin/sh", "-c",
                               "sleep 600 & echo $! > in-group; setsid sleep 600 & echo $! > own-session; "
                               "/bin/sh -c \"$0\" & wait",
                               "@READY_SCRIPT@"}});
    const pid_t in_group = pid_in(compositor, "in-group");
    const pid_t own_session = pid_in(compositor, "own-session");
    ASSERT_GT(in_group, 0);
    ASSERT_GT(own_session, 0);
    ASSERT_FALSE(gone(own_session));
    if (GetParam().crash_first) {
        compositor.crash();
        EXPECT_FALSE(compositor.running());
    }
    compositor.stop();
    EXPECT_TRUE(gone(in_group));
    EXPECT_TRUE(gone(own_session));
}

INSTANTIATE_TEST_SUITE_P(After, Leftovers, ::testing::Values(Ending{"Stop", false}, Ending{"Crash", true}),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
