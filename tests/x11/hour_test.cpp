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
// gives the number of squares made) and that none of them turns back. The
// run is the one every hour test shares (long_run.h); this is its X server,
// picom, and how the screen is seen and clicked.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include "compositors.h"
#include "faketime.h"
#include "harness.h"
#include "long_run.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

constexpr std::uint8_t primary_button = 1;

class PicomLongRunTest : public ::testing::TestWithParam<LongRunCase> {
public:
    WhiteDesk desk{"1920x1080x24"};
    std::optional<Picom> picom;
};

TEST_P(PicomLongRunTest, NeitherDiesNoSquareGoesAndAClickOnTheOldestClearsAtOnce)
{
    ASSERT_NO_THROW(picom.emplace(desk.observer, desk.server.display()));
    DeadPixelsRun run =
        start_dead_pixels(desk.server.display(), StandardOutput::piped, faster_clock(long_run_speed_up));
    EXPECT_EQ(run.await_banner(deadline_in(20s)), banner_lines);

    // One of the first squares, from the program's own windows: at this
    // pace a look may already show a few.
    std::optional<ScreenPoint> oldest;
    const auto first_by = deadline_in(20s);
    const Rect on_screen = desk.observer.current_screen_rect();
    while (!oldest) {
        const Image held = held_squares(desk.observer);
        for (std::size_t i = 0; i < held.pixels.size() && !oldest; ++i) {
            // The top-left pixel of the topmost square: a pixel down and
            // right lies in it (3 px at least), and on the screen, which a
            // square may reach past.
            const int x = static_cast<int>(i % static_cast<std::size_t>(held.width)) + 1;
            const int y = static_cast<int>(i / static_cast<std::size_t>(held.width)) + 1;
            if (held.pixels[i] == black && x < on_screen.width && y < on_screen.height) {
                oldest = ScreenPoint{x, y};
            }
        }
        ASSERT_LT(Clock::now(), first_by) << "no square came";
    }
    const auto first_seen = Clock::now();

    // The screen is read from the root, where picom draws.
    LongRunScreen<Image> screen =
        whole_screen([this] { return desk.screenshot(); }, [this] { return desk.ignored(); });
    // picom fades the windows out at the stop (a third of a second with the
    // sample configuration), which leaves no pixel black.
    screen.click = [this](ScreenPoint at) {
        desk.input.move_pointer_to({at.x, at.y});
        desk.input.click(primary_button);
    };
    screen.after_click = [this] { desk.park_pointer(); };
    screen.others_ended = [this]() -> std::optional<std::string> {
        const ProcessEnd end = picom->end();
        if (end == ProcessEnd{}) {
            return std::nullopt;
        }
        std::ostringstream what;
        what << "picom " << end << ":\n" << picom->messages();
        return what.str();
    };
    run_for_an_hour(run, screen, *oldest, first_seen, {.squares = GetParam().squares, .pause = 1s});
}

INSTANTIATE_TEST_SUITE_P(SpedUp, PicomLongRunTest, ::testing::ValuesIn(long_run_cases), long_run_case_name);

}  // namespace
