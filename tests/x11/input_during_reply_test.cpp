// SPDX-License-Identifier: MIT
// dead-pixels stops for a click on a square, or Escape, that comes while it
// waits for a reply: at the end of a tick, or in the pass that looks at the
// stacking after another client's window changed. It talks to the server
// through a go-between that holds back the request whose reply it waits
// for, and the input is sent meanwhile: its event comes in ahead of the
// reply and is read along with it into the client's queue, where nothing on
// the connection wakes the program for it again. Every try must stop it, and
// at once: before the program goes on to the next tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "request_log.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

// A stop takes milliseconds; the rest is for a busy machine.
constexpr auto stop_within = 5s;
constexpr int tries = 4;

enum class Input { click, escape };

struct ReplyCase {
    const char* name;
    // The request whose reply the program is caught waiting for.
    std::uint8_t held_opcode;
    // Squares shown before it is held back from the next such request on.
    std::size_t squares_before;
    // Another client's window below the squares moves then, which has the
    // program look at the stacking (and find nothing to lift).
    bool move_window_below;
    Input input;
};

void PrintTo(const ReplyCase& reply_case, std::ostream* out)
{
    *out << reply_case.name;
}

// One run of the program through a go-between, watched by a client of its
// own: a run's windows may have the ids of those of the run before.
struct WatchedRun {
    Observer observer;
    FakeInput input{observer};
    // An ordinary application's window over the whole screen, there before
    // the program starts.
    const xcb_window_t desktop_window = observer.create_ordinary_window(observer.screen_rect());
    RequestLog relay;
    std::optional<DeadPixelsRun> program;

    explicit WatchedRun(const std::string& display) : observer{display}, relay{display} {}

    // Puts the pointer on a square the screen shows, where the server then
    // sees a window of the program.
    AssertionResult point_at_a_square()
    {
        const std::optional<Point> point = point_on_a_square(observer.screenshot());
        if (!point) {
            return AssertionFailure() << "no square on the screen";
        }
        input.move_pointer_to(*point);
        const xcb_window_t under = observer.top_level_under_pointer();
        if (under == XCB_WINDOW_NONE || !observer.is_programs(under)) {
            return AssertionFailure() << "no window of the program under the pointer";
        }
        return AssertionSuccess();
    }
};

std::size_t count_of(const std::vector<LoggedRequest>& requests, std::uint8_t opcode)
{
    return static_cast<std::size_t>(std::count_if(
        requests.begin(), requests.end(), [opcode](const LoggedRequest& r) { return r.opcode == opcode; }));
}

// How many windows the observer saw mapped from the first-th on are
// squares' windows: one over the whole screen, as a stop may put up while
// it clears the rest away, is none.
std::size_t windows_from(const Observer& observer, std::size_t first)
{
    const std::vector<const WindowHistory*> mapped = observer.mapped_windows();
    return static_cast<std::size_t>(std::count_if(
        mapped.begin() + static_cast<std::ptrdiff_t>(first), mapped.end(), [&](const WindowHistory* w) {
            return w->geometry_when_first_mapped.outer() != observer.screen_rect();
        }));
}

class InputDuringReplyTest : public ::testing::TestWithParam<ReplyCase> {
public:
    XvfbServer server;
};

TEST_P(InputDuringReplyTest, StopsAtOnceEveryTime)
{
    const ReplyCase& reply_case = GetParam();
    // A square wholly off the screen, or covered, cannot be clicked: such
    // a try says nothing, and another is made.
    int stopped = 0;
    for (int attempt = 0; stopped < tries && attempt < 2 * tries && !HasFailure(); ++attempt) {
        SCOPED_TRACE(::testing::Message() << "try " << stopped + 1);
        WatchedRun run{server.display()};
        if (reply_case.squares_before == 0) {
            run.relay.hold_next(reply_case.held_opcode);
        }
        run.program.emplace(start_dead_pixels(run.relay.display()));
        if (reply_case.squares_before > 0) {
            ASSERT_TRUE(run.observer.wait_for_squares(reply_case.squares_before, deadline_in(patience)))
                << "the program is " << run.program->process.wait_for_exit(Clock::now());
            run.relay.hold_next(reply_case.held_opcode);
        }
        if (reply_case.move_window_below) {
            const std::uint32_t x = 1;
            xcb_configure_window(run.observer.connection(), run.desktop_window, XCB_CONFIG_WINDOW_X, &x);
            run.observer.sync();
        }
        ASSERT_TRUE(run.relay.wait_until_holding(deadline_in(patience)))
            << "the program did not wait for such a reply; it is "
            << run.program->process.wait_for_exit(Clock::now());
        // Everything it sent before is on the server once the windows it
        // mapped are seen there; nothing changes on the screen until the
        // reply is let through.
        const std::size_t mapped = count_of(run.relay.requests(), XCB_MAP_WINDOW);
        ASSERT_TRUE(run.observer.wait_for_mapped_windows(mapped, deadline_in(patience)));
        if (!run.point_at_a_square()) {
            run.relay.release();
            continue;
        }
        const std::size_t shown_before_input = run.observer.mapped_windows().size();
        const std::size_t shapes_before_input = run.observer.shape_changes();
        if (reply_case.input == Input::click) {
            run.input.click(primary_button);
        } else {
            // The server's focus is PointerRoot: the key goes to the square.
            run.input.tap_key(keysym_escape);
        }
        run.relay.release();

        ASSERT_EQ(run.program->process.wait_for_exit(deadline_in(stop_within)), exited_with(0))
            << "not stopped within " << stop_within.count() << " s of the input";
        EXPECT_EQ(run.program->out.read_to_eof(deadline_in(patience)), banner_output + closing_output);
        // At once: before the loop went on to anything else, such as the next tick.
        EXPECT_TRUE(run.observer.wait_for_program_windows_destroyed(deadline_in(patience)));
        // A new square is a new window, or a window's shape grown.
        EXPECT_EQ(windows_from(run.observer, shown_before_input), 0U) << "squares made after the input";
        EXPECT_EQ(run.observer.shape_changes(), shapes_before_input) << "squares made after the input";
        ++stopped;
    }
    if (!HasFailure()) {
        EXPECT_EQ(stopped, tries) << "too few tries found a square to point at";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, InputDuringReplyTest,
    ::testing::Values(
        // The first tick runs before the event loop starts.
        ReplyCase{"ClickWhileTheFirstTickWaits", XCB_GET_INPUT_FOCUS, 0, false, Input::click},
        ReplyCase{"EscapeWhileTheFirstTickWaits", XCB_GET_INPUT_FOCUS, 0, false, Input::escape},
        ReplyCase{"ClickWhileALaterTickWaits", XCB_GET_INPUT_FOCUS, 2, false, Input::click},
        ReplyCase{"EscapeWhileALaterTickWaits", XCB_GET_INPUT_FOCUS, 2, false, Input::escape},
        ReplyCase{"ClickWhileTheStackingIsLookedAt", XCB_QUERY_TREE, 2, true, Input::click}),
    [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
