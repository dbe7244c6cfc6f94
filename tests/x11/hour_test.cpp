// SPDX-License-Identifier: MIT
// An hour of the prank under picom, in minutes: the real program on an Xvfb
// of 1920x1080 composited by a real picom (Debian's sample configuration),
// its clock sped up twenty times (libfaketime), to 18,000 squares, the count
// an hour makes at one square per 200 ms. Neither the program nor picom
// dies on the way, no black pixel of the screen ever turns back (those seen
// at 1,000 squares are black still at 18,000), and then a left click on the
// oldest square clears the screen at once: the closing line once, exit
// status 0. The screen is read from the root, where picom draws; too full
// to tell squares apart, it is read by its black pixels: how many (which
// gives the number of squares made) and that none of them turns back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>

#include "compositors.h"
#include "faketime.h"
#include "harness.h"
#include "square_count.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr int speed_up = 20;
constexpr std::uint8_t primary_button = 1;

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

class PicomLongRunTest : public ::testing::TestWithParam<LongRunCase> {
public:
    WhiteDesk desk{"1920x1080x24"};
    std::optional<Picom> picom;
};

TEST_P(PicomLongRunTest, NeitherDiesNoSquareGoesAndAClickOnTheOldestClearsAtOnce)
{
    const double wanted = GetParam().squares;
    ASSERT_NO_THROW(picom.emplace(desk.observer, desk.server.display()));
    DeadPixelsRun run =
        start_dead_pixels(desk.server.display(), StandardOutput::piped, faster_clock(speed_up));

    // One of the first squares, from the program's own windows: at this
    // pace a look may already show a few.
    std::optional<Point> oldest;
    const auto first_by = deadline_in(20s);
    while (!oldest) {
        const Image held = program_picture(desk.observer, {picom->client()}, white);
        for (std::size_t i = 0; i < held.pixels.size() && !oldest; ++i) {
            if (held.pixels[i] == black) {
                // The top-left pixel of the topmost square: its middle is a
                // few pixels down and right, in a square of 3 px at least.
                oldest = Point{static_cast<int>(i % static_cast<std::size_t>(held.width)) + 1,
                               static_cast<int>(i / static_cast<std::size_t>(held.width)) + 1};
            }
        }
        ASSERT_LT(Clock::now(), first_by) << "no square came";
    }
    const auto first_seen = Clock::now();

    const Image earliest = desk.screenshot();
    const long pixels = static_cast<long>(earliest.width) * earliest.height;
    Image previous = earliest;
    std::optional<Image> at_a_thousand;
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
        ASSERT_EQ(run.process.wait_for_exit(Clock::now()), ProcessEnd{})
            << "it ended after about " << std::lround(made) << " squares";
        ASSERT_EQ(picom->end(), ProcessEnd{})
            << "picom ended after about " << std::lround(made) << " squares:\n"
            << picom->messages();
        Image now = desk.screenshot();
        const auto lost = first_black_lost(previous, now, desk.ignored());
        ASSERT_FALSE(lost) << "a black pixel at " << lost->x << ',' << lost->y << " turned back, after about "
                           << std::lround(made) << " squares";
        black_count = black_pixels(now, desk.ignored());
        made = squares_from_black(black_count, pixels);
        previous = std::move(now);
        if (!at_a_thousand && made >= 1000) {
            at_a_thousand = previous;
        }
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
    ASSERT_TRUE(at_a_thousand);
    EXPECT_FALSE(first_black_lost(*at_a_thousand, previous, desk.ignored()))
        << "a square seen at 1,000 squares is gone";
    ASSERT_EQ(previous.at(oldest->x, oldest->y), black) << "the oldest square is gone";

    // The stop: every square off the screen in one step, so no look shows
    // some of them left; picom fades the windows out (a third of a second
    // with the sample configuration), which leaves no pixel black.
    desk.input.move_pointer_to(*oldest);
    desk.input.click(primary_button);
    const auto clicked = Clock::now();
    desk.park_pointer();
    const auto clear_deadline = deadline_in(60s);
    for (;;) {
        const long left = black_pixels(desk.screenshot(), desk.ignored());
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
    EXPECT_EQ(run.out.read_to_eof(deadline_in(10s)), banner + closing_line);
    EXPECT_EQ(run.process.wait_for_exit(deadline_in(10s)), exited_with(0));
    EXPECT_EQ(run.err.read_to_eof(deadline_in(5s)), "");
    EXPECT_EQ(picom->end(), ProcessEnd{}) << "picom ended at the stop:\n" << picom->messages();
}

INSTANTIATE_TEST_SUITE_P(SpedUp, PicomLongRunTest,
                         ::testing::Values(LongRunCase{"AThousandSquares", 1000.0},
                                           LongRunCase{"AnHour18000Squares", 18000.0}),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
