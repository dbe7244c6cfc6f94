// SPDX-License-Identifier: MIT
// The program as the .deb installs it, on a headless sway: it finds its
// Wayland libraries, shows its squares and stops on a click.
#include <gtest/gtest.h>

#include <algorithm>

#include "sway.h"

namespace wayland_test {
namespace {

using namespace std::chrono_literals;

TEST(InstalledProgramOnWayland, ShowsSquaresAndStopsOnAClick)
{
    std::optional<HeadlessSway> sway;
    try {
        sway.emplace();
    } catch (const std::exception& error) {
        FAIL() << "the headless compositor could not be started: " << error.what();
    }
    ProgramRun run = start_program(*sway, INSTALLED_PROGRAM_PATH);
    EXPECT_EQ(run.await_banner(deadline_in(20s)), banner_lines);
    const Scene scene = sway->wait_for_blobs(3, deadline_in(20s));
    EXPECT_EQ(scene.stray_pixels, 0);
    const auto target =
        std::find_if(scene.patches.begin(), scene.patches.end(), [](const Patch& b) { return b.solid(); });
    ASSERT_NE(target, scene.patches.end());
    const Rect centre = target->centre_logical(1);
    sway->click(centre.x, centre.y);
    EXPECT_EQ(run.await_ending(), clean_stop());
}

}  // namespace
}  // namespace wayland_test
