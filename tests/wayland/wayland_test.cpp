// SPDX-License-Identifier: MIT
// The real program on a real Wayland compositor: a headless sway started by
// each test, screenshots taken with grim, clicks through a virtual pointer:
// what only sway shows (a fullscreen window, a click beside a square, modes,
// scales, XWayland beside). The cases every desktop shares (the banner, the
// pace, clicks on a square, other buttons, Ctrl+C, the compositor gone) are
// the behaviour table's row sway (tests/behaviour).
//
// Escape is not tested here: the headless seat has no keyboard, and the
// squares never take the keyboard focus anyway (keyboard interactivity none),
// so on Wayland Escape cannot reach the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"

namespace wayland_test {
namespace {

using namespace std::chrono_literals;

// Native squares above a fullscreen window, also where XWayland is there
// too and the program gets both WAYLAND_DISPLAY and DISPLAY, as a sway
// user's programs do: then the program makes no X window at all.
struct DisplayCase {
    const char* name;
    bool xwayland;
};

void PrintTo(const DisplayCase& c, std::ostream* out)
{
    *out << c.name;
}

class FullscreenTest : public WaylandTest, public ::testing::WithParamInterface<DisplayCase> {
protected:
    SwayOptions sway_options() const override
    {
        SwayOptions options;
        options.xwayland = GetParam().xwayland;
        return options;
    }
};

TEST_P(FullscreenTest, NativeSquaresStayAboveAFullscreenWindowAndAClickThereStops)
{
    // A native window of one colour all over, made fullscreen: with it, sway
    // draws only the overlay layer above it.
    constexpr Rgb window_colour{0x88, 0x44, 0x22};
    ChildProcess window = sway->open_window("dead-pixels-test-window", window_colour);
    sway->swaymsg({"[app_id=dead-pixels-test-window]", "fullscreen", "enable"});
    const auto deadline = deadline_in(30s);
    for (;;) {
        const Image shot = sway->screenshot();
        if (shot.at(shot.width / 2, shot.height / 2) == window_colour && shot.at(1, 1) == window_colour) {
            break;
        }
        ASSERT_LT(Clock::now(), deadline) << "the fullscreen window never covered the output";
    }
    // XWayland's own windows (its window manager's), there before the program.
    std::vector<XWindow> x_before;
    if (GetParam().xwayland) {
        x_before = sway->x_windows();
    }

    ProgramRun run = start(GetParam().xwayland ? sway->x_environment() : Environment{});
    expect_banner(run);
    sway->wait_for_blobs(3, deadline_in(20s));
    const Scene above = sway->scene(window_colour);
    EXPECT_EQ(above.stray_pixels, 0) << "pixels neither black nor the window's colour";
    if (GetParam().xwayland) {
        std::string made;
        for (const XWindow& w : sway->x_windows()) {
            if (std::none_of(x_before.begin(), x_before.end(),
                             [&w](const XWindow& b) { return b.id == w.id; })) {
                made += "\n  " + w.line;
            }
        }
        EXPECT_EQ(made, "") << "X windows made while the program ran";
    }
    const std::vector<Patch> squares = whole_squares(above);
    ASSERT_FALSE(squares.empty());
    const Rect centre = squares.front().centre_logical(1);
    sway->click(centre.x, centre.y);
    expect_stops_cleanly(run, above.patches.size());
}

INSTANTIATE_TEST_SUITE_P(Displays, FullscreenTest,
                         ::testing::Values(DisplayCase{"WaylandOnly", false},
                                           DisplayCase{"WithXWayland", true}),
                         [](const auto& info) { return std::string{info.param.name}; });

// A click between squares is the window's below: it takes the focus (sway
// told to focus on clicks only), and the prank goes on.
class FocusTest : public WaylandTest {
protected:
    SwayOptions sway_options() const override
    {
        SwayOptions options;
        options.config_lines = {"focus_follows_mouse no"};
        return options;
    }
};

TEST_F(FocusTest, AClickBesideTheSquaresReachesTheWindowBelowAndThePrankGoesOn)
{
    static constexpr Rgb left_colour{0x88, 0x44, 0x22};
    static constexpr Rgb right_colour{0x22, 0x88, 0x44};
    ChildProcess left = sway->open_window("dead-pixels-left", left_colour);
    ChildProcess right = sway->open_window("dead-pixels-right", right_colour);
    // Tiled side by side; the newer one has the focus.
    const auto focused = [this](const char* app_id) {
        const Json node = sway->window(app_id);
        return !node.is_null() && node.at("focused").get<bool>();
    };
    auto deadline = deadline_in(20s);
    while (!focused("dead-pixels-right")) {
        ASSERT_LT(Clock::now(), deadline) << "the newer window never had the focus";
    }
    const Json rect = sway->window("dead-pixels-left").at("rect");
    const Rect window{rect.at("x").get<int>(), rect.at("y").get<int>(), rect.at("width").get<int>(),
                      rect.at("height").get<int>()};

    ProgramRun run = start();
    expect_banner(run);
    // A point of the left window 4 px right of and below a square's
    // bottom-right corner, in the same tile of 256 px, with no square's
    // pixels near it: the tile's surface is there, but not its input region.
    constexpr int tile_side = 256;
    constexpr int beside = 4;
    std::optional<Rect> target;
    Scene before;
    for (deadline = deadline_in(30s); !target;) {
        ASSERT_LT(Clock::now(), deadline) << "no square of the left window has its bottom-right clear";
        before = sway->wait_for_blobs(3, deadline);
        const Image shot = sway->screenshot();
        const auto clear_around = [&shot](int x, int y) {
            for (int dy = -2; dy <= 2; ++dy) {
                for (int dx = -2; dx <= 2; ++dx) {
                    if (shot.at(x + dx, y + dy) != left_colour) {
                        return false;
                    }
                }
            }
            return true;
        };
        for (const Patch& square : whole_squares(before)) {
            const Rect& r = square.bounds;
            const int x = r.x + r.width - 1 + beside;
            const int y = r.y + r.height - 1 + beside;
            if (x / tile_side == r.x / tile_side && y / tile_side == r.y / tile_side &&
                window.contains(x + 2, y + 2) && window.contains(x - 2, y - 2) && clear_around(x, y)) {
                target = Rect{x, y, 1, 1};
                break;
            }
        }
    }
    sway->click(target->x, target->y);
    deadline = deadline_in(patience);
    while (!focused("dead-pixels-left")) {
        ASSERT_LT(Clock::now(), deadline) << "the click at " << target->x << ',' << target->y
                                          << " beside a square did not reach the window below";
    }
    sway->park_pointer();
    EXPECT_TRUE(squares_keep_coming(run, solid_count(before) + 3, deadline_in(20s)));
}

// The stop takes the squares off the screen before it says so: with the
// program's standard output full at the click, so that it blocks on the
// closing line, the screen is already empty. (A stop that only queued its
// requests, or left the squares to go with the connection, shows them
// until the program can write.)
TEST_F(WaylandTest, TheScreenIsClearBeforeTheClosingLineIsWritten)
{
    ProgramRun run = start();
    expect_banner(run);
    const Scene shown = sway->wait_for_blobs(3, deadline_in(20s));
    const std::vector<Patch> squares = whole_squares(shown);
    ASSERT_FALSE(squares.empty());

    // The pipe filled through a writer of its own, lines of a filler that
    // is never a whole closing line; writes this small are all or nothing.
    {
        const std::string path = "/proc/" + std::to_string(run.process.pid()) + "/fd/1";
        const UniqueFd writer{::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
        ASSERT_GE(writer.get(), 0) << "cannot open " << path << ": " << std::strerror(errno);
        static constexpr std::string_view filler = "filler\n";
        while (::write(writer.get(), filler.data(), filler.size()) > 0) {
        }
        ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
        while (::write(writer.get(), "\n", 1) > 0) {
        }
    }
    const Rect centre = squares.front().centre_logical(1);
    sway->click(centre.x, centre.y);
    sway->park_pointer();
    const auto deadline = deadline_in(patience);
    for (;;) {
        const std::size_t left = sway->scene().patches.size();
        if (left == 0) {
            break;
        }
        ASSERT_GE(left, shown.patches.size()) << "some squares left, some gone";
        ASSERT_LT(Clock::now(), deadline) << left << " squares still there while the closing line waits";
    }
    EXPECT_EQ(run.process.wait_for_exit(deadline_in(0s)), ProcessEnd{}) << "it did not wait to write";
    std::optional<std::string> line;
    do {
        line = run.out.read_line(deadline_in(patience));
    } while (line && (*line == "filler" || line->empty()));
    EXPECT_EQ(line, closing_line);
    EXPECT_EQ(run.process.wait_for_exit(deadline_in(patience)), exited_with(0));
    EXPECT_EQ(run.out.read_to_eof(deadline_in(5s)), "");
    EXPECT_EQ(run.err.read_to_eof(deadline_in(5s)), "");
}

// Each run puts its squares at places of its own: two runs do not begin
// with the same squares.
TEST_F(WaylandTest, TwoRunsDoNotStartWithTheSameSquares)
{
    std::vector<std::vector<Rect>> first_squares;
    for (int run_number = 0; run_number < 2; ++run_number) {
        ProgramRun run = start();
        expect_banner(run);
        const Scene scene = sway->wait_for_blobs(3, deadline_in(20s));
        std::vector<Rect> squares;
        for (const Patch& b : scene.patches) {
            squares.push_back(b.bounds);
        }
        first_squares.push_back(squares);
        run.process.send_signal(SIGINT);
        ASSERT_EQ(run.process.wait_for_exit(deadline_in(patience)), killed_by(SIGINT));
        const auto deadline = deadline_in(patience);
        while (!sway->scene().patches.empty()) {
            ASSERT_LT(Clock::now(), deadline) << "squares outlived the program";
        }
    }
    for (const Rect& r : first_squares[1]) {
        EXPECT_EQ(std::count(first_squares[0].begin(), first_squares[0].end(), r), 0)
            << "both runs began with a square at " << r.width << 'x' << r.height << '+' << r.x << '+' << r.y;
    }
}

// Between ticks the program waits: its CPU time over some seconds of ticks
// stays far below what a wait that spins burns (a whole core). A loaded
// machine cannot break the bound: the kernel counts the program's CPU time
// only while it runs, and the elapsed time, at least the fifteen ticks of
// its own clock, only grows when the load delays them.
TEST_F(WaylandTest, WaitsBetweenTicksWithoutBurningTheProcessor)
{
    ProgramRun run = start();
    expect_banner(run);
    sway->wait_for_blobs(2, deadline_in(20s));
    const pid_t pid = run.process.pid();
    const auto cpu_before = cpu_time_of(pid);
    const auto started = Clock::now();
    // About three seconds of ticks.
    ASSERT_TRUE(squares_keep_coming(run, 2 + 15, deadline_in(30s)));
    const auto cpu = cpu_time_of(pid) - cpu_before;
    const auto elapsed = Clock::now() - started;
    using std::chrono::milliseconds;
    EXPECT_LT(cpu, elapsed / 5) << "the program used "
                                << std::chrono::duration_cast<milliseconds>(cpu).count() << " ms of CPU in "
                                << std::chrono::duration_cast<milliseconds>(elapsed).count() << " ms";
    expect_running(run);
}

// The output's mode changed while the prank runs: new squares spread over
// its new size, and one of them beyond the old size stops it.
struct ModeCase {
    const char* name;
    int width;
    int height;
};

void PrintTo(const ModeCase& c, std::ostream* out)
{
    *out << c.name;
}

class ModeTest : public WaylandTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, NewSquaresSpreadOverTheOutputsNewSize)
{
    const int old_width = sway->options().width;
    const int old_height = sway->options().height;
    ProgramRun run = start();
    expect_banner(run);
    sway->wait_for_blobs(3, deadline_in(20s));
    const Image before = sway->screenshot();
    const std::vector<Rect> pointer_before = sway->pointer_image("");
    sway->set_mode(sway->first_output(), GetParam().width, GetParam().height);
    const auto deadline = deadline_in(20s);
    std::optional<Patch> beyond;
    Scene now;
    while (!beyond) {
        now = sway->scene();
        for (const Patch& b : whole_squares(now)) {
            if (b.bounds.x >= old_width || b.bounds.y >= old_height) {
                beyond = b;
            }
        }
        ASSERT_LT(Clock::now(), deadline) << "no square beyond the old size " << old_width << 'x'
                                          << old_height << " in " << now.width << 'x' << now.height;
    }
    expect_sharp_squares(now);
    // The output's tiles were made anew: every square made before is in them.
    expect_black_kept(before, pointer_before, deadline_in(patience));
    expect_running(run);
    const Rect centre = beyond->centre_logical(1);
    sway->click(centre.x, centre.y);
    expect_stops_cleanly(run, now.patches.size());
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest,
                         ::testing::Values(ModeCase{"Wider", 1280, 480}, ModeCase{"Taller", 640, 960},
                                           ModeCase{"Larger", 1024, 768}),
                         [](const auto& info) { return std::string{info.param.name}; });

struct ScaleCase {
    const char* name;
    bool while_running;
};

void PrintTo(const ScaleCase& c, std::ostream* out)
{
    *out << c.name;
}

class ScaleTest : public WaylandTest, public ::testing::WithParamInterface<ScaleCase> {};

// At scale 2 a square of n logical pixels is 2n physical ones, solid black
// to its edge: the shared buffers follow the output's scale, also for the
// squares made before it changed.
TEST_P(ScaleTest, OutputScaledTwoGivesSharpSquaresOfWholeLogicalPixels)
{
    if (!GetParam().while_running) {
        sway->set_scale(2);
    }
    ProgramRun run = start();
    expect_banner(run);
    std::optional<Image> before;
    std::vector<Rect> pointer_before;
    if (GetParam().while_running) {
        // With a square in the quarter of the screen that stays at scale 2.
        const auto deadline = deadline_in(20s);
        for (;;) {
            const Scene now = sway->wait_for_blobs(3, deadline);
            if (std::any_of(now.patches.begin(), now.patches.end(), [&now](const Patch& b) {
                    return b.solid() && b.bounds.x + b.bounds.width < now.width / 2 &&
                           b.bounds.y + b.bounds.height < now.height / 2;
                })) {
                break;
            }
            ASSERT_LT(Clock::now(), deadline) << "no square in the top-left quarter";
        }
        before = sway->screenshot();
        pointer_before = sway->pointer_image("");
        sway->set_scale(2);
    }
    const Scene scene = sway->wait_for_blobs(6, deadline_in(20s));
    expect_sharp_squares(scene);
    if (before) {
        // Drawn again at the new scale: each logical pixel black before (of
        // the part of the screen that is left) is black now.
        expect_black_kept(*before, pointer_before, deadline_in(patience));
    }
    const auto target =
        std::find_if(scene.patches.begin(), scene.patches.end(), [](const Patch& b) { return b.solid(); });
    ASSERT_NE(target, scene.patches.end());
    const Rect centre = target->centre_logical(2);
    sway->click(centre.x, centre.y);
    expect_stops_cleanly(run, scene.patches.size());
}

INSTANTIATE_TEST_SUITE_P(Scale, ScaleTest,
                         ::testing::Values(ScaleCase{"BeforeTheStart", false},
                                           ScaleCase{"WhileRunning", true}),
                         [](const auto& info) { return std::string{info.param.name}; });

// No compositor and no X display: the report names both that were tried.
TEST(WaylandFallback, UnreachableCompositorAndNoDisplayReportBoth)
{
    const std::filesystem::path empty_dir =
        std::filesystem::temp_directory_path() / ("dead-pixels-no-compositor-" + std::to_string(::getpid()));
    std::filesystem::create_directories(empty_dir);
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    SpawnRequest request;
    request.argv = {DEAD_PIXELS_PATH};
    request.environment_changes = {{"WAYLAND_DISPLAY", "wayland-nowhere"},
                                   {"XDG_RUNTIME_DIR", empty_dir.string()},
                                   {"DISPLAY", std::nullopt}};
    request.descriptors = {{0, dev_null_descriptor}, {1, out.write_end.get()}, {2, err.write_end.get()}};
    request.dies_with_parent = true;
    ChildProcess child{request};
    out.write_end.reset();
    err.write_end.reset();
    PipeReader out_reader{std::move(out.read_end)};
    PipeReader err_reader{std::move(err.read_end)};
    EXPECT_EQ(child.wait_for_exit(deadline_in(20s)), exited_with(1));
    EXPECT_EQ(out_reader.read_to_eof(deadline_in(5s)), "");
    const std::string report = err_reader.read_to_eof(deadline_in(5s));
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    EXPECT_NE(report.find("wayland-nowhere"), std::string::npos) << report;
    EXPECT_NE(report.find("DISPLAY is not set"), std::string::npos) << report;
    std::filesystem::remove_all(empty_dir);
}

}  // namespace
}  // namespace wayland_test
