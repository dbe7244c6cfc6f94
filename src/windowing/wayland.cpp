// SPDX-License-Identifier: MIT
// The native Wayland backend of the windowing layer (not written yet: it
// steps aside, and X11 is used).
#include <cstdlib>

#include "backend.h"

namespace windowing::wayland {
namespace {

window open_main_window()
{
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display == nullptr || *display == '\0') {
        throw unavailable("WAYLAND_DISPLAY is not set");
    }
    throw unavailable("this build has no native Wayland backend");
}

[[noreturn]] void not_open()
{
    throw failure("no Wayland connection is open");
}

}  // namespace
}  // namespace windowing::wayland

namespace windowing {

const backend wayland_backend{
    .open_main_window = wayland::open_main_window,
    .hide = [](window) { wayland::not_open(); },
    .bind_escape = [](window, const handler&) { wayland::not_open(); },
    .create_toplevel = [](window) -> window { wayland::not_open(); },
    .screen_size_of = [](window) -> screen_size { wayland::not_open(); },
    .set_geometry = [](window, int, int, int, int) { wayland::not_open(); },
    .set_override_redirect = [](window) { wayland::not_open(); },
    .set_always_on_top = [](window) { wayland::not_open(); },
    .set_background = [](window, colour) { wayland::not_open(); },
    .bind_primary_button = [](window, const handler&) { wayland::not_open(); },
    .schedule_once = [](window, std::chrono::milliseconds, const callback&) { wayland::not_open(); },
    .run_event_loop = [](window) { wayland::not_open(); },
    .destroy = [](window) { wayland::not_open(); },
};

}  // namespace windowing
