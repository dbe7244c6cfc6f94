// SPDX-License-Identifier: MIT
// How the compositors that more than one folder runs are started, on the
// shared compositor harness (compositor.h): sway (the Wayland tests'
// tests/wayland/sway.cpp and the Wayland benchmark) and mutter with its
// XWayland (tests/desktops/desktops.cpp and the X11 compositor benchmark's
// bench/x11_compositor/desktops.cpp). What each caller adds of its own (its
// sway configuration, its outputs, how it sees and clicks) stays with it;
// a compositor that one folder alone runs (phoc, kwin) is started there.
#pragma once

#include <string>

#include "compositor.h"

namespace test_support {

// sway as given by program, on this configuration, to which the start-up
// command that says it is ready is added (sway runs its exec lines once it
// is up); the pixman renderer, no input devices, and these variables on top
// (WLR_BACKENDS, say). Returns once it is ready; throws as start() does.
void start_sway(HeadlessCompositor& sway, const std::string& program, const std::string& configuration,
                const Environment& environment);

// mutter as given by program: headless, a Wayland compositor with one
// virtual monitor of this size, its XWayland and a session bus of its own.
// Returns once it is ready and its XWayland is there (displays().x_display);
// throws otherwise.
void start_mutter(HeadlessCompositor& mutter, const std::string& program, int width, int height);

}  // namespace test_support
