// SPDX-License-Identifier: MIT
// The Win32 backend alone under Wine, through probe/backend_probe.cpp
// (wine_harness.h): places, colours, timers, monitors and 20,000 squares.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wine_harness.h"

namespace wine_test {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// What the probe says it asked for: "window|hidden <index> x y w h r g b".
struct asked_window {
    Rect where;
    std::uint32_t rgb = 0;
};

asked_window parse_window(const std::string& line)
{
    std::istringstream in{line};
    std::string kind;
    int index = 0;
    int red = 0, green = 0, blue = 0;
    asked_window asked;
    in >> kind >> index >> asked.where.x >> asked.where.y >> asked.where.width >> asked.where.height >> red >>
        green >> blue;
    EXPECT_FALSE(in.fail()) << "not a window: " << line;
    asked.rgb = static_cast<std::uint32_t>(red << 16 | green << 8 | blue);
    return asked;
}

// The Win32 backend alone, through probe/backend_probe.cpp: what the prank
// cannot show, such as exact places, colours other than black, timers'
// order, the DPI awareness and what happens once the main window is gone.
class WineBackend : public WineTest {
protected:
    void SetUp() override
    {
        set_up_probe();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Everything it says before "ready". The screen holds every monitor:
        // Wine's X root.
        const std::string size = program().read_line(after(start_limit)).value_or("no line in time");
        EXPECT_EQ(size,
                  "screen " + std::to_string(screen().width()) + " " + std::to_string(screen().height()));
        // Per monitor: a pixel asked for is a pixel of the screen.
        EXPECT_EQ(next_line(), "dpi awareness 2");
        std::vector<std::string> monitors;
        for (std::string line = next_line(); !HasFailure() && line != "ready"; line = next_line()) {
            if (line.rfind("monitor", 0) == 0) {
                monitors.push_back(line);
            } else {
                (line.rfind("hidden", 0) == 0 ? hidden_ : shown_).push_back(parse_window(line));
            }
        }
        ASSERT_FALSE(HasFailure());
        // What the rest stands on: Windows sees the monitors as laid out on
        // the X root, with the primary's top-left corner at (0, 0).
        std::vector<std::string> expected = monitors_as_windows_sees_them();
        std::sort(monitors.begin(), monitors.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(monitors, expected);
        ASSERT_EQ(shown_.size(), 3U);
        ASSERT_EQ(hidden_.size(), 1U);
    }

    // Whether the screen shows the colour all over the box, and the backdrop
    // all round it, one pixel wide: a window asked for there, exactly.
    bool shows_just(const Rect& box, std::uint32_t rgb)
    {
        const Rect ring[] = {
            {.x = box.x - 1, .y = box.y - 1, .width = box.width + 2, .height = 1},
            {.x = box.x - 1, .y = box.y + box.height, .width = box.width + 2, .height = 1},
            {.x = box.x - 1, .y = box.y, .width = 1, .height = box.height},
            {.x = box.x + box.width, .y = box.y, .width = 1, .height = box.height},
        };
        return screen().shows_colour(box, rgb).value_or(false) &&
               std::all_of(std::begin(ring), std::end(ring), [this](const Rect& edge) {
                   return screen().shows_colour(edge, backdrop_rgb).value_or(false);
               });
    }

    // Waits until the screen shows the windows asked for, in their places and
    // colours, and the window kept hidden nowhere.
    void wait_for_shown_windows()
    {
        const deadline until = after(reaction_limit);
        const auto shown_as_asked = [this] {
            return std::all_of(
                       shown_.begin(), shown_.end(),
                       [this](const asked_window& asked) { return shows_just(asked.where, asked.rgb); }) &&
                   screen().shows_colour(hidden_.front().where, backdrop_rgb).value_or(false);
        };
        while (!shown_as_asked()) {
            if (std::chrono::steady_clock::now() >= until) {
                std::ostringstream asked;
                for (const asked_window& a : shown_) {
                    asked << "\n  " << describe(a.where);
                }
                ADD_FAILURE() << "wanted the windows asked for" << asked.str() << ", the screen shows "
                              << describe(look());
                return;
            }
            std::this_thread::sleep_for(recheck_interval);
        }
    }

    // The probe's lines for the desktop's monitors: "monitor left top right
    // bottom", then "primary" for the first.
    std::vector<std::string> monitors_as_windows_sees_them()
    {
        const monitor& primary = desk().monitors.at(desk().primary);
        std::vector<std::string> lines;
        for (const monitor& m : desk().monitors) {
            const int left = m.x - primary.x;
            const int top = m.y - primary.y;
            lines.push_back("monitor " + std::to_string(left) + " " + std::to_string(top) + " " +
                            std::to_string(left + m.width) + " " + std::to_string(top + m.height) +
                            (&m == &primary ? " primary" : ""));
        }
        return lines;
    }

    void expect_windows_as_asked_then_a_click_ends_the_loop();

    std::vector<asked_window> shown_;
    std::vector<asked_window> hidden_;
};

TEST_F(WineBackend, ShowsWindowsAsAskedAndAClickEndsTheLoop)
{
    expect_windows_as_asked_then_a_click_ends_the_loop();
}

void WineBackend::expect_windows_as_asked_then_a_click_ends_the_loop()
{
    wait_for_shown_windows();
    ASSERT_FALSE(HasFailure());
    expect_few_unmanaged_windows();

    // Beside a window, where the program's tile under it is transparent: the
    // press goes to the window below, and the program sees none.
    const Rect& target = shown_.at(1).where;
    screen().click(target.x + target.width + 3, target.y + target.height / 2, 1, {});
    EXPECT_EQ(screen().backdrop_presses(after(reaction_limit)), 1) << "the window below got no press";

    click_centre(target, 1);

    // Its handler learnt which window it was.
    for (std::string line = next_line(); !HasFailure() && line != "pressed 1"; line = next_line()) {
        EXPECT_EQ(line.rfind("timer ", 0), 0U) << line;
    }
    // The loop returns once the main window is gone, though a timer of a
    // minute is pending.
    EXPECT_EQ(next_line(), "loop ended");
    EXPECT_EQ(next_line(), "destroy again: failure");
    EXPECT_EQ(next_line(), "create after destroy: failure");
    EXPECT_EQ(next_line(), "geometry after destroy: failure");
    // One application at a time, but another once the first is over.
    EXPECT_EQ(next_line(), "open again: ok");
    EXPECT_EQ(program().read_to_end(after(reaction_limit)), std::optional<std::string>{""});
    expect_exit_without_windows(exited_with_0, "exit status 0");
}

TEST_F(WineBackend, TimersRunInTheirOrderNoSoonerThanAsked)
{
    // "timer <name> <milliseconds since they were scheduled>"
    const std::vector<std::pair<std::string, int>> expected = {
        {"100", 100}, {"twice", 150}, {"twice", 200}, {"300", 300}};
    for (const auto& [name, delay] : expected) {
        std::istringstream line{next_line()};
        std::string word, got_name;
        int elapsed = -1;
        line >> word >> got_name >> elapsed;
        EXPECT_EQ(word, "timer");
        EXPECT_EQ(got_name, name);
        EXPECT_GE(elapsed, delay) << "timer " << name;
    }
    ASSERT_FALSE(HasFailure());

    wait_for_shown_windows();
    click_centre(shown_.at(0).where, 1);
    EXPECT_EQ(next_line(), "pressed 0");
}

// The probe's windows lie on the monitor left of the primary: asked for at
// (x, y) from the screen's top-left corner, which is Windows' (-1024, -200)
// and X's (0, 0), each must show at (x, y) on the X root.
class WineBackendOnTwoMonitors : public WineBackend {
protected:
    wine_desktop& desk() override { return *two_monitors; }
};

TEST_F(WineBackendOnTwoMonitors, ShowsWindowsAsAskedAndAClickEndsTheLoop)
{
    expect_windows_as_asked_then_a_click_ends_the_loop();
}

// The Win32 backend with 20,000 squares made at once, through the probe:
// what they cost the process, as Windows counts it from inside.
class WineBackendManySquares : public WineTest {
protected:
    void SetUp() override { set_up_probe({"many", "20000"}); }
};

struct object_counts {
    long windows = -1;
    long user = -1;
    long gdi = -1;
};

object_counts parse_objects(const std::string& line)
{
    std::istringstream in{line};
    std::string word;
    object_counts counts;
    in >> word >> counts.windows >> counts.user >> counts.gdi;
    EXPECT_TRUE(!in.fail() && word == "objects") << "not a count of objects: " << line;
    return counts;
}

TEST_F(WineBackendManySquares, AWindowPerTileAndFewObjectsWhateverTheSquares)
{
    const object_counts before = parse_objects(program().read_line(after(start_limit)).value_or(""));
    const object_counts made = parse_objects(next_line(60s));
    EXPECT_EQ(next_line(), "ready");
    ASSERT_FALSE(HasFailure());
    const long tiles = static_cast<long>(most_windows()) - 2;
    std::cout << "[   WINE   ] 20,000 squares: " << made.windows << " windows (" << before.windows
              << " before), USER objects " << made.user << " (" << before.user << "), GDI objects "
              << made.gdi << " (" << before.gdi << "), " << tiles << " tiles cover the screen" << std::endl;
    EXPECT_LE(made.windows, tiles + 2);
    // Wine counts no USER or GDI objects (it says 0): only Windows itself
    // holds the program to these.
    if (made.user > 0) {
        EXPECT_LE(made.user - before.user, tiles + 2);
    }
    if (made.gdi > 0) {
        // A bitmap per tile, and the device context that shows them.
        EXPECT_LE(made.gdi - before.gdi, tiles + 2);
    }
    expect_few_unmanaged_windows();

    const Scene shown = wait_for_scene([](const Scene& seen) { return !seen.patches.empty(); }, "squares");
    EXPECT_EQ(shown.stray_pixels, 0) << describe(shown);
    const std::optional<Rect> spot = black_spot(screen().capture());
    ASSERT_TRUE(spot) << "no black pixel in the middle of black ones";
    click_centre(*spot, 1);
    EXPECT_EQ(next_line(), "loop ended");
    expect_exit_without_windows(exited_with_0, "exit status 0");
}

}  // namespace
}  // namespace wine_test
