// SPDX-License-Identifier: MIT
// An hour of the prank in minutes: the real program on a headless sway with
// its clock sped up twenty times (libfaketime), to 18,000 squares, the
// count an hour makes at one square per 200 ms. Never dropped by the
// compositor, every square still where it was put, and then a click on the
// oldest clears the screen at once. Too full to tell squares apart, the
// screen is read by its black pixels: how many (which gives the number of
// squares made) and that none of them ever turns back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"
#include "square_count.h"

namespace wayland_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr int speed_up = 20;

// Pixels of the image outside ignored (the pointer's image, clipped).
long pixels_outside(const Image& image, const std::vector<Rect>& ignored)
{
    long inside = 0;
    for (const Rect& r : ignored) {
        const int w = std::max(0, std::min(r.x + r.width, image.width) - std::max(r.x, 0));
        const int h = std::max(0, std::min(r.y + r.height, image.height) - std::max(r.y, 0));
        inside += static_cast<long>(w) * h;
    }
    return static_cast<long>(image.width) * image.height - inside;
}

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

class LongRunTest : public WaylandTest, public ::testing::WithParamInterface<LongRunCase> {
protected:
    // A large output: at 18,000 squares about half of it is still clear.
    SwayOptions sway_options() const override
    {
        SwayOptions options;
        options.width = 1920;
        options.height = 1080;
        return options;
    }
};

TEST_P(LongRunTest, NeverDroppedEverySquareStaysAndAClickOnTheOldestClearsAtOnce)
{
    const double wanted = GetParam().squares;
    ProgramRun run = start(faster_clock(speed_up));
    expect_banner(run);
    const Scene first = sway->wait_for_blobs(1, deadline_in(20s));
    const auto first_seen = Clock::now();
    const auto oldest =
        std::find_if(first.patches.begin(), first.patches.end(), [](const Patch& b) { return b.solid(); });
    ASSERT_NE(oldest, first.patches.end());
    const Rect oldest_centre = oldest->centre_logical(1);

    // Time sped up: 50 squares take 10 s at the real pace.
    sway->wait_for_blobs(50, deadline_in(5s));
    std::cout << "50 squares " << ms(Clock::now() - first_seen)
              << " ms after the first (10,000 ms at the real pace)" << std::endl;

    const std::vector<Rect> ignored = sway->pointer_image("");
    const Image earliest = sway->screenshot();
    const long pixels = pixels_outside(earliest, ignored);
    Image previous = earliest;
    double made = 0;
    long black_count = 0;
    // Twenty times the pace makes 100 squares a second; three times as long
    // is allowed for a loaded machine.
    const auto deadline = deadline_in(std::chrono::seconds{static_cast<long>(wanted / 100.0 * 3.0) + 60});
    auto reported = Clock::now();
    while (made < wanted) {
        // The pause between screenshots watches the error stream: the
        // compositor's drop is reported there, and ends the program.
        const auto report = run.err.read_line(deadline_in(2s));
        ASSERT_FALSE(report) << "after about " << std::lround(made) << " squares: " << *report;
        ASSERT_EQ(run.process.wait_for_exit(deadline_in(0s)), ProcessEnd{})
            << "it ended after about " << std::lround(made) << " squares";
        const Image now = sway->screenshot();
        const auto lost = first_black_lost(previous, now, ignored);
        // Squares that go at once are most often the compositor dropping
        // the program: then it says so.
        ASSERT_FALSE(lost) << "a black pixel at " << lost->x << ',' << lost->y << " turned back, after about "
                           << std::lround(made) << " squares; the program: "
                           << run.err.read_line(deadline_in(2s)).value_or("(nothing on its error stream)")
                           << ", " << run.process.wait_for_exit(deadline_in(2s));
        black_count = black_pixels(now, ignored);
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
    EXPECT_FALSE(first_black_lost(earliest, previous, ignored)) << "a square of the first seconds is gone";
    EXPECT_EQ(previous.at(oldest_centre.x, oldest_centre.y), black) << "the oldest square is gone";

    // The stop: every square off the screen in one step, so no screenshot
    // shows some of them left.
    sway->click(oldest_centre.x, oldest_centre.y);
    const auto clicked = Clock::now();
    sway->park_pointer();
    const std::vector<Rect> parked = sway->pointer_image("");
    const auto clear_deadline = deadline_in(60s);
    for (;;) {
        const long left = black_pixels(sway->screenshot(), parked);
        if (left == 0) {
            break;
        }
        ASSERT_GE(left, black_count - 48L * 48L) << "some squares left, some gone";
        ASSERT_LT(Clock::now(), clear_deadline) << left << " black pixels a minute after the click";
    }
    const auto clear = Clock::now() - clicked;
    std::cout << "click to clear screen at about " << std::lround(made) << " squares: " << ms(clear) << " ms"
              << std::endl;
    EXPECT_LT(clear, 5s);
    EXPECT_EQ(run.out.read_line(deadline_in(10s)), closing_line);
    EXPECT_EQ(run.process.wait_for_exit(deadline_in(10s)), exited_with(0));
    EXPECT_EQ(run.out.read_to_eof(deadline_in(5s)), "");
    EXPECT_EQ(run.err.read_to_eof(deadline_in(5s)), "");
}

INSTANTIATE_TEST_SUITE_P(SpedUp, LongRunTest,
                         ::testing::Values(LongRunCase{"AThousandSquares", 1000.0},
                                           LongRunCase{"AnHour18000Squares", 18000.0}),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace wayland_test
