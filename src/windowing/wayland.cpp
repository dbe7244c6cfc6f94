// SPDX-License-Identifier: MIT
// The native Wayland backend of the windowing layer, on libwayland-client and
// the layer shell (zwlr_layer_shell_v1): its operations and its event loop.
// What a square is on Wayland, and why: wayland_backend.h.
//
// A square's settings are kept in the client's record as the prank makes
// them; the squares are drawn into their tiles, and the tiles committed,
// when the tick schedules its successor or control returns to the loop.
// Failures the compositor finds end the connection with a protocol error,
// which the event loop reports.
//
// The stop takes every tile off the screen in one go and waits once for the
// compositor to have done it, then hangs up.
//
// Without an output that has an area (the only monitor unplugged or asleep,
// or a mode of no size) there is nowhere to put a square: the tick that
// asks for the screen waits until there is, and the prank goes on from
// there at its pace. Squares made meanwhile would only pile up unseen, at
// places in a screen that may not come back as it was, and all show at once.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "wayland_backend.h"

namespace windowing::wayland {
namespace {

// A proxy whose protocol has a destructor request only since some version:
// sent where the compositor knows it, else the proxy is only freed.
template <typename Proxy>
void release_or_destroy(Proxy* proxy, std::uint32_t (*version_of)(Proxy*), std::uint32_t since,
                        void (*release)(Proxy*), void (*destroy)(Proxy*))
{
    if (version_of(proxy) >= since) {
        release(proxy);
    } else {
        destroy(proxy);
    }
}

}  // namespace

void destroy_proxy(wl_registry* proxy)
{
    wl_registry_destroy(proxy);
}
void destroy_proxy(wl_compositor* proxy)
{
    wl_compositor_destroy(proxy);
}
void destroy_proxy(wl_shm* proxy)
{
    wl_shm_destroy(proxy);
}
void destroy_proxy(zwlr_layer_shell_v1* proxy)
{
    zwlr_layer_shell_v1_destroy(proxy);  // bound at version 1: no request
}
void destroy_proxy(zxdg_output_manager_v1* proxy)
{
    zxdg_output_manager_v1_destroy(proxy);
}
void destroy_proxy(wl_output* proxy)
{
    release_or_destroy(proxy, wl_output_get_version, WL_OUTPUT_RELEASE_SINCE_VERSION, wl_output_release,
                       wl_output_destroy);
}
void destroy_proxy(zxdg_output_v1* proxy)
{
    zxdg_output_v1_destroy(proxy);
}
void destroy_proxy(wl_seat* proxy)
{
    release_or_destroy(proxy, wl_seat_get_version, WL_SEAT_RELEASE_SINCE_VERSION, wl_seat_release,
                       wl_seat_destroy);
}
void destroy_proxy(wl_pointer* proxy)
{
    release_or_destroy(proxy, wl_pointer_get_version, WL_POINTER_RELEASE_SINCE_VERSION, wl_pointer_release,
                       wl_pointer_destroy);
}
void destroy_proxy(wl_keyboard* proxy)
{
    release_or_destroy(proxy, wl_keyboard_get_version, WL_KEYBOARD_RELEASE_SINCE_VERSION, wl_keyboard_release,
                       wl_keyboard_destroy);
}
void destroy_proxy(wl_surface* proxy)
{
    wl_surface_destroy(proxy);
}
void destroy_proxy(zwlr_layer_surface_v1* proxy)
{
    zwlr_layer_surface_v1_destroy(proxy);
}
void destroy_proxy(wl_region* proxy)
{
    wl_region_destroy(proxy);
}
void destroy_proxy(wl_buffer* proxy)
{
    wl_buffer_destroy(proxy);
}
void destroy_proxy(wp_viewporter* proxy)
{
    wp_viewporter_destroy(proxy);
}
void destroy_proxy(wp_viewport* proxy)
{
    wp_viewport_destroy(proxy);
}
void destroy_proxy(wp_fractional_scale_manager_v1* proxy)
{
    wp_fractional_scale_manager_v1_destroy(proxy);
}
void destroy_proxy(wp_fractional_scale_v1* proxy)
{
    wp_fractional_scale_v1_destroy(proxy);
}

namespace {

std::unique_ptr<application> current;

// libwayland writes what went wrong on standard error; keep it for the one
// line that reports the failure instead.
std::string library_message;

void keep_library_message(const char* format, va_list arguments)
{
    std::array<char, 512> text{};
    std::vsnprintf(text.data(), text.size(), format, arguments);
    library_message = text.data();
    while (!library_message.empty() && library_message.back() == '\n') {
        library_message.pop_back();
    }
}

application& the_application()
{
    if (!current || current->main_window_destroyed) {
        throw failure("the main window is gone");
    }
    return *current;
}

void check_connection(const application& app)
{
    if (wl_display_get_error(app.display.get()) != 0) {
        throw_lost(app);
    }
}

// Waits for the socket to take what is queued, at most until the deadline.
bool flush_within(application& app, int milliseconds)
{
    const int fd = wl_display_get_fd(app.display.get());
    while (!flush(app)) {
        pollfd writable{fd, POLLOUT, 0};
        if (poll(&writable, 1, milliseconds) <= 0) {
            return false;
        }
    }
    return true;
}

// A round trip of its own queue: the compositor has handled every request
// sent before it. Other events are read and kept for the default queue.
void wait_for_compositor(application& app, int milliseconds)
{
    wl_display* display = app.display.get();
    wl_event_queue* queue = wl_display_create_queue(display);
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    bool done = false;
    wl_callback* callback = nullptr;
    if (queue != nullptr && wrapper != nullptr) {
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
        callback = wl_display_sync(wrapper);
    }
    static constexpr wl_callback_listener callback_events{
        .done = [](void* data, wl_callback* /*callback*/,
                   std::uint32_t /*serial*/) { *static_cast<bool*>(data) = true; },
    };
    if (callback != nullptr) {
        wl_callback_add_listener(callback, &callback_events, &done);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds{milliseconds};
        while (!done && flush_within(app, milliseconds)) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (wl_display_prepare_read_queue(display, queue) != 0) {
                wl_display_dispatch_queue_pending(display, queue);
                continue;
            }
            pollfd readable{wl_display_get_fd(display), POLLIN, 0};
            if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
                wl_display_cancel_read(display);
                break;
            }
            if (wl_display_read_events(display) < 0 ||
                wl_display_dispatch_queue_pending(display, queue) < 0) {
                break;
            }
        }
        wl_callback_destroy(callback);
    }
    if (wrapper != nullptr) {
        wl_proxy_wrapper_destroy(wrapper);
    }
    if (queue != nullptr) {
        wl_event_queue_destroy(queue);
    }
}

// libwayland's announcement that this thread will read the connection:
// cancelled unless the read happens.
class read_intent {
public:
    explicit read_intent(wl_display* display) : display_{display} {}
    ~read_intent()
    {
        if (display_ != nullptr) {
            wl_display_cancel_read(display_);
        }
    }
    read_intent(const read_intent&) = delete;
    read_intent& operator=(const read_intent&) = delete;

    int read()
    {
        wl_display* display = std::exchange(display_, nullptr);
        return wl_display_read_events(display);
    }

private:
    wl_display* display_;
};

// Dispatches what libwayland has queued until it lets this thread read;
// false if a handler destroyed the main window meanwhile.
bool dispatch_queued_events(application& app)
{
    wl_display* display = app.display.get();
    while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) {
            throw_lost(app);
        }
        if (app.main_window_destroyed) {
            return false;
        }
    }
    return true;
}

// Hands the socket what is queued, waits up to timeout milliseconds (-1: for
// as long as it takes) for the compositor's events and dispatches them;
// false if a handler destroyed the main window meanwhile. While the socket
// takes no more, it waits for that alone.
bool dispatch_within(application& app, int timeout)
{
    wl_display* display = app.display.get();
    if (!dispatch_queued_events(app)) {
        return false;
    }
    read_intent intent{display};
    app.socket_full = !flush(app);
    pollfd connection{wl_display_get_fd(display),
                      static_cast<short>(POLLIN | (app.socket_full ? POLLOUT : 0)), 0};
    const int ready = poll(&connection, 1, app.socket_full ? -1 : timeout);
    if (ready < 0 && errno != EINTR) {
        throw failure("cannot wait for the Wayland compositor");
    }
    if (ready > 0 && (connection.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && intent.read() < 0) {
        throw_lost(app);
    }
    if (wl_display_dispatch_pending(display) < 0) {
        throw_lost(app);
    }
    return !app.main_window_destroyed;
}

using steady_clock = std::chrono::steady_clock;

int milliseconds_until(steady_clock::time_point when)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - steady_clock::now()).count();
    return static_cast<int>(
        std::clamp<std::chrono::milliseconds::rep>(left, 0, std::numeric_limits<int>::max()));
}

// The screen, once some output has an area: until then, the compositor's
// events are read and nothing else happens (no timer is pending, as the
// tick asking for the screen schedules its successor only after it). A
// user who started the prank where no output has ever had one sees only
// the banner: after a few seconds one line says why.
box wait_for_screen(application& app)
{
    constexpr std::chrono::seconds report_after{3};
    const auto report_at = steady_clock::now() + report_after;
    bool reported = app.screen_seen;
    for (;;) {
        const box screen = screen_of(app);
        if (!screen.empty()) {
            app.screen_seen = true;
            return screen;
        }
        if (!reported && steady_clock::now() >= report_at) {
            std::fprintf(stderr,
                         "dead-pixels: no output of Wayland display %s has an area to show squares on; "
                         "waiting for one\n",
                         app.display_name.c_str());
            std::fflush(stderr);
            reported = true;
        }
        if (!dispatch_within(app, reported ? -1 : milliseconds_until(report_at))) {
            throw failure("the main window is gone");
        }
    }
}

// How long the event loop may sleep before a new tile's first configure is
// overdue (-1: none awaited); throws once one is. Without it, the tile's
// squares, and those of the tiles committed with it, never show.
int milliseconds_to_configure_deadline(const application& app)
{
    constexpr std::chrono::seconds most_to_wait{20};
    if (app.tiles_awaiting_configure <= 0) {
        return -1;
    }
    std::optional<steady_clock::time_point> oldest;
    for (const auto& out : app.outputs) {
        for (const auto& t : out->tiles) {
            if (!t->configured && (!oldest || t->made < *oldest)) {
                oldest = t->made;
            }
        }
    }
    if (!oldest) {
        return -1;
    }
    const int left = milliseconds_until(*oldest + most_to_wait);
    if (left <= 0) {
        throw failure("the Wayland compositor at " + app.display_name + " has not configured a surface in " +
                      std::to_string(most_to_wait.count()) + " s: the squares cannot be shown");
    }
    return left;
}

// --- The layer's operations ------------------------------------------------

window open_main_window()
{
    auto app = std::make_unique<application>();
    const char* display_name = std::getenv("WAYLAND_DISPLAY");
    app->display_name = display_name != nullptr ? display_name : "";
    if (app->display_name.empty()) {
        throw unavailable("WAYLAND_DISPLAY is not set");
    }
    wl_log_set_handler_client(keep_library_message);
    app->display.reset(wl_display_connect(nullptr));
    if (!app->display) {
        throw unavailable("cannot connect to Wayland display " + app->display_name);
    }
    app->registry.reset(wl_display_get_registry(app->display.get()));
    if (!app->registry) {
        throw unavailable("cannot list the globals of Wayland display " + app->display_name);
    }
    wl_registry_add_listener(app->registry.get(), &registry_events, app.get());
    // One round trip for the globals, one for what the outputs and seats
    // bound on the first one say about themselves.
    for (int round = 0; round < 2; ++round) {
        if (wl_display_roundtrip(app->display.get()) < 0) {
            throw unavailable("lost Wayland display " + app->display_name + " while starting");
        }
        if (round == 0 && !app->layer_shell) {
            throw unavailable("Wayland display " + app->display_name + " offers no zwlr_layer_shell_v1");
        }
        if (round == 0 && (!app->compositor || !app->shm)) {
            throw unavailable("Wayland display " + app->display_name + " offers no wl_compositor or wl_shm");
        }
    }
    current = std::move(app);
    return main_handle;
}

void hide(window w)
{
    application& app = the_application();
    redraw_places(app, app.squares.hide(w, shown(app)));
}

void bind_escape(window /*main_window*/, const handler& on_escape)
{
    // Every surface of the application reports its key presses, if it ever
    // has the keyboard focus: with keyboard interactivity none, the squares
    // never get it.
    the_application().on_escape = &on_escape;
}

window create_toplevel(window owner)
{
    application& app = the_application();
    if (owner != main_handle) {
        throw failure("a top-level window must be owned by the main window");
    }
    check_connection(app);
    return app.squares.add();  // unpainted, unbound
}

screen_size screen_size_of(window /*w*/)
{
    const box screen = wait_for_screen(the_application());
    return {screen.width, screen.height};
}

void set_geometry(window w, int x, int y, int width, int height)
{
    application& app = the_application();
    // From the screen's corner, which is where the outputs' box starts.
    const box screen = screen_of(app);
    redraw_places(app, app.squares.set_geometry(w, {screen.x + x, screen.y + y, width, height}, shown(app)));
}

void set_override_redirect(window w)
{
    // Layer surfaces are never managed: no decoration, no task bar entry.
    (void)the_application().squares.index_of(w);
}

void set_always_on_top(window w)
{
    // The tiles are on the overlay layer: above ordinary and fullscreen
    // windows alike.
    (void)the_application().squares.index_of(w);
}

void set_background(window w, colour c)
{
    application& app = the_application();
    redraw_places(app, app.squares.set_background(w, c, shown(app)));
}

void bind_primary_button(window w, const handler& on_press)
{
    the_application().squares.bind_primary_button(w, on_press);
}

void schedule_once(window /*main_window*/, std::chrono::milliseconds delay, const callback& call)
{
    application& app = the_application();
    // A request the compositor refuses ends the connection with a protocol
    // error: the event loop reports it. What can be known here without a
    // round trip is whether the connection has already gone.
    check_connection(app);
    show_new_squares(app);
    app.timers.add(delay, call);
}

void run_event_loop(window /*main_window*/)
{
    application& app = the_application();
    while (!app.main_window_destroyed) {
        // While the socket takes no more, nothing new is made (the timers
        // wait) until it has taken what is queued.
        if (!app.socket_full) {
            app.timers.run_due([&app] { return app.main_window_destroyed; });
            if (app.main_window_destroyed) {
                break;
            }
            show_new_squares(app);
        }
        const int timeout =
            sooner(app.timers.milliseconds_to_next(), milliseconds_to_configure_deadline(app));
        if (!dispatch_within(app, timeout)) {
            break;
        }
    }
    current.reset();
}

void destroy(window main_window)
{
    application& app = the_application();
    if (main_window != main_handle) {
        throw failure("only the main window can be destroyed");
    }
    check_connection(app);
    // Every tile of every output goes in one flush, which the compositor
    // reads and carries out before its next frame; the round trip after it
    // makes sure it has. The rest goes when the event loop ends (a handler
    // may be running from inside libwayland's dispatch now).
    // The surfaces go first, and their buffers and regions only with the
    // connection, so that the compositor has no more to do before its
    // answer than take the squares off the screen.
    app.dirty_tiles.clear();
    for (const auto& out : app.outputs) {
        for (const auto& t : out->tiles) {
            forget_surface(app, t->surface.get());
            t->layer_surface.reset();
            t->surface.reset();
        }
    }
    constexpr int most_to_wait_ms = 1000;
    wait_for_compositor(app, most_to_wait_ms);
    check_connection(app);
    app.main_window_destroyed = true;
    app.timers.clear();
}

}  // namespace

// The connection is dead once anything went wrong on it, protocol errors
// included: say what, in one line.
void throw_lost(const application& app)
{
    wl_display* display = app.display.get();
    const int error = wl_display_get_error(display);
    if (error == EPROTO) {
        const wl_interface* interface = nullptr;
        std::uint32_t id = 0;
        const std::uint32_t code = wl_display_get_protocol_error(display, &interface, &id);
        std::string what = library_message;
        if (what.empty()) {
            what = std::string{interface != nullptr ? interface->name : "unknown"} + "@" +
                   std::to_string(id) + ": error " + std::to_string(code);
        }
        throw failure("the Wayland compositor at " + app.display_name +
                      " reported a protocol error: " + what);
    }
    throw failure("lost the connection to the Wayland compositor at " + app.display_name +
                  (error != 0 ? std::string{": "} + std::strerror(error) : std::string{}));
}

void flush_all(application& app)
{
    constexpr int most_to_wait_ms = 10000;
    if (!flush_within(app, most_to_wait_ms)) {
        throw failure("the Wayland compositor at " + app.display_name + " takes no more requests");
    }
}

bool flush(application& app)
{
    if (wl_display_flush(app.display.get()) >= 0) {
        return true;
    }
    if (errno != EAGAIN) {
        throw_lost(app);
    }
    return false;
}

}  // namespace windowing::wayland

namespace windowing {

const backend wayland_backend{
    .open_main_window = wayland::open_main_window,
    .hide = wayland::hide,
    .bind_escape = wayland::bind_escape,
    .create_toplevel = wayland::create_toplevel,
    .screen_size_of = wayland::screen_size_of,
    .set_geometry = wayland::set_geometry,
    .set_override_redirect = wayland::set_override_redirect,
    .set_always_on_top = wayland::set_always_on_top,
    .set_background = wayland::set_background,
    .bind_primary_button = wayland::bind_primary_button,
    .schedule_once = wayland::schedule_once,
    .run_event_loop = wayland::run_event_loop,
    .destroy = wayland::destroy,
};

}  // namespace windowing
