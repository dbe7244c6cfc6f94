// SPDX-License-Identifier: MIT
// The hour tests' shared run (tests/x11, tests/wayland and tests/desktops
// hour_test.cpp): the real program, its clock sped up, left to make its
// squares until the screen holds as many as an hour makes, watched all the
// while, and then stopped by a left click on its oldest square. Each folder
// says how it takes its screenshot, how it reads one and how it clicks; the
// run is the same everywhere:
//
//   - the squares awaited while they keep coming (a minute without one
//     more fails), however slowly this machine draws them;
//   - while the squares pile up, nothing on the program's error stream, the
//     program and whatever else must stay up (the compositor) running, and
//     no black pixel of one screenshot anything but black in the next: a
//     square once shown stays;
//   - time did speed up (the squares came more than twice as fast as the
//     real pace can make them, proves_speed_up(), which no load can fake);
//   - the oldest square still there, and after the click every square gone
//     at once: the first screenshot after the click that shows any square
//     gone shows them all gone (judged on that one moment, so a slow
//     machine cannot fail it), within 5 s or ten of the run's slowest
//     screenshots, whichever is longer (what the display server takes to
//     show a frame on this machine, measured in the same run);
//   - then the closing line, status 0, nothing else.
//
// Too full to tell squares apart, the screen is read by its black pixels:
// how many (which gives the number of squares made, square_count.h) and
// that none of them turns back. Header only: it reports through GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "deadline.h"
#include "process.h"
#include "program_run.h"
#include "screen_image.h"
#include "square_count.h"

namespace test_support {

// An hour at one square per 200 ms in three minutes.
inline constexpr int long_run_speed_up = 20;

// The cases every hour test runs: how many squares it goes to.
struct LongRunCase {
    const char* name;
    double squares;
};

inline void PrintTo(const LongRunCase& c, std::ostream* out)
{
    *out << c.name;
}

inline const std::vector<LongRunCase> long_run_cases = {
    {"AThousandSquares", 1000.0},
    {"AnHour18000Squares", 18000.0},
};

inline std::string long_run_case_name(const ::testing::TestParamInfo<LongRunCase>& info)
{
    return info.param.name;
}

// A pixel of a screenshot.
struct ScreenPoint {
    int x = 0;
    int y = 0;
};

// How a folder sees and clicks its screen. Picture is whatever its
// screenshots are.
template <class Picture>
struct LongRunScreen {
    // The screen now; throws when it cannot be read (its server gone).
    std::function<Picture()> screenshot;
    // The black pixels of a screenshot, and how many pixels it has, of
    // those it counts (the pointer's image left out, say).
    std::function<long(const Picture&)> black_pixels;
    std::function<long(const Picture&)> counted_pixels;
    // The first pixel black in before and not in after, if any.
    std::function<std::optional<ScreenPoint>(const Picture& before, const Picture& after)> first_black_lost;
    std::function<bool(const Picture&, ScreenPoint)> black_at;
    // A press and release of the left button at a pixel of the screenshot.
    std::function<void(ScreenPoint)> click;
    // After the click, before the screen is read again.
    std::function<void()> after_click = [] {};
    // What else must stay up while the squares pile up (the compositor):
    // what went wrong, or nothing.
    std::function<std::optional<std::string>()> others_ended = [] { return std::nullopt; };
    // After a screenshot that failed: what may tell why (a log).
    std::function<std::string()> failure_context = [] { return std::string{}; };
};

struct LongRunPace {
    double squares = 0;
    // Between screenshots, spent watching the program's error stream.
    Clock::duration pause = std::chrono::seconds{1};
    // Black pixels that may leave the count between the last screenshot and
    // those after the click without a square gone (the pointer's image,
    // moved out of the way, hides some).
    long clear_slack = 0;
};

// A screen read whole as images (screen_image.h), but for the areas that
// ignored gives at each look (the pointer's image, say, which moves).
inline LongRunScreen<Image> whole_screen(
    std::function<Image()> screenshot,
    const std::function<std::vector<Rect>()>& ignored = [] { return std::vector<Rect>{}; })
{
    LongRunScreen<Image> screen;
    screen.screenshot = std::move(screenshot);
    screen.black_pixels = [ignored](const Image& image) { return black_pixels(image, ignored()); };
    screen.counted_pixels = [ignored](const Image& image) { return pixels_outside(image, ignored()); };
    screen.first_black_lost = [ignored](const Image& before,
                                        const Image& after) -> std::optional<ScreenPoint> {
        const auto lost = first_black_lost(before, after, ignored());
        return lost ? std::optional<ScreenPoint>{ScreenPoint{lost->x, lost->y}} : std::nullopt;
    };
    screen.black_at = [](const Image& image, ScreenPoint at) { return image.at(at.x, at.y) == black; };
    return screen;
}

namespace long_run_detail {

inline long ms(Clock::duration d)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The screenshot, or a failure that says after how many squares.
template <class Picture>
std::optional<Picture> look(const LongRunScreen<Picture>& screen, double made)
{
    try {
        return screen.screenshot();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "after about " << std::lround(made) << " squares: " << error.what()
                      << screen.failure_context();
        return std::nullopt;
    }
}

}  // namespace long_run_detail

// The run, from the first square seen (at first_seen; oldest, a pixel of
// one of the first) to the program's end. The banner has been read.
template <class Picture>
void run_for_an_hour(ProgramRun& run, const LongRunScreen<Picture>& screen, ScreenPoint oldest,
                     Clock::time_point first_seen, const LongRunPace& pace)
{
    using long_run_detail::look;
    using long_run_detail::ms;
    using namespace std::chrono_literals;

    const std::optional<Picture> earliest = look(screen, 1);
    ASSERT_TRUE(earliest);
    const long pixels = screen.counted_pixels(*earliest);
    Picture previous = *earliest;
    std::optional<Picture> at_a_thousand;
    double made = 0;
    long black_count = 0;
    // Twenty times the pace makes 100 squares a second, if the display
    // server keeps up; how fast it draws is this machine's business (what it
    // costs is measured in the benchmarks). The squares are awaited as long
    // as they keep coming, up to the time twice the real pace takes: past
    // it, the speed-up checked below could not be proved anyway.
    const auto longest = std::chrono::seconds{static_cast<long>(pace.squares / (2 * real_pace_per_second))};
    const auto deadline = deadline_in(longest);
    constexpr auto longest_stall = 60s;
    double made_before = 0;
    auto grew = Clock::now();
    auto reported = Clock::now();
    // The slowest screenshot of the run: how slow this machine is now.
    Clock::duration slowest_look{};
    while (made < pace.squares) {
        // The pause between screenshots watches the error stream: a lost
        // display server is reported there, and ends the program.
        const auto report = run.err.read_line(deadline_in(pace.pause));
        ASSERT_FALSE(report) << "after about " << std::lround(made) << " squares: " << *report;
        ASSERT_EQ(run.process.wait_for_exit(Clock::now()), ProcessEnd{})
            << "it ended after about " << std::lround(made) << " squares";
        const auto ended = screen.others_ended();
        ASSERT_FALSE(ended) << "after about " << std::lround(made) << " squares: " << *ended;
        const auto look_started = Clock::now();
        std::optional<Picture> now = look(screen, made);
        ASSERT_TRUE(now);
        slowest_look = std::max(slowest_look, Clock::now() - look_started);
        const auto lost = screen.first_black_lost(previous, *now);
        // Squares that go at once are most often the display server
        // dropping the program: then it says so.
        ASSERT_FALSE(lost) << "a black pixel at " << lost->x << ',' << lost->y << " turned back, after about "
                           << std::lround(made) << " squares; the program: "
                           << run.err.read_line(deadline_in(2s)).value_or("(nothing on its error stream)")
                           << ", " << run.process.wait_for_exit(deadline_in(2s));
        black_count = screen.black_pixels(*now);
        made = squares_from_black(black_count, pixels);
        previous = std::move(*now);
        if (!at_a_thousand && made >= 1000) {
            at_a_thousand = previous;
        }
        if (Clock::now() - reported > 30s) {
            reported = Clock::now();
            std::cout << "about " << std::lround(made) << " squares after "
                      << ms(reported - first_seen) / 1000 << " s" << std::endl;
        }
        if (made > made_before) {
            made_before = made;
            grew = Clock::now();
        }
        ASSERT_LT(Clock::now() - grew, longest_stall)
            << "no more squares for a minute, at about " << std::lround(made) << ", "
            << ms(Clock::now() - first_seen) / 1000 << " s after the first";
        ASSERT_LT(Clock::now(), deadline)
            << "about " << std::lround(made) << " squares in " << longest.count() << " s";
    }
    const auto elapsed = Clock::now() - first_seen;
    const double per_second = made / (static_cast<double>(ms(elapsed)) / 1000.0);
    std::cout << "about " << std::lround(made) << " squares (" << black_count << " black pixels) in "
              << ms(elapsed) / 1000 << " s: " << std::lround(per_second) << " a second (5 at the real pace)"
              << std::endl;
    EXPECT_TRUE(proves_speed_up(per_second))
        << "time did not speed up: " << per_second << " squares a second";
    EXPECT_FALSE(screen.first_black_lost(*earliest, previous)) << "a square of the first seconds is gone";
    ASSERT_TRUE(at_a_thousand);
    EXPECT_FALSE(screen.first_black_lost(*at_a_thousand, previous))
        << "a square seen at 1,000 squares is gone";
    EXPECT_TRUE(screen.black_at(previous, oldest)) << "the oldest square is gone";

    // The stop: every square off the screen in one step, so no screenshot
    // shows some of them left.
    screen.click(oldest);
    const auto clicked = Clock::now();
    screen.after_click();
    const auto clear_deadline = deadline_in(60s);
    for (;;) {
        const std::optional<Picture> after = look(screen, made);
        ASSERT_TRUE(after);
        const long left = screen.black_pixels(*after);
        if (left == 0) {
            break;
        }
        // More may have come between the last screenshot and the click.
        ASSERT_GE(left, black_count - pace.clear_slack) << "some squares left, some gone";
        ASSERT_LT(Clock::now(), clear_deadline) << left << " black pixels a minute after the click";
    }
    const auto clear = Clock::now() - clicked;
    std::cout << "click to clear screen at about " << std::lround(made) << " squares: " << ms(clear)
              << " ms (the slowest screenshot before it: " << ms(slowest_look) << " ms)" << std::endl;
    EXPECT_LT(clear, std::max<Clock::duration>(5s, 10 * slowest_look))
        << "the screen cleared " << ms(clear) << " ms after the click; the slowest screenshot took "
        << ms(slowest_look) << " ms";
    EXPECT_EQ(run.await_ending(), clean_stop());
    const auto ended = screen.others_ended();
    EXPECT_FALSE(ended) << "at the stop: " << *ended;
}

}  // namespace test_support
