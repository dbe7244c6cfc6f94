// SPDX-License-Identifier: MIT
// The X11 backend in this process, through the windowing layer, on an Xvfb
// of the test's own, watched from a second client: what the program alone
// cannot show, such as what destroy() leaves on the server while the
// connection that made the windows is still open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "windowing/windowing.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

constexpr auto patience = 10s;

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

class X11BackendDestroyTest : public ::testing::TestWithParam<DestroyCase> {
public:
    XvfbServer server;
    Observer observer{server.display()};

    void SetUp() override
    {
        // The layer opens X11 through DISPLAY when no Wayland compositor is named.
        ::setenv("DISPLAY", server.display().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
    }
};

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
    const auto make_square = [&](int index) {
        const windowing::window square = windowing::create_toplevel(main_window);
        windowing::set_geometry(square, 20 * index % 600, 10 + 7 * index % 400, 9, 9);
        windowing::set_override_redirect(square);
        windowing::set_always_on_top(square);
        windowing::set_background(square, windowing::black);
        windowing::bind_primary_button(square, on_press);
    };

    bool all_shown = false;
    bool destroyed = false;
    std::vector<xcb_window_t> left;
    const windowing::callback stop = [&] {
        all_shown = observer.wait_for_squares(destroy_case.shown, deadline_in(patience));
        for (std::size_t i = 0; i < destroy_case.unshown; ++i) {
            make_square(static_cast<int>(destroy_case.shown + i));
        }
        windowing::destroy(main_window);
        destroyed = true;
        // The connection is still open: whatever is left now stays until
        // the process ends.
        observer.wait_until([&] { return observer.live_program_windows().empty(); }, deadline_in(patience));
        left = observer.live_program_windows();
    };
    for (std::size_t i = 0; i < destroy_case.shown; ++i) {
        make_square(static_cast<int>(i));
    }
    windowing::schedule_once(main_window, 0ms, stop);

    windowing::run_event_loop(main_window);

    EXPECT_TRUE(all_shown) << observer.squares().size() << " of " << destroy_case.shown << " squares shown";
    ASSERT_TRUE(destroyed);
    EXPECT_TRUE(left.empty()) << left.size() << " windows of the program left:" << describe(observer, left);
    // Not one of them was shown after the stop began, nor ever the main one.
    EXPECT_EQ(observer.squares_mapped_after_removal_began(), 0U);
    EXPECT_THROW(windowing::destroy(main_window), windowing::failure) << "destroyed twice";
}

INSTANTIATE_TEST_SUITE_P(Cases, X11BackendDestroyTest,
                         ::testing::Values(DestroyCase{"OneShown", 1, 0}, DestroyCase{"ManyShown", 50, 0},
                                           DestroyCase{"ShownAndJustMade", 20, 3},
                                           DestroyCase{"OnlyJustMade", 0, 5}),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
