// SPDX-License-Identifier: MIT
// The X11 backend in this process, through the windowing layer, on an Xvfb
// of the test's own, watched from a second client: what the program alone
// cannot show, such as what destroy() leaves on the server while the
// connection that made the windows is still open, or whether a tick the
// server refused has left it unable to answer others.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "request_log.h"
#include "windowing/windowing.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

// The layer opens X11 through DISPLAY when no Wayland compositor is named.
class X11BackendTest : public ::testing::Test {
public:
    XvfbServer server;
    Observer observer{server.display()};
    // White below the squares, so that the screen shows them.
    const xcb_window_t desktop_window = observer.create_ordinary_window(observer.screen_rect());

    void SetUp() override
    {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
    }
};

// A square as the prank makes one: placed, override-redirect, on top,
// black, and stopping it when clicked.
windowing::window make_square(windowing::window main_window, int x, int y, int side,
                              const windowing::handler& on_press)
{
    const windowing::window square = windowing::create_toplevel(main_window);
    windowing::set_geometry(square, x, y, side, side);
    windowing::set_override_redirect(square);
    windowing::set_always_on_top(square);
    windowing::set_background(square, windowing::black);
    windowing::bind_primary_button(square, on_press);
    return square;
}

struct DestroyCase {
    const char* name;
    // Squares shown before the stop, and made in the stop's own callback
    // just before destroy(), not yet shown.
    std::size_t shown = 0;
    std::size_t unshown = 0;
};

void PrintTo(const DestroyCase& destroy_case, std::ostream* out)
{
    *out << destroy_case.name;
}

class X11BackendDestroyTest : public X11BackendTest, public ::testing::WithParamInterface<DestroyCase> {};

std::string describe(Observer& observer, const std::vector<xcb_window_t>& windows)
{
    std::ostringstream out;
    for (const xcb_window_t window : windows) {
        out << "\n  0x" << std::hex << window << std::dec;
        if (const auto geometry = observer.geometry(window)) {
            out << " " << *geometry;
        }
    }
    return out.str();
}

TEST_P(X11BackendDestroyTest, LeavesNoWindowOfTheClientBehind)
{
    const DestroyCase& destroy_case = GetParam();
    const windowing::window main_window = windowing::open_main_window();
    windowing::hide(main_window);
    const windowing::handler on_press = [](const windowing::event&) {};
    const auto make_square_number = [&](int index) {
        make_square(main_window, 20 * index % 600, 10 + 7 * index % 400, 9, on_press);
    };

    bool all_shown = false;
    bool destroyed = false;
    bool cleared = false;
    std::vector<xcb_window_t> left;
    const windowing::callback stop = [&] {
        all_shown = observer.wait_for_squares(destroy_case.shown, deadline_in(patience));
        for (std::size_t i = 0; i < destroy_case.unshown; ++i) {
            make_square_number(static_cast<int>(destroy_case.shown + i));
        }
        windowing::destroy(main_window);
        destroyed = true;
        // The connection is still open: whatever is left now stays until
        // the process ends.
        cleared = observer.wait_for_clear_screen(deadline_in(patience));
        observer.wait_until([&] { return observer.live_program_windows().empty(); }, deadline_in(patience));
        left = observer.live_program_windows();
    };
    for (std::size_t i = 0; i < destroy_case.shown; ++i) {
        make_square_number(static_cast<int>(i));
    }
    windowing::schedule_once(main_window, 0ms, stop);

    windowing::run_event_loop(main_window);

    EXPECT_TRUE(all_shown) << "fewer than " << destroy_case.shown << " squares shown";
    ASSERT_TRUE(destroyed);
    EXPECT_TRUE(cleared) << "squares left on the screen";
    EXPECT_TRUE(left.empty()) << left.size() << " windows of the program left:" << describe(observer, left);
    // Not one of them was shown after the stop began, nor ever the main one.
    EXPECT_EQ(observer.windows_mapped_after_removal_began(), 0U);
    EXPECT_THROW(windowing::destroy(main_window), windowing::failure) << "destroyed twice";
}

INSTANTIATE_TEST_SUITE_P(Cases, X11BackendDestroyTest,
                         ::testing::Values(DestroyCase{"OneShown", 1, 0}, DestroyCase{"ManyShown", 50, 0},
                                           DestroyCase{"ShownAndJustMade", 20, 3},
                                           DestroyCase{"OnlyJustMade", 0, 5}),
                         [](const auto& info) { return std::string{info.param.name}; });

// --- A tick the server refuses -----------------------------------------------

// The prank's pace; its tick schedules the next one last, and a failure
// thrown there ends the spawning while the loop runs on.
constexpr auto tick = 200ms;
// Ample for a round trip on a busy machine, and short beside a desktop
// that stays frozen.
constexpr auto answer_within = 1s;

struct RefusedTickCase {
    const char* name;
    // The request of the tick's new window that the server refuses.
    std::uint8_t refused_opcode;
};

void PrintTo(const RefusedTickCase& refused, std::ostream* out)
{
    *out << refused.name;
}

class X11BackendRefusedTickTest : public X11BackendTest,
                                  public ::testing::WithParamInterface<RefusedTickCase> {};

TEST_P(X11BackendRefusedTickTest, LeavesTheServerAnsweringOtherClients)
{
    const RefusedTickCase& refused = GetParam();
    // Through a go-between that has the server refuse a request.
    RequestLog relay{server.display()};
    ::setenv("DISPLAY", relay.display().c_str(), 1);
    const windowing::window main_window = windowing::open_main_window();
    windowing::hide(main_window);
    const windowing::handler on_press = [](const windowing::event&) {};
    make_square(main_window, 100, 100, 9, on_press);

    std::optional<std::string> failure;
    Clock::time_point failed_at{};
    const windowing::callback next_tick = [] { ADD_FAILURE() << "a tick ran after the refused one"; };
    const windowing::callback refused_tick = [&] {
        relay.refuse_next(refused.refused_opcode);
        // Where no square was before: a window of its own for it.
        make_square(main_window, 400, 300, 9, on_press);
        try {
            windowing::schedule_once(main_window, tick, next_tick);
        } catch (const windowing::failure& error) {
            failure = error.what();
        }
        failed_at = Clock::now();
    };
    // Round trips of another client: while the loop waits after the
    // failure, and again once the next tick would have been due.
    std::optional<bool> answered_soon;
    std::optional<bool> answered_later;
    Clock::duration later_by{};
    const windowing::callback ask_soon = [&] {
        answered_soon = observer.sync_by(deadline_in(answer_within));
    };
    const windowing::callback ask_later = [&] {
        later_by = Clock::now() - failed_at;
        answered_later = observer.sync_by(deadline_in(answer_within));
        windowing::destroy(main_window);
    };
    // The first call shows the square; the three run in this order, once
    // the loop has been round and sent what was left.
    windowing::schedule_once(main_window, 50ms, refused_tick);
    windowing::schedule_once(main_window, 150ms, ask_soon);
    windowing::schedule_once(main_window, 150ms + tick + 300ms, ask_later);

    windowing::run_event_loop(main_window);

    ASSERT_TRUE(failure) << "the tick was not refused";
    EXPECT_THAT(*failure, ::testing::HasSubstr("X error " + std::to_string(XCB_REQUEST)));
    EXPECT_EQ(answered_soon, true) << "no answer within " << answer_within.count()
                                   << " s while the loop waited after the refused tick";
    EXPECT_EQ(answered_later, true) << "no answer within " << answer_within.count()
                                    << " s once the next tick would have been due";
    EXPECT_GT(later_by, tick) << "asked again before the next tick would have been due";
    EXPECT_TRUE(observer.wait_for_clear_screen(deadline_in(patience))) << "squares left on the screen";
}

INSTANTIATE_TEST_SUITE_P(Requests, X11BackendRefusedTickTest,
                         ::testing::Values(RefusedTickCase{"ItsPixmap", XCB_CREATE_PIXMAP},
                                           RefusedTickCase{"ItsWindow", XCB_CREATE_WINDOW},
                                           RefusedTickCase{"ItsMap", XCB_MAP_WINDOW}),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
