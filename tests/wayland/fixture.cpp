// SPDX-License-Identifier: MIT
// The Wayland tests' shared fixture (see fixture.h).
#include "fixture.h"

#include <algorithm>

namespace wayland_test {

using namespace std::chrono_literals;

// Runs one compositor per test, starts the program on it and turns its output streams and
// screenshots into gtest checks. SetUp fills sway, which the non-static checks dereference without
// testing, so they rely on its success; a fatal failure here keeps gtest from running the test's
// body. The checks that wait all look first and compare the clock afterwards, so even a deadline
// already past gets one full look.
void WaylandTest::SetUp()
{
    try {
        sway.emplace(sway_options());
    } catch (const std::exception& error) {
        // Never a skip: a CI machine where sway cannot run fails here.
        FAIL() << "the compositor could not be started: " << error.what();
    }
}

ProgramRun WaylandTest::start(const Environment& environment_changes)
{
    return start_program(*sway, DEAD_PIXELS_PATH, environment_changes);
}

void WaylandTest::expect_banner(ProgramRun& run)
{
    EXPECT_EQ(run.await_banner(deadline_in(20s)), banner_lines);
}

void WaylandTest::expect_sharp_squares(const Scene& scene, const std::string& output_name)
{
    // Patches are measured in physical pixels, so the limits below need the scale of the very
    // output pictured; an empty name stands for the whole layout.
    const int scale = output_name.empty() ? sway->scale() : sway->output(output_name).scale;
    EXPECT_EQ(scene.stray_pixels, 0) << "pixels neither black nor background, the first one "
                                     << hex(scene.first_stray) << " at " << scene.first_stray_at.x << ','
                                     << scene.first_stray_at.y
                                     << (output_name.empty() ? "" : " of " + output_name);
    for (const Patch& patch : scene.patches) {
        const Rect& r = patch.bounds;
        // Cut off by an edge, or two squares overlapping.
        const bool clipped =
            r.x == 0 || r.y == 0 || r.x + r.width >= scene.width || r.y + r.height >= scene.height;
        // Only a whole, lone square has a size worth checking: two overlapping ones can also form
        // a solid rectangle, which the unequal sides give away.
        if (clipped || !patch.solid() || r.width != r.height) {
            continue;
        }
        // At scale 2 a side may be 6 to 30 physical pixels; a side of 7 is within that but leaves
        // a remainder of 1 below, an edge in the middle of a logical pixel.
        EXPECT_GE(r.width, 3 * scale) << describe(patch) << ' ' << output_name;
        EXPECT_LE(r.width, 15 * scale) << describe(patch) << ' ' << output_name;
        EXPECT_EQ(r.width % scale, 0) << describe(patch) << ' ' << output_name;
        EXPECT_EQ(r.x % scale, 0) << describe(patch) << ' ' << output_name;
        EXPECT_EQ(r.y % scale, 0) << describe(patch) << ' ' << output_name;
    }
}

void WaylandTest::expect_running(ProgramRun& run)
{
    EXPECT_EQ(run.out.read_available(), "") << "it printed after the banner";
    EXPECT_EQ(run.err.read_available(), "");
    // A deadline of now turns the wait into a poll, and a default ProcessEnd is the answer for a
    // program that has not ended.
    EXPECT_EQ(run.process.wait_for_exit(deadline_in(0s)), ProcessEnd{}) << "it ended";
}

::testing::AssertionResult WaylandTest::squares_keep_coming(ProgramRun& run, std::size_t count,
                                                            Clock::time_point deadline,
                                                            const std::string& output_name, Scene* last)
{
    for (;;) {
        // Output and ending are looked at before the screenshot in every round, so enough squares
        // on the screen cannot hide a program that already spoke or died.
        const std::string printed = run.out.read_available() + run.err.read_available();
        if (!printed.empty()) {
            return ::testing::AssertionFailure() << "the program printed: " << printed;
        }
        const ProcessEnd end = run.process.wait_for_exit(deadline_in(0s));
        if (end != ProcessEnd{}) {
            return ::testing::AssertionFailure() << "the program ended: " << end;
        }
        Scene now = output_name.empty() ? sway->scene() : sway->output_scene(output_name);
        const std::size_t solid = solid_count(now);
        // Stored before the count is judged, so the caller has the picture after a timeout too; a
        // failure in the first round's checks above leaves it untouched.
        if (last != nullptr) {
            *last = now;
        }
        if (solid >= count) {
            return ::testing::AssertionSuccess();
        }
        if (Clock::now() > deadline) {
            return ::testing::AssertionFailure()
                   << (output_name.empty() ? "the screen" : output_name) << " showed " << solid
                   << " squares, not " << count << ", by the deadline";
        }
    }
}

void WaylandTest::expect_stops_cleanly(ProgramRun& run, std::size_t shown_before)
{
    EXPECT_EQ(run.await_ending(), clean_stop());
    sway->park_pointer();
    const auto deadline = deadline_in(patience);
    for (;;) {
        std::size_t left = 0;
        for (const Output& o : sway->outputs()) {
            // Every patch counts, solid or not, since any remainder means the screen is not clear
            // yet.
            left += sway->output_scene(o.name).patches.size();
        }
        if (left == 0) {
            break;
        }
        // With 5 shown before, 5 or more means not cleared yet and looks again, 1 to 4 fails at
        // once as a partial clearing, and 0 has already left the loop.
        ASSERT_GE(left, shown_before) << "some squares left, some gone";
        ASSERT_LT(Clock::now(), deadline) << left << " squares still there";
    }
}

void WaylandTest::expect_black_kept(const Image& before, std::vector<Rect> ignored,
                                    Clock::time_point deadline)
{
    const int scale = sway->scale();
    // The pointer's image now, in before's pixels.
    for (const Rect& r : sway->pointer_image("")) {
        // Division drops remainders, hence the extra pixel: at scale 2, x 5 and width 4 cover
        // physical 5 to 8, logical 2 to 4, which is 4 / 2 + 1 = 3 wide.
        ignored.push_back({r.x / scale, r.y / scale, r.width / scale + 1, r.height / scale + 1});
    }
    // Guards against an empty pass: with no black pixel in the area both images share, nothing
    // could be found lost.
    long compared = 0;
    const Image first = sway->screenshot();
    for (int y = 0; y < std::min(before.height, first.height / scale); ++y) {
        for (int x = 0; x < std::min(before.width, first.width / scale); ++x) {
            compared += before.at(x, y) == black ? 1 : 0;
        }
    }
    ASSERT_GT(compared, 0) << "no black pixel before where the screen still is: nothing to compare";
    for (;;) {
        // A fresh screenshot each round lets squares that are still being redrawn come back before
        // the deadline.
        const auto lost = first_black_lost(before, sway->screenshot(), ignored, scale);
        if (!lost) {
            return;
        }
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "the pixel at " << lost->x << ',' << lost->y
                          << " (logical) was black before and is not now: a square made before is gone";
            return;
        }
    }
}

}  // namespace wayland_test
