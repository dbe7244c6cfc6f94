// SPDX-License-Identifier: MIT
// An hour of the prank in minutes: the real program on a headless sway with
// its clock sped up twenty times (libfaketime), to 18,000 squares, the
// count an hour makes at one square per 200 ms. Never dropped by the
// compositor, every square still where it was put, and then a click on the
// oldest clears the screen at once. Too full to tell squares apart, the
// screen is read by its black pixels: how many (which gives the number of
// squares made) and that none of them ever turns back. The run is the one
// every hour test shares (long_run.h); this is its sway and how it is seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "fixture.h"
#include "long_run.h"

namespace wayland_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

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
    const auto started = Clock::now();
    ProgramRun run = start(faster_clock(long_run_speed_up));
    expect_banner(run);
    const Scene first = sway->wait_for_blobs(1, deadline_in(20s));
    const auto first_seen = Clock::now();
    const auto oldest =
        std::find_if(first.patches.begin(), first.patches.end(), [](const Patch& b) { return b.solid(); });
    ASSERT_NE(oldest, first.patches.end());
    const Rect oldest_centre = oldest->centre_logical(1);

    // Time sped up from the start: 50 squares seen sooner after the start
    // than the real pace can make them (one at once, then 49 ticks of
    // 200 ms), which a slow machine cannot fake; it may only show them
    // later, so they are awaited far longer than that.
    sway->wait_for_blobs(50, deadline_in(60s));
    const auto fifty_seen = Clock::now();
    std::cout << "50 squares " << duration_cast<milliseconds>(fifty_seen - first_seen).count()
              << " ms after the first (9,800 ms at the real pace)" << std::endl;
    EXPECT_LT(fifty_seen - started, 49 * 200ms)
        << "time did not speed up: 50 squares seen "
        << duration_cast<milliseconds>(fifty_seen - started).count() << " ms after the start";

    // The pointer's image is left out of every screenshot: where it is
    // now, and where it is parked after the click.
    std::vector<Rect> ignored = sway->pointer_image("");
    LongRunScreen<Image> screen =
        whole_screen([this] { return sway->screenshot(); }, [&ignored] { return ignored; });
    screen.click = [this](ScreenPoint at) { sway->click(at.x, at.y); };
    screen.after_click = [this, &ignored] {
        sway->park_pointer();
        ignored = sway->pointer_image("");
    };
    // The parked pointer's image may hide black pixels the count had.
    run_for_an_hour(run, screen, {oldest_centre.x, oldest_centre.y}, first_seen,
                    {.squares = GetParam().squares, .pause = 2s, .clear_slack = 48L * 48L});
}

INSTANTIATE_TEST_SUITE_P(SpedUp, LongRunTest, ::testing::ValuesIn(long_run_cases), long_run_case_name);

}  // namespace
}  // namespace wayland_test
