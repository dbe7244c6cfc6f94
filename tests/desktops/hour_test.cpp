// SPDX-License-Identifier: MIT
// An hour of the prank on GNOME, in minutes: the real program on a headless
// mutter through XWayland, its clock sped up twenty times (libfaketime), to
// 18,000 squares, the count an hour makes at one square per 200 ms. Neither
// the program nor XWayland dies on the way (a lost connection to XWayland
// is its death), no black pixel ever turns back, and then a left click
// (XTEST) on the oldest square clears the screen at once: the closing line
// once, exit status 0. The screen is what XWayland holds of the program's
// windows (desktops.h); too full to tell squares apart, it is read by its
// black pixels: how many (which gives the number of squares made) and that
// none of them turns back. The run is the one every hour test shares
// (long_run.h); this is its mutter and how the screen is seen and clicked.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "desktops.h"
#include "faketime.h"
#include "long_run.h"

namespace desktop_test {
namespace {

using namespace std::chrono_literals;

class MutterLongRunTest : public ::testing::TestWithParam<LongRunCase> {
protected:
    void SetUp() override
    {
        try {
            // A large output: at 18,000 squares about half of it is still clear.
            desktop = start_desktop(Kind::mutter, {.width = 1920, .height = 1080, .scale = 1});
        } catch (const std::exception& error) {
            FAIL() << "mutter could not be started here: " << error.what();
        }
    }

    std::unique_ptr<Desktop> desktop;
};

TEST_P(MutterLongRunTest, NeitherDiesNoSquareGoesAndAClickOnTheOldestClearsAtOnce)
{
    ProgramRun run = desktop->start_program(DEAD_PIXELS_PATH, faster_clock(long_run_speed_up));
    EXPECT_EQ(run.await_banner(deadline_in(20s)), banner_lines);
    Scene first;
    const auto first_by = deadline_in(20s);
    while (first.patches.empty()) {
        first = desktop->look();
        ASSERT_LT(Clock::now(), first_by) << "no square came";
    }
    const auto first_seen = Clock::now();
    // One of the first squares: at this pace a look may already show a few.
    const Rect oldest = first.patches.front().bounds;

    LongRunScreen<Image> screen = whole_screen([this] { return desktop->screenshot(); });
    screen.click = [this](ScreenPoint at) { desktop->click(at.x, at.y); };
    screen.others_ended = [this]() -> std::optional<std::string> {
        if (desktop->compositor().running()) {
            return std::nullopt;
        }
        return "mutter died:\n" + desktop->compositor().log_tail();
    };
    // A lost connection to XWayland is its death.
    screen.failure_context = [this] {
        return " (XWayland died); mutter's log:\n" + desktop->compositor().log_tail();
    };
    run_for_an_hour(run, screen, {oldest.x + oldest.width / 2, oldest.y + oldest.height / 2}, first_seen,
                    {.squares = GetParam().squares, .pause = 1s});
}

INSTANTIATE_TEST_SUITE_P(SpedUp, MutterLongRunTest, ::testing::ValuesIn(long_run_cases), long_run_case_name);

}  // namespace
}  // namespace desktop_test
