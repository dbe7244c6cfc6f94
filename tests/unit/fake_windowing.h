// SPDX-License-Identifier: MIT
// A windowing backend that only records, for unit tests of the prank.
//
// It keeps every window it was asked for, runs timers on a virtual clock and
// can make any operation fail on demand: the things a real server cannot be
// made to do when a test wants them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "windowing/windowing.h"

namespace fake_windowing {

enum class operation {
    open_main_window,
    hide,
    bind_escape,
    create_toplevel,
    screen_size_of,
    set_geometry,
    set_override_redirect,
    set_always_on_top,
    set_background,
    bind_primary_button,
    schedule_once,
    destroy,
};

struct window_record {
    windowing::window id{};
    std::chrono::milliseconds created_at{};
    bool hidden = false;
    bool destroyed = false;
    bool override_redirect = false;
    bool on_top = false;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::optional<windowing::colour> background;
    const windowing::handler* on_press = nullptr;
};

struct timer {
    std::chrono::milliseconds due;
    const windowing::callback* call;
};

struct world {
    windowing::screen_size screen{1920, 1080};
    std::chrono::milliseconds now{0};
    std::vector<window_record> windows;  // the main window first
    std::vector<timer> timers;
    std::vector<operation> calls;
    const windowing::handler* on_escape = nullptr;
    bool loop_started = false;
    // The event loop returned because nothing was left to wait for; a real
    // one would sleep until the process is killed.
    bool stalled = false;

    // Once `calls_before_failure` calls of `failing` have gone through, the
    // next one throws; or, with `failure_reported_late`, it does what it
    // was asked and the next schedule_once() throws instead, as a server
    // reports a refused request only when the client next waits for it.
    std::optional<operation> failing;
    int calls_before_failure = 0;
    bool failure_reported_late = false;
    bool failure_pending = false;

    // Window and timer requests made after the first destroy(): a tick ran
    // after the stop. The event loop ends with a failure that names them.
    std::vector<operation> after_stop;

    // Runs each time the event loop is about to wait: where a test types,
    // clicks or changes the screen.
    std::function<void(world&)> on_idle;

    std::vector<window_record> squares() const;  // every window but the main one
    void press_escape();
    void click(windowing::window w);
};

// A fresh world for each test.
world& reset();

}  // namespace fake_windowing
