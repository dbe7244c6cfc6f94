// SPDX-License-Identifier: MIT
// The program under Wine (wine_harness.h), for what only Wine shows: a click
// with keys held or a double click, two monitors, and 20,000 squares on a
// sped-up clock. The cases every desktop shares (the banner, the pace, a
// click on a square, other buttons, Ctrl+C) are the behaviour table's row
// wine (tests/behaviour).
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "square_count.h"
#include "wine_harness.h"

namespace wine_test {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

struct click_case {
    const char* name;
    std::vector<std::uint32_t> modifiers;
    int presses;
};

void PrintTo(const click_case& c, std::ostream* out)
{
    *out << c.name;
}

class WinePrankClick : public WinePrank, public ::testing::WithParamInterface<click_case> {};

// A plain click is the behaviour table's.
TEST_P(WinePrankClick, PrimaryButtonOnASquareStopsItOnce)
{
    ASSERT_NO_FATAL_FAILURE(expect_banner());
    const Rect square = wait_for_clickable_square();
    ASSERT_FALSE(HasFailure());

    click_centre(square, 1, GetParam().modifiers, GetParam().presses);

    EXPECT_EQ(next_line(), closing_line);
    // Nothing after it: in particular no second closing line.
    EXPECT_EQ(program().read_to_end(after(reaction_limit)), std::optional<std::string>{""});
    expect_exit_without_windows(exited_with_0, "exit status 0");
}

INSTANTIATE_TEST_SUITE_P(Clicks, WinePrankClick,
                         ::testing::Values(click_case{"shift", {XK_Shift_L}, 1},
                                           click_case{"control_alt", {XK_Control_L, XK_Alt_L}, 1},
                                           click_case{"double", {}, 2}),
                         [](const auto& info) { return std::string{info.param.name}; });

// The prank on two monitors: the screen it sprinkles holds both.
class WinePrankOnTwoMonitors : public WinePrank {
protected:
    wine_desktop& desk() override { return *two_monitors; }
};

TEST_F(WinePrankOnTwoMonitors, BothMonitorsGetSquares)
{
    ASSERT_NO_FATAL_FAILURE(expect_banner());
    // About two squares in five lie wholly on each monitor: a few seconds
    // of squares give both some.
    const Scene shown = wait_for_scene(
        [this](const Scene& seen) {
            return std::all_of(desk().monitors.begin(), desk().monitors.end(), [&seen](const monitor& m) {
                return std::any_of(seen.patches.begin(), seen.patches.end(), [&m](const Patch& p) {
                    return is_square(p) && is_wholly_on(p.bounds, m);
                });
            });
        },
        "a black square wholly on each monitor, " + describe(primary_monitor) + " and " +
            describe(left_monitor));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(shown.stray_pixels, 0) << describe(shown);
    expect_few_unmanaged_windows();
}

TEST_F(WinePrankOnTwoMonitors, AClickOnASquareOnTheOtherMonitorStopsIt)
{
    ASSERT_NO_FATAL_FAILURE(expect_banner());
    const Rect square = wait_for_clickable_square(left_monitor);
    ASSERT_FALSE(HasFailure());

    click_centre(square, 1);

    EXPECT_EQ(next_line(), closing_line);
    EXPECT_EQ(program().read_to_end(after(reaction_limit)), std::optional<std::string>{""});
    expect_exit_without_windows(exited_with_0, "exit status 0");
}

// Hours of the prank, on a clock twenty times as fast: 20,000 squares (an
// hour and seven minutes at one per 200 ms) stay in a few windows, and a
// click on one of them still stops it. Too many to tell apart, the squares
// are counted by the screen's black pixels.
class WinePrankLongRun : public WinePrank {
protected:
    wine_desktop& desk() override { return *fast_clock; }
};

TEST_F(WinePrankLongRun, TwentyThousandSquaresInFewWindowsThenAClickStopsIt)
{
    constexpr double wanted = 20000;
    ASSERT_NO_FATAL_FAILURE(expect_banner());
    wait_for_squares(1);
    ASSERT_FALSE(HasFailure());
    const auto first_seen = std::chrono::steady_clock::now();
    const long pixels = static_cast<long>(screen().width()) * screen().height();

    // The pace sped up twenty times is 100 squares a second. Wine does not
    // keep it up: each square reshapes the X window of its tile, at a cost
    // that grows with the squares in it (50 to 60 a second on an idle
    // machine, under 30 at 10,000 on two loaded cores). How fast is this
    // machine's business, not the program's: the squares are awaited as
    // long as they keep coming, up to the time that twice the real pace
    // takes (past it, the speed-up below could not be proved anyway).
    const auto longest = std::chrono::seconds{static_cast<long>(wanted / (2 * real_pace_per_second))};
    const deadline until = after(longest);
    constexpr auto longest_stall = 60s;
    double made = 0;
    double made_before = 0;
    auto grew = std::chrono::steady_clock::now();
    std::size_t most_seen = 0;
    auto reported = std::chrono::steady_clock::now();
    bool reported_10000 = false;
    while (made < wanted) {
        ASSERT_EQ(program().wait(after(0s)), ProcessEnd{})
            << "it ended after about " << std::lround(made) << " squares";
        const std::size_t windows = viewable_program_windows().size();
        most_seen = std::max(most_seen, windows);
        ASSERT_LE(windows, most_windows()) << "after about " << std::lround(made) << " squares";
        const Image image = screen().capture();
        made = squares_from_black(black_pixels(image), pixels);
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_seen);
        // No more than the sped-up clock allows since the program started
        // (not since its first square was seen, which a loaded machine
        // shows late), and a little: a tile that showed black where it has
        // no square would count as many.
        const auto running =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - program_started());
        ASSERT_LE(made, 1.1 * running.count() * real_pace_per_second * long_run_speed_up + 100.0)
            << "more black than squares could make in the " << running.count() << " s it has run";
        if (made >= 10000 && !reported_10000) {
            reported_10000 = true;
            std::cout << "[   WINE   ] about " << std::lround(made) << " squares in " << windows
                      << " windows of the program" << std::endl;
        }
        if (std::chrono::steady_clock::now() - reported > 20s) {
            reported = std::chrono::steady_clock::now();
            std::cout << "[   WINE   ] about " << std::lround(made) << " squares after "
                      << std::lround(elapsed.count()) << " s, in " << windows << " windows" << std::endl;
        }
        if (made > made_before) {
            made_before = made;
            grew = std::chrono::steady_clock::now();
        }
        ASSERT_LT(std::chrono::steady_clock::now() - grew, longest_stall)
            << "no more squares for a minute, at about " << std::lround(made) << ", after "
            << std::lround(elapsed.count()) << " s";
        ASSERT_LT(std::chrono::steady_clock::now(), until)
            << "about " << std::lround(made) << " squares in " << longest.count() << " s";
        // Not more often: reading the whole screen is work for the X server,
        // which draws the squares too.
        std::this_thread::sleep_for(2s);
    }
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_seen);
    const double per_second = made / elapsed.count();
    std::cout << "[   WINE   ] about " << std::lround(made) << " squares in " << std::lround(elapsed.count())
              << " s (" << std::lround(per_second) << " a second; 5 at the real pace), at most " << most_seen
              << " windows of the program (" << most_windows() - 2 << " tiles cover the screen)" << std::endl;
    EXPECT_TRUE(proves_speed_up(per_second)) << "time did not speed up";

    const Scene full = look();
    EXPECT_EQ(full.stray_pixels, 0) << describe(full);
    const std::optional<Rect> spot = black_spot(screen().capture());
    ASSERT_TRUE(spot) << "no black pixel in the middle of black ones";
    click_centre(*spot, 1);

    EXPECT_EQ(next_line(), closing_line);
    EXPECT_EQ(program().read_to_end(after(reaction_limit)), std::optional<std::string>{""});
    expect_exit_without_windows(exited_with_0, "exit status 0");
}

}  // namespace
}  // namespace wine_test
