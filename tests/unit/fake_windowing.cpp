// SPDX-License-Identifier: MIT
// The recording backend behind fake_windowing.h.
#include "fake_windowing.h"

#include <algorithm>
#include <string>

namespace fake_windowing {
namespace {

// Implements the windowing calls over one in-memory world. A call first goes through record(),
// which logs it and may throw on demand, and then finds its window with live() and changes the
// stored record. run_event_loop() lets the test act through on_idle, then jumps the clock to the
// earliest timer and runs it, so no real time is spent waiting. Handlers and callbacks are kept by
// address, so the caller's objects must outlive their use here.
world current;

std::string name_of(operation op)
{
    // Indexed by the enum's value, so the order must match that of operation in the header.
    static const char* const names[] = {
        "open_main_window",      "hide",
        "bind_escape",           "create_toplevel",
        "screen_size_of",        "set_geometry",
        "set_override_redirect", "set_always_on_top",
        "set_background",        "bind_primary_button",
        "schedule_once",         "destroy",
    };
    return names[static_cast<std::size_t>(op)];
}

bool stop_requested()
{
    // Read from the log, so a destroy() that threw counts as a stop too.
    return std::find(current.calls.begin(), current.calls.end(), operation::destroy) != current.calls.end();
}

void record(operation op)
{
    if (op != operation::destroy && stop_requested()) {
        current.after_stop.push_back(op);
    }
    current.calls.push_back(op);
    // The counter drops only on calls of the failing operation: from 2, the first two see 2 and 1
    // and pass, the third sees 0 and fails.
    if (current.failing == op && current.calls_before_failure-- == 0) {
        // Cleared before the throw, so the failure happens once and a retry goes through.
        current.failing.reset();
        if (!current.failure_reported_late) {
            throw windowing::failure("refused by the test");
        }
        current.failure_pending = true;
    }
    // Thrown before the caller adds its timer, so a late failure leaves nothing scheduled.
    if (op == operation::schedule_once && current.failure_pending) {
        current.failure_pending = false;
        throw windowing::failure("refused by the test, reported at the end of the tick");
    }
}

// The reference points into the vector, so a later add_window() may invalidate it.
window_record& live(windowing::window w)
{
    for (auto& record : current.windows) {
        if (record.id == w && !record.destroyed) {
            return record;
        }
    }
    throw windowing::failure("no such window");
}

windowing::window add_window()
{
    // Records are marked destroyed but not removed, so the size keeps growing and no id comes
    // twice.
    const windowing::window id{current.windows.size() + 1};
    window_record made;
    made.id = id;
    made.created_at = current.now;
    current.windows.push_back(made);
    return id;
}

}  // namespace

world& reset()
{
    // Assigned in place, so references from earlier calls stay valid but show the new world.
    current = world{};
    return current;
}

std::vector<window_record> world::squares() const
{
    return windows.empty() ? std::vector<window_record>{}
                           : std::vector<window_record>(windows.begin() + 1, windows.end());
}

void world::press_escape()
{
    if (on_escape != nullptr) {
        (*on_escape)(windowing::event{windows.front().id});
    }
}

void world::click(windowing::window w)
{
    // Throws for a destroyed window, unlike press_escape(), which still calls its handler after
    // the stop.
    const auto& record = live(w);
    if (record.on_press != nullptr) {
        (*record.on_press)(windowing::event{w});
    }
}

}  // namespace fake_windowing

namespace windowing {

using fake_windowing::current;
using fake_windowing::live;
using fake_windowing::operation;
using fake_windowing::record;

window open_main_window()
{
    record(operation::open_main_window);
    return fake_windowing::add_window();
}

void hide(window w)
{
    record(operation::hide);
    live(w).hidden = true;
}

void bind_escape(window main_window, const handler& on_escape)
{
    record(operation::bind_escape);
    // Called only for its check: an unknown or destroyed window throws.
    live(main_window);
    current.on_escape = &on_escape;
}

window create_toplevel(window owner)
{
    record(operation::create_toplevel);
    live(owner);
    return fake_windowing::add_window();
}

screen_size screen_size_of(window w)
{
    record(operation::screen_size_of);
    live(w);
    return current.screen;
}

void set_geometry(window w, int x, int y, int width, int height)
{
    record(operation::set_geometry);
    auto& target = live(w);
    target.x = x;
    target.y = y;
    target.width = width;
    target.height = height;
}

void set_override_redirect(window w)
{
    record(operation::set_override_redirect);
    live(w).override_redirect = true;
}

void set_always_on_top(window w)
{
    record(operation::set_always_on_top);
    live(w).on_top = true;
}

void set_background(window w, colour c)
{
    record(operation::set_background);
    live(w).background = c;
}

void bind_primary_button(window w, const handler& on_press)
{
    record(operation::bind_primary_button);
    live(w).on_press = &on_press;
}

void schedule_once(window main_window, std::chrono::milliseconds delay, const callback& call)
{
    record(operation::schedule_once);
    live(main_window);
    current.timers.push_back({current.now + delay, &call});
}

void run_event_loop(window main_window)
{
    current.loop_started = true;
    // Far more passes than any test needs: a prank that never stops fails
    // the test within seconds instead of hanging it.
    constexpr int most_passes = 20000;
    for (int pass = 0; pass < most_passes; ++pass) {
        live(main_window);
        if (current.on_idle) {
            current.on_idle(current);
        }
        // Checked before the timers, so a stop made in on_idle ends the loop normally and not as
        // stalled.
        if (current.windows.front().destroyed) {
            return;
        }
        if (current.timers.empty()) {
            current.stalled = true;
            return;
        }
        const auto next = std::min_element(current.timers.begin(), current.timers.end(),
                                           [](const auto& a, const auto& b) { return a.due < b.due; });
        // Copied and erased before the call, since the callback may add timers and so invalidate
        // the iterator.
        const auto fired = *next;
        current.timers.erase(next);
        // A timer already overdue must not turn the clock back.
        current.now = std::max(current.now, fired.due);
        (*fired.call)();
        if (!current.after_stop.empty()) {
            std::string made;
            for (const operation op : current.after_stop) {
                made += " " + fake_windowing::name_of(op);
            }
            throw failure("a tick ran after the stop and called:" + made);
        }
    }
    throw failure("the event loop never ended: " + std::to_string(most_passes) + " timers ran");
}

void destroy(window main_window)
{
    record(operation::destroy);
    live(main_window);
    // The main window goes with its squares; the records stay for tests to inspect.
    for (auto& record : current.windows) {
        record.destroyed = true;
    }
    current.timers.clear();
}

}  // namespace windowing
