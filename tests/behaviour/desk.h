// SPDX-License-Identifier: MIT
// The program's behaviour as one table over every desktop the suite starts:
// what a row of it says, and what a running desktop does for the cases
// (cases.cpp). A row starts its desktop, and the desktop starts the program
// on it, presses a key or a button there, reads the squares off its screen
// and takes its display away; what a desktop cannot do, its row says, and
// why. A new desktop is one new row (x_rows.cpp, wayland_rows.cpp,
// wine_row.cpp).
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deadline.h"
#include "process.h"
#include "program_run.h"
#include "screen_image.h"
#include "x_client.h"

namespace behaviour {

using namespace test_support;

// Buttons by X's numbers, whatever the desktop's input takes.
inline constexpr std::uint8_t left_button = 1;
inline constexpr std::uint8_t middle_button = 2;
inline constexpr std::uint8_t right_button = 3;
inline constexpr std::uint8_t wheel_up = 4;

// A desktop, started and ready, for one row's cases, which each start the
// program anew on it.
class Desk {
public:
    virtual ~Desk() = default;
    Desk() = default;
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    // The program under test, its standard output on a pipe.
    virtual ProgramRun start_program() = 0;
    // The squares as the screen shows them now, in the screen's pixels.
    virtual Scene look() = 0;
    // A press and release of the button at a point of look()'s pixels.
    virtual void click(Point at, std::uint8_t button) = 0;
    // The pointer out of the way of the squares.
    virtual void park_pointer() = 0;
    // Escape pressed where the program takes it (one of its windows
    // focused); only where the row has keys.
    virtual void press_escape() {}
    // The display server gone, as a crash would take it; only where the row
    // allows. The desk is not used again after it.
    virtual void take_display_away() {}
    // What is wrong with the program's windows here now (too many, or
    // managed), where the desktop can tell; nothing when all is right.
    virtual std::optional<std::string> fault_of_windows() { return std::nullopt; }
    // Where the desktop can tell: whether windows of the program are still
    // on the server (a description of them), nothing once none is.
    virtual std::optional<std::string> program_windows_left() { return std::nullopt; }
};

struct Row {
    std::string name;  // for the test's name: letters, digits and _
    // Started and ready; throws std::runtime_error saying what failed.
    std::function<std::unique_ptr<Desk>()> start;
    // Why the row is skipped on this machine (its package missing), or
    // nothing; asked before the desktop is started.
    std::function<std::optional<std::string>()> missing = [] { return std::nullopt; };

    // What this desktop cannot be made to do, and why: the case skips,
    // saying so.
    std::optional<std::string> no_keys{};
    std::optional<std::string> no_other_buttons{};
    std::optional<std::string> no_display_going{};
    // Why the screen there cannot show the program's pace.
    std::optional<std::string> no_pace_on_screen{};

    // Where the desktop draws something round the squares (a shadow), a
    // look shows pixels of neither black nor the background.
    bool draws_round_squares = false;
    // How long a look may show part of the stop done: an X compositor hears
    // of each tile's going as an event of its own, and may draw a frame
    // between two (kwin and compiz were seen to, for one frame). The
    // program's ticks are 200 ms apart: a stop spread over them outlasts it.
    std::chrono::milliseconds partial_stop_grace{0};
    // The program's standard error is the row's own (Wine's messages go to
    // a file), not a pipe the cases read.
    bool error_stream_read = true;
    // The buttons other than the left one that a click on a square sends.
    std::vector<std::uint8_t> other_buttons{middle_button, right_button};
    // How Ctrl+C (SIGINT) ends the program here.
    std::function<bool(const ProcessEnd&)> interrupted = [](const ProcessEnd& end) {
        return end == killed_by(SIGINT);
    };
    std::string interrupted_means = "killed by SIGINT";
    // When the display goes: the one line on the error stream, the
    // program's ("dead-pixels: ..."), says this too.
    std::string display_gone_says{};
    // How long the program may take to see its display gone.
    Clock::duration display_gone_within = std::chrono::seconds{5};
    // How long a square may take to show whole (all of the tiles it lies
    // in drawn) once it shows in part.
    Clock::duration settle = std::chrono::seconds{1};
    // Why a square over two of the program's tiles (256 px) may show in one
    // of them only there, for good: the banner case then leaves patches at
    // a tile's edge out of its sizes, and says so.
    std::optional<std::string> cut_at_tile_edges{};
    // The mean time between squares that the pace case allows, in ms.
    int pace_least_ms = 175;
    int pace_most_ms = 600;
    // Test slots (CTest's PROCESSORS: half a core each) the row takes.
    int processors = 1;
};

// Every row of the program the table is built into.
const std::vector<Row>& rows();

// The row's desktop, started at the first case that asks for it and kept
// for the rest of the row's cases; throws std::runtime_error when it could
// not be started (each later case then fails with the same message at once).
Desk& desk_of(const Row& row);
// After the display-going case: the desktop is not used again.
void forget_desk(const Row& row);

}  // namespace behaviour
