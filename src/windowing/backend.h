// SPDX-License-Identifier: MIT
// How a backend plugs into the windowing layer. Each backend source file
// fills in one `backend` with its own versions of the layer's operations;
// windowing.cpp tries them in turn when the main window is opened and sends
// every later call to the one that opened it.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include "windowing.h"

namespace windowing {

// Thrown by a backend's open_main_window when its windowing system is not
// there at all, so that the next backend may be tried. Its text says what
// was tried ("DISPLAY is not set"); the texts of all the backends tried make
// up the report when none of them can start.
struct unavailable : failure {
    using failure::failure;
};

struct backend {
    window (*open_main_window)();
    void (*hide)(window w);
    void (*bind_escape)(window main_window, const handler& on_escape);
    window (*create_toplevel)(window owner);
    screen_size (*screen_size_of)(window w);
    void (*set_geometry)(window w, int x, int y, int width, int height);
    void (*set_override_redirect)(window w);
    void (*set_always_on_top)(window w);
    void (*set_background)(window w, colour c);
    void (*bind_primary_button)(window w, const handler& on_press);
    void (*schedule_once)(window main_window, std::chrono::milliseconds delay, const callback& call);
    void (*run_event_loop)(window main_window);
    void (*destroy)(window main_window);
};

// The sooner of two waits in milliseconds for poll(), where -1 is none.
inline int sooner(int a, int b)
{
    if (a < 0) {
        return b;
    }
    return b < 0 ? a : std::min(a, b);
}

// The one-shot timers of a backend whose event loop waits in poll(): what
// schedule_once() adds, and what the loop runs and sleeps until.
class timer_queue {
public:
    void add(std::chrono::milliseconds delay, const callback& call)
    {
        timers_.push_back({clock::now() + delay, &call});
    }

    // Runs the calls due by now, one at a time, until none is left or
    // stopped() says the loop is over (a call may end it).
    template <typename Stopped>
    void run_due(Stopped stopped)
    {
        const auto now = clock::now();
        while (!stopped()) {
            const auto due =
                std::find_if(timers_.begin(), timers_.end(), [now](const timer& t) { return t.due <= now; });
            if (due == timers_.end()) {
                return;
            }
            const callback* call = due->call;
            timers_.erase(due);
            (*call)();
        }
    }

    // Milliseconds to the next one, rounded up so that a wake-up never
    // comes early; -1 when there is none, to wait for input alone.
    [[nodiscard]] int milliseconds_to_next() const
    {
        if (timers_.empty()) {
            return -1;
        }
        const auto next = std::min_element(timers_.begin(), timers_.end(),
                                           [](const timer& a, const timer& b) { return a.due < b.due; });
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next->due - clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
    }

    void clear() { timers_.clear(); }

private:
    using clock = std::chrono::steady_clock;
    struct timer {
        clock::time_point due;
        const callback* call;
    };
    std::vector<timer> timers_;
};

#if defined(_WIN32)
extern const backend win32_backend;  // win32.cpp
#else
extern const backend wayland_backend;  // wayland.cpp
extern const backend x11_backend;      // xcb.cpp
#endif

}  // namespace windowing
