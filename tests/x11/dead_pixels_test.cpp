// SPDX-License-Identifier: MIT
// dead-pixels on a real X server: what it prints, the squares it makes as the
// server sees them, how it stops, what it leaves alone, and how it ends when
// its surroundings fail. Every test has an Xvfb of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// How long to wait for anything the program should do at once; generous, as
// the machine may be busy with builds.
constexpr auto patience = 10s;
// The program's delay between squares.
constexpr auto tick = 200ms;

long long milliseconds(Clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

constexpr std::uint8_t primary_button = 1;
constexpr std::uint8_t middle_button = 2;
constexpr std::uint8_t secondary_button = 3;

enum class Age { oldest, newest };

class DeadPixelsTest : public ::testing::Test {
public:
    XvfbServer server;
    Observer observer{server.display()};
    FakeInput input{observer};
    // An ordinary application's window over the whole screen, there before
    // the program starts: the squares must come above it, and its white
    // background shows where they are not.
    const xcb_window_t desktop_window = observer.create_ordinary_window(observer.screen_rect());
    std::optional<DeadPixelsRun> program;

    void start(StandardOutput standard_output = StandardOutput::piped)
    {
        program.emplace(start_dead_pixels(server.display(), standard_output));
    }

    // Waits for the count-th square: patience, plus a tick for each square.
    AssertionResult squares_appear(std::size_t count)
    {
        const auto wait = patience + static_cast<int>(count) * tick;
        if (observer.wait_for_squares(count, deadline_in(wait))) {
            return AssertionSuccess();
        }
        const std::vector<const WindowHistory*> squares = observer.squares();
        AssertionResult failure = AssertionFailure();
        failure << count << " squares expected within " << milliseconds(wait) << " ms, " << squares.size()
                << " mapped";
        if (!squares.empty()) {
            failure << ", the last " << milliseconds(Clock::now() - *squares.back()->first_mapped_at)
                    << " ms ago";
        }
        return failure << "; the program is " << program->process.wait_for_exit(Clock::now());
    }

    // The oldest or newest square that the pointer can reach.
    xcb_window_t pointable_square(Age age)
    {
        std::vector<const WindowHistory*> squares = observer.squares();
        if (age == Age::newest) {
            std::reverse(squares.begin(), squares.end());
        }
        for (const WindowHistory* square : squares) {
            if (observer.uncovered_point_of(square->id)) {
                return square->id;
            }
        }
        return XCB_WINDOW_NONE;
    }

    // Puts the pointer where the server sees it over the window.
    AssertionResult point_at(xcb_window_t window)
    {
        // A square made meanwhile may land on the very point: try again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::optional<Point> point = observer.uncovered_point_of(window);
            if (!point) {
                return AssertionFailure()
                       << "window 0x" << std::hex << window << " has no uncovered point on the screen";
            }
            input.move_pointer_to(*point);
            if (observer.top_level_under_pointer() == window) {
                return AssertionSuccess();
            }
        }
        return AssertionFailure() << "the pointer would not stay over window 0x" << std::hex << window;
    }

    AssertionResult click_square(Age age, std::uint8_t button, const std::vector<xcb_keysym_t>& held = {})
    {
        AssertionResult pointed = point_at(pointable_square(age));
        if (pointed) {
            input.click(button, held);
        }
        return pointed;
    }

    AssertionResult tap_key_on_focused_square(xcb_keysym_t key, const std::vector<xcb_keysym_t>& held = {})
    {
        const xcb_window_t square = observer.squares().back()->id;
        observer.set_input_focus(square);
        if (observer.input_focus() != square) {
            return AssertionFailure() << "could not focus square 0x" << std::hex << square;
        }
        input.tap_key(key, held);
        return AssertionSuccess();
    }

    // A stop as the user sees it: the rest of the output, a clean exit, and
    // every window gone from the server, none shown after the first went.
    void expect_clean_stop(const std::string& output_still_to_come)
    {
        EXPECT_EQ(program->out.read_to_eof(deadline_in(patience)), output_still_to_come);
        EXPECT_TRUE(program->out.at_eof());
        EXPECT_EQ(program->process.wait_for_exit(deadline_in(patience)), exited_with(0));
        EXPECT_TRUE(observer.wait_for_program_windows_destroyed(deadline_in(patience)));
        EXPECT_THAT(observer.live_program_windows(), IsEmpty());
        EXPECT_EQ(observer.squares_mapped_after_removal_began(), 0u);
    }
};

// --- Start-up ---------------------------------------------------------------

TEST_F(DeadPixelsTest, PrintsTheWholeBannerBeforeTheFirstSquareIsMapped)
{
    start();
    ASSERT_TRUE(squares_appear(1));
    // Not a moment's wait: the banner must be in the pipe already.
    EXPECT_EQ(program->out.read_available(), banner_output);
}

TEST_F(DeadPixelsTest, MapsTheFirstSquareAtOnce)
{
    const auto started_at = Clock::now();
    start();
    ASSERT_TRUE(squares_appear(1));
    const auto first_square_at = *observer.squares().front()->first_mapped_at;
    EXPECT_LT(first_square_at - started_at, 2s);
    // Not one tick (200 ms) after the program's first window, but right away.
    const auto first_window_at = observer.program_windows().front()->created_at;
    EXPECT_LT(first_square_at - first_window_at, 150ms);
}

TEST_F(DeadPixelsTest, MapsASquareAbout200MillisecondsAfterTheLast)
{
    start();
    ASSERT_TRUE(squares_appear(8));
    const std::vector<const WindowHistory*> squares = observer.squares();
    std::vector<Clock::duration> intervals;
    for (std::size_t i = 1; i < 8; ++i) {
        intervals.push_back(*squares[i]->first_mapped_at - *squares[i - 1]->first_mapped_at);
    }
    std::vector<Clock::duration> sorted = intervals;
    std::sort(sorted.begin(), sorted.end());
    const auto median = sorted[sorted.size() / 2];
    std::ostringstream all;
    for (const auto interval : intervals) {
        all << milliseconds(interval) << " ms ";
    }
    EXPECT_GE(median, 180ms) << all.str();
    EXPECT_LE(median, 600ms) << all.str();
}

// --- The squares as the server has them -------------------------------------

TEST_F(DeadPixelsTest, SquaresAreSmallOverrideRedirectTopLevelsSetUpBeforeMapping)
{
    start();
    ASSERT_TRUE(squares_appear(6));
    const Rect screen = observer.screen_rect();
    const std::vector<xcb_window_t> top_levels = observer.stacking_order();
    std::vector<Geometry> geometries;
    for (const WindowHistory* square : observer.squares()) {
        SCOPED_TRACE(::testing::Message() << "square 0x" << std::hex << square->id);
        EXPECT_NE(std::find(top_levels.begin(), top_levels.end(), square->id), top_levels.end())
            << "not a child of the root window";

        const auto attributes = observer.attributes(square->id);
        ASSERT_TRUE(attributes);
        EXPECT_TRUE(attributes->override_redirect);
        EXPECT_EQ(attributes->map_state, XCB_MAP_STATE_VIEWABLE);

        const std::optional<Geometry> geometry = observer.geometry(square->id);
        ASSERT_TRUE(geometry);
        EXPECT_EQ(geometry->width, geometry->height) << *geometry;
        EXPECT_GE(geometry->width, 3) << *geometry;
        EXPECT_LE(geometry->width, 15) << *geometry;
        EXPECT_EQ(geometry->border, 0) << *geometry;
        EXPECT_GE(geometry->x, 0) << *geometry;
        EXPECT_LE(geometry->x, screen.width) << *geometry;
        EXPECT_GE(geometry->y, 0) << *geometry;
        EXPECT_LE(geometry->y, screen.height) << *geometry;

        // Shown as it is now: nothing was changed after the first map.
        EXPECT_TRUE(square->override_redirect_when_first_mapped);
        EXPECT_EQ(square->geometry_when_first_mapped, *geometry);
        geometries.push_back(*geometry);
    }
    // Sprinkled, not piled up in one place.
    EXPECT_TRUE(std::any_of(geometries.begin(), geometries.end(), [&](const Geometry& geometry) {
        return geometry.x != geometries.front().x || geometry.y != geometries.front().y;
    }));
}

TEST_F(DeadPixelsTest, SquaresStackAboveOtherWindowsNewestOnTop)
{
    start();
    ASSERT_TRUE(squares_appear(4));
    const std::vector<xcb_window_t> stacking = observer.stacking_order();
    const auto is_in_stacking = [&](xcb_window_t window) {
        return std::find(stacking.begin(), stacking.end(), window) != stacking.end();
    };
    // Mapped first, lowest first: the desktop window, then the squares as they came.
    std::vector<xcb_window_t> expected{desktop_window};
    for (const WindowHistory* square : observer.squares()) {
        if (is_in_stacking(square->id)) {
            expected.push_back(square->id);
        }
    }
    std::vector<xcb_window_t> shown = stacking;
    std::erase_if(shown, [&](xcb_window_t window) {
        return std::find(expected.begin(), expected.end(), window) == expected.end();
    });
    ASSERT_GE(expected.size(), 5u);
    EXPECT_EQ(shown, expected);
}

TEST_F(DeadPixelsTest, SquaresShowBlackOnTheScreen)
{
    start();
    // Only a square wholly on the screen shows all of itself.
    const Rect screen = observer.screen_rect();
    const auto wholly_on_screen = [&](const WindowHistory* square) {
        const Rect area = square->geometry_when_first_mapped.outer();
        return area.x + area.width <= screen.width && area.y + area.height <= screen.height;
    };
    const WindowHistory* square = nullptr;
    ASSERT_TRUE(observer.wait_until(
        [&] {
            const std::vector<const WindowHistory*> squares = observer.squares();
            const auto found = std::find_if(squares.begin(), squares.end(), wholly_on_screen);
            square = found == squares.end() ? nullptr : *found;
            return square != nullptr;
        },
        deadline_in(patience)));
    const std::optional<Geometry> geometry = observer.geometry(square->id);
    ASSERT_TRUE(geometry);
    EXPECT_THAT(observer.pixels(geometry->outer()).pixels, Each(black)) << *geometry;
}

TEST_F(DeadPixelsTest, MainWindowIsAnOrdinaryTopLevelNeverMapped)
{
    start();
    ASSERT_TRUE(squares_appear(3));
    std::vector<const WindowHistory*> ordinary_windows;
    for (const WindowHistory* window : observer.program_windows()) {
        const auto attributes = observer.attributes(window->id);
        ASSERT_TRUE(attributes) << "window 0x" << std::hex << window->id << " has gone";
        if (!attributes->override_redirect) {
            ordinary_windows.push_back(window);
            EXPECT_EQ(attributes->map_state, XCB_MAP_STATE_UNMAPPED);
            EXPECT_EQ(attributes->_class, XCB_WINDOW_CLASS_INPUT_OUTPUT);
            EXPECT_FALSE(window->first_mapped_at) << "it was mapped once";
        }
    }
    EXPECT_EQ(ordinary_windows.size(), 1u);
}

// The screen changes size through RandR, as a user's display settings
// would; the program must place its squares by the size as it is now.
void set_resolution(const std::string& display, const std::vector<std::vector<std::string>>& commands)
{
    for (const std::vector<std::string>& arguments : commands) {
        std::vector<std::string> argv{XRANDR_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const ProcessEnd end =
            run_to_end(SpawnRequest{.argv = argv, .environment_changes = {{"DISPLAY", display}}}, patience);
        ASSERT_EQ(end, exited_with(0)) << "xrandr " << ::testing::PrintToString(arguments);
    }
}

TEST_F(DeadPixelsTest, PlacesSquaresOnTheScreenAsResizedWhileItRuns)
{
    ASSERT_STRNE(XRANDR_PATH, "") << "xrandr was not found when the build was configured: install it "
                                     "(scripts/install-packages x11-xserver-utils) and configure again";
    start();
    ASSERT_TRUE(squares_appear(1));

    struct Resize {
        Rect screen;
        std::vector<std::vector<std::string>> commands;
    };
    // Xvfb can go below its starting size once it has the mode, and back.
    const Resize resizes[] = {
        {{0, 0, 160, 120},
         {{"--newmode", "160x120", "1.50", "160", "168", "184", "208", "120", "121", "124", "126"},
          {"--addmode", "screen", "160x120"},
          {"--output", "screen", "--mode", "160x120"}}},
        {{0, 0, 640, 480}, {{"--output", "screen", "--mode", "640x480"}}},
    };
    // Squares placed by the size before would, with this many, show
    // outside the new size, or never beyond the old one, all but surely.
    constexpr std::size_t squares_to_check = 15;
    for (const Resize& resize : resizes) {
        SCOPED_TRACE(::testing::Message()
                     << "resized to " << resize.screen.width << "x" << resize.screen.height);
        ASSERT_NO_FATAL_FAILURE(set_resolution(server.display(), resize.commands));
        ASSERT_EQ(observer.current_screen_rect(), resize.screen);
        // The tick under way may have drawn its place by the old size.
        const std::size_t first = observer.squares().size() + 1;
        ASSERT_TRUE(squares_appear(first + squares_to_check));
        const std::vector<const WindowHistory*> squares = observer.squares();
        bool beyond_a_quarter = false;
        for (std::size_t i = first; i < first + squares_to_check; ++i) {
            const Geometry& where = squares[i]->geometry_when_first_mapped;
            EXPECT_TRUE(where.x >= 0 && where.x <= resize.screen.width && where.y >= 0 &&
                        where.y <= resize.screen.height)
                << "square " << i << ": " << where;
            beyond_a_quarter =
                beyond_a_quarter || where.x > resize.screen.width / 2 || where.y > resize.screen.height / 2;
        }
        // Placed over the whole of it, not over the smaller size of before.
        EXPECT_TRUE(beyond_a_quarter) << "every square in the top left quarter of the screen";
    }
}

// --- Its cost to the desktop ------------------------------------------------

TEST_F(DeadPixelsTest, SleepsBetweenTicks)
{
    start();
    ASSERT_TRUE(squares_appear(2));
    const pid_t pid = program->process.pid();
    const auto cpu_before = cpu_time_of(pid);
    const auto started = Clock::now();
    // Three seconds of ticks.
    ASSERT_TRUE(squares_appear(2 + 15));
    const auto cpu = cpu_time_of(pid) - cpu_before;
    const auto elapsed = Clock::now() - started;
    // A tick takes well under a millisecond; a tenth of a core is far above
    // that, and far below a wait that spins.
    EXPECT_LT(cpu, elapsed / 10) << "the program used " << milliseconds(cpu) << " ms of CPU in "
                                 << milliseconds(elapsed) << " ms";
}

// --- Stopping ---------------------------------------------------------------

struct StopCase {
    const char* name;
    AssertionResult (*stop)(DeadPixelsTest& test);
};

void PrintTo(const StopCase& stop_case, std::ostream* out)
{
    *out << stop_case.name;
}

class StopTest : public DeadPixelsTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, ClearsEverySquarePrintsTheClosingLineOnceAndExitsWithZero)
{
    start();
    ASSERT_TRUE(squares_appear(3));
    ASSERT_TRUE(GetParam().stop(*this));
    expect_clean_stop(banner_output + closing_output);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, StopTest,
    ::testing::Values(
        StopCase{"ClickOnOldestSquare",
                 [](DeadPixelsTest& test) { return test.click_square(Age::oldest, primary_button); }},
        StopCase{"ClickOnNewestSquare",
                 [](DeadPixelsTest& test) { return test.click_square(Age::newest, primary_button); }},
        StopCase{
            "ClickWithShiftAndControlHeld",
            [](DeadPixelsTest& test) {
                return test.click_square(Age::newest, primary_button, {keysym_shift_l, keysym_control_l});
            }},
        StopCase{"DoubleClick",
                 [](DeadPixelsTest& test) {
                     AssertionResult pointed = test.point_at(test.pointable_square(Age::newest));
                     if (pointed) {
                         test.input.double_click(primary_button);
                     }
                     return pointed;
                 }},
        StopCase{"EscapeOnFocusedSquare",
                 [](DeadPixelsTest& test) { return test.tap_key_on_focused_square(keysym_escape); }},
        StopCase{"EscapeWithShiftAndControlHeld",
                 [](DeadPixelsTest& test) {
                     return test.tap_key_on_focused_square(keysym_escape, {keysym_shift_l, keysym_control_l});
                 }},
        StopCase{"EscapeWithPointerOnSquare",
                 [](DeadPixelsTest& test) {
                     // The server's focus is PointerRoot: keys go to the window under the pointer.
                     AssertionResult pointed = test.point_at(test.pointable_square(Age::newest));
                     if (pointed) {
                         test.input.tap_key(keysym_escape);
                     }
                     return pointed;
                 }}),
    [](const auto& info) { return std::string{info.param.name}; });

// --- Input that must not stop it --------------------------------------------

struct IgnoredInputCase {
    const char* name;
    AssertionResult (*send)(DeadPixelsTest& test);
};

void PrintTo(const IgnoredInputCase& input_case, std::ostream* out)
{
    *out << input_case.name;
}

class IgnoredInputTest : public DeadPixelsTest, public ::testing::WithParamInterface<IgnoredInputCase> {};

TEST_P(IgnoredInputTest, KeepsMakingSquaresUntilStoppedProperly)
{
    start();
    ASSERT_TRUE(squares_appear(2));
    ASSERT_TRUE(GetParam().send(*this));

    ASSERT_TRUE(squares_appear(observer.squares().size() + 2));
    EXPECT_EQ(program->process.wait_for_exit(Clock::now()), ProcessEnd{});
    EXPECT_EQ(program->out.read_available(), banner_output);

    ASSERT_TRUE(click_square(Age::newest, primary_button));
    expect_clean_stop(closing_output);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, IgnoredInputTest,
    ::testing::Values(
        IgnoredInputCase{"KeyAOnFocusedSquare",
                         [](DeadPixelsTest& test) { return test.tap_key_on_focused_square(keysym_a); }},
        IgnoredInputCase{"MiddleButtonOnSquare",
                         [](DeadPixelsTest& test) { return test.click_square(Age::newest, middle_button); }},
        IgnoredInputCase{
            "RightButtonOnSquare",
            [](DeadPixelsTest& test) { return test.click_square(Age::newest, secondary_button); }},
        IgnoredInputCase{"ClickBesideTheSquares",
                         [](DeadPixelsTest& test) {
                             AssertionResult pointed = test.point_at(test.desktop_window);
                             if (pointed) {
                                 test.input.click(primary_button);
                             }
                             return pointed;
                         }},
        IgnoredInputCase{"EscapeOnAnotherApplicationsWindow",
                         [](DeadPixelsTest& test) {
                             test.observer.set_input_focus(test.desktop_window);
                             test.input.tap_key(keysym_escape);
                             return AssertionSuccess();
                         }}),
    [](const auto& info) { return std::string{info.param.name}; });

// --- What it leaves to other clients ----------------------------------------

TEST_F(DeadPixelsTest, NeverTakesTheFocusNorGrabsKeyboardOrPointer)
{
    observer.set_input_focus(desktop_window);
    const std::size_t focus_outs_before = observer.focus_out_count();
    start();
    ASSERT_TRUE(squares_appear(4));

    EXPECT_EQ(observer.input_focus(), desktop_window);
    EXPECT_EQ(observer.focus_out_count(), focus_outs_before) << "the focus went away meanwhile";
    EXPECT_TRUE(observer.grab_pointer());
    EXPECT_TRUE(observer.grab_keyboard());
    observer.ungrab_all();
}

// --- Endings other than a stop ----------------------------------------------

TEST_F(DeadPixelsTest, InterruptKillsItWithoutTheClosingLine)
{
    start();
    ASSERT_TRUE(squares_appear(2));
    program->process.send_signal(SIGINT);
    EXPECT_EQ(program->process.wait_for_exit(deadline_in(patience)), killed_by(SIGINT));
    EXPECT_EQ(program->out.read_to_eof(deadline_in(patience)), banner_output);
}

TEST_F(DeadPixelsTest, StopsCleanlyAfterTheReaderOfItsOutputHasGone)
{
    start();
    for (int line = 0; line < 3; ++line) {
        ASSERT_TRUE(program->out.read_line(deadline_in(patience))) << "banner line " << line;
    }
    // As `dead-pixels | head -n 3` would: the closing line then has no reader.
    program->out.close();
    ASSERT_TRUE(squares_appear(2));
    ASSERT_TRUE(click_square(Age::newest, primary_button));
    expect_clean_stop("");
}

TEST_F(DeadPixelsTest, RunsAndStopsCleanlyWithStandardOutputClosed)
{
    start(StandardOutput::closed);
    ASSERT_TRUE(squares_appear(3));
    ASSERT_TRUE(click_square(Age::newest, primary_button));
    expect_clean_stop("");
}

TEST_F(DeadPixelsTest, ExitsWithAnErrorSoonAfterTheServerGoesAway)
{
    start();
    ASSERT_TRUE(squares_appear(2));
    server.terminate();

    const ProcessEnd end = program->process.wait_for_exit(deadline_in(5s));
    EXPECT_EQ(end.kind, ProcessEnd::Kind::exited) << end;
    EXPECT_NE(end.number, 0) << end;
    const std::string errors = program->err.read_to_eof(deadline_in(patience));
    EXPECT_THAT(lines_of(errors), ElementsAre(StartsWith("dead-pixels: "))) << errors;
    EXPECT_EQ(program->out.read_to_eof(deadline_in(patience)), banner_output);
}

}  // namespace
