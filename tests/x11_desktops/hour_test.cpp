// SPDX-License-Identifier: MIT
// An hour of the prank on a bare X server, in minutes: the real program on
// an Xvfb of 1920x1080 under openbox, a window manager that composites
// nothing, so that the server itself draws every square. Its clock is sped
// up twenty times (libfaketime), to 18,000 squares, the count an hour makes
// at one square per 200 ms. The run is the one every hour test shares
// (long_run.h): nothing dies, no black pixel ever turns back, and a left
// click (XTEST) on the oldest square clears the screen at once. The screen
// is read from Xvfb's framebuffer (framebuffer.h).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "faketime.h"
#include "frame_watch.h"
#include "long_run.h"
#include "x_desktop.h"

namespace x_desktops {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

class BareServerLongRunTest : public ::testing::TestWithParam<LongRunCase> {
protected:
    void SetUp() override
    {
        if (!find_program("openbox")) {
            GTEST_SKIP() << "openbox is not installed (package openbox)";
        }
        session.client.hide_pointer();
        ASSERT_NO_THROW(manager.emplace(ManagerKind{.name = "openbox",
                                                    .program = "openbox",
                                                    .package = "openbox",
                                                    .compositing = Compositing::none},
                                        session.server.display(), session.client));
        ASSERT_NO_THROW(session.show_fullscreen_window());
    }

    XSession session{"1920x1080x24"};
    std::optional<Manager> manager;
};

TEST_P(BareServerLongRunTest, NeitherDiesNoSquareGoesAndAClickOnTheOldestClearsAtOnce)
{
    ProgramRun run = session.start_program(faster_clock(long_run_speed_up));
    EXPECT_EQ(run.await_banner(deadline_in(20s)), banner_lines);
    Scene first;
    const auto seen = wait_for_frame(
        session.framebuffer,
        [&](const Image& frame) {
            first = analyse(frame, white, {});
            return !first.patches.empty();
        },
        deadline_in(20s));
    ASSERT_TRUE(seen) << "no square came";
    const auto first_seen = Clock::now();
    // One of the first squares: at this pace a frame may already show a few.
    const Rect oldest = first.patches.front().bounds;

    LongRunScreen<Image> screen = whole_screen([this] { return session.screenshot(); });
    screen.click = [this](ScreenPoint at) { session.client.click({at.x, at.y}); };
    screen.others_ended = [this]() -> std::optional<std::string> {
        if (manager->running()) {
            return std::nullopt;
        }
        return "openbox ended:\n" + manager->log_tail();
    };
    run_for_an_hour(run, screen, {oldest.x + oldest.width / 2, oldest.y + oldest.height / 2}, first_seen,
                    {.squares = GetParam().squares, .pause = 1s});
}

INSTANTIATE_TEST_SUITE_P(SpedUp, BareServerLongRunTest, ::testing::ValuesIn(long_run_cases),
                         long_run_case_name);

}  // namespace
}  // namespace x_desktops
