// SPDX-License-Identifier: MIT
// The X11 backend of the windowing layer, written on XCB.
//
// X has no owner for top-level windows, so "owned by the main window" means
// "made on this connection". The squares are not windows of their own but
// a record in the client, drawn into a few tiles (xcb_tiles.cpp; what a
// square is, and why: xcb_backend.h), and the main window is never shown.
// Nothing is put on the server per square beyond its pixels and its part of
// a tile's shape.
//
// A tick costs one round trip. A new square is held in the record while it
// is being set up; the next schedule_once() draws it into its tiles and
// then waits once for the server to have carried out everything sent since
// the last wait.
//
// Keeping the tiles on top without a window manager has a file of its own
// (xcb_stacking.cpp).
#include <poll.h>

#include <X11/keysym.h>
#include <cerrno>
#include <string>
#include <string_view>

#include "xcb_backend.h"

namespace windowing::x11 {
namespace {

// On the screen's root window: its own size, and other clients' windows
// mapped or restacked.
constexpr std::uint32_t root_events = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;

std::unique_ptr<application> current;

application& the_application()
{
    if (!current || current->main_window_destroyed) {
        throw failure("the main window is gone");
    }
    return *current;
}

// ---------------------------------------------------------------------------
// Requests and their failures

void throw_if_disconnected(const application& app)
{
    // A dead connection reports no errors at all: it has to be asked.
    if (xcb_connection_has_error(app.connection.get()) != 0) {
        throw failure("lost the connection to the X server");
    }
}

[[noreturn]] void throw_x_error(const xcb_generic_error_t& error, const char* request)
{
    throw failure(std::string{request} + " failed with X error " + std::to_string(error.error_code));
}

// Waits once for the server to have carried out every request sent so far,
// and throws the failure of the oldest of them that failed.
void check_sent(application& app)
{
    xcb_connection_t* connection = app.connection.get();
    // The reply to a request sent after all of them: once it is in, so is
    // every event they caused, and the loop has nothing more to wake up for.
    const malloced<xcb_get_input_focus_reply_t> synced{
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)};
    // Each of them is answered now without going to the server again.
    malloced<xcb_generic_error_t> oldest_error;
    for (const xcb_void_cookie_t cookie : app.unchecked) {
        malloced<xcb_generic_error_t> error{xcb_request_check(connection, cookie)};
        if (error && !oldest_error) {
            oldest_error = std::move(error);
        }
    }
    app.unchecked.clear();
    throw_if_disconnected(app);
    if (oldest_error) {
        throw_x_error(*oldest_error, "a request");
    }
}

// ---------------------------------------------------------------------------
// Events

void dispatch(application& app, xcb_generic_event_t& generic)
{
    switch (generic.response_type & 0x7f) {
    case XCB_KEY_PRESS: {
        auto& key = reinterpret_cast<xcb_key_press_event_t&>(generic);
        // Column 0 is the key's plain symbol, whatever modifiers are held.
        if (app.on_escape != nullptr &&
            xcb_key_press_lookup_keysym(app.key_symbols.get(), &key, 0) == XK_Escape) {
            (*app.on_escape)(event{tiling::main_handle});
        }
        break;
    }
    case XCB_BUTTON_PRESS: {
        const auto& press = reinterpret_cast<const xcb_button_press_event_t&>(generic);
        // The server has already applied the pointer mapping: button 1 is the primary one.
        const tile* pressed = tile_of(app, press.event);
        if (press.detail != XCB_BUTTON_INDEX_1 || pressed == nullptr) {
            break;
        }
        // It takes the pointer on its squares alone: the one on top there.
        const auto square = app.squares.press_at(pressed->place.x + press.event_x,
                                                 pressed->place.y + press.event_y, app.drawn);
        if (square) {
            (*square->on_press)(event{square->square});
        }
        break;
    }
    case XCB_MAP_NOTIFY: {
        const auto& map = reinterpret_cast<const xcb_map_notify_event_t&>(generic);
        note_stacking_change(app, generic, map.window, map.override_redirect != 0);
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(generic);
        if (configure.window == app.screen->root) {
            app.size = {configure.width, configure.height};
            break;
        }
        // Moves and resizes come this way too; the pass tells them apart.
        note_stacking_change(app, generic, configure.window, configure.override_redirect != 0);
        break;
    }
    case XCB_CIRCULATE_NOTIFY: {
        // Says nothing of override-redirect: the pass reads it from the server.
        const auto& circulate = reinterpret_cast<const xcb_circulate_notify_event_t&>(generic);
        if (circulate.place == XCB_PLACE_ON_TOP) {
            note_stacking_change(app, generic, circulate.window, false);
        }
        break;
    }
    case XCB_MAPPING_NOTIFY:
        xcb_refresh_keyboard_mapping(app.key_symbols.get(),
                                     reinterpret_cast<xcb_mapping_notify_event_t*>(&generic));
        break;
    default:
        // Errors of requests nobody waits for end up here too; there is
        // nothing left to undo for them.
        break;
    }
}

void dispatch_queued_events(application& app, bool read_the_connection)
{
    xcb_connection_t* connection = app.connection.get();
    while (!app.main_window_destroyed) {
        const malloced<xcb_generic_event_t> next{read_the_connection ? xcb_poll_for_event(connection)
                                                                     : xcb_poll_for_queued_event(connection)};
        if (!next) {
            return;
        }
        dispatch(app, *next);
    }
}

// ---------------------------------------------------------------------------
// The event loop

// Tells whether the server has sent something (or hung up) meanwhile.
bool wait_for_input_or_timer(application& app)
{
    pollfd connection{xcb_get_file_descriptor(app.connection.get()), POLLIN, 0};
    const int ready = poll(&connection, 1, app.timers.milliseconds_to_next());
    if (ready < 0 && errno != EINTR) {
        throw failure("cannot wait for the X server");
    }
    return ready > 0;
}

// Sends what is queued, then handles the events read along with replies
// meanwhile, which wait in xcb's queue where poll() cannot see them: before
// the loop goes to sleep. False once a handler has destroyed the main window.
bool flush_and_handle_queued_events(application& app)
{
    xcb_flush(app.connection.get());
    dispatch_queued_events(app, false);
    return !app.main_window_destroyed;
}

// What a callback sent without a schedule_once() after it: sent now, its
// failures dropped, as nobody is left to hear of them.
void send_what_callbacks_left(application& app)
{
    draw_new_squares(app);
    if (!app.unchecked.empty()) {
        try {
            check_sent(app);
        } catch (const failure&) {
            throw_if_disconnected(app);
        }
    }
}

// ---------------------------------------------------------------------------
// The layer's operations

std::string display_name()
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        return "cannot open display: DISPLAY is not set";
    }
    return std::string{"cannot open display "} + display;
}

xcb_screen_t* screen_number(const xcb_setup_t* setup, int number)
{
    for (auto it = xcb_setup_roots_iterator(setup); it.rem > 0; xcb_screen_next(&it), --number) {
        if (number == 0) {
            return it.data;
        }
    }
    return nullptr;
}

window open_main_window()
{
    auto app = std::make_unique<application>();
    int screen = 0;
    app->connection.reset(xcb_connect(nullptr, &screen));
    if (xcb_connection_has_error(app->connection.get()) != 0) {
        throw unavailable(display_name());
    }
    xcb_connection_t* connection = app->connection.get();
    app->setup = xcb_get_setup(connection);
    app->screen = screen_number(app->setup, screen);
    app->key_symbols.reset(xcb_key_symbols_alloc(connection));
    if (app->screen == nullptr || !app->key_symbols) {
        throw failure("the X server offers no usable screen");
    }
    // As it is now: from here on the root's ConfigureNotify keeps it current.
    app->size = {app->screen->width_in_pixels, app->screen->height_in_pixels};

    // Everything start-up needs, in one round trip.
    xcb_prefetch_extension_data(connection, &xcb_shape_id);
    xcb_prefetch_extension_data(connection, &xcb_randr_id);
    const auto watch_root =
        xcb_change_window_attributes_checked(connection, app->screen->root, XCB_CW_EVENT_MASK, &root_events);
    app->main_window = xcb_generate_id(connection);
    const auto create_main_window = xcb_create_window_checked(
        connection, XCB_COPY_FROM_PARENT, app->main_window, app->screen->root, 0, 0, 1, 1, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, app->screen->root_visual, 0, nullptr);
    constexpr std::string_view shadow_name{"_COMPTON_SHADOW"};
    const auto shadow_asked =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(shadow_name.size()), shadow_name.data());
    const malloced<xcb_intern_atom_reply_t> shadow{xcb_intern_atom_reply(connection, shadow_asked, nullptr)};
    if (!shadow) {
        throw_if_disconnected(*app);
        throw failure("cannot intern the atom of compositors' shadows");
    }
    app->shadow_atom = shadow->atom;
    // Carried out before the atom was interned: no further wait.
    for (const auto& [cookie, request] :
         {std::pair{watch_root, "ChangeWindowAttributes"}, std::pair{create_main_window, "CreateWindow"}}) {
        const malloced<xcb_generic_error_t> error{xcb_request_check(connection, cookie)};
        if (error) {
            throw_x_error(*error, request);
        }
    }
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(connection, &xcb_shape_id);
    if (shape == nullptr || shape->present == 0) {
        throw failure("the X server has no SHAPE extension, which the squares' tiles need");
    }
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
    if (randr != nullptr && randr->present != 0) {
        app->outputs_asked = xcb_randr_get_screen_resources_current(connection, app->screen->root);
        xcb_flush(connection);
    }
    lay_out_tiles(*app);

    current = std::move(app);
    return tiling::main_handle;
}

void hide(window w)
{
    application& app = the_application();
    redraw_places(app, app.squares.hide(w, app.drawn));
}

void bind_escape(window /*main_window*/, const handler& on_escape)
{
    // Every tile selects key presses from birth.
    the_application().on_escape = &on_escape;
}

window create_toplevel(window owner)
{
    application& app = the_application();
    if (owner != tiling::main_handle) {
        throw failure("a top-level window must be owned by the main window");
    }
    return app.squares.add();
}

screen_size screen_size_of(window /*w*/)
{
    return the_application().size;
}

void set_geometry(window w, int x, int y, int width, int height)
{
    application& app = the_application();
    redraw_places(app, app.squares.set_geometry(w, {x, y, width, height}, app.drawn));
}

void set_override_redirect(window w)
{
    // Tiles are override-redirect windows: never managed.
    (void)the_application().squares.index_of(w);
}

void set_always_on_top(window w)
{
    // The stacking guard keeps every tile on top.
    (void)the_application().squares.index_of(w);
}

void set_background(window w, colour c)
{
    // Drawn in the tiles' own visual, from the colour itself.
    application& app = the_application();
    redraw_places(app, app.squares.set_background(w, c, app.drawn));
}

void bind_primary_button(window w, const handler& on_press)
{
    the_application().squares.bind_primary_button(w, on_press);
}

void schedule_once(window /*main_window*/, std::chrono::milliseconds delay, const callback& call)
{
    // The end of a tick: what it made goes out, and its failures are known
    // before the next one is due.
    application& app = the_application();
    draw_new_squares(app);
    check_sent(app);
    app.timers.add(delay, call);
}

void run_event_loop(window /*main_window*/)
{
    application& app = the_application();
    while (!app.main_window_destroyed) {
        app.timers.run_due([&app] { return app.main_window_destroyed; });
        if (app.main_window_destroyed) {
            break;
        }
        send_what_callbacks_left(app);
        if (!flush_and_handle_queued_events(app)) {
            break;
        }
        if (app.restack_wanted) {
            app.restack_wanted = false;
            raise_tiles_over_intruders(app);
            // Anything new in the pass's replies that wants another pass
            // gets it on the next round, without sleeping.
            if (!flush_and_handle_queued_events(app)) {
                break;
            }
            if (app.restack_wanted) {
                continue;
            }
        }
        throw_if_disconnected(app);
        if (wait_for_input_or_timer(app)) {
            dispatch_queued_events(app, true);
        }
    }
    current.reset();
}

void destroy(window main_window)
{
    application& app = the_application();
    xcb_connection_t* connection = app.connection.get();
    if (main_window != tiling::main_handle) {
        throw failure("only the main window can be destroyed");
    }
    // Nobody is left to hear of these.
    for (const xcb_void_cookie_t cookie : app.unchecked) {
        xcb_discard_reply(connection, cookie.sequence);
    }
    app.unchecked.clear();
    xcb_void_cookie_t destroyed{};
    {
        const server_grab grab{connection};
        // Word of every tile going would only make the server write events
        // that nobody reads.
        const std::uint32_t no_events = 0;
        xcb_change_window_attributes(connection, app.screen->root, XCB_CW_EVENT_MASK, &no_events);
        // A curtain without a background over the whole screen first: the
        // tiles then go without the server working out, for each one, what
        // it uncovered. After an hour of squares that is most of the
        // clean-up's time; the grab keeps the curtain itself from showing.
        const xcb_window_t curtain = xcb_generate_id(connection);
        const std::uint32_t override_redirect = 1;
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, curtain, app.screen->root, 0, 0,
                          static_cast<std::uint16_t>(app.size.width),
                          static_cast<std::uint16_t>(app.size.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          app.screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, &override_redirect);
        xcb_map_window(connection, curtain);
        destroy_tiles(app);
        destroyed = xcb_destroy_window_checked(connection, app.main_window);
        xcb_destroy_window(connection, curtain);
    }
    const malloced<xcb_generic_error_t> error{xcb_request_check(connection, destroyed)};
    throw_if_disconnected(app);
    if (error) {
        throw_x_error(*error, "DestroyWindow");
    }
    app.main_window_destroyed = true;
    app.timers.clear();
}

}  // namespace
}  // namespace windowing::x11

namespace windowing {

const backend x11_backend{
    .open_main_window = x11::open_main_window,
    .hide = x11::hide,
    .bind_escape = x11::bind_escape,
    .create_toplevel = x11::create_toplevel,
    .screen_size_of = x11::screen_size_of,
    .set_geometry = x11::set_geometry,
    .set_override_redirect = x11::set_override_redirect,
    .set_always_on_top = x11::set_always_on_top,
    .set_background = x11::set_background,
    .bind_primary_button = x11::bind_primary_button,
    .schedule_once = x11::schedule_once,
    .run_event_loop = x11::run_event_loop,
    .destroy = x11::destroy,
};

}  // namespace windowing
