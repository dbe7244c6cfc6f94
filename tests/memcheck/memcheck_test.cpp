// SPDX-License-Identifier: MIT
// dead-pixels under Valgrind memcheck on a private Xvfb: whole runs of the
// real program, from start-up through a few seconds of squares to each way
// it ends by itself, must make no invalid access, use no uninitialised value
// and lose no memory (definitely or indirectly). Valgrind's report goes to a
// log file of its own, shown in full when a run fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

// Valgrind's exit status when it found an error, apart from the program's own 0 and 1.
constexpr int valgrind_error_status = 99;

// Valgrind makes the program many times slower; generous, as the machine may be busy.
constexpr auto valgrind_patience = 60s;

// A few seconds of squares at one every 200 ms.
constexpr std::size_t squares_before_stopping = 15;

std::string contents_of(const std::string& path)
{
    std::ifstream file{path};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// One run of the program under memcheck.
struct MemcheckRun {
    std::string log_path;
    ChildProcess process;
    PipeReader out;
    PipeReader err;
};

MemcheckRun start_under_memcheck(const std::optional<std::string>& display, const std::string& name)
{
    const std::string log_path = std::string{LOG_DIRECTORY} + "/" + name + ".log";
    std::remove(log_path.c_str());
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    ChildProcess process{SpawnRequest{
        .argv = {VALGRIND_PATH, "--tool=memcheck",
                 "--error-exitcode=" + std::to_string(valgrind_error_status), "--leak-check=full",
                 "--errors-for-leak-kinds=definite,indirect", "--show-leak-kinds=definite,indirect",
                 "--track-origins=yes", "--num-callers=40", "--gen-suppressions=all",
                 "--log-file=" + log_path, DEAD_PIXELS_PATH},
        .environment_changes = {{"DISPLAY", display}},
        .descriptors = {{0, dev_null_descriptor}, {1, out.write_end.get()}, {2, err.write_end.get()}},
    }};
    return {log_path, std::move(process), PipeReader{std::move(out.read_end)},
            PipeReader{std::move(err.read_end)}};
}

struct Desktop {
    XvfbServer server;
    Observer observer{server.display()};
    FakeInput input{observer};
    // White below the squares, so that the screen shows them.
    xcb_window_t desktop_window = observer.create_ordinary_window(observer.screen_rect());
};

// Stops the run the way a user would; fails the test when it cannot.
using Stop = std::function<void(Desktop&)>;

void click_a_square(Desktop& desktop)
{
    const std::optional<Point> point = point_on_a_square(desktop.observer.screenshot());
    ASSERT_TRUE(point) << "no square on the screen";
    desktop.input.click_at(*point, primary_button);
}

void press_escape_on_a_square(Desktop& desktop)
{
    const xcb_window_t square = desktop.observer.shown_program_windows().back();
    desktop.observer.set_input_focus(square);
    ASSERT_EQ(desktop.observer.input_focus(), square);
    desktop.input.tap_key(keysym_escape);
}

struct MemcheckCase {
    std::string name;
    bool with_display = true;
    Stop stop;  // with a display: how the user stops it
    ProcessEnd expected_end;
    std::string expected_output;
    std::string expected_error_start;  // empty: nothing at all on standard error
};

void PrintTo(const MemcheckCase& memcheck_case, std::ostream* out)
{
    *out << memcheck_case.name;
}

class MemcheckTest : public ::testing::TestWithParam<MemcheckCase> {};

TEST_P(MemcheckTest, RunsCleanFromStartToExit)
{
    ASSERT_STRNE(VALGRIND_PATH, "") << "valgrind was not found when the build was configured: install it "
                                       "(scripts/install-packages valgrind) and configure again";
    const MemcheckCase& memcheck_case = GetParam();
    std::optional<Desktop> desktop;
    if (memcheck_case.with_display) {
        desktop.emplace();
    }
    MemcheckRun run = start_under_memcheck(
        desktop ? std::optional<std::string>{desktop->server.display()} : std::nullopt, memcheck_case.name);

    if (desktop) {
        ASSERT_TRUE(
            desktop->observer.wait_for_squares(squares_before_stopping, deadline_in(valgrind_patience)))
            << "too few squares shown; the run is " << run.process.wait_for_exit(Clock::now()) << "\n"
            << contents_of(run.log_path);
        memcheck_case.stop(*desktop);
        if (HasFatalFailure()) {
            return;
        }
    }

    const ProcessEnd end = run.process.wait_for_exit(deadline_in(valgrind_patience));
    const std::string log = contents_of(run.log_path);
    EXPECT_EQ(end, memcheck_case.expected_end) << "memcheck's report:\n" << log;
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << "memcheck's report:\n" << log;
    // The program itself behaved as usual all the while.
    EXPECT_EQ(run.out.read_to_eof(deadline_in(valgrind_patience)), memcheck_case.expected_output);
    const std::string error = run.err.read_to_eof(deadline_in(valgrind_patience));
    if (memcheck_case.expected_error_start.empty()) {
        EXPECT_EQ(error, "");
    } else {
        EXPECT_EQ(error.rfind(memcheck_case.expected_error_start, 0), 0u) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, MemcheckTest,
                         ::testing::Values(MemcheckCase{"StoppedByAClick", true, click_a_square,
                                                        exited_with(0), banner_output + closing_output, ""},
                                           MemcheckCase{"StoppedByEscape", true, press_escape_on_a_square,
                                                        exited_with(0), banner_output + closing_output, ""},
                                           // Start-up fails: the error path must free what it took, too.
                                           MemcheckCase{
                                               "NoDisplay", false, {}, exited_with(1), "", "dead-pixels: "}),
                         [](const ::testing::TestParamInfo<MemcheckCase>& info) { return info.param.name; });

}  // namespace
