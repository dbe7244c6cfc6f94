// SPDX-License-Identifier: MIT
// The windowing layer's front: picks the backend once, when the main window
// is opened, and hands every call on to it.
//
// On Linux a native Wayland compositor with the layer shell comes first (it
// can put the squares above fullscreen windows and keep them sharp on scaled
// outputs); otherwise X11, XWayland included. Windows has Win32 alone.
#include <array>
#include <string>

#include "backend.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#endif

namespace windowing {
namespace {

#if defined(_WIN32)
constexpr std::array candidates{&win32_backend};
#else
constexpr std::array candidates{&wayland_backend, &x11_backend};
#endif

const backend* chosen = nullptr;

const backend& the_backend()
{
    if (chosen == nullptr) {
        throw failure("no windowing system has been opened");
    }
    return *chosen;
}

#if !defined(_WIN32)
// A connection whose socket landed on a closed standard stream would take
// what the program prints as protocol; park /dev/null on them first.
void keep_standard_streams_open()
{
    int fd = 0;
    do {
        fd = open("/dev/null", O_RDWR);
    } while (fd >= 0 && fd <= STDERR_FILENO);
    if (fd > STDERR_FILENO) {
        close(fd);
    }
}
#endif

}  // namespace

window open_main_window()
{
#if !defined(_WIN32)
    // A display server or a reader of standard output that goes away must
    // show up as a failed write, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    keep_standard_streams_open();
#endif
    std::string tried;
    for (const backend* candidate : candidates) {
        try {
            const window main_window = candidate->open_main_window();
            chosen = candidate;
            return main_window;
        } catch (const unavailable& why) {
            tried += (tried.empty() ? "" : "; ") + std::string{why.what()};
        }
    }
    throw failure(tried);
}

void hide(window w)
{
    the_backend().hide(w);
}

void bind_escape(window main_window, const handler& on_escape)
{
    the_backend().bind_escape(main_window, on_escape);
}

window create_toplevel(window owner)
{
    return the_backend().create_toplevel(owner);
}

screen_size screen_size_of(window w)
{
    return the_backend().screen_size_of(w);
}

void set_geometry(window w, int x, int y, int width, int height)
{
    // Checked here once for every backend: none has a window of no size.
    if (width <= 0 || height <= 0) {
        throw failure("a window needs a positive width and height");
    }
    the_backend().set_geometry(w, x, y, width, height);
}

void set_override_redirect(window w)
{
    the_backend().set_override_redirect(w);
}

void set_always_on_top(window w)
{
    the_backend().set_always_on_top(w);
}

void set_background(window w, colour c)
{
    the_backend().set_background(w, c);
}

void bind_primary_button(window w, const handler& on_press)
{
    the_backend().bind_primary_button(w, on_press);
}

void schedule_once(window main_window, std::chrono::milliseconds delay, const callback& call)
{
    the_backend().schedule_once(main_window, delay, call);
}

void run_event_loop(window main_window)
{
    // The backend stays chosen: calls after the end fail in it, as they should.
    the_backend().run_event_loop(main_window);
}

void destroy(window main_window)
{
    the_backend().destroy(main_window);
}

}  // namespace windowing
