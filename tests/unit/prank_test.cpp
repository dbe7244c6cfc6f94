// SPDX-License-Identifier: MIT
// The prank's lifecycle and spawner, run on the recording backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "fake_windowing.h"
#include "prank.h"

namespace {

using fake_windowing::operation;
using fake_windowing::window_record;
using fake_windowing::world;
using namespace std::chrono_literals;

// Runs dead_pixel_prank() against the fake backend and checks its output, its windows and the log
// of its calls. Each test sets up the world first, with a failure to inject or an on_idle hook
// that acts as the user, and then makes the call, which blocks until the fake loop ends.
// Afterwards the world still holds the records, destroyed windows included, so the checks come
// after the run.
const std::string banner =
    "--- Dead Pixels Started ---\n"
    "Press ESC to clear screen and exit.\n"
    "Or press Ctrl+C in this terminal window.\n";
const std::string closing_line = "Prank stopped by user.\n";

class PrankTest : public ::testing::Test {
protected:
    // What the prank writes on standard output, caught at the descriptor:
    // it writes through stdio.
    void SetUp() override { ::testing::internal::CaptureStdout(); }
    // Ends the capture for tests that did not read the output themselves.
    void TearDown() override { output(); }

    // Runs the prank; once `squares` are up, `act` is called at the next wait.
    void run_until(std::size_t squares, const std::function<void(world&)>& act)
    {
        // The flag lives in the lambda, hence mutable: on_idle runs on every pass, but act must
        // run only once even if the loop goes on after it.
        world_.on_idle = [squares, act, done = false](world& w) mutable {
            if (!done && w.squares().size() >= squares) {
                done = true;
                act(w);
            }
        };
        dead_pixel_prank();
    }

    // Everything written so far; the catching ends at the first call.
    std::string output()
    {
        // GoogleTest hands the captured text out once and then stops capturing, so it is kept for
        // later calls, the one in TearDown() included.
        if (!output_) {
            output_ = ::testing::internal::GetCapturedStdout();
        }
        return *output_;
    }

    // GoogleTest builds a new fixture for each test, so this initialiser gives each one a fresh
    // world, before SetUp() runs.
    world& world_ = fake_windowing::reset();

private:
    std::optional<std::string> output_;
};

std::size_t count(const std::vector<operation>& calls, operation op)
{
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), op));
}

TEST_F(PrankTest, ShowsAHiddenMainWindowAndAFinishedSquareEvery200Ms)
{
    std::size_t most_timers = 0;
    std::size_t squares_at_first_wait = 0;
    world_.on_idle = [&](world& w) {
        if (squares_at_first_wait == 0) {
            squares_at_first_wait = w.squares().size();
        }
        // Sampled at each wait; a maximum of 1 shows that ticks do not pile up.
        most_timers = std::max(most_timers, w.timers.size());
        if (w.squares().size() == 5) {
            w.press_escape();
        }
    };
    dead_pixel_prank();

    EXPECT_EQ(output(), banner + closing_line);
    EXPECT_TRUE(world_.windows.front().hidden);
    EXPECT_EQ(squares_at_first_wait, 1U) << "the first square comes before the loop first waits";
    EXPECT_EQ(most_timers, 1U);
    const auto squares = world_.squares();
    ASSERT_EQ(squares.size(), 5U);
    for (std::size_t i = 0; i < squares.size(); ++i) {
        const window_record& square = squares[i];
        SCOPED_TRACE("square " + std::to_string(i));
        // The clock is virtual, so the times are exact: the squares are due at 0, 200, 400, 600
        // and 800 ms.
        EXPECT_EQ(square.created_at, 200ms * static_cast<int>(i));
        EXPECT_EQ(square.width, square.height);
        EXPECT_GE(square.width, 3);
        EXPECT_LE(square.width, 15);
        EXPECT_GE(square.x, 0);
        // The upper bound is inclusive: a square may start right at the screen's edge.
        EXPECT_LE(square.x, 1920);
        EXPECT_GE(square.y, 0);
        EXPECT_LE(square.y, 1080);
        EXPECT_TRUE(square.override_redirect);
        EXPECT_TRUE(square.on_top);
        ASSERT_TRUE(square.background.has_value());
        // One check for all three channels: black adds up to 0.
        EXPECT_EQ(square.background->red + square.background->green + square.background->blue, 0);
        EXPECT_NE(square.on_press, nullptr);
        EXPECT_TRUE(square.destroyed);
    }
    EXPECT_TRUE(world_.windows.front().destroyed);
}

struct stop_gesture {
    const char* name;
    std::function<void(world&)> perform;
};

// Takes the fixture from PrankTest and adds the gesture as parameter, so the same checks run for
// each way to stop.
class StoppingTest : public PrankTest, public ::testing::WithParamInterface<stop_gesture> {};

TEST_P(StoppingTest, ClearsEverySquareAndSaysSoOnce)
{
    // The gesture comes at the wait that first sees four squares, before the next timer fires, so
    // exactly four exist at the end.
    run_until(4, GetParam().perform);

    EXPECT_EQ(output(), banner + closing_line);
    EXPECT_EQ(world_.squares().size(), 4U);
    for (const auto& w : world_.windows) {
        EXPECT_TRUE(w.destroyed);
    }
    EXPECT_EQ(count(world_.calls, operation::destroy), 1U);
}

// The last argument makes the test names from the name field; GoogleTest needs them unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Gestures, StoppingTest,
    ::testing::Values(stop_gesture{"Escape", [](world& w) { w.press_escape(); }},
                      stop_gesture{"ClickOnOldest", [](world& w) { w.click(w.squares().front().id); }},
                      stop_gesture{"ClickOnNewest", [](world& w) { w.click(w.squares().back().id); }}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST_F(PrankTest, ASecondStopRequestSaysNothing)
{
    run_until(3, [](world& w) {
        // Fetched before the stop, because click() throws for a window already destroyed; the
        // handler is then called directly, as for a click still on its way.
        const windowing::handler* on_press = w.squares().front().on_press;
        w.press_escape();
        (*on_press)(windowing::event{});
        w.press_escape();
    });

    EXPECT_EQ(output(), banner + closing_line);
}

TEST_F(PrankTest, ATickDueAfterAStopMakesNothing)
{
    // The clean-up fails, so the main window and its timer outlive the stop
    // and the tick that was due still runs.
    run_until(3, [](world& w) {
        // Fails once, before the fake marks a window or clears a timer, so both survive.
        w.failing = operation::destroy;
        w.press_escape();
        // Reached only if the failure does not escape from the Escape handler.
        ASSERT_EQ(w.timers.size(), 1U);
    });

    EXPECT_EQ(output(), banner);
    EXPECT_EQ(count(world_.calls, operation::create_toplevel), 3U);
    // One request for each of the three squares; the late tick adds none. The failed destroy() is
    // in the log, so a request from that tick would also make the event loop throw.
    EXPECT_EQ(count(world_.calls, operation::schedule_once), 3U);
    EXPECT_TRUE(world_.stalled);
    EXPECT_FALSE(world_.windows.front().destroyed);
}

// A tick that fails at one step: refused at once (the backend can tell by
// itself), or refused by the server and reported only at the end of the
// tick, by schedule_once(), after every window call seemed to succeed.
struct failing_step {
    const char* name;
    operation step;
    bool reported_late;
};

// Found by GoogleTest through the argument's type; without it a failing case would be shown as raw
// bytes.
void PrintTo(const failing_step& failing, std::ostream* out)
{
    *out << failing.name;
}

class FailingTickTest : public PrankTest, public ::testing::WithParamInterface<failing_step> {};

TEST_P(FailingTickTest, EndsSpawningSilentlyAndKeepsThePrankStoppable)
{
    const failing_step& failing = GetParam();
    world_.failing = failing.step;
    world_.failure_reported_late = failing.reported_late;
    // Counts calls of the chosen step, which a tick makes once, so two whole ticks pass first.
    world_.calls_before_failure = 2;  // the third tick fails
    world_.on_idle = [](world& w) {
        // No timer left means that spawning has ended. The click comes in the same pass, before
        // the loop would report a stall, and shows that an older square still stops the prank.
        if (w.timers.empty()) {
            w.click(w.squares().front().id);
        }
    };
    dead_pixel_prank();

    EXPECT_EQ(output(), banner + closing_line);
    // Only an immediate refusal of create_toplevel leaves two squares. Reported late, the window
    // is made before the error appears, so there are three.
    const bool made_a_window = failing.reported_late || failing.step != operation::create_toplevel;
    EXPECT_EQ(world_.squares().size(), made_a_window ? 3U : 2U) << "what was made stays";
    // The failing tick reaches schedule_once() only if it fails there, but
    // nothing is scheduled then.
    const bool reached_schedule = failing.reported_late || failing.step == operation::schedule_once;
    // The log includes the call that threw: two that passed plus the failing one make 3.
    EXPECT_EQ(count(world_.calls, operation::schedule_once), reached_schedule ? 3U : 2U);
    // Nothing after the call that threw: the next call is the stop's.
    const operation threw = failing.reported_late ? operation::schedule_once : failing.step;
    // Searched from the end, to find the last call of the operation that threw. At distance 1 a
    // single call follows it, and the next check shows that this is destroy.
    const auto failed = std::find_if(world_.calls.rbegin(), world_.calls.rend(),
                                     [threw](operation op) { return op == threw; });
    ASSERT_NE(failed, world_.calls.rend());
    EXPECT_EQ(std::distance(world_.calls.rbegin(), failed), 1) << "the stop follows the failure";
    EXPECT_EQ(world_.calls.back(), operation::destroy);
}

// schedule_once has no late variant: record() would raise the late failure within that same call,
// as the immediate one does.
INSTANTIATE_TEST_SUITE_P(
    EachStep, FailingTickTest,
    ::testing::Values(failing_step{"CreateToplevel", operation::create_toplevel, false},
                      failing_step{"ScreenSizeOf", operation::screen_size_of, false},
                      failing_step{"SetGeometry", operation::set_geometry, false},
                      failing_step{"SetOverrideRedirect", operation::set_override_redirect, false},
                      failing_step{"SetAlwaysOnTop", operation::set_always_on_top, false},
                      failing_step{"SetBackground", operation::set_background, false},
                      failing_step{"BindPrimaryButton", operation::bind_primary_button, false},
                      failing_step{"ScheduleOnce", operation::schedule_once, false},
                      failing_step{"CreateToplevelReportedLate", operation::create_toplevel, true},
                      failing_step{"SetGeometryReportedLate", operation::set_geometry, true},
                      failing_step{"SetOverrideRedirectReportedLate", operation::set_override_redirect, true},
                      failing_step{"SetAlwaysOnTopReportedLate", operation::set_always_on_top, true},
                      failing_step{"SetBackgroundReportedLate", operation::set_background, true},
                      failing_step{"BindPrimaryButtonReportedLate", operation::bind_primary_button, true}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST_F(PrankTest, AFirstTickThatFailsLeavesNothingOnTheScreenAndRunsOn)
{
    // calls_before_failure stays 0, so the very first create_toplevel throws.
    world_.failing = operation::create_toplevel;
    dead_pixel_prank();

    EXPECT_EQ(output(), banner);
    EXPECT_TRUE(world_.squares().empty());
    EXPECT_TRUE(world_.loop_started);
    EXPECT_TRUE(world_.stalled) << "only an interrupt can end it now";
}

TEST_F(PrankTest, DrawsCoverBothEndsOfEveryRangeAndNothingOutside)
{
    // A tiny screen makes each position likely to come up: with inclusive ends, x can be 0, 1 or 2
    // and y 0 or 1.
    world_.screen = {2, 1};
    // With 13 sizes drawn evenly, 600 squares miss a given one with a chance of (12/13)^600, about
    // 1 in 10^21. The virtual clock makes the two minutes of ticks pass at once.
    run_until(600, [](world& w) { w.press_escape(); });

    std::set<int> sizes;
    std::set<int> xs;
    std::set<int> ys;
    for (const auto& square : world_.squares()) {
        sizes.insert(square.width);
        xs.insert(square.x);
        ys.insert(square.y);
    }
    // Comparing whole sets checks both things together: a value never drawn and one out of range
    // each make them differ.
    EXPECT_EQ(sizes, (std::set<int>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(xs, (std::set<int>{0, 1, 2}));
    EXPECT_EQ(ys, (std::set<int>{0, 1}));
}

TEST_F(PrankTest, ReadsTheScreenSizeAnewOnEveryTick)
{
    world_.on_idle = [](world& w) {
        if (w.squares().size() == 3) {
            // On a screen of no size, 0 is the only position left, so a size remembered from an
            // earlier tick would show up as other coordinates.
            w.screen = {0, 0};
        }
        if (w.squares().size() == 20) {
            w.press_escape();
        }
    };
    dead_pixel_prank();

    const auto squares = world_.squares();
    ASSERT_EQ(squares.size(), 20U);
    // The first three squares were placed on the full screen, so the check starts with the fourth.
    for (std::size_t i = 3; i < squares.size(); ++i) {
        EXPECT_EQ(squares[i].x, 0) << "square " << i;
        EXPECT_EQ(squares[i].y, 0) << "square " << i;
    }
}

TEST_F(PrankTest, WithoutAWindowingSystemItFailsBeforeWritingAnything)
{
    world_.failing = operation::open_main_window;

    // Here the failure must reach the caller, unlike one in a tick, which only ends the spawning.
    EXPECT_THROW(dead_pixel_prank(), windowing::failure);
    // Empty output means that the banner is not written until the main window has been opened.
    EXPECT_EQ(output(), "");
}

}  // namespace
