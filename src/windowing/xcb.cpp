// SPDX-License-Identifier: MIT
// The X11 backend of the windowing layer, written on XCB.
//
// All of the application's windows are top-level windows of one connection.
// X has no owner for top-level windows, so "owned by the main window" means
// "made on this connection", and the backend keeps its own record of them:
// runs of consecutive ids (xcb hands ids out in ascending order), so that a
// few runs hold every window however many there are. Nothing is put on the
// server per window beyond the window itself, but under a compositor.
//
// A tick costs one round trip. A new window is held in the client while it
// is being set up; the next schedule_once() sends it whole (one
// CreateWindow with every attribute, then MapWindow) and then waits once for
// the server to have carried out everything sent since the last wait.
//
// Under a compositing manager the squares are drawn into tiles instead
// (xcb_tiles.cpp; what a square is on each kind of server, and why:
// xcb_backend.h). Three more jobs have files of their own: keeping windows
// on top without a window manager (xcb_stacking.cpp), and asking a
// compositing manager for no shadow (xcb_compositor.cpp).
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
constexpr std::uint32_t key_events = XCB_EVENT_MASK_KEY_PRESS;
constexpr std::uint32_t button_events = XCB_EVENT_MASK_BUTTON_PRESS;

std::unique_ptr<application> current;

application& the_application()
{
    if (!current || current->main_window_destroyed) {
        throw failure("the main window is gone");
    }
    return *current;
}

xcb_window_t id_of(window w)
{
    return static_cast<xcb_window_t>(w);
}

// ---------------------------------------------------------------------------
// The record of the application's windows

// Records a window sent to the server, or its new settings.
void record(application& app, xcb_window_t id, const window_run& settings)
{
    const xcb_window_t step = id_step(app);
    window_run single = settings;
    single.first = single.last = id;
    const auto found = std::find_if(app.windows.begin(), app.windows.end(),
                                    [id](const window_run& r) { return id >= r.first && id <= r.last; });
    if (found == app.windows.end()) {
        // The usual case: the newest window, next to the one before it.
        if (!app.windows.empty() && app.windows.back().same_settings(single) &&
            app.windows.back().last + step == id) {
            app.windows.back().last = id;
        } else {
            app.windows.push_back(single);
        }
        return;
    }
    if (found->same_settings(single)) {
        return;
    }
    // A window changed after it was sent: its run splits around it.
    std::vector<window_run> parts;
    if (found->first != id) {
        parts.push_back({found->first, id - step, found->shown, found->on_top, found->on_press});
    }
    parts.push_back(single);
    if (found->last != id) {
        parts.push_back({id + step, found->last, found->shown, found->on_top, found->on_press});
    }
    const auto at = app.windows.erase(found);
    app.windows.insert(at, parts.begin(), parts.end());
}

// What the record says of a window sent to the server; the main window,
// made at start-up and never shown, is in it only once something is bound
// to it.
window_run recorded_settings(const application& app, xcb_window_t id)
{
    const window_run* run = run_of(app, id);
    return run != nullptr ? *run : window_run{};
}

new_window* not_sent_yet(application& app, xcb_window_t id)
{
    const auto found = std::find_if(app.new_windows.begin(), app.new_windows.end(),
                                    [id](const new_window& w) { return w.id == id; });
    return found == app.new_windows.end() ? nullptr : &*found;
}

bool is_tiled(window w)
{
    return (static_cast<std::uintptr_t>(w) & tiled_mark) != 0;
}

// The square a handle names, by its index in the record; none for the main
// window.
std::optional<std::size_t> square_of(application& app, window w)
{
    if (is_tiled(w)) {
        const std::size_t index = static_cast<std::uintptr_t>(w) & ~tiled_mark;
        if (index >= app.squares.size()) {
            throw failure("no such window");
        }
        return index;
    }
    if (const new_window* pending = not_sent_yet(app, id_of(w))) {
        return pending->square;
    }
    // A square changed after it was shown: rare, so looked for.
    const auto& windows = app.window_of_square;
    const auto found = std::find(windows.rbegin(), windows.rend(), id_of(w));
    if (found == windows.rend()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(windows.rend() - found) - 1U;
}

// A change to a square drawn into tiles: kept in the record, and its tiles
// drawn again if it shows already (the prank never changes a square after
// its tick, so this is rare).
template <typename Change>
void change_tiled(application& app, window w, Change apply)
{
    const std::size_t index = *square_of(app, w);
    const tiling::box before = app.squares[index].place;
    apply(index);
    if (index < app.tiled.drawn) {
        redraw_place(app, before);
        redraw_place(app, app.squares[index].place);
    }
}

// The same change to the record of a square that is a window of its own.
template <typename Change>
void change_recorded(application& app, window w, Change apply)
{
    if (const std::optional<std::size_t> index = square_of(app, w)) {
        apply(*index);
    }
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
    // every event they caused (the new windows' MapNotify among them), and
    // the loop has nothing more to wake up for.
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
// Sending new windows

// Holds the server for its lifetime, so that other clients see all of what
// happens meanwhile as one change.
class server_grab {
public:
    explicit server_grab(xcb_connection_t* connection) : connection_{connection}
    {
        xcb_grab_server(connection_);
    }
    ~server_grab() { xcb_ungrab_server(connection_); }
    server_grab(const server_grab&) = delete;
    server_grab& operator=(const server_grab&) = delete;

private:
    xcb_connection_t* connection_;
};

// Sends the windows made since the last call, each whole in one
// CreateWindow, and shows those not hidden: they come on top of the stack,
// finished. Under a compositor they are made to be drawn without a shadow.
void send_new_windows(application& app)
{
    if (app.new_windows.empty()) {
        return;
    }
    xcb_connection_t* connection = app.connection.get();
    const bool shadowless = compositor_running(app);
    // The windows' own CreateNotify and MapNotify would reach the client
    // apart from the reply that the tick waits for, and wake it once more
    // each: the root stops telling of its children while they are made,
    // under a grab, so that no other client's window comes or goes unseen.
    const server_grab grab{connection};
    const std::uint32_t root_alone = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, app.screen->root, XCB_CW_EVENT_MASK, &root_alone);
    for (const new_window& w : app.new_windows) {
        const std::optional<argb_look> argb = w.hidden ? std::nullopt : argb_for_compositor(app);
        // In the order of their bits in the value mask.
        std::uint32_t mask = XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
        std::size_t count = 0;
        std::uint32_t values[5]{};
        if (w.background) {
            mask |= XCB_CW_BACK_PIXEL;
            values[count++] = *w.background | (argb ? argb->opaque_alpha : 0);
        }
        if (argb) {
            // Another depth than the root's needs a border colour of its own.
            mask |= XCB_CW_BORDER_PIXEL;
            values[count++] = argb->opaque_alpha;
        }
        values[count++] = w.override_redirect ? 1 : 0;
        values[count++] = key_events | (w.on_press != nullptr ? button_events : 0);
        if (argb) {
            mask |= XCB_CW_COLORMAP;
            values[count++] = argb->colormap;
        }
        app.unchecked.push_back(xcb_create_window_checked(
            connection, argb ? 32 : XCB_COPY_FROM_PARENT, w.id, app.screen->root, w.x, w.y, w.width, w.height,
            0, XCB_WINDOW_CLASS_INPUT_OUTPUT, argb ? argb->visual : app.screen->root_visual, mask, values));
        record(app, w.id, {.shown = !w.hidden, .on_top = w.on_top, .on_press = w.on_press});
        if (!w.hidden) {
            if (shadowless) {
                ask_for_no_shadow(app, w.id);
            }
            xcb_map_window(connection, w.id);
        }
    }
    app.new_windows.clear();
    xcb_change_window_attributes(connection, app.screen->root, XCB_CW_EVENT_MASK, &root_events);
}

// What the callbacks made since the last call, in whichever form the
// squares take now.
void send_new_squares(application& app)
{
    send_new_windows(app);
    draw_new_squares(app);
}

// ---------------------------------------------------------------------------
// Events

const handler* button_handler_for(const application& app, xcb_window_t id)
{
    const window_run* run = run_of(app, id);
    return run == nullptr ? nullptr : run->on_press;
}

void dispatch(application& app, xcb_generic_event_t& generic)
{
    const std::uint8_t type = generic.response_type & 0x7f;
    switch (type) {
    case XCB_KEY_PRESS: {
        auto& key = reinterpret_cast<xcb_key_press_event_t&>(generic);
        // Column 0 is the key's plain symbol, whatever modifiers are held.
        if (app.on_escape != nullptr &&
            xcb_key_press_lookup_keysym(app.key_symbols.get(), &key, 0) == XK_Escape) {
            (*app.on_escape)(event{window{key.event}});
        }
        break;
    }
    case XCB_BUTTON_PRESS: {
        const auto& press = reinterpret_cast<const xcb_button_press_event_t&>(generic);
        // The server has already applied the pointer mapping: button 1 is the primary one.
        if (press.detail != XCB_BUTTON_INDEX_1) {
            break;
        }
        if (const tile* pressed = tile_of(app, press.event)) {
            // It takes the pointer on its squares alone: the one on top there.
            const auto square = press_on_tile(app, *pressed, press.event_x, press.event_y);
            if (square && square->first != nullptr) {
                (*square->first)(event{square->second});
            }
        } else if (const handler* on_press = button_handler_for(app, press.event)) {
            (*on_press)(event{window{press.event}});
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
            // The screen itself changed size: tiles cover it anew.
            if (configure.width != app.size.width || configure.height != app.size.height) {
                app.tiled.needs_layout = app.tiled.active;
            }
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
        if (app.compositor.xfixes_first_event != 0 &&
            type == app.compositor.xfixes_first_event + XCB_XFIXES_SELECTION_NOTIFY) {
            compositor_changed(app, reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(generic));
        }
        // Errors of requests nobody waits for (showing a window) end up
        // here too; there is nothing left to undo for them.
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
    const int ready =
        poll(&connection, 1, sooner(app.timers.milliseconds_to_next(), milliseconds_to_next_tiles(app)));
    if (ready < 0 && errno != EINTR) {
        throw failure("cannot wait for the X server");
    }
    return ready > 0;
}

// What a callback sent without a schedule_once() after it: sent now, its
// failures dropped, as nobody is left to hear of them.
void send_what_callbacks_left(application& app)
{
    send_new_squares(app);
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

xcb_atom_t atom_from(xcb_connection_t* connection, xcb_intern_atom_cookie_t cookie)
{
    const malloced<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(connection, cookie, nullptr)};
    if (!reply) {
        throw failure("cannot intern the atoms of compositing managers");
    }
    return reply->atom;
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
    xcb_prefetch_extension_data(connection, &xcb_xfixes_id);
    xcb_prefetch_extension_data(connection, &xcb_shape_id);
    const auto watch_root =
        xcb_change_window_attributes_checked(connection, app->screen->root, XCB_CW_EVENT_MASK, &root_events);
    app->main_window = xcb_generate_id(connection);
    const auto create_main_window = xcb_create_window_checked(
        connection, XCB_COPY_FROM_PARENT, app->main_window, app->screen->root, 0, 0, 1, 1, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, app->screen->root_visual, 0, nullptr);
    const auto intern = [connection](std::string_view name) {
        return xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
    };
    const auto selection = intern("_NET_WM_CM_S" + std::to_string(screen));
    const auto shadow = intern("_COMPTON_SHADOW");
    app->compositor.selection = atom_from(connection, selection);
    app->compositor.shadow = atom_from(connection, shadow);
    // Carried out before the atoms were interned: no further wait.
    for (const auto& [cookie, request] :
         {std::pair{watch_root, "ChangeWindowAttributes"}, std::pair{create_main_window, "CreateWindow"}}) {
        const malloced<xcb_generic_error_t> error{xcb_request_check(connection, cookie)};
        if (error) {
            throw_x_error(*error, request);
        }
    }
    watch_compositor(*app);
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(connection, &xcb_shape_id);
    app->tiled.shape_present = shape != nullptr && shape->present != 0;

    current = std::move(app);
    return window{current->main_window};
}

void hide(window w)
{
    application& app = the_application();
    if (is_tiled(w)) {
        change_tiled(app, w, [&app](std::size_t index) { app.squares.hide(index); });
        return;
    }
    change_recorded(app, w, [&app](std::size_t index) { app.squares.hide(index); });
    if (new_window* pending = not_sent_yet(app, id_of(w))) {
        pending->hidden = true;
        return;
    }
    if (id_of(w) == app.main_window) {
        return;  // never shown
    }
    app.unchecked.push_back(xcb_unmap_window_checked(app.connection.get(), id_of(w)));
    window_run settings = recorded_settings(app, id_of(w));
    settings.shown = false;
    record(app, id_of(w), settings);
}

void bind_escape(window /*main_window*/, const handler& on_escape)
{
    // Every window of the application selects key presses from birth.
    the_application().on_escape = &on_escape;
}

window create_toplevel(window owner)
{
    application& app = the_application();
    if (id_of(owner) != app.main_window) {
        throw failure("a top-level window must be owned by the main window");
    }
    if (!app.tiled.decided) {
        // The answer to the question asked at start-up, in by now.
        app.tiled.decided = true;
        app.tiled.active = compositor_running(app) && tiles_possible(app);
        app.tiled.needs_layout = app.tiled.active;
    }
    if (app.tiled.active) {
        const std::size_t index = app.squares.add();
        app.window_of_square.push_back(XCB_NONE);
        return tiled_handle(index);
    }
    const xcb_window_t id = xcb_generate_id(app.connection.get());
    if (id == static_cast<xcb_window_t>(-1)) {
        throw failure("the X server has no more window ids for this client");
    }
    new_window made;
    made.id = id;
    made.square = app.squares.add();
    app.window_of_square.push_back(id);
    app.new_windows.push_back(made);
    return window{id};
}

screen_size screen_size_of(window /*w*/)
{
    return the_application().size;
}

void set_geometry(window w, int x, int y, int width, int height)
{
    application& app = the_application();
    const auto place = [&](std::size_t index) { app.squares.place(index, {x, y, width, height}); };
    if (is_tiled(w)) {
        if (width <= 0 || height <= 0) {
            throw failure("a window needs a width and a height");
        }
        change_tiled(app, w, place);
        return;
    }
    change_recorded(app, w, place);
    if (new_window* pending = not_sent_yet(app, id_of(w))) {
        pending->x = static_cast<std::int16_t>(x);
        pending->y = static_cast<std::int16_t>(y);
        pending->width = static_cast<std::uint16_t>(width);
        pending->height = static_cast<std::uint16_t>(height);
        return;
    }
    const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                    static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    const std::uint16_t mask =
        XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
    app.unchecked.push_back(xcb_configure_window_checked(app.connection.get(), id_of(w), mask, values));
}

void change_attribute(application& app, window w, std::uint32_t attribute, std::uint32_t value)
{
    app.unchecked.push_back(
        xcb_change_window_attributes_checked(app.connection.get(), id_of(w), attribute, &value));
}

void set_override_redirect(window w)
{
    application& app = the_application();
    const auto unmanaged = [&app](std::size_t index) {
        app.squares.restyle(index, [](tiling::look& look) { look.unmanaged = true; });
    };
    if (is_tiled(w)) {
        // Tiles are override-redirect windows: never managed.
        change_tiled(app, w, unmanaged);
        return;
    }
    change_recorded(app, w, unmanaged);
    if (new_window* pending = not_sent_yet(app, id_of(w))) {
        pending->override_redirect = true;
        return;
    }
    change_attribute(app, w, XCB_CW_OVERRIDE_REDIRECT, 1);
}

void set_always_on_top(window w)
{
    // Without a window manager in the way, on top is where a window is put
    // when it is made; one already on the screen is raised now. From then
    // on the re-raise pass keeps it there.
    application& app = the_application();
    const auto on_top = [&app](std::size_t index) {
        app.squares.restyle(index, [](tiling::look& look) { look.on_top = true; });
    };
    if (is_tiled(w)) {
        // The stacking guard keeps every tile on top.
        change_tiled(app, w, on_top);
        return;
    }
    change_recorded(app, w, on_top);
    if (new_window* pending = not_sent_yet(app, id_of(w))) {
        pending->on_top = true;
        return;
    }
    window_run settings = recorded_settings(app, id_of(w));
    settings.on_top = true;
    record(app, id_of(w), settings);
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    app.unchecked.push_back(
        xcb_configure_window_checked(app.connection.get(), id_of(w), XCB_CONFIG_WINDOW_STACK_MODE, &above));
}

void set_background(window w, colour c)
{
    application& app = the_application();
    const auto paint = [&app, c](std::size_t index) {
        app.squares.restyle(index, [c](tiling::look& look) {
            look.painted = true;
            look.background = c;
        });
    };
    if (is_tiled(w)) {
        // Drawn in the tile's own visual, from the colour itself.
        change_tiled(app, w, paint);
        return;
    }
    change_recorded(app, w, paint);
    std::uint32_t pixel = app.screen->black_pixel;
    if (c.red != 0 || c.green != 0 || c.blue != 0) {
        // X colours are 16 bits a channel; 0xff becomes 0xffff.
        const malloced<xcb_alloc_color_reply_t> allocated{
            xcb_alloc_color_reply(app.connection.get(),
                                  xcb_alloc_color(app.connection.get(), app.screen->default_colormap,
                                                  c.red * 257, c.green * 257, c.blue * 257),
                                  nullptr)};
        if (!allocated) {
            throw failure("cannot allocate a colour");
        }
        pixel = allocated->pixel;
    }
    if (new_window* pending = not_sent_yet(app, id_of(w))) {
        pending->background = pixel;
        return;
    }
    change_attribute(app, w, XCB_CW_BACK_PIXEL, pixel);
}

void bind_primary_button(window w, const handler& on_press)
{
    application& app = the_application();
    const auto bind = [&app, &on_press](std::size_t index) {
        app.squares.restyle(index, [&on_press](tiling::look& look) { look.on_press = &on_press; });
    };
    if (is_tiled(w)) {
        // A press lands on whatever square is under it: nothing to draw again.
        bind(*square_of(app, w));
        return;
    }
    change_recorded(app, w, bind);
    if (new_window* pending = not_sent_yet(app, id_of(w))) {
        pending->on_press = &on_press;
        return;
    }
    change_attribute(app, w, XCB_CW_EVENT_MASK, key_events | button_events);
    window_run settings = recorded_settings(app, id_of(w));
    settings.on_press = &on_press;
    record(app, id_of(w), settings);
}

void schedule_once(window /*main_window*/, std::chrono::milliseconds delay, const callback& call)
{
    // The end of a tick: what it made goes out, and its failures are known
    // before the next one is due.
    application& app = the_application();
    send_new_squares(app);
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
        xcb_flush(app.connection.get());
        // Events read along with replies wait in xcb's queue, where poll()
        // cannot see them: handle those before going to sleep.
        dispatch_queued_events(app, false);
        if (app.main_window_destroyed) {
            break;
        }
        if (app.restack_wanted) {
            app.restack_wanted = false;
            raise_squares_over_intruders(app);
            xcb_flush(app.connection.get());
            // What came in with the pass's replies: anything new that wants
            // another pass gets it on the next round, without sleeping.
            dispatch_queued_events(app, false);
            if (app.main_window_destroyed) {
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
    if (id_of(main_window) != app.main_window) {
        throw failure("only the main window can be destroyed");
    }
    // Nobody is left to hear of these.
    for (const xcb_void_cookie_t cookie : app.unchecked) {
        xcb_discard_reply(connection, cookie.sequence);
    }
    app.unchecked.clear();
    app.new_windows.clear();  // never sent: nothing to remove
    xcb_void_cookie_t destroyed{};
    {
        const server_grab grab{connection};
        // Word of every window going would only make the server write
        // thousands of events that nobody reads.
        const std::uint32_t no_events = 0;
        xcb_change_window_attributes(connection, app.screen->root, XCB_CW_EVENT_MASK, &no_events);
        // A curtain without a background over the whole screen first: the
        // windows then go without the server working out, for each one,
        // what it uncovered. After an hour of squares that is most of the
        // clean-up's time; the grab keeps the curtain itself from showing.
        const xcb_window_t curtain = xcb_generate_id(connection);
        const std::uint32_t override_redirect = 1;
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, curtain, app.screen->root, 0, 0,
                          static_cast<std::uint16_t>(app.size.width),
                          static_cast<std::uint16_t>(app.size.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          app.screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, &override_redirect);
        xcb_map_window(connection, curtain);
        // In the order they were made, which is their stacking order, lowest
        // first: each one then has fewer windows below it left for the
        // server to walk.
        for_each_window(app, [&app, connection](xcb_window_t id, const window_run& /*run*/) {
            if (id != app.main_window) {
                xcb_destroy_window(connection, id);
            }
        });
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
    app.windows.clear();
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
