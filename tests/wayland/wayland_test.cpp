// SPDX-License-Identifier: MIT
// The real program on a real Wayland compositor: a headless sway started by
// each test, screenshots taken with grim, clicks through a virtual pointer.
//
// Escape is not tested here: the headless seat has no keyboard, and the
// squares never take the keyboard focus anyway (keyboard interactivity none),
// so on Wayland Escape cannot reach the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sway.h"

namespace wayland_test {
namespace {

using namespace std::chrono_literals;

std::string describe(const Blob& b)
{
    std::ostringstream text;
    text << b.bounds.width << 'x' << b.bounds.height << '+' << b.bounds.x << '+' << b.bounds.y;
    return text.str();
}

std::size_t solid_count(const Scene& scene)
{
    return static_cast<std::size_t>(
        std::count_if(scene.blobs.begin(), scene.blobs.end(), [](const Blob& b) { return b.solid(); }));
}

class WaylandTest : public ::testing::Test {
protected:
    void SetUp() override { start_sway({}); }

    void start_sway(const SwayOptions& options)
    {
        sway.reset();
        try {
            sway.emplace(options);
        } catch (const std::exception& error) {
            // Never a skip: a CI machine where sway cannot run fails here.
            FAIL() << "the headless compositor could not be started: " << error.what();
        }
    }

    ProgramRun start() { return start_program(*sway, DEAD_PIXELS_PATH); }

    static void expect_banner(ProgramRun& run)
    {
        EXPECT_EQ(read_lines(run.out, banner_lines.size(), deadline_in(20s)), banner_lines);
    }

    // What a user would see: black squares of whole logical pixels, 3 to
    // 15 of them a side, with the background right up to their edges.
    void expect_sharp_squares(const Scene& scene) const
    {
        const int scale = sway->scale();
        EXPECT_EQ(scene.stray_pixels, 0) << "pixels neither black nor background, the first one #" << std::hex
                                         << int{scene.first_stray.red} << ' ' << int{scene.first_stray.green}
                                         << ' ' << int{scene.first_stray.blue} << std::dec << " at "
                                         << scene.first_stray_at.x << ',' << scene.first_stray_at.y;
        for (const Blob& blob : scene.blobs) {
            const Rect& r = blob.bounds;
            // Cut off by the right or bottom edge, or two squares overlapping.
            const bool clipped =
                r.x + r.width >= sway->options().width || r.y + r.height >= sway->options().height;
            if (clipped || !blob.solid() || r.width != r.height) {
                continue;
            }
            EXPECT_GE(r.width, 3 * scale) << describe(blob);
            EXPECT_LE(r.width, 15 * scale) << describe(blob);
            EXPECT_EQ(r.width % scale, 0) << describe(blob);
            EXPECT_EQ(r.x % scale, 0) << describe(blob);
            EXPECT_EQ(r.y % scale, 0) << describe(blob);
        }
    }

    // The closing line once, exit status 0, and the squares gone all at once:
    // no screenshot shows some of them left.
    void expect_stops_cleanly(ProgramRun& run, std::size_t shown_before)
    {
        EXPECT_EQ(run.out.read_line(deadline_in(10s)), closing_line);
        EXPECT_EQ(run.process.wait_for_exit(deadline_in(10s)), exited_with(0));
        EXPECT_EQ(run.out.read_to_eof(deadline_in(5s)), "");
        EXPECT_EQ(run.err.read_to_eof(deadline_in(5s)), "");
        sway->park_pointer();
        const auto deadline = deadline_in(10s);
        for (;;) {
            const Scene after = sway->scene();
            if (after.blobs.empty()) {
                break;
            }
            ASSERT_GE(after.blobs.size(), shown_before) << "some squares left, some gone";
            ASSERT_LT(Clock::now(), deadline) << after.blobs.size() << " squares still there";
        }
    }

    std::optional<HeadlessSway> sway;
};

TEST_F(WaylandTest, BannerComesBeforeTheFirstSquareAndSquaresAreSharp)
{
    ProgramRun run = start();
    const Scene first = sway->wait_for_blobs(1, deadline_in(20s));
    // Already in the pipe when the first square shows.
    std::istringstream printed{run.out.read_available()};
    std::vector<std::string> lines;
    for (std::string line; std::getline(printed, line);) {
        lines.push_back(line);
    }
    EXPECT_EQ(lines, banner_lines);
    expect_sharp_squares(sway->wait_for_blobs(5, deadline_in(20s)));
    EXPECT_EQ(run.err.read_available(), "");
    EXPECT_EQ(run.process.wait_for_exit(deadline_in(0s)), ProcessEnd{}) << "it ended on its own";
}

TEST_F(WaylandTest, SquaresComeOneAtOnceAndThenEvery200ms)
{
    ProgramRun run = start();
    expect_banner(run);
    const auto banner_seen = Clock::now();
    sway->wait_for_blobs(1, deadline_in(20s));
    const auto first_seen = Clock::now();
    // A screenshot takes about 0.1 s: generous bounds either way.
    EXPECT_LT(first_seen - banner_seen, 2s) << "the first square was not made at once";
    const Scene later = sway->wait_for_blobs(6, deadline_in(20s));
    const auto sixth_seen = Clock::now();
    // Five more squares take 1 s; squares that overlap count as one.
    EXPECT_GE(sixth_seen - first_seen, 700ms) << solid_count(later) << " squares";
    EXPECT_LT(sixth_seen - first_seen, 6s);
}

enum class Which { oldest, newest };

struct ClickCase {
    const char* name;
    Which which;
};

class ClickTest : public WaylandTest, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(ClickTest, PrimaryButtonOnASquareStops)
{
    ProgramRun run = start();
    expect_banner(run);
    const Scene first = sway->wait_for_blobs(1, deadline_in(20s));
    const Blob oldest =
        *std::find_if(first.blobs.begin(), first.blobs.end(), [](const Blob& b) { return b.solid(); });
    Scene now = sway->wait_for_blobs(4, deadline_in(20s));
    Blob target = oldest;
    if (GetParam().which == Which::oldest) {
        ASSERT_TRUE(std::any_of(now.blobs.begin(), now.blobs.end(),
                                [&oldest](const Blob& b) { return b.bounds == oldest.bounds; }))
            << "the oldest square " << describe(oldest) << " is covered";
    } else {
        // The first solid square in a screenshot that was not in the one before.
        const auto deadline = deadline_in(20s);
        for (bool found = false; !found;) {
            const Scene next = sway->scene();
            for (const Blob& b : next.blobs) {
                const bool is_new = std::none_of(now.blobs.begin(), now.blobs.end(),
                                                 [&b](const Blob& old) { return old.bounds == b.bounds; });
                if (b.solid() && is_new) {
                    target = b;
                    found = true;
                }
            }
            now = next;
            ASSERT_LT(Clock::now(), deadline) << "no new square came";
        }
    }
    const Rect centre = target.centre_logical(sway->scale());
    sway->click(centre.x, centre.y);
    expect_stops_cleanly(run, now.blobs.size());
}

INSTANTIATE_TEST_SUITE_P(Squares, ClickTest,
                         ::testing::Values(ClickCase{"Oldest", Which::oldest},
                                           ClickCase{"Newest", Which::newest}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(WaylandTest, SquaresStayAboveAFullscreenWindowAndAClickThereStops)
{
    // A native window of one colour all over, made fullscreen: with it, sway
    // draws only the overlay layer above it.
    constexpr Rgb window_colour{0x88, 0x44, 0x22};
    const std::string colour = "884422";
    SpawnRequest request;
    request.argv = {tool(FOOT_PATH, "foot"),
                    "--app-id=dead-pixels-test-window",
                    "-o",
                    "colors.background=" + colour,
                    "-o",
                    "colors.foreground=" + colour,
                    "-o",
                    "cursor.color=" + colour + " " + colour,
                    "/bin/sleep",
                    "600"};
    request.environment_changes = sway->client_environment();
    request.descriptors = {{0, dev_null_descriptor}, {1, dev_null_descriptor}, {2, dev_null_descriptor}};
    request.run_as = unprivileged;
    request.dies_with_parent = true;
    ChildProcess window{request};
    const auto deadline = deadline_in(30s);
    while (sway->swaymsg({"-t", "get_tree"}).find("dead-pixels-test-window") == std::string::npos) {
        ASSERT_LT(Clock::now(), deadline) << "foot's window never came";
    }
    sway->swaymsg({"[app_id=dead-pixels-test-window]", "fullscreen", "enable"});
    for (;;) {
        const Image shot = sway->screenshot();
        if (shot.at(shot.width / 2, shot.height / 2) == window_colour && shot.at(1, 1) == window_colour) {
            break;
        }
        ASSERT_LT(Clock::now(), deadline) << "the fullscreen window never covered the output";
    }

    ProgramRun run = start();
    expect_banner(run);
    sway->wait_for_blobs(3, deadline_in(20s));
    const Scene above = sway->scene(window_colour);
    EXPECT_EQ(above.stray_pixels, 0) << "pixels neither black nor the window's colour";
    const auto target =
        std::find_if(above.blobs.begin(), above.blobs.end(), [](const Blob& b) { return b.solid(); });
    ASSERT_NE(target, above.blobs.end());
    const Rect centre = target->centre_logical(1);
    sway->click(centre.x, centre.y);
    expect_stops_cleanly(run, above.blobs.size());
}

TEST_F(WaylandTest, InterruptEndsWithoutTheClosingLine)
{
    ProgramRun run = start();
    expect_banner(run);
    sway->wait_for_blobs(2, deadline_in(20s));
    run.process.send_signal(SIGINT);
    EXPECT_EQ(run.process.wait_for_exit(deadline_in(10s)), killed_by(SIGINT));
    EXPECT_EQ(run.out.read_to_eof(deadline_in(5s)), "");
    // The squares go with the process.
    const auto deadline = deadline_in(10s);
    while (!sway->scene().blobs.empty()) {
        ASSERT_LT(Clock::now(), deadline) << "squares outlived the program";
    }
}

TEST_F(WaylandTest, CompositorGoneEndsWithAOneLineReport)
{
    ProgramRun run = start();
    expect_banner(run);
    sway->wait_for_blobs(1, deadline_in(20s));
    sway->kill();
    EXPECT_EQ(run.process.wait_for_exit(deadline_in(10s)), exited_with(1));
    const std::string report = run.err.read_to_eof(deadline_in(5s));
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    EXPECT_NE(report.find("Wayland compositor at wayland-1"), std::string::npos) << report;
    EXPECT_EQ(run.out.read_to_eof(deadline_in(5s)), "");
}

struct ScaleCase {
    const char* name;
    bool while_running;
};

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
    if (GetParam().while_running) {
        sway->wait_for_blobs(3, deadline_in(20s));
        sway->set_scale(2);
    }
    const Scene scene = sway->wait_for_blobs(6, deadline_in(20s));
    expect_sharp_squares(scene);
    const auto target =
        std::find_if(scene.blobs.begin(), scene.blobs.end(), [](const Blob& b) { return b.solid(); });
    ASSERT_NE(target, scene.blobs.end());
    const Rect centre = target->centre_logical(2);
    sway->click(centre.x, centre.y);
    expect_stops_cleanly(run, scene.blobs.size());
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
