// SPDX-License-Identifier: MIT
// dead-pixels while compositors come and go. With a real picom that starts
// after some squares and later stops, what the screen shows at each step:
// every pixel black before is black still, no other pixel has turned black
// but where new squares came (a window that the compositor drew
// transparent and the server alone draws black, a box, shows here), the
// screen shows exactly what the program's windows hold, new squares keep
// coming, and a click on a square still stops the program. And with a
// compositor that owns the selection (a fake one is enough) the program's
// top-level windows stay few, whatever the number of squares, each asking
// for no shadow and naming its class, and Escape on one of them stops the
// prank.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compositors.h"
#include "faketime.h"
#include "harness.h"
#include "square_count.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

// One look at the screen, and when it began.
struct Look {
    Image shot;
    Clock::time_point taken;
    long black = 0;
};

class PicomComesAndGoesTest : public ::testing::Test {
public:
    WhiteDesk desk;
    std::optional<Picom> picom;
    std::optional<DeadPixelsRun> program;

    Look look() const
    {
        const auto taken = Clock::now();
        Image shot = desk.screenshot();
        const long black = black_pixels(shot, desk.ignored());
        return {std::move(shot), taken, black};
    }

    // What is wrong with now, after before: nothing once the screen has
    // settled after a step.
    std::optional<std::string> fault(const Look& before, const Look& now)
    {
        std::ostringstream what;
        if (const auto lost = first_black_lost(before.shot, now.shot, desk.ignored())) {
            what << "pixels black before are not, the first at " << lost->x << "," << lost->y << " ("
                 << now.shot.at(lost->x, lost->y) << ")";
            return what.str();
        }
        if (const auto block = black_block(now.shot, biggest_square + 1)) {
            what << "a black block larger than any square at " << block->x << "," << block->y
                 << ": a window drawn black where it holds no square";
            return what.str();
        }
        // At most one square a tick, each at most 15 by 15, since the look
        // before began; two more for the ticks under way at either end.
        const auto ticks = (now.taken - before.taken) / tick + 1 + 2;
        const long most = static_cast<long>(ticks) * biggest_square * biggest_square;
        if (now.black - before.black > most) {
            what << now.black - before.black << " pixels turned black, more than " << ticks
                 << " squares can cover";
            return what.str();
        }
        if (now.black <= before.black) {
            return std::string{"no new square"};
        }
        return fault_of(desk.observer.moment(), desk.ignored());
    }

    // Looks again until the screen shows nothing wrong after before, which
    // a compositor that starts or stops takes a moment for (picom fades
    // windows in and out; the program hears of the change and lays the
    // squares out anew): the look that did.
    Look settled_after(const Look& before, const std::string& step)
    {
        const auto deadline = deadline_in(patience);
        for (;;) {
            Look now = look();
            const std::optional<std::string> wrong = fault(before, now);
            if (!wrong) {
                return now;
            }
            if (Clock::now() > deadline) {
                ADD_FAILURE() << step << ", the screen never settled: " << *wrong;
                return now;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    void expect_running(const std::string& step)
    {
        EXPECT_EQ(program->process.wait_for_exit(Clock::now()), ProcessEnd{}) << step;
        EXPECT_EQ(program->err.read_available(), "") << step;
    }
};

TEST_F(PicomComesAndGoesTest, BlackStaysBlackNoBoxShowsSquaresKeepComingAndAClickStops)
{
    program.emplace(start_dead_pixels(desk.server.display()));
    ASSERT_TRUE(wait_for_squares_drawn(desk.observer, 6, deadline_in(patience)));
    const Look without = look();
    ASSERT_EQ(black_block(without.shot, biggest_square + 1), std::nullopt) << "before any compositor";

    // Each step is looked at once a few squares have come since: by then
    // the program has heard of the change, and shows its squares as it
    // does under the new state.
    ASSERT_NO_THROW(picom.emplace(desk.observer, desk.server.display()));
    ASSERT_TRUE(wait_for_squares_drawn(desk.observer, 5, deadline_in(patience)));
    const Look with = settled_after(without, "picom started");
    expect_running("picom started");
    ASSERT_EQ(picom->end(), ProcessEnd{}) << picom->messages();

    ASSERT_NO_THROW(picom->stop());
    ASSERT_TRUE(wait_for_squares_drawn(desk.observer, 5, deadline_in(patience)));
    const Look last = settled_after(with, "picom stopped");
    expect_running("picom stopped");

    // A click on a pixel black since the start, inside a square.
    std::optional<Point> target;
    for (int y = 1; y + 1 < last.shot.height && !target; ++y) {
        for (int x = 1; x + 1 < last.shot.width && !target; ++x) {
            bool inside = without.shot.at(x, y) == black;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    inside = inside && last.shot.at(x + dx, y + dy) == black;
                }
            }
            if (inside) {
                target = Point{x, y};
            }
        }
    }
    ASSERT_TRUE(target) << "no square of the first ones to click";
    desk.input.move_pointer_to(*target);
    desk.input.click(primary_button);
    EXPECT_EQ(program->out.read_to_eof(deadline_in(patience)), banner_output + closing_output);
    EXPECT_EQ(program->process.wait_for_exit(deadline_in(patience)), exited_with(0));
    desk.park_pointer();
    const auto clear_by = deadline_in(patience);
    while (black_pixels(desk.screenshot(), desk.ignored()) > 0) {
        ASSERT_LT(Clock::now(), clear_by) << "squares left on the screen after the stop";
    }
}

// --- Few windows under a compositor ------------------------------------------

// The tiles of 256 by 256 that cover the screen, and a few windows more
// (the program's hidden main window among them).
int most_windows(const Rect& screen)
{
    constexpr int tile = 256;
    constexpr int a_few = 4;
    return ((screen.width + tile - 1) / tile) * ((screen.height + tile - 1) / tile) + a_few;
}

TEST(FakeCompositorWindowsTest, TheProgramsWindowsStayFewWhateverTheSquaresAndEachAsksForNoShadow)
{
    XvfbServer server;
    Observer observer{server.display()};
    const FakeCompositor compositor{server.display()};
    observer.not_the_programs(compositor.client());
    constexpr int speed_up = 20;
    constexpr double wanted = 400;
    DeadPixelsRun program =
        start_dead_pixels(server.display(), StandardOutput::piped, faster_clock(speed_up));
    const Rect screen = observer.screen_rect();
    const long pixels = static_cast<long>(screen.width) * screen.height;
    const Property no_shadow{XCB_ATOM_CARDINAL, 32, std::string(4, '\0')};
    const Property window_class{XCB_ATOM_STRING, 8, std::string{"dead-pixels\0dead-pixels\0", 24}};

    double made = 0;
    std::size_t most_seen = 0;
    const auto started = Clock::now();
    // Twenty times the pace makes 100 squares a second; a loaded machine
    // gets ten times as long.
    const auto deadline = deadline_in(std::chrono::seconds{static_cast<long>(wanted / 100.0 * 10.0) + 20});
    while (made < wanted) {
        ASSERT_EQ(program.process.wait_for_exit(Clock::now()), ProcessEnd{}) << program.err.read_available();
        const std::vector<xcb_window_t> windows = observer.live_program_windows();
        most_seen = std::max(most_seen, windows.size());
        ASSERT_LE(windows.size(), static_cast<std::size_t>(most_windows(screen)))
            << "top-level windows of the program at about " << std::lround(made)
            << " squares: more than the tiles that cover the screen";
        for (const xcb_window_t window : windows) {
            const auto attributes = observer.attributes(window);
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
                continue;
            }
            const auto properties = observer.properties(window);
            const auto has = [&](const std::string& name, const Property& value) {
                const auto found = properties.find(name);
                return found != properties.end() && found->second == value;
            };
            EXPECT_TRUE(has("_COMPTON_SHADOW", no_shadow)) << "window 0x" << std::hex << window;
            EXPECT_TRUE(has("WM_CLASS", window_class)) << "window 0x" << std::hex << window;
        }
        made = squares_from_black(black_pixels(held_squares(observer)), pixels);
        ASSERT_LT(Clock::now(), deadline) << "about " << std::lround(made) << " squares by the deadline";
        std::this_thread::sleep_for(50ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::cout << "about " << std::lround(made) << " squares in " << seconds << " s, at most " << most_seen
              << " windows of the program" << std::endl;
    EXPECT_TRUE(proves_speed_up(made / seconds)) << "time did not speed up";
}

// --- Escape on a tile ----------------------------------------------------------

struct EscapeCase {
    const char* name;
    xcb_keysym_t key;
    std::vector<xcb_keysym_t> held;
    bool stops;
};

void PrintTo(const EscapeCase& c, std::ostream* out)
{
    *out << c.name;
}

class EscapeOnATileTest : public ::testing::TestWithParam<EscapeCase> {};

// The squares' tiles take the keyboard focus as any window of the program
// would (focus follows the mouse, or a click elsewhere): Escape there, with
// whatever modifiers, stops the prank; another key does not.
TEST_P(EscapeOnATileTest, EscapeStopsAndOtherKeysDoNot)
{
    const EscapeCase& c = GetParam();
    XvfbServer server;
    Observer observer{server.display()};
    const FakeCompositor compositor{server.display()};
    observer.not_the_programs(compositor.client());
    DeadPixelsRun program = start_dead_pixels(server.display());
    ASSERT_TRUE(wait_for_squares_drawn(observer, 2, deadline_in(patience))) << program.err.read_available();
    const auto read = [&](Clock::time_point deadline) { return program.out.read_line(deadline); };
    for (int line = 0; line < 3; ++line) {
        ASSERT_TRUE(read(deadline_in(patience))) << "no banner";
    }
    const std::vector<xcb_window_t> shown = observer.shown_program_windows();
    ASSERT_FALSE(shown.empty()) << "no window of the program is shown";
    observer.set_input_focus(shown.back());
    FakeInput input{observer};
    input.tap_key(c.key, c.held);
    if (c.stops) {
        EXPECT_EQ(read(deadline_in(patience)), std::optional<std::string>{"Prank stopped by user."});
        EXPECT_EQ(program.process.wait_for_exit(deadline_in(patience)), exited_with(0));
    } else {
        // Squares keep coming meanwhile: it is still running.
        ASSERT_TRUE(wait_for_squares_drawn(observer, 2, deadline_in(patience)));
        EXPECT_EQ(program.process.wait_for_exit(Clock::now()), ProcessEnd{}) << program.err.read_available();
        EXPECT_EQ(program.out.read_available(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, EscapeOnATileTest,
    ::testing::Values(EscapeCase{"Escape", keysym_escape, {}, true},
                      EscapeCase{
                          "ShiftControlEscape", keysym_escape, {keysym_shift_l, keysym_control_l}, true},
                      EscapeCase{"TheLetterA", keysym_a, {}, false}),
    [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
