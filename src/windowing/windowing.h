// SPDX-License-Identifier: MIT
// The windowing layer: the only way the prank talks to the desktop.
//
// It is deliberately narrow. windowing.cpp hands these functions on to one
// backend, a source file each (X11 through XCB, native Wayland, Win32),
// chosen when the main window is opened; the unit tests link a fake layer
// instead.
// A backend serves one application at a time: open_main_window() starts it,
// and run_event_loop() returns once the main window has been destroyed.
//
// Failures are thrown as windowing::failure. A backend may send requests
// without waiting for each one: an operation throws at once for what the
// backend can tell by itself (a window that is gone, no more window ids),
// and what the desktop refuses is thrown at the latest by the next
// schedule_once(), which first makes sure that every earlier request was
// carried out. A tick that schedules its successor last therefore learns of
// all of its failures before it does. Failures of requests that no
// schedule_once() follows are dropped; a lost connection is thrown by
// run_event_loop().
//
// Handlers are kept by reference: whatever is passed to bind_*() or
// schedule_once() must outlive the main window (the prank's handlers live
// as long as the event loop runs).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>

namespace windowing {

// An opaque window handle; its value means something only to the backend.
enum class window : std::uintptr_t {};

// The key press or button press that triggered a handler.
struct event {
    window target{};
};

using handler = std::function<void(const event&)>;
using callback = std::function<void()>;

struct screen_size {
    int width = 0;
    int height = 0;
};

struct colour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

inline constexpr colour black{0, 0, 0};

struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Starts the application and creates its main window. Throws when no
// windowing system can be reached.
window open_main_window();

// Keeps a window from ever being shown. A hidden main window still owns
// windows, carries timers and anchors bindings.
void hide(window w);

// Calls on_escape for a press of Escape, whatever modifiers are held, on
// every window of the application, present and future.
void bind_escape(window main_window, const handler& on_escape);

// Creates a top-level window owned by the main window. A new window is
// first shown at the next schedule_once() or when control returns to the
// event loop, whichever comes first, so everything set on it before that is
// in place when it is first shown.
window create_toplevel(window owner);

// The size in pixels of the screen the window lives on, as it is now;
// set_geometry() places windows from its top-left corner. On X11 the screen
// is the root window, which spans every monitor. On Wayland it is the box
// that holds every output's logical area (in logical pixels), following
// outputs as they come, change and go; a window shows on every output it
// overlaps, and on none where it overlaps none. On Windows it is the virtual
// screen, the smallest rectangle that holds every monitor, whose top-left
// corner lies left of or above the primary monitor's when a monitor does.
// On Wayland, where no output has an area yet, it waits until one has,
// running the compositor's events meanwhile.
screen_size screen_size_of(window w);

// Places the window's top-left corner at (x, y) and gives it that size;
// throws at once if the width or the height is not positive.
void set_geometry(window w, int x, int y, int width, int height);

// Takes the window out of window management: no decoration, no task bar
// entry, and the window manager neither moves, resizes nor closes it.
void set_override_redirect(window w);

// Keeps the window above ordinary windows.
void set_always_on_top(window w);

void set_background(window w, colour c);

// Calls on_press for a press of the primary button, whatever modifiers are
// held, on this one window.
void bind_primary_button(window w, const handler& on_press);

// Runs call once, from the event loop, no sooner than delay from now. First
// shows the windows made since the last call and throws if any request
// since then failed; then nothing is scheduled.
void schedule_once(window main_window, std::chrono::milliseconds delay, const callback& call);

// Dispatches timers and input, one at a time, until the main window has been
// destroyed. Throws if the windowing system goes away in the meantime.
void run_event_loop(window main_window);

// Destroys the main window and every window it owns, all at once. Throws if
// it is already destroyed.
void destroy(window main_window);

}  // namespace windowing
