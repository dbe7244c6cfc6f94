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
// none of them turns back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "desktops.h"
#include "faketime.h"
#include "square_count.h"

namespace desktop_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr int speed_up = 20;

long ms(Clock::duration d)
{
    return static_cast<long>(duration_cast<milliseconds>(d).count());
}

struct LongRunCase {
    const char* name;
    double squares;
};

void PrintTo(const LongRunCase& c, std::ostream* out)
{
    *out << c.name;
}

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

    // The screen now; a lost connection (XWayland gone) fails the test.
    Image screen(double made)
    {
        try {
            return desktop->screenshot();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "after about " << std::lround(made) << " squares: " << error.what()
                          << " (XWayland died); mutter's log:\n"
                          << desktop->compositor().log_tail();
            throw;
        }
    }

    std::unique_ptr<Desktop> desktop;
};

TEST_P(MutterLongRunTest, NeitherDiesNoSquareGoesAndAClickOnTheOldestClearsAtOnce)
{
    const double wanted = GetParam().squares;
    ProgramRun run = desktop->start_program(DEAD_PIXELS_PATH, faster_clock(speed_up));
    EXPECT_EQ(read_lines(run.out, banner_lines.size(), deadline_in(20s)), banner_lines);
    Scene first;
    const auto first_by = deadline_in(20s);
    while (first.patches.empty()) {
        first = desktop->look();
        ASSERT_LT(Clock::now(), first_by) << "no square came";
    }
    const auto first_seen = Clock::now();
    // One of the first squares: at this pace a look may already show a few.
    const Rect oldest = first.patches.front().bounds;
    const int oldest_x = oldest.x + oldest.width / 2;
    const int oldest_y = oldest.y + oldest.height / 2;

    const Image earliest = screen(1);
    const long pixels = static_cast<long>(earliest.width) * earliest.height;
    Image previous = earliest;
    double made = 0;
    long black_count = 0;
    // Twenty times the pace makes 100 squares a second; three times as long
    // is allowed for a loaded machine.
    const auto deadline = deadline_in(std::chrono::seconds{static_cast<long>(wanted / 100.0 * 3.0) + 60});
    auto reported = Clock::now();
    while (made < wanted) {
        // The pause between looks watches the error stream: a lost X server
        // is reported there, and ends the program.
        const auto report = run.err.read_line(deadline_in(1s));
        ASSERT_FALSE(report) << "after about " << std::lround(made) << " squares: " << *report;
        ASSERT_EQ(run.process.wait_for_exit(deadline_in(0s)), ProcessEnd{})
            << "it ended after about " << std::lround(made) << " squares";
        ASSERT_TRUE(desktop->compositor().running())
            << "mutter died after about " << std::lround(made) << " squares:\n"
            << desktop->compositor().log_tail();
        const Image now = screen(made);
        const auto lost = first_black_lost(previous, now);
        ASSERT_FALSE(lost) << "a black pixel at " << lost->x << ',' << lost->y << " turned back, after about "
                           << std::lround(made) << " squares";
        black_count = black_pixels(now);
        made = squares_from_black(black_count, pixels);
        previous = now;
        if (Clock::now() - reported > 30s) {
            reported = Clock::now();
            std::cout << "about " << std::lround(made) << " squares after "
                      << ms(reported - first_seen) / 1000 << " s" << std::endl;
        }
        ASSERT_LT(Clock::now(), deadline) << "about " << std::lround(made) << " squares by the deadline";
    }
    const auto elapsed = Clock::now() - first_seen;
    const double per_second = made / (static_cast<double>(ms(elapsed)) / 1000.0);
    std::cout << "about " << std::lround(made) << " squares (" << black_count << " black pixels) in "
              << ms(elapsed) / 1000 << " s: " << std::lround(per_second) << " a second (5 at the real pace)"
              << std::endl;
    EXPECT_GT(per_second, 25.0) << "time did not speed up";
    ASSERT_EQ(previous.at(oldest_x, oldest_y), black) << "the oldest square is gone";

    // The stop: every square off the screen in one step, so no look shows
    // some of them left.
    desktop->click(oldest_x, oldest_y);
    const auto clicked = Clock::now();
    const auto clear_deadline = deadline_in(60s);
    for (;;) {
        const long left = black_pixels(screen(made));
        if (left == 0) {
            break;
        }
        // More may have come between the last look and the click.
        ASSERT_GE(left, black_count) << "some squares left, some gone";
        ASSERT_LT(Clock::now(), clear_deadline) << left << " black pixels a minute after the click";
    }
    const auto clear = Clock::now() - clicked;
    std::cout << "click to clear screen at about " << std::lround(made) << " squares: " << ms(clear) << " ms"
              << std::endl;
    EXPECT_LT(clear, 5s);
    EXPECT_EQ(run.out.read_line(deadline_in(10s)), closing_line);
    EXPECT_EQ(run.process.wait_for_exit(deadline_in(10s)), exited_with(0));
    EXPECT_EQ(run.out.read_to_eof(deadline_in(5s)), "") << "more after the closing line";
    EXPECT_EQ(run.err.read_to_eof(deadline_in(5s)), "");
    EXPECT_TRUE(desktop->compositor().running()) << "mutter died at the stop";
}

INSTANTIATE_TEST_SUITE_P(SpedUp, MutterLongRunTest,
                         ::testing::Values(LongRunCase{"AThousandSquares", 1000.0},
                                           LongRunCase{"AnHour18000Squares", 18000.0}),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace desktop_test
