// SPDX-License-Identifier: MIT
// The real program on desktops other than sway (whose own tests are in
// tests/wayland), for what only these desktops show; the cases every
// desktop shares (the banner, the pace, clicks on a square, Ctrl+C, the
// compositor gone) are the behaviour table's rows phoc, kwin and mutter
// (tests/behaviour). The compositor is started headless and must start
// here (one that cannot start fails its tests, saying so; none is skipped).
//
//                       phoc        kwin        mutter (XWayland)
//   fullscreen window   screenshot  screenshot  pixels, and the X
//                                               server's stacking
//   click beside a      -           -           XTEST, the press seen by
//   square                                      an X window of the test's
//   fractional scale    -           1.5         -
//
// What mutter cannot show: a screenshot (it has none without its shell), so
// there the screen is what XWayland holds of the program's windows, laid
// over what is under them as the compositor draws them, and "above the
// fullscreen window" is the X stacking order, which mutter keeps in step
// with its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "desktops.h"

namespace desktop_test {
namespace {

using namespace std::chrono_literals;

std::string stray_message(const Scene& scene)
{
    return std::to_string(scene.stray_pixels) +
           " pixels of neither black nor what is under the squares, the first " + hex(scene.first_stray) +
           " at " + describe(scene.first_stray_at);
}

class DesktopFixture {
protected:
    void start_desktop_or_fail(Kind kind, const DesktopOptions& options)
    {
        try {
            desktop = start_desktop(kind, options);
        } catch (const std::exception& error) {
            // Never a skip: a machine where the compositor cannot run fails.
            FAIL() << name_of(kind) << " could not be started here: " << error.what();
        }
    }

    ProgramRun start() { return desktop->start_program(DEAD_PIXELS_PATH); }

    static void expect_banner(ProgramRun& run)
    {
        EXPECT_EQ(run.await_banner(deadline_in(20s)), banner_lines);
    }

    // A look that showed count squares at least, and when: the squares came
    // after the start of the last look that showed fewer and before the end
    // of this one.
    struct Seen {
        Scene scene;
        Clock::time_point fewer_until;
        Clock::time_point shown_by;
    };

    Seen wait_until_seen(std::size_t count, Clock::time_point deadline)
    {
        Clock::time_point fewer_until = Clock::now();
        for (;;) {
            const auto start = Clock::now();
            Scene now = desktop->look();
            if (solid_count(now) >= count) {
                return {std::move(now), fewer_until, Clock::now()};
            }
            fewer_until = start;
            if (Clock::now() > deadline) {
                throw std::runtime_error(name_of(desktop->kind()) + " showed " +
                                         std::to_string(solid_count(now)) + " squares, not " +
                                         std::to_string(count) + ", by the deadline");
            }
        }
    }

    Scene wait_for_squares(std::size_t count, Clock::time_point deadline)
    {
        return wait_until_seen(count, deadline).scene;
    }

    // Two looks, and of the second the patches that the first showed the
    // same: a square whose tiles the compositor has not all shown yet (a
    // tile is made, and shown a frame later, when a square first touches
    // it) is left out until it is whole.
    Scene look_settled()
    {
        const Scene first = desktop->look();
        Scene second = desktop->look();
        std::erase_if(second.patches, [&first](const Patch& p) {
            return std::none_of(first.patches.begin(), first.patches.end(), [&p](const Patch& q) {
                return q.bounds == p.bounds && q.pixels == p.pixels;
            });
        });
        return second;
    }

    void expect_running(ProgramRun& run) const
    {
        EXPECT_EQ(run.process.wait_for_exit(deadline_in(0s)), ProcessEnd{}) << "it ended on its own";
        EXPECT_EQ(run.out.read_available(), "");
        EXPECT_EQ(run.err.read_available(), "");
    }

    // The closing line once, exit status 0, and the squares gone all at
    // once: no look shows some of them left.
    void expect_stops_cleanly(ProgramRun& run, std::size_t shown_before)
    {
        const ProgramEnding ending = run.await_ending();
        EXPECT_EQ(ending, clean_stop());
        ASSERT_EQ(ending.end, exited_with(0));
        desktop->park_pointer();
        expect_screen_clears(shown_before);
    }

    void expect_screen_clears(std::size_t shown_before)
    {
        const auto deadline = deadline_in(patience);
        for (;;) {
            const Scene after = desktop->look();
            if (after.patches.empty()) {
                return;
            }
            ASSERT_GE(after.patches.size(), shown_before) << "some squares left, some gone";
            ASSERT_LT(Clock::now(), deadline) << after.patches.size() << " squares still there";
        }
    }

    static Patch first_solid(const Scene& scene)
    {
        const auto found = std::find_if(scene.patches.begin(), scene.patches.end(),
                                        [](const Patch& p) { return p.solid(); });
        if (found == scene.patches.end()) {
            throw std::runtime_error("no whole square to click");
        }
        return *found;
    }

    // The middle of a patch, in logical pixels.
    void click_middle_of(const Patch& patch)
    {
        const double scale = desktop->scale();
        desktop->click((patch.bounds.x + patch.bounds.width / 2.0) / scale,
                       (patch.bounds.y + patch.bounds.height / 2.0) / scale);
    }

    std::unique_ptr<Desktop> desktop;
};

class DesktopTest : public DesktopFixture, public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override { start_desktop_or_fail(GetParam(), {}); }
};

std::string kind_name(const ::testing::TestParamInfo<Kind>& info)
{
    return name_of(info.param);
}

const auto every_desktop = ::testing::Values(Kind::phoc, Kind::kwin, Kind::mutter);

TEST_P(DesktopTest, SquaresStayAboveAFullscreenWindowWhereAClickStops)
{
    desktop->show_fullscreen_window({0x88, 0x44, 0x22});
    ProgramRun run = start();
    expect_banner(run);
    wait_for_squares(3, deadline_in(20s));
    const Scene above = desktop->look();
    EXPECT_EQ(above.stray_pixels, 0) << stray_message(above);
    EXPECT_EQ(desktop->squares_not_above_window(), std::nullopt);
    click_middle_of(first_solid(above));
    expect_stops_cleanly(run, above.patches.size());
}

INSTANTIATE_TEST_SUITE_P(On, DesktopTest, every_desktop, kind_name);

// ---------------------------------------------------------------------------
// mutter: a click beside a square, within a window of the program that holds
// the square (a tile of squares) but off every square, goes to the window
// below, which is the test's own and counts the presses it gets, and does
// not stop the program. A window per square holds no such point: there the
// test fails, saying so.

class MutterClickBesideTest : public DesktopFixture, public ::testing::Test {
protected:
    void SetUp() override { start_desktop_or_fail(Kind::mutter, {}); }
};

struct Beside {
    Patch square;
    int x = 0;
    int y = 0;
};

// A square, and the point 4 px right of and below its last pixel, that lies
// on the screen, is not black, and lies in a window of the program that
// holds the square's last pixel too.
std::optional<Beside> square_with_a_point_beside(const Scene& scene, const Image& shot,
                                                 const std::vector<Rect>& windows)
{
    for (const Patch& patch : scene.patches) {
        const Rect& r = patch.bounds;
        const int last_x = r.x + r.width - 1;
        const int last_y = r.y + r.height - 1;
        const int x = last_x + 4;
        const int y = last_y + 4;
        if (!patch.solid() || x >= shot.width || y >= shot.height || shot.at(x, y) == black) {
            continue;
        }
        const bool in_one_window = std::any_of(windows.begin(), windows.end(), [&](const Rect& w) {
            return w.contains(last_x, last_y) && w.contains(x, y);
        });
        if (in_one_window) {
            return Beside{patch, x, y};
        }
    }
    return std::nullopt;
}

TEST_F(MutterClickBesideTest, AClickBesideASquareInItsTileReachesTheWindowBelowAndDoesNotStop)
{
    desktop->show_fullscreen_window({0x88, 0x44, 0x22});
    ProgramRun run = start();
    expect_banner(run);
    std::optional<Beside> beside;
    std::size_t windows_seen = 0;
    const auto deadline = deadline_in(30s);
    while (!beside) {
        const Scene scene = wait_for_squares(3, deadline);
        const std::optional<std::vector<Rect>> windows = desktop->program_window_areas();
        ASSERT_TRUE(windows) << "mutter's desktop tells no windows";
        windows_seen = windows->size();
        beside = square_with_a_point_beside(scene, desktop->screenshot(), *windows);
        ASSERT_TRUE(beside || Clock::now() < deadline)
            << "no square of " << scene.patches.size() << " has a point 4 px beyond its corner inside a "
            << "window of the program that holds the square (" << windows_seen
            << " windows): the squares are not drawn in tiles";
    }
    const Rect& r = beside->square.bounds;
    SCOPED_TRACE("the click at " + std::to_string(beside->x) + "," + std::to_string(beside->y) + " beside " +
                 describe(r));
    const std::optional<int> before = desktop->presses_on_fullscreen_window();
    ASSERT_TRUE(before);
    desktop->click(beside->x, beside->y);
    const auto reached_by = deadline_in(patience);
    while (desktop->presses_on_fullscreen_window() == before) {
        ASSERT_LT(Clock::now(), reached_by) << "the press never reached the window below";
    }
    EXPECT_EQ(run.out.read_line(deadline_in(1s)), std::nullopt) << "the click beside a square stopped it";
    expect_running(run);
    // The square itself still stops it.
    click_middle_of(beside->square);
    expect_stops_cleanly(run, 0);
}

// ---------------------------------------------------------------------------
// kwin at scale 1.5, which offers wp_fractional_scale_v1 and wp_viewporter:
// a square of n logical pixels is n * 1.5 of the output's pixels (rounded)
// on both sides, sharp, whole where it lies over two tiles, and drawn
// exactly where a click reaches it. Drawn at the next whole scale (2) and
// scaled down by kwin, odd sizes come out a pixel taller than wide (19x20)
// and edges blur.

constexpr double fractional_scale = 1.5;

constexpr int output_pixels(int logical)
{
    return static_cast<int>(logical * fractional_scale);
}

// A patch cut by the edge of a tile (the program's tiles are 256 logical
// pixels): a square over two tiles shown in one of them only.
bool at_tile_edge(const Rect& r)
{
    constexpr int tile = output_pixels(256);
    return r.x % tile == 0 || (r.x + r.width) % tile == 0 || r.y % tile == 0 || (r.y + r.height) % tile == 0;
}

class FractionalScaleTest : public DesktopFixture, public ::testing::Test {
protected:
    void SetUp() override
    {
        start_desktop_or_fail(Kind::kwin, {.width = 640, .height = 480, .scale = fractional_scale});
    }
};

TEST_F(FractionalScaleTest, SquaresAreExactlySquareAndSharpAndTheFirstStays)
{
    ProgramRun run = start();
    expect_banner(run);
    // The first square is drawn before kwin has told its tile the output's
    // scale; the tile then gets a buffer at that scale, drawn again.
    const Patch first = first_solid(wait_for_squares(1, deadline_in(20s)));
    const double first_x = first.bounds.x + first.bounds.width / 2.0;
    const double first_y = first.bounds.y + first.bounds.height / 2.0;
    // Thirty squares, some 6 s, in which others land in the first one's
    // tile; half of all sizes are odd, where scaling down shows.
    wait_for_squares(30, deadline_in(40s));
    const Scene scene = look_settled();
    EXPECT_TRUE(std::any_of(scene.patches.begin(), scene.patches.end(),
                            [&](const Patch& p) {
                                return p.bounds.x <= first_x && first_x < p.bounds.x + p.bounds.width &&
                                       p.bounds.y <= first_y && first_y < p.bounds.y + p.bounds.height;
                            }))
        << "the first square seen, " << describe(first.bounds) << ", is gone";
    EXPECT_EQ(scene.stray_pixels, 0) << "blurred edges: " << stray_message(scene);
    int whole = 0;
    for (const Patch& patch : scene.patches) {
        const Rect& r = patch.bounds;
        if (!patch.solid() || r.x + r.width >= output_pixels(640) || r.y + r.height >= output_pixels(480)) {
            continue;
        }
        ++whole;
        EXPECT_EQ(r.width, r.height) << describe(r) << " is not square"
                                     << (at_tile_edge(r)
                                             ? " (it ends where a tile of 256 logical pixels does)"
                                             : "");
        // n * 1.5 for a whole n from 3 to 15, rounded either way.
        EXPECT_GE(r.width, 4) << describe(r);
        EXPECT_LE(r.width, 23) << describe(r);
    }
    EXPECT_GE(whole, 5) << "too few whole squares to judge";
    expect_running(run);
}

// Where a click lands against the square's drawn pixels, on both axes:
// near its top-left corner or its bottom-right one, just inside or just
// outside, in the output's pixels. A logical edge may lie up to half an
// output pixel from the drawn one (n * 1.5 rounded), and the right or
// bottom one up to a pixel (a square is as wide as high, so it cannot
// always end on its logical edge); kwin tests the input region at the
// pointer's position rounded to the nearest logical pixel (a click at
// 187.67 misses a region that ends at 188). Each click is clear of the
// region's edge whichever way the position is taken, for a square drawn
// within those bounds, and lands on the wrong side of it for one drawn two
// output pixels or more off.
struct EdgeCase {
    const char* name;
    bool from_last;  // counted from the end of the last pixel, not the start of the first
    double offset;   // output pixels
    bool stops;
};

class FractionalEdgeTest : public FractionalScaleTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(FractionalEdgeTest, AClickOnTheDrawnPixelsStopsAndBesideThemDoesNot)
{
    ProgramRun run = start();
    expect_banner(run);
    // A square clear of the output's edges and of every other square by a
    // few pixels, so that a click beside it meets only the background.
    const auto clear = [](const Scene& scene, const Patch& p) {
        const Rect around{p.bounds.x - 4, p.bounds.y - 4, p.bounds.width + 8, p.bounds.height + 8};
        const auto overlaps = [&around](const Rect& o) {
            return o.x < around.x + around.width && around.x < o.x + o.width &&
                   o.y < around.y + around.height && around.y < o.y + o.height;
        };
        return p.solid() && around.x >= 0 && around.y >= 0 && around.x + around.width <= output_pixels(640) &&
               around.y + around.height <= output_pixels(480) &&
               std::count_if(scene.patches.begin(), scene.patches.end(),
                             [&](const Patch& o) { return overlaps(o.bounds); }) == 1;
    };
    Scene now;
    std::optional<Patch> found;
    const auto deadline = deadline_in(30s);
    while (!found) {
        now = wait_for_squares(1, deadline);
        const auto it = std::find_if(now.patches.begin(), now.patches.end(),
                                     [&](const Patch& p) { return clear(now, p); });
        if (it != now.patches.end()) {
            found = *it;
        }
    }
    const Patch target = *found;
    const Rect& r = target.bounds;
    const EdgeCase& edge = GetParam();
    const double px = (edge.from_last ? r.x + r.width : r.x) + edge.offset;
    const double py = (edge.from_last ? r.y + r.height : r.y) + edge.offset;
    std::ostringstream where;
    where << "the click at " << px << ',' << py << " against " << describe(r);
    SCOPED_TRACE(where.str());
    desktop->click(px / fractional_scale, py / fractional_scale);
    if (GetParam().stops) {
        expect_stops_cleanly(run, now.patches.size());
        return;
    }
    // Still there after a while: the click went to what is below.
    const auto end = run.out.read_line(deadline_in(2s));
    EXPECT_EQ(end, std::nullopt) << "a click beside " << describe(r) << " at " << px << ',' << py
                                 << " stopped the program";
    expect_running(run);
    // The same square's middle still stops it.
    click_middle_of(target);
    expect_stops_cleanly(run, 0);
}

INSTANTIATE_TEST_SUITE_P(Kwin, FractionalEdgeTest,
                         ::testing::Values(EdgeCase{"InsideTheTopLeft", false, 1.0, true},
                                           EdgeCase{"BeforeTheTopLeft", false, -1.75, false},
                                           EdgeCase{"InsideTheBottomRight", true, -2.25, true},
                                           EdgeCase{"AfterTheBottomRight", true, 1.25, false}),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace desktop_test
