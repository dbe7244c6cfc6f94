// SPDX-License-Identifier: MIT
// dead-pixels on a real X server: what the X server shows of it, the squares
// as the screen has them and the windows it shows them with, how it stops,
// what it leaves alone, and how it ends when its output fails. Every test has
// an Xvfb of its own. The cases every desktop shares (the banner first, the
// pace, a click on a square, other buttons, Escape, Ctrl+C, the server gone)
// are the behaviour table's row xvfb (tests/behaviour); these check what
// only X shows besides.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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
using ::testing::IsEmpty;

long long milliseconds(Clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

constexpr std::uint8_t middle_button = 2;
constexpr std::uint8_t secondary_button = 3;

// The 256 px cells of the screen that squares can reach (a square's corner
// lies on the screen, so it reaches 15 px beyond it at most): the most
// windows the squares are to take, however many.
std::size_t cells_reached(const Rect& screen)
{
    constexpr int cell = 256;
    return static_cast<std::size_t>((screen.width + biggest_square + cell - 1) / cell) *
           static_cast<std::size_t>((screen.height + biggest_square + cell - 1) / cell);
}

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

    // The screen each time it showed more black than ever before: a square
    // or more had come. When each was asked for, the first with a square to
    // point at, and the two last.
    std::vector<Clock::time_point> arrivals;
    std::optional<Image> first_shot;
    std::optional<Image> shot_before_last;
    std::optional<Image> last_shot;
    long most_black = 0;

    void start(StandardOutput standard_output = StandardOutput::piped)
    {
        program.emplace(start_dead_pixels(server.display(), standard_output));
    }

    // Looks at the screen until it shows count squares (black patches; ones
    // that touch count once, which only makes the wait longer): patience,
    // plus a tick for each square.
    AssertionResult squares_appear(std::size_t count)
    {
        const auto wait = patience + static_cast<int>(count) * tick;
        std::size_t shown = 0;
        const bool appeared = observer.wait_until(
            [&] {
                const auto asked = Clock::now();
                Image shot = observer.screenshot();
                const long black = black_pixels(shot);
                if (black > most_black) {
                    most_black = black;
                    arrivals.push_back(asked);
                    shown = analyse(shot, white, {}).patches.size();
                    // The first that shows a square whole enough to point
                    // at: one at the screen's edge may show a sliver only.
                    if (!first_shot && point_on_a_square(shot)) {
                        first_shot = shot;
                    }
                    shot_before_last = std::move(last_shot);
                    last_shot = std::move(shot);
                }
                return shown >= count;
            },
            deadline_in(wait), 10ms);
        if (appeared) {
            return AssertionSuccess();
        }
        AssertionResult failure = AssertionFailure();
        failure << count << " squares expected within " << milliseconds(wait) << " ms, " << shown << " shown";
        if (!arrivals.empty()) {
            failure << ", the last " << milliseconds(Clock::now() - arrivals.back()) << " ms ago";
        }
        return failure << "; the program is " << program->process.wait_for_exit(Clock::now())
                       << ", its errors: " << program->err.read_available();
    }

    // A point on the first square seen, or on the last one.
    std::optional<Point> square_point(Age age)
    {
        if (age == Age::oldest) {
            return first_shot ? point_on_a_square(*first_shot) : std::nullopt;
        }
        if (!last_shot) {
            return std::nullopt;
        }
        return point_on_a_square(*last_shot, shot_before_last ? &*shot_before_last : nullptr);
    }

    // Puts the pointer on a square, where the server sees one of the
    // program's windows under it.
    AssertionResult point_at(Age age)
    {
        // The newest may have landed on older squares, leaving no new block
        // of its own: another one comes a tick later.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (const std::optional<Point> point = square_point(age)) {
                input.move_pointer_to(*point);
                const xcb_window_t under = observer.top_level_under_pointer();
                if (under != XCB_WINDOW_NONE && observer.is_programs(under)) {
                    return AssertionSuccess();
                }
                return AssertionFailure() << "at " << point->x << "," << point->y
                                          << ", black on the screen, the pointer is over window 0x"
                                          << std::hex << under << ", not the program's";
            }
            if (!squares_appear(analyse(*last_shot, white, {}).patches.size() + 1)) {
                break;
            }
        }
        return AssertionFailure() << "no square to point at";
    }

    AssertionResult click_square(Age age, std::uint8_t button, const std::vector<xcb_keysym_t>& held = {})
    {
        AssertionResult pointed = point_at(age);
        if (pointed) {
            input.click(button, held);
        }
        return pointed;
    }

    // The keyboard focus on one of the program's shown windows, then the key.
    AssertionResult tap_key_on_focused_square(xcb_keysym_t key, const std::vector<xcb_keysym_t>& held = {})
    {
        const std::vector<xcb_window_t> shown = observer.shown_program_windows();
        if (shown.empty()) {
            return AssertionFailure() << "no window of the program is shown";
        }
        observer.set_input_focus(shown.back());
        if (observer.input_focus() != shown.back()) {
            return AssertionFailure() << "could not focus window 0x" << std::hex << shown.back();
        }
        input.tap_key(key, held);
        return AssertionSuccess();
    }

    // A stop as the user sees it: the rest of the output, a clean exit, the
    // screen clear, and every window gone from the server, none shown after
    // the first went.
    void expect_clean_stop(const std::string& output_still_to_come)
    {
        EXPECT_TRUE(observer.wait_for_clear_screen(deadline_in(patience))) << "squares left on the screen";
        EXPECT_EQ(program->out.read_to_eof(deadline_in(patience)), output_still_to_come);
        EXPECT_TRUE(program->out.at_eof());
        EXPECT_EQ(program->process.wait_for_exit(deadline_in(patience)), exited_with(0));
        EXPECT_TRUE(observer.wait_for_program_windows_destroyed(deadline_in(patience)));
        EXPECT_THAT(observer.live_program_windows(), IsEmpty());
        EXPECT_EQ(observer.windows_mapped_after_removal_began(), 0u);
    }
};

// --- Start-up ---------------------------------------------------------------

TEST_F(DeadPixelsTest, ShowsTheFirstSquareAtOnce)
{
    const auto started_at = Clock::now();
    start();
    ASSERT_TRUE(squares_appear(2));
    const auto first_square_at = arrivals[0];
    // A generous bound for a start on a loaded machine (sanitized, two
    // busy cores: under a second).
    EXPECT_LT(first_square_at - started_at, 5s)
        << milliseconds(first_square_at - started_at) << " ms after the start";
    // Not one tick after the program's first window, but right away: well
    // within the tick that follows it, as this run's machine kept it.
    ASSERT_FALSE(observer.program_windows().empty());
    const auto first_window_at = observer.program_windows().front()->created_at;
    const auto tick = arrivals[1] - first_square_at;
    EXPECT_LT(first_square_at - first_window_at, tick * 3 / 4)
        << milliseconds(first_square_at - first_window_at) << " ms after its first window, the next "
        << milliseconds(tick) << " ms later";
}

TEST_F(DeadPixelsTest, ShowsASquareAbout200MillisecondsAfterTheLast)
{
    start();
    ASSERT_TRUE(squares_appear(8));
    std::vector<Clock::duration> intervals;
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        intervals.push_back(arrivals[i] - arrivals[i - 1]);
    }
    ASSERT_GE(intervals.size(), 5u);
    std::vector<Clock::duration> sorted = intervals;
    std::sort(sorted.begin(), sorted.end());
    const auto median = sorted[sorted.size() / 2];
    std::ostringstream all;
    for (const auto interval : intervals) {
        all << milliseconds(interval) << " ms ";
    }
    // The screen is looked at every 10 ms or so: the bounds leave room.
    EXPECT_GE(median, 150ms) << all.str();
    EXPECT_LE(median, 600ms) << all.str();
}

// --- The squares as the screen shows them -----------------------------------

TEST_F(DeadPixelsTest, SquaresShowAsSmallSolidBlackSquaresSprinkledOverTheScreen)
{
    start();
    ASSERT_TRUE(squares_appear(6));
    const Image shot = observer.screenshot();
    const Scene scene = analyse(shot, white, {});
    // Black on the white window below, and nothing else: no grey edge.
    EXPECT_EQ(scene.stray_pixels, 0) << "the first at " << scene.first_stray_at << ": " << scene.first_stray;
    const std::vector<Patch> whole = whole_squares(scene);
    // Squares that overlap (all but never into a filled rectangle), or that
    // an edge cuts, are left out.
    EXPECT_GE(whole.size(), 3u);
    for (const Patch& patch : whole) {
        EXPECT_EQ(patch.bounds.width, patch.bounds.height) << describe(patch);
        EXPECT_GE(patch.bounds.width, 3) << describe(patch);
        EXPECT_LE(patch.bounds.width, biggest_square) << describe(patch);
    }
    EXPECT_EQ(black_block(shot, biggest_square + 1), std::nullopt) << "black larger than any square";
    // Sprinkled, not piled up in one place.
    EXPECT_GE(scene.patches.size(), 2u);
}

TEST_F(DeadPixelsTest, TheirWindowsAreFewOverrideRedirectTilesShapedToTheSquaresAboveOtherWindows)
{
    start();
    ASSERT_TRUE(squares_appear(6));
    const Moment now = observer.moment();
    const std::optional<std::string> fault = fault_of(now);
    EXPECT_FALSE(fault) << *fault;
    ASSERT_FALSE(now.shown.empty());
    EXPECT_LE(now.shown.size(), cells_reached(observer.screen_rect()));

    const std::vector<xcb_window_t> stacking = observer.stacking_order();
    const auto position = [&](xcb_window_t w) { return std::find(stacking.begin(), stacking.end(), w); };
    ASSERT_NE(position(desktop_window), stacking.end());
    for (const WindowHistory* window : observer.mapped_windows()) {
        SCOPED_TRACE(::testing::Message() << "window 0x" << std::hex << window->id);
        ASSERT_NE(position(window->id), stacking.end()) << "not a child of the root window";
        EXPECT_GT(position(window->id), position(desktop_window)) << "below the ordinary window";
        const auto attributes = observer.attributes(window->id);
        ASSERT_TRUE(attributes);
        EXPECT_TRUE(attributes->override_redirect);
        EXPECT_EQ(attributes->map_state, XCB_MAP_STATE_VIEWABLE);
        const std::optional<Geometry> geometry = observer.geometry(window->id);
        ASSERT_TRUE(geometry);
        EXPECT_EQ(geometry->border, 0) << *geometry;
        // Shown as it is now: nothing was changed after the first map.
        EXPECT_TRUE(window->override_redirect_when_first_mapped);
        EXPECT_EQ(window->geometry_when_first_mapped, *geometry);
    }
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
    // What the program's windows hold, on or off the screen: wider than
    // the largest size and a square.
    const Rect held_area{0, 0, 1024, 1024};
    const auto held = [&] {
        return observer.shape_picture(observer.shown_program_windows(), ShapeKind::bounding, held_area);
    };
    const auto squares_held = [&] { return analyse(held(), white, {}).patches.size(); };
    // Squares placed by the size before would, with this many, show
    // outside the new size, or never beyond the old one, all but surely.
    constexpr std::size_t squares_to_check = 15;
    for (const Resize& resize : resizes) {
        SCOPED_TRACE(::testing::Message()
                     << "resized to " << resize.screen.width << "x" << resize.screen.height);
        ASSERT_NO_FATAL_FAILURE(set_resolution(server.display(), resize.commands));
        ASSERT_EQ(observer.current_screen_rect(), resize.screen);
        // The tick under way may have placed its square by the old size.
        const std::size_t then = squares_held();
        ASSERT_TRUE(observer.wait_until([&] { return squares_held() > then; }, deadline_in(patience), 20ms));
        const Image before = held();
        const std::size_t first = analyse(before, white, {}).patches.size();
        ASSERT_TRUE(observer.wait_until([&] { return squares_held() >= first + squares_to_check; },
                                        deadline_in(patience + squares_to_check * tick), 20ms))
            << "the program is " << program->process.wait_for_exit(Clock::now());
        const Image after = held();
        long outside = 0;
        bool beyond_a_quarter = false;
        for (int y = 0; y < after.height; ++y) {
            for (int x = 0; x < after.width; ++x) {
                if (after.at(x, y) != black || before.at(x, y) == black) {
                    continue;
                }
                // A square's corner lies on the screen; the square may go on past its edge.
                if (x >= resize.screen.width + biggest_square || y >= resize.screen.height + biggest_square) {
                    ++outside;
                }
                beyond_a_quarter =
                    beyond_a_quarter || x > resize.screen.width / 2 || y > resize.screen.height / 2;
            }
        }
        EXPECT_EQ(outside, 0) << "pixels of new squares beyond the screen";
        // Placed over the whole of it, not over the smaller size of before.
        EXPECT_TRUE(beyond_a_quarter) << "every new square in the top left quarter of the screen";
        // And the screen shows them.
        const std::optional<std::string> fault = fault_of(observer.moment());
        EXPECT_FALSE(fault) << *fault;
    }
}

// On the second screen of a server with two, the squares show there, and
// nowhere on the first.
TEST(SecondScreenTest, SquaresShowOnTheProgramsScreenOnlyAndAClickThereStops)
{
    XvfbServer server{XvfbOptions{
        .screen = "640x480x24", .log_path = {}, .extra_arguments = {"-wr", "-screen", "1", "320x240x24"}}};
    Observer first{server.display() + ".0"};
    Observer second{server.display() + ".1"};
    FakeInput input{second};
    second.create_ordinary_window(second.screen_rect());
    DeadPixelsRun program = start_dead_pixels(server.display() + ".1");

    ASSERT_TRUE(second.wait_for_squares(6, deadline_in(patience + 6 * tick)))
        << "the program is " << program.process.wait_for_exit(Clock::now())
        << ", its errors: " << program.err.read_available();
    const Moment there = second.moment();
    const std::optional<std::string> fault = fault_of(there);
    EXPECT_FALSE(fault) << *fault;
    // Placed by that screen's size, not the first one's.
    const Image held = second.shape_picture(second.shown_program_windows(), ShapeKind::bounding,
                                            {0, 0, 640 + biggest_square, 480 + biggest_square});
    for (int y = 0; y < held.height; ++y) {
        for (int x = 0; x < held.width; ++x) {
            if (held.at(x, y) == black && (x >= 320 + biggest_square || y >= 240 + biggest_square)) {
                ADD_FAILURE() << "a square at " << x << "," << y << ", beyond the second screen";
                y = held.height;
                break;
            }
        }
    }
    EXPECT_EQ(black_pixels(first.screenshot()), 0) << "squares on the first screen";
    EXPECT_THAT(first.live_program_windows(), IsEmpty()) << "windows of the program on the first screen";

    EXPECT_EQ(program.await_banner(deadline_in(patience)), banner_lines);
    const std::optional<Point> point = point_on_a_square(there.screen);
    ASSERT_TRUE(point);
    input.move_pointer_to(*point);
    const xcb_window_t under = second.top_level_under_pointer();
    ASSERT_TRUE(under != XCB_WINDOW_NONE && second.is_programs(under))
        << "the pointer on a square is over window 0x" << std::hex << under;
    input.click(primary_button);
    EXPECT_EQ(program.await_ending(), clean_stop());
    EXPECT_TRUE(second.wait_for_clear_screen(deadline_in(patience)));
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
    // that, and far below a wait that spins. The bound holds on a loaded
    // machine: the kernel counts the program's CPU time only while it runs,
    // so other work does not add to it, and the elapsed time, at least the
    // fifteen ticks of its own clock, only grows when the load delays them.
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
                     AssertionResult pointed = test.point_at(Age::newest);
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
                     AssertionResult pointed = test.point_at(Age::newest);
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
    // Whether a press goes through to the window below the squares.
    bool reaches_the_window_below;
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
    const std::size_t presses_below = observer.presses_on(desktop_window);
    ASSERT_TRUE(GetParam().send(*this));
    observer.sync();
    EXPECT_EQ(observer.presses_on(desktop_window) > presses_below, GetParam().reaches_the_window_below);

    ASSERT_TRUE(squares_appear(analyse(*last_shot, white, {}).patches.size() + 2));
    EXPECT_EQ(program->process.wait_for_exit(Clock::now()), ProcessEnd{});
    EXPECT_EQ(program->out.read_available(), banner_output);

    ASSERT_TRUE(click_square(Age::newest, primary_button));
    expect_clean_stop(closing_output);
}

// Beside a square, inside the box of a window that holds one: the window
// takes the pointer only where its squares are.
AssertionResult click_beside_a_square(DeadPixelsTest& test, std::uint8_t button)
{
    const Moment now = test.observer.moment();
    for (const xcb_window_t window : now.shown) {
        const std::optional<Geometry> geometry = test.observer.geometry(window);
        if (!geometry) {
            continue;
        }
        if (const std::optional<Point> point = point_beside_a_square(now.screen, geometry->outer())) {
            test.input.move_pointer_to(*point);
            const xcb_window_t under = test.observer.top_level_under_pointer();
            if (under != test.desktop_window) {
                return AssertionFailure() << "beside a square, at " << point->x << "," << point->y
                                          << ", the pointer is over window 0x" << std::hex << under
                                          << ", not the one below the squares";
            }
            test.input.click(button);
            return AssertionSuccess();
        }
    }
    return AssertionFailure() << "no point beside a square inside a window of the program";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, IgnoredInputTest,
    ::testing::Values(
        IgnoredInputCase{"KeyAOnFocusedSquare",
                         [](DeadPixelsTest& test) { return test.tap_key_on_focused_square(keysym_a); },
                         false},
        IgnoredInputCase{"MiddleButtonOnSquare",
                         [](DeadPixelsTest& test) { return test.click_square(Age::newest, middle_button); },
                         false},
        IgnoredInputCase{
            "RightButtonOnSquare",
            [](DeadPixelsTest& test) { return test.click_square(Age::newest, secondary_button); }, false},
        IgnoredInputCase{"ClickBesideASquare",
                         [](DeadPixelsTest& test) { return click_beside_a_square(test, primary_button); },
                         true},
        IgnoredInputCase{"EscapeOnAnotherApplicationsWindow",
                         [](DeadPixelsTest& test) {
                             test.observer.set_input_focus(test.desktop_window);
                             test.input.tap_key(keysym_escape);
                             return AssertionSuccess();
                         },
                         false}),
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

// --- Stops while its output fails ------------------------------------------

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

TEST_F(DeadPixelsTest, ClearsTheScreenAtTheStopWhileItsOutputIsBlocked)
{
    start();
    ASSERT_EQ(program->await_banner(deadline_in(patience)), banner_lines);
    // Its pipe filled up, as a terminal scrolled back or a reader that
    // stalls would leave it: the closing line cannot go out for now.
    const UniqueFd pipe{::open(("/proc/" + std::to_string(program->process.pid()) + "/fd/1").c_str(),
                               O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
    ASSERT_TRUE(pipe) << "cannot open the program's standard output";
    const std::string filler(4096, '.');
    std::size_t filled = 0;
    for (;;) {
        const ssize_t written = ::write(pipe.get(), filler.data(), filler.size());
        if (written <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(written);
    }
    ASSERT_GT(filled, 0u);
    ASSERT_TRUE(squares_appear(3));
    ASSERT_TRUE(click_square(Age::newest, primary_button));

    // The user sees the stop at once, whatever the output does.
    EXPECT_TRUE(observer.wait_for_clear_screen(deadline_in(patience))) << "squares left on the screen";
    const std::string output = program->out.read_to_eof(deadline_in(patience));
    EXPECT_EQ(output.size(), filled + closing_output.size());
    EXPECT_TRUE(output.ends_with(closing_output))
        << output.substr(output.size() - std::min<std::size_t>(40, output.size()));
    EXPECT_EQ(program->process.wait_for_exit(deadline_in(patience)), exited_with(0));
}

}  // namespace
