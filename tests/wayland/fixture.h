// SPDX-License-Identifier: MIT
// The fixture the Wayland tests share: a compositor of the test's own
// (options from the test), the program under test on it, and the checks
// that several tests make of what it prints and shows.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sway.h"

namespace wayland_test {

class WaylandTest : public ::testing::Test {
protected:
    void SetUp() override;
    // The compositor's options for this test.
    virtual SwayOptions sway_options() const { return {}; }

    ProgramRun start(const Environment& environment_changes = {});

    static void expect_banner(ProgramRun& run);

    // What a user would see on an output (or the whole layout, ""): black
    // squares of whole logical pixels, 3 to 15 of them a side, with the
    // background right up to their edges.
    void expect_sharp_squares(const Scene& scene, const std::string& output_name = "");

    // Still running: no closing line, nothing on the error stream.
    static void expect_running(ProgramRun& run);

    // Screenshots of an output (or the layout, "") until one shows count
    // solid squares, the program running all along: fails at once when it
    // prints anything or ends, and at the deadline. The last one in *last.
    ::testing::AssertionResult squares_keep_coming(ProgramRun& run, std::size_t count,
                                                   Clock::time_point deadline,
                                                   const std::string& output_name = "",
                                                   Scene* last = nullptr);

    // The closing line once, exit status 0, and every output's squares gone
    // all at once: no screenshot shows some of them left.
    void expect_stops_cleanly(ProgramRun& run, std::size_t shown_before);

    // Screenshots of the layout until every pixel black in before (taken at
    // scale 1; ignored: the pointer's image then) is black now, at the
    // layout's scale now; fails at the deadline naming the first one lost.
    void expect_black_kept(const Image& before, std::vector<Rect> ignored, Clock::time_point deadline);

    std::optional<HeadlessSway> sway;
};

}  // namespace wayland_test
