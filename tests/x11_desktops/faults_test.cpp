// SPDX-License-Identifier: MIT
// What the screen shows while a compositing manager misbehaves under the
// prank: killed, stopped, unredirecting for a fullscreen window and
// redirecting again, paused right after it takes the compositor selection,
// owning that selection without compositing, kwin suspending and resuming
// its compositor or started without one. The squares must show the same
// throughout: Xvfb's framebuffer read every few milliseconds (frame_watch.h)
// shows no box (a 256 px cell 90 % black or more) in any frame and no
// square lost, and then a left click on a square stops the prank, every
// square gone at once. The program runs twenty times its pace, so that
// squares lie in nearly every cell of the screen when the fault comes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "faketime.h"
#include "frame_watch.h"
#include "x_desktop.h"

namespace x_desktops {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

ManagerKind picom(const std::vector<std::string>& more = {})
{
    return picom_manager(more);
}

ManagerKind kwin(Environment environment = {}, Compositing compositing = Compositing::draws)
{
    return {.name = "kwin_x11",
            .program = "kwin_x11",
            .arguments = {"--replace"},
            .environment = std::move(environment),
            .package = "kwin-x11",
            .compositing = compositing};
}

// What a fault case has to work with.
struct Scene {
    XSession session;
    std::optional<Manager> compositor;
    // Another program on the server.
    XClient other{session.server.display()};
    std::optional<FrameWatch> watch;
    Clock::duration hidden_grace{};

    // Watches the screen for this long (from the frame the watch began with).
    void watch_for(Clock::duration duration) const
    {
        const auto until = deadline_in(duration);
        while (Clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
    }
};

struct FaultCase {
    const char* name;
    // Before the program starts.
    std::function<void(Scene&)> before;
    // While the screen is watched.
    std::function<void(Scene&)> fault;
    // How long a square may be hidden by what is meant to cover it.
    Clock::duration hidden_grace = Clock::duration::zero();
    // How long the compositor may show part of the stop done.
    Clock::duration partial_stop_grace = Clock::duration::zero();
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<FaultCase> faults = {
    {"PicomKilled",
     [](Scene& s) { s.compositor.emplace(picom(), s.session.server.display(), s.session.client); },
     [](Scene& s) {
         s.watch_for(500ms);
         s.compositor->send_signal(SIGKILL);
         s.watch_for(2s);
     }},
    {"PicomStopped",
     [](Scene& s) { s.compositor.emplace(picom(), s.session.server.display(), s.session.client); },
     [](Scene& s) {
         s.watch_for(500ms);
         s.compositor->send_signal(SIGTERM);
         s.watch_for(2s);
     }},
    // picom leaves compositing to the server while a fullscreen opaque
    // window is on top: here another program's, mapped over the squares
    // until the program raises them again.
    {"PicomUnredirectingForAnotherProgramsFullscreenWindow",
     [](Scene& s) {
         s.compositor.emplace(picom({"--unredir-if-possible"}), s.session.server.display(), s.session.client);
     },
     [](Scene& s) {
         s.watch_for(500ms);
         s.other.map(s.other.create_fullscreen_window(false));
         s.watch_for(3s);
     },
     2s},
    // An override-redirect one (a screen locker, a game) is left above the
    // squares; when it goes, picom composites again.
    {"PicomRedirectingAgainWhenAFullscreenOverrideRedirectWindowGoes",
     [](Scene& s) {
         s.compositor.emplace(picom({"--unredir-if-possible"}), s.session.server.display(), s.session.client);
     },
     [](Scene& s) {
         s.watch_for(300ms);
         const xcb_window_t cover = s.other.create_fullscreen_window(true);
         s.other.map(cover);
         s.watch_for(800ms);
         s.other.unmap(cover);
         s.watch_for(3s);
     },
     3s},
    // Paused as it takes the selection, before it draws a frame, for
    // seconds; then on again. Its first frames once it goes on may leave
    // some of the tiles out (6 to 16 ms of them seen, in half the runs):
    // what it draws before it has every window's pixels.
    {"CompositorPausedRightAfterItTakesTheSelection", [](Scene&) {},
     [](Scene& s) {
         s.compositor.emplace(picom(), s.session.server.display(), s.session.client, false);
         const auto by = deadline_in(30s);
         while (s.session.client.selection_owner("_NET_WM_CM_S0") == XCB_WINDOW_NONE) {
             ASSERT_LT(Clock::now(), by) << "picom did not take the selection: " << s.compositor->log_tail();
             std::this_thread::sleep_for(1ms);
         }
         s.compositor->send_signal(SIGSTOP);
         s.watch_for(3s);
         s.compositor->send_signal(SIGCONT);
         s.watch_for(3s);
     },
     100ms},
    {"ASelectionOwnerThatCompositesNothing", [](Scene& s) { s.other.own_selection("_NET_WM_CM_S0"); },
     [](Scene& s) { s.watch_for(2s); }},
    // kwin, resuming, leaves every override-redirect window out of its first
    // frames: no square shows for 361 to 481 ms (at this clock), and then
    // all of them do; on two loaded cores up to 877 ms was seen, so the
    // grace is thrice that and the watch after the resume twice the grace,
    // which a square lost for good still fails. Resumed, kwin may also draw
    // a frame between reading of the stop's first tile and of the rest (one
    // tile gone, seen in 2 of 7 runs on two loaded cores): a frame's time,
    // which a stop spread over the program's ticks would outlast.
    {"KwinSuspendingAndResumingItsCompositor",
     [](Scene& s) { s.compositor.emplace(kwin(), s.session.server.display(), s.session.client); },
     [](Scene& s) {
         s.watch_for(500ms);
         s.compositor->call("org.kde.KWin", "/Compositor", "org.kde.kwin.Compositing.suspend");
         s.watch_for(2s);
         s.compositor->call("org.kde.KWin", "/Compositor", "org.kde.kwin.Compositing.resume");
         s.watch_for(6s);
     },
     3s, 250ms},
    // It keeps the selection and composites nothing.
    {"KwinStartedWithoutCompositing",
     [](Scene& s) {
         s.compositor.emplace(kwin({{"KWIN_COMPOSE", "O"}}, Compositing::selection_only),
                              s.session.server.display(), s.session.client);
     },
     [](Scene& s) { s.watch_for(2s); }},
};

std::string fault_name(const ::testing::TestParamInfo<FaultCase>& info)
{
    return info.param.name;
}

class CompositorFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CompositorFaultTest, NoBoxAndNoSquareLostInAnyFrameAndAClickStillStops)
{
    Scene s;
    s.session.client.hide_pointer();
    // The desktop: another program's white window over the whole screen.
    const xcb_window_t desk = s.other.create_fullscreen_window(false);
    s.other.map(desk);
    try {
        GetParam().before(s);
    } catch (const std::exception& error) {
        const std::string what = error.what();
        if (what.find("is not installed") != std::string::npos) {
            GTEST_SKIP() << what;
        }
        FAIL() << what;
    }
    ProgramRun run = s.session.start_program(faster_clock(20));
    EXPECT_EQ(run.await_banner(deadline_in(20s)), banner_lines);
    // Squares in nearly every cell: a box would show wherever the fault
    // makes one.
    const auto cells_with_squares = [](const Image& frame) {
        int with = 0;
        for (int top = 0; top < frame.height; top += 256) {
            for (int left = 0; left < frame.width; left += 256) {
                with += black_block(
                            frame, 1,
                            {left, top, std::min(256, frame.width - left), std::min(256, frame.height - top)})
                            ? 1
                            : 0;
            }
        }
        return with;
    };
    const auto first = wait_for_frame(
        s.session.framebuffer, [&](const Image& frame) { return cells_with_squares(frame) >= 11; },
        deadline_in(60s));
    ASSERT_TRUE(first) << "squares in fewer than 11 of the 12 cells after a minute";
    ASSERT_LT(blackest_cell(*first).black_share, 0.9) << "a box before the fault";

    s.watch.emplace(s.session.framebuffer, *first, GetParam().hidden_grace);
    GetParam().fault(s);
    const WatchReport report = s.watch->stop();
    const double per_second =
        static_cast<double>(report.frames) /
        std::chrono::duration_cast<std::chrono::duration<double>>(report.watched).count();
    std::cout << GetParam().name << ": " << report.frames << " frames (" << std::lround(per_second)
              << " a second), the blackest cell " << std::lround(report.blackest_cell * 100)
              << " % black, squares' pixels flickering in " << report.flicker_frames << " frames ("
              << report.flicker_pixels << " pixels), the longest hidden "
              << std::chrono::duration_cast<std::chrono::milliseconds>(report.longest_missing).count()
              << " ms (the grace "
              << std::chrono::duration_cast<std::chrono::milliseconds>(report.grace).count()
              << " ms, the slowest read "
              << std::chrono::duration_cast<std::chrono::milliseconds>(report.slowest_read).count() << " ms)"
              << std::endl;
    EXPECT_FALSE(report.fault) << *report.fault;
    // Frames often enough to see a box or a gap of a tenth of a second,
    // even on a loaded machine in a sanitized build (18 a second seen).
    EXPECT_GT(per_second, 10.0);
    ASSERT_EQ(run.process.wait_for_exit(Clock::now()), ProcessEnd{}) << "the program ended";

    // The stop, on a square of the last frame.
    const Image before = s.session.screenshot();
    const auto on = black_block(before, 3);
    ASSERT_TRUE(on) << "no square to click";
    s.session.client.click({on->x + 1, on->y + 1});
    const auto fault = clears_at_once([&] { return s.session.screenshot(); }, before, deadline_in(patience),
                                      nullptr, GetParam().partial_stop_grace);
    EXPECT_FALSE(fault) << *fault;
    EXPECT_EQ(run.await_ending(), clean_stop());
}

INSTANTIATE_TEST_SUITE_P(X11, CompositorFaultTest, ::testing::ValuesIn(faults), fault_name);

}  // namespace
}  // namespace x_desktops
