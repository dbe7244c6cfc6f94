// SPDX-License-Identifier: MIT
// The program on the X desktops people run, each a real window and
// compositing manager on an Xvfb of the test's own (x_desktop.h), the
// screen read in one GetImage of the root (what the compositor draws, or
// the server where nothing composites): one table of desktops, the same
// cases on each. A square is black, square, 3 to 15 px, with nothing of
// grey around it (no shadow, no ring), above a focused fullscreen window of
// another program; a click beside a square reaches that window; a left click
// on a square stops the prank: every square gone at once, the closing line
// once, status 0. A desktop whose package is not installed is skipped,
// saying which package.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "frame_watch.h"
#include "x_desktop.h"

namespace x_desktops {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// mutter and muffin shadow every opaque override-redirect window, the tiles
// cut to their squares too, and offer no way out but a window that is not
// opaque (a 32-bit visual, which the X server alone shows as a box, or an
// opacity below full, which every compositor then blends): a faint grey
// round each square is what they draw, measured at #dbdbdb at its darkest
// and 17 px wide. What may be seen beside the squares on each desktop.
struct Surround {
    int lightest_allowed = 255;  // each channel at least this
    int reach = 0;               // px from the nearest black pixel
};
constexpr Surround nothing{};
constexpr Surround faint_shadow{.lightest_allowed = 0xd0, .reach = 20};

struct Desktop {
    ManagerKind kind;
    Surround surround = nothing;
};

void PrintTo(const Desktop& desktop, std::ostream* out)
{
    *out << desktop.kind.name;
}

// The managers' table (x_desktop.h), with what each draws round a square.
std::vector<Desktop> every_desktop()
{
    std::vector<Desktop> desktops;
    for (const ManagerKind& kind : desktop_managers()) {
        desktops.push_back({kind, kind.name == "mutter" || kind.name == "muffin" ? faint_shadow : nothing});
    }
    return desktops;
}

// The pixels that are neither black, nor the background, nor what the
// desktop may draw round the squares: how many, and the first of them.
struct Unexpected {
    int count = 0;
    Rgb first{};
    int x = 0;
    int y = 0;
};

Unexpected unexpected_pixels(const Image& image, Rgb background, const Surround& surround)
{
    // A square may lie past the right or the bottom edge, its shadow not.
    const auto near_black = [&](int x, int y) {
        if (x >= image.width - surround.reach || y >= image.height - surround.reach) {
            return true;
        }
        for (int dy = -surround.reach; dy <= surround.reach; ++dy) {
            for (int dx = -surround.reach; dx <= surround.reach; ++dx) {
                const int nx = x + dx;
                const int ny = y + dy;
                if (nx >= 0 && ny >= 0 && nx < image.width && ny < image.height &&
                    image.at(nx, ny) == black) {
                    return true;
                }
            }
        }
        return false;
    };
    Unexpected found;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const Rgb pixel = image.at(x, y);
            if (pixel == black || pixel == background) {
                continue;
            }
            const bool allowed = pixel.red >= surround.lightest_allowed &&
                                 pixel.green >= surround.lightest_allowed &&
                                 pixel.blue >= surround.lightest_allowed && near_black(x, y);
            if (!allowed && found.count++ == 0) {
                found.first = pixel;
                found.x = x;
                found.y = y;
            }
        }
    }
    return found;
}

std::string desktop_name(const ::testing::TestParamInfo<Desktop>& info)
{
    return info.param.kind.name == "kwin_x11" ? "kwin" : info.param.kind.name;
}

class DesktopTest : public ::testing::TestWithParam<Desktop> {
protected:
    void SetUp() override
    {
        const ManagerKind& kind = GetParam().kind;
        if (!find_program(kind.program)) {
            GTEST_SKIP() << kind.program << " is not installed (package " << kind.package << ")";
        }
        session.client.hide_pointer();
        ASSERT_NO_THROW(manager.emplace(kind, session.server.display(), session.client));
        // Another program's window over the whole screen, focused: what the
        // squares must be above.
        ASSERT_NO_THROW(below = session.show_fullscreen_window());
    }

    // A frame with at least count whole squares, and what it shows: of one
    // moment, as a read of the framebuffer's file is not (mid-frame, the top
    // of a new square's shadow without the square, 36 px of #fefefe once).
    Scene squares_shown(std::size_t count)
    {
        Scene scene;
        const auto frame = wait_for_frame([&] { return session.screenshot(); },
                                          [&](const Image& image) {
                                              scene = analyse(image, white, {});
                                              return whole_squares(scene).size() >= count;
                                          },
                                          deadline_in(30s));
        EXPECT_TRUE(frame) << "not " << count << " whole squares in 30 s";
        last = frame.value_or(Image{});
        return scene;
    }

    XSession session;
    std::optional<Manager> manager;
    xcb_window_t below = XCB_WINDOW_NONE;
    Image last;
};

TEST_P(DesktopTest, SquaresAreExactlyBlackSquaresAboveAFullscreenWindow)
{
    ProgramRun run = session.start_program();
    EXPECT_EQ(run.await_banner(deadline_in(20s)), banner_lines);
    const Scene scene = squares_shown(8);
    // Nothing but the squares and the white window: no shadow, no blended
    // or grey edge, no box.
    Rgb darkest = white;
    for (const Rgb pixel : last.pixels) {
        if (pixel != black &&
            pixel.red + pixel.green + pixel.blue < darkest.red + darkest.green + darkest.blue) {
            darkest = pixel;
        }
    }
    const Unexpected stray = unexpected_pixels(last, white, GetParam().surround);
    EXPECT_EQ(stray.count, 0) << "first " << stray.first << " at (" << stray.x << ", " << stray.y
                              << "), the darkest beside the squares " << darkest << " of "
                              << scene.stray_pixels
                              << " neither black nor white; the screen: " << save_ppm(last, "stray");
    for (const Patch& patch : scene.patches) {
        if (patch.solid() && patch.bounds.width == patch.bounds.height) {
            EXPECT_GE(patch.bounds.width, 3) << describe(patch);
            EXPECT_LE(patch.bounds.width, 15) << describe(patch);
        } else {
            // Squares that touch: no larger than two side by side.
            EXPECT_LE(patch.bounds.width, 30) << describe(patch);
            EXPECT_LE(patch.bounds.height, 30) << describe(patch);
        }
    }
    EXPECT_TRUE(session.client.covers_screen(below)) << "the window below is no longer fullscreen";
    EXPECT_TRUE(manager->running()) << manager->log_tail();
}

TEST_P(DesktopTest, AClickBesideASquareReachesTheWindowBelowAndOneOnASquareStopsIt)
{
    ProgramRun run = session.start_program();
    EXPECT_EQ(run.await_banner(deadline_in(20s)), banner_lines);
    const Scene scene = squares_shown(3);
    // A few pixels left or right of a square, with no square a few pixels
    // around (what a desktop draws beside it is the look's case, not this).
    const auto clear_around = [&](Point at) {
        for (int y = at.y - 2; y <= at.y + 2; ++y) {
            for (int x = at.x - 2; x <= at.x + 2; ++x) {
                if (x < 0 || y < 0 || x >= last.width || y >= last.height || last.at(x, y) == black) {
                    return false;
                }
            }
        }
        return true;
    };
    std::optional<Point> beside;
    std::optional<Patch> square;
    for (const Patch& patch : whole_squares(scene)) {
        const int middle = patch.bounds.y + patch.bounds.height / 2;
        for (const Point candidate :
             {Point{patch.bounds.x - 4, middle}, Point{patch.bounds.x + patch.bounds.width + 3, middle}}) {
            if (!beside && clear_around(candidate)) {
                beside = candidate;
                square = patch;
            }
        }
    }
    ASSERT_TRUE(beside) << "no whole square with room beside it";
    session.client.click(*beside);
    const auto press = session.client.button_press(deadline_in(patience));
    // Whatever took the click instead: the program (it would have stopped),
    // a window above, or a grab.
    ASSERT_TRUE(press) << "the click beside " << describe(*square) << " at (" << beside->x << ", "
                       << beside->y << ") did not reach the window below in "
                       << std::chrono::duration_cast<std::chrono::seconds>(patience).count()
                       << " s; the program: " << run.process.wait_for_exit(Clock::now()) << "; "
                       << session.client.describe_pointer()
                       << "; the window below: " << session.client.describe_window(below)
                       << "; the screen: " << save_ppm(session.screenshot(), "click-beside-lost");
    EXPECT_EQ(press->x, beside->x);
    EXPECT_EQ(press->y, beside->y);
    ASSERT_EQ(run.process.wait_for_exit(Clock::now()), ProcessEnd{})
        << "the click beside a square stopped it";

    const Image before = session.screenshot();
    const Rect on = square->centre_logical(1);
    session.client.click({on.x, on.y});
    Clock::duration cleared{};
    const auto fault =
        clears_at_once([&] { return session.screenshot(); }, before, deadline_in(patience), &cleared);
    EXPECT_FALSE(fault) << *fault;
    EXPECT_EQ(run.await_ending(), clean_stop());
    std::cout << GetParam().kind.name << ": the click on a square to a clear screen: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(cleared).count() << " ms" << std::endl;
    EXPECT_TRUE(manager->running()) << manager->log_tail();
}

INSTANTIATE_TEST_SUITE_P(X11, DesktopTest, ::testing::ValuesIn(every_desktop()), desktop_name);

}  // namespace
}  // namespace x_desktops
