// SPDX-License-Identifier: MIT
// How a backend plugs into the windowing layer. Each backend source file
// fills in one `backend` with its own versions of the layer's operations;
// windowing.cpp tries them in turn when the main window is opened and sends
// every later call to the one that opened it.
#pragma once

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

#if defined(_WIN32)
extern const backend win32_backend;  // win32.cpp
#else
extern const backend wayland_backend;  // wayland.cpp
extern const backend x11_backend;      // xcb.cpp
#endif

}  // namespace windowing
