// SPDX-License-Identifier: MIT
// The prank's whole life: start-up, the square spawner and the stop.
//
// dead_pixel_prank owns the run's state and makes the two handlers that share
// it: stop_prank, bound to Escape and to a click on every square, and
// create_pixel, the timer tick that puts one more square on the screen.
#include "prank.h"

#include <chrono>
#include <cstdio>
#include <random>

#include "windowing/windowing.h"

namespace {

constexpr int smallest_side = 3;
constexpr int largest_side = 15;
constexpr std::chrono::milliseconds spawn_delay{200};

struct prank_state {
    windowing::window root{};
    bool is_running = false;
};

}  // namespace

void dead_pixel_prank()
{
    prank_state state{windowing::open_main_window()};
    windowing::hide(state.root);

    // stdio rather than iostream: its start-up costs the program nothing.
    std::fputs(
        "--- Dead Pixels Started ---\n"
        "Press ESC to clear screen and exit.\n"
        "Or press Ctrl+C in this terminal window.\n",
        stdout);
    std::fflush(stdout);
    state.is_running = true;

    const windowing::handler stop_prank = [&state](const windowing::event& /*event*/) {
        // First, so that a tick already due makes nothing.
        state.is_running = false;
        try {
            // Fails if the squares are already gone: a second request says nothing.
            windowing::destroy(state.root);
            std::fputs("Prank stopped by user.\n", stdout);
            std::fflush(stdout);
        } catch (...) {
            // A stop never fails; whatever went wrong is dropped.
        }
    };
    windowing::bind_escape(state.root, stop_prank);

    std::mt19937 random{std::random_device{}()};
    const auto draw = [&random](int lowest, int highest) {
        return std::uniform_int_distribution<int>{lowest, highest}(random);
    };

    windowing::callback create_pixel;
    create_pixel = [&] {
        if (!state.is_running) {
            return;
        }
        try {
            const windowing::window pixel = windowing::create_toplevel(state.root);
            const int size = draw(smallest_side, largest_side);
            const auto [screen_w, screen_h] = windowing::screen_size_of(state.root);
            // Up to the full width and height: a square may hang over the
            // edge, or lie wholly off the screen.
            const int x = draw(0, screen_w);
            const int y = draw(0, screen_h);
            windowing::set_geometry(pixel, x, y, size, size);
            windowing::set_override_redirect(pixel);
            windowing::set_always_on_top(pixel);
            windowing::set_background(pixel, windowing::black);
            windowing::bind_primary_button(pixel, stop_prank);
            windowing::schedule_once(state.root, spawn_delay, create_pixel);
        } catch (...) {
            // A failed tick schedules nothing: spawning ends, the rest runs on.
        }
    };
    create_pixel();

    windowing::run_event_loop(state.root);
}
