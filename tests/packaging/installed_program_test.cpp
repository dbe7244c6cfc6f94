// SPDX-License-Identifier: MIT
// The program as the Debian package installs it, run once on an Xvfb of its
// own: it starts, shows a square, and a click on the square stops it
// cleanly. A CTest fixture unpacks the package into a throwaway root first;
// DEAD_PIXELS_PATH names the program in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

TEST(InstalledProgram, StopsCleanlyOnAClickOnASquare)
{
    XvfbServer server;
    Observer observer{server.display()};
    FakeInput input{observer};
    // White below the squares, so that the screen shows them.
    observer.create_ordinary_window(observer.screen_rect());
    DeadPixelsRun program = start_dead_pixels(server.display());

    ASSERT_TRUE(observer.wait_for_squares(1, deadline_in(patience)))
        << "no square shown within " << patience.count() << " s; the program is "
        << program.process.wait_for_exit(Clock::now()) << ", its errors: " << program.err.read_available();
    const std::optional<Point> point = point_on_a_square(observer.screenshot());
    ASSERT_TRUE(point) << "no square on the screen";
    input.move_pointer_to(*point);
    // A newer square may land on the point meanwhile: a click on any square
    // stops the program.
    const std::vector<xcb_window_t> program_windows = observer.live_program_windows();
    ASSERT_NE(std::find(program_windows.begin(), program_windows.end(), observer.top_level_under_pointer()),
              program_windows.end())
        << "the pointer is not over a square";
    input.click(primary_button);

    EXPECT_EQ(program.out.read_to_eof(deadline_in(patience)),
              "--- Dead Pixels Started ---\n"
              "Press ESC to clear screen and exit.\n"
              "Or press Ctrl+C in this terminal window.\n"
              "Prank stopped by user.\n");
    EXPECT_EQ(program.process.wait_for_exit(deadline_in(patience)), exited_with(0));
    EXPECT_EQ(program.err.read_to_eof(deadline_in(patience)), "");
    EXPECT_TRUE(observer.wait_for_program_windows_destroyed(deadline_in(patience)));
}

}  // namespace
