// SPDX-License-Identifier: MIT
// The program on more than one monitor: squares on every output, across the
// edge of two, each output at its own scale, and outputs that come and go
// while the prank runs. Screenshots are taken per output (grim -o), in its
// physical pixels; clicks are in the layout's logical pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"

namespace wayland_test {
namespace {

using namespace std::chrono_literals;

std::size_t blobs_on_every_output(HeadlessSway& sway)
{
    std::size_t count = 0;
    for (const Output& o : sway.outputs()) {
        count += sway.output_scene(o.name).patches.size();
    }
    return count;
}

// Clicks the middle of a whole square on that output.
void click_a_square_on(HeadlessSway& sway, const std::string& output_name, const Scene& scene)
{
    const std::vector<Patch> squares = whole_squares(scene);
    ASSERT_FALSE(squares.empty()) << "no whole square on " << output_name;
    const Output o = sway.output(output_name);
    const Rect centre = squares.front().centre_logical(o.scale);
    sway.click(o.logical.x + centre.x, o.logical.y + centre.y);
}

// --- Two outputs side by side ----------------------------------------------

struct SecondOutputCase {
    const char* name;
    bool while_running;  // plugged in after the program started
};

void PrintTo(const SecondOutputCase& c, std::ostream* out)
{
    *out << c.name;
}

class SecondOutputTest : public WaylandTest, public ::testing::WithParamInterface<SecondOutputCase> {};

TEST_P(SecondOutputTest, BothOutputsGetSquaresAndALeftClickOnTheSecondStops)
{
    const int width = sway->options().width;
    const int height = sway->options().height;
    std::string second;
    if (!GetParam().while_running) {
        second = sway->add_output(width, 0, width, height);
    }
    ProgramRun run = start();
    expect_banner(run);
    sway->wait_for_output_blobs(sway->first_output(), 1, deadline_in(20s));
    if (GetParam().while_running) {
        second = sway->add_output(width, 0, width, height);
    }
    // Half of the squares fall on each.
    Scene on_second;
    Scene on_first;
    ASSERT_TRUE(squares_keep_coming(run, 3, deadline_in(30s), second, &on_second));
    ASSERT_TRUE(squares_keep_coming(run, 3, deadline_in(30s), sway->first_output(), &on_first));
    expect_sharp_squares(on_first, sway->first_output());
    expect_sharp_squares(on_second, second);
    click_a_square_on(*sway, second, on_second);
    expect_stops_cleanly(run, on_first.patches.size() + on_second.patches.size());
}

INSTANTIATE_TEST_SUITE_P(Outputs, SecondOutputTest,
                         ::testing::Values(SecondOutputCase{"PluggedBeforeTheStart", false},
                                           SecondOutputCase{"PluggedWhileRunning", true}),
                         [](const auto& info) { return std::string{info.param.name}; });

// Two narrow outputs, so that many squares fall across their shared edge:
// the first at 0,0 at scale 1, the second to its right, 100 px lower, at
// scale 2. A square cut by the shared edge shows on one output as a solid
// patch narrower than it is tall (its height is the square's size); the
// rest of it, as wide as the part missing, must show on the other output at
// the same place in the layout, so at rows of its own.
class SharedEdgeTest : public WaylandTest {
protected:
    SwayOptions sway_options() const override
    {
        SwayOptions options;
        options.width = edge_x;
        options.height = 480;
        return options;
    }

    static constexpr int edge_x = 160;    // the first's width, the second's x
    static constexpr int second_y = 100;  // the second's y
    static constexpr int second_scale = 2;
};

// One square cut by the edge, as seen on the output that shows its part.
struct CutSquare {
    Rect seen;     // in the layout
    Rect missing;  // the part the other output must show, in the layout
};

// The patches of one output cut by the shared edge, whose whole square lies
// in the rows that both outputs have.
std::vector<CutSquare> cut_at_edge(const Scene& scene, const Output& o, bool edge_on_right, int rows_top,
                                   int rows_bottom)
{
    std::vector<CutSquare> found;
    for (const Patch& b : scene.patches) {
        const Rect& r = b.bounds;
        const bool at_edge = edge_on_right ? r.x + r.width == scene.width : r.x == 0;
        if (!b.solid() || !at_edge || r.width >= r.height || r.y == 0 || r.y + r.height == scene.height ||
            r.width % o.scale != 0 || r.height % o.scale != 0) {
            continue;
        }
        const Rect seen{o.logical.x + r.x / o.scale, o.logical.y + r.y / o.scale, r.width / o.scale,
                        r.height / o.scale};
        if (seen.y < rows_top || seen.y + seen.height > rows_bottom) {
            continue;
        }
        const int rest = seen.height - seen.width;
        found.push_back(
            {seen, {edge_on_right ? seen.x + seen.width : seen.x - rest, seen.y, rest, seen.height}});
    }
    return found;
}

// Whether every pixel of a layout rectangle is black on that output.
bool black_there(const Image& image, const Output& o, const Rect& layout_rect)
{
    for (int y = (layout_rect.y - o.logical.y) * o.scale;
         y < (layout_rect.y + layout_rect.height - o.logical.y) * o.scale; ++y) {
        for (int x = (layout_rect.x - o.logical.x) * o.scale;
             x < (layout_rect.x + layout_rect.width - o.logical.x) * o.scale; ++x) {
            if (x < 0 || y < 0 || x >= image.width || y >= image.height || image.at(x, y) != black) {
                return false;
            }
        }
    }
    return true;
}

TEST_F(SharedEdgeTest, ASquareAcrossTheEdgeShowsOnBothOutputsEachAtItsOwnScale)
{
    const std::string second =
        sway->add_output(edge_x, second_y, edge_x * second_scale, 480 * second_scale, second_scale);
    const Output left = sway->output(sway->first_output());
    const Output right = sway->output(second);
    // The pointer's image, left out of the screenshots, far from the edge.
    sway->park_pointer_on(second);
    // Ten times the pace: a few seconds for the dozens of squares that
    // bring several across the edge.
    ProgramRun run = start(faster_clock(10));
    expect_banner(run);

    constexpr std::size_t wanted = 4;
    std::size_t checked = 0;
    std::vector<std::string> broken;
    const auto deadline = deadline_in(90s);
    Scene left_scene;
    Scene right_scene;
    while (checked < wanted) {
        ASSERT_LT(Clock::now(), deadline) << checked << " squares across the edge seen, not " << wanted;
        // Squares never go: what one screenshot shows cut, a later one of
        // the other output must show continued.
        const Image left_before = sway->screenshot(left.name);
        const Image right_shot = sway->screenshot(right.name);
        const Image left_after = sway->screenshot(left.name);
        left_scene = analyse(left_before, sway->options().background, sway->pointer_image(left.name));
        right_scene = analyse(right_shot, sway->options().background, sway->pointer_image(right.name));
        const int rows_top = right.logical.y;
        const int rows_bottom = left.logical.y + left.logical.height;
        checked = 0;
        broken.clear();
        for (const CutSquare& cut : cut_at_edge(left_scene, left, true, rows_top, rows_bottom)) {
            ++checked;
            if (!black_there(right_shot, right, cut.missing)) {
                broken.push_back(describe(cut.seen) + " on " + left.name + " lacks " + describe(cut.missing) +
                                 " on " + right.name);
            }
        }
        for (const CutSquare& cut : cut_at_edge(right_scene, right, false, rows_top, rows_bottom)) {
            ++checked;
            if (!black_there(left_after, left, cut.missing)) {
                broken.push_back(describe(cut.seen) + " on " + right.name + " lacks " +
                                 describe(cut.missing) + " on " + left.name);
            }
        }
        ASSERT_TRUE(broken.empty()) << "squares across the edge (layout pixels), " << broken.size() << " of "
                                    << checked << " shown on one side only, the first: " << broken.front();
    }
    expect_sharp_squares(left_scene, left.name);
    expect_sharp_squares(right_scene, right.name);
    expect_running(run);
    click_a_square_on(*sway, right.name, right_scene);
    expect_stops_cleanly(run, blobs_on_every_output(*sway));
}

// --- Outputs that go -------------------------------------------------------

// On a nested sway, whose outputs are windows that can be closed: a
// monitor unplugged while the prank runs takes its squares with it, and
// the prank goes on on the other (and on one plugged in after).
struct UnplugCase {
    const char* name;
    bool first;  // the first output goes, not the second
};

void PrintTo(const UnplugCase& c, std::ostream* out)
{
    *out << c.name;
}

class NestedTest : public WaylandTest {
protected:
    SwayOptions sway_options() const override
    {
        SwayOptions options;
        options.nested = true;
        options.width = 320;
        options.height = 240;
        return options;
    }
};

class UnplugTest : public NestedTest, public ::testing::WithParamInterface<UnplugCase> {};

TEST_P(UnplugTest, ThePrankGoesOnOnTheOutputsThatStay)
{
    const int width = sway->options().width;
    const int height = sway->options().height;
    const std::string first = sway->first_output();
    const std::string second = sway->add_output(width, 0, width, height);
    ProgramRun run = start();
    expect_banner(run);
    sway->wait_for_output_blobs(first, 2, deadline_in(30s));
    sway->wait_for_output_blobs(second, 2, deadline_in(30s));
    const std::string gone = GetParam().first ? first : second;
    const std::string kept = GetParam().first ? second : first;
    const std::size_t kept_before = solid_count(sway->output_scene(kept));
    sway->unplug_output(gone);

    // New squares keep coming on the output that stays.
    ASSERT_TRUE(squares_keep_coming(run, kept_before + 3, deadline_in(30s), kept));
    // And on one plugged in where the other was.
    const std::string plugged = sway->add_output(GetParam().first ? 0 : width, 0, width, height);
    Scene on_plugged;
    ASSERT_TRUE(squares_keep_coming(run, 2, deadline_in(30s), plugged, &on_plugged));
    expect_sharp_squares(on_plugged, plugged);
    const Scene on_kept = sway->output_scene(kept);
    click_a_square_on(*sway, kept, on_kept);
    expect_stops_cleanly(run, on_kept.patches.size() + on_plugged.patches.size());
}

// The only monitor unplugged (a dock, a cable, a monitor asleep) and
// another plugged in: the squares made before come back on it, and new
// ones keep coming there within a few seconds.
TEST_F(NestedTest, TheOnlyOutputUnpluggedAndAnotherPluggedInGetsNewSquares)
{
    const int width = sway->options().width;
    const int height = sway->options().height;
    ProgramRun run = start();
    expect_banner(run);
    const std::string first = sway->first_output();
    sway->wait_for_output_blobs(first, 3, deadline_in(30s));
    sway->unplug_output(first);
    // No output for a moment: the program waits, and says nothing.
    ASSERT_FALSE(run.err.read_line(deadline_in(1s))) << "it reported while the output was gone";
    expect_running(run);

    const std::string plugged = sway->add_output(0, 0, width, height);
    // The squares made before come back together (the output has two
    // tiles, made and shown at once), then three new ones at least.
    const std::size_t from_before = solid_count(sway->wait_for_output_blobs(plugged, 1, deadline_in(10s)));
    Scene on_plugged;
    ASSERT_TRUE(squares_keep_coming(run, from_before + 3, deadline_in(10s), plugged, &on_plugged));
    expect_sharp_squares(on_plugged, plugged);
    click_a_square_on(*sway, plugged, on_plugged);
    expect_stops_cleanly(run, on_plugged.patches.size());
}

INSTANTIATE_TEST_SUITE_P(Outputs, UnplugTest,
                         ::testing::Values(UnplugCase{"Second", false}, UnplugCase{"First", true}),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace wayland_test
