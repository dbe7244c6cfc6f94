// SPDX-License-Identifier: MIT
// The X11 backend of the windowing layer, written on XCB.
//
// All of the application's windows are top-level windows of one connection.
// X has no owner for top-level windows, so "owned by the main window" means
// "made on this connection": the server's window tree, filtered to this
// client's resource ids, is the only record of them.
//
// Windows marked on top carry _NET_WM_STATE_ABOVE on the server. Without a
// window manager to keep them there, the backend watches the stacking of the
// screen's top-level windows and lifts them back over any ordinary window of
// another client that comes above them (see raise_squares_over_intruders).
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <X11/keysym.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"

namespace windowing::x11 {
namespace {

using clock = std::chrono::steady_clock;

struct free_deleter {
    void operator()(void* pointer) const noexcept { std::free(pointer); }
};
struct connection_deleter {
    void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};
struct key_symbols_deleter {
    void operator()(xcb_key_symbols_t* symbols) const noexcept { xcb_key_symbols_free(symbols); }
};

// Replies, errors and events all come from malloc.
template <typename T>
using malloced = std::unique_ptr<T, free_deleter>;
using connection_ptr = std::unique_ptr<xcb_connection_t, connection_deleter>;
using key_symbols_ptr = std::unique_ptr<xcb_key_symbols_t, key_symbols_deleter>;

constexpr std::uint32_t key_events = XCB_EVENT_MASK_KEY_PRESS;
// On the screen's root window: other clients' windows mapped or restacked.
constexpr std::uint32_t stacking_events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
constexpr std::uint32_t key_and_button_events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS;

struct window_to_show {
    xcb_window_t id;
    bool on_top;
};

// The windows that share one button handler, in ascending order of id.
struct button_binding {
    const handler* on_press;
    std::vector<xcb_window_t> windows;
};

struct timer {
    clock::time_point due;
    const callback* call;
};

struct application {
    connection_ptr connection;
    key_symbols_ptr key_symbols;  // after the connection: it is freed first
    const xcb_setup_t* setup = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_window_t main_window = XCB_NONE;
    bool main_window_destroyed = false;
    const handler* on_escape = nullptr;
    std::vector<button_binding> button_bindings;
    std::vector<window_to_show> windows_to_show;
    std::vector<timer> timers;
    xcb_atom_t net_wm_state = XCB_ATOM_NONE;
    xcb_atom_t net_wm_state_above = XCB_ATOM_NONE;
    // Set by an ordinary window of another client mapped or restacked since
    // the last re-raise pass; acted on once before the loop sleeps.
    bool restack_wanted = false;
    // The sequence number of that pass's QueryTree: stacking events the
    // server sent before processing it are already in its reply.
    std::uint32_t tree_sequence = 0;
};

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

bool is_own(const application& app, xcb_window_t id)
{
    return (id & ~app.setup->resource_id_mask) == app.setup->resource_id_base;
}

// The server reports a failed request only when asked; a dead connection
// reports nothing at all, so that is checked too.
void check(application& app, xcb_void_cookie_t cookie, const char* request)
{
    const malloced<xcb_generic_error_t> error{xcb_request_check(app.connection.get(), cookie)};
    if (error) {
        throw failure(std::string{request} + " failed with X error " + std::to_string(error->error_code));
    }
    if (xcb_connection_has_error(app.connection.get()) != 0) {
        throw failure("lost the connection to the X server");
    }
}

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

void intern_on_top_atoms(application& app)
{
    xcb_connection_t* connection = app.connection.get();
    const auto intern = [connection](std::string_view name) {
        return xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
    };
    const auto state_cookie = intern("_NET_WM_STATE");
    const auto above_cookie = intern("_NET_WM_STATE_ABOVE");
    const malloced<xcb_intern_atom_reply_t> state{xcb_intern_atom_reply(connection, state_cookie, nullptr)};
    const malloced<xcb_intern_atom_reply_t> above{xcb_intern_atom_reply(connection, above_cookie, nullptr)};
    if (!state || !above) {
        throw failure("cannot intern the atoms of window states");
    }
    app.net_wm_state = state->atom;
    app.net_wm_state_above = above->atom;
}

xcb_window_t create_window(application& app, std::uint16_t width, std::uint16_t height)
{
    xcb_connection_t* connection = app.connection.get();
    const xcb_window_t id = xcb_generate_id(connection);
    if (id == static_cast<xcb_window_t>(-1)) {
        throw failure("the X server has no more window ids for this client");
    }
    const auto cookie = xcb_create_window_checked(connection, XCB_COPY_FROM_PARENT, id, app.screen->root, 0,
                                                  0, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                                                  app.screen->root_visual, XCB_CW_EVENT_MASK, &key_events);
    check(app, cookie, "CreateWindow");
    return id;
}

void change_attribute(window w, std::uint32_t attribute, std::uint32_t value)
{
    application& app = the_application();
    check(app, xcb_change_window_attributes_checked(app.connection.get(), id_of(w), attribute, &value),
          "ChangeWindowAttributes");
}

const handler* button_handler_for(const application& app, xcb_window_t id)
{
    for (const auto& binding : app.button_bindings) {
        if (std::binary_search(binding.windows.begin(), binding.windows.end(), id)) {
            return binding.on_press;
        }
    }
    return nullptr;
}

// Only an ordinary window of another client can come over the squares
// uninvited: override-redirect ones (menus, tooltips, screen lockers) are
// left above, which is what keeps two self-raising programs out of a loop.
void note_stacking_change(application& app, const xcb_generic_event_t& generic, xcb_window_t window,
                          bool override_redirect)
{
    const bool after_last_pass = static_cast<std::int32_t>(generic.full_sequence - app.tree_sequence) >= 0;
    if (!override_redirect && !is_own(app, window) && after_last_pass) {
        app.restack_wanted = true;
    }
}

void dispatch(application& app, xcb_generic_event_t& generic)
{
    switch (generic.response_type & ~0x80) {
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
        if (press.detail == XCB_BUTTON_INDEX_1) {
            if (const handler* on_press = button_handler_for(app, press.event)) {
                (*on_press)(event{window{press.event}});
            }
        }
        break;
    }
    case XCB_MAP_NOTIFY: {
        const auto& map = reinterpret_cast<const xcb_map_notify_event_t&>(generic);
        note_stacking_change(app, generic, map.window, map.override_redirect != 0);
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        // Moves and resizes come this way too; the pass tells them apart.
        const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(generic);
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
        // Errors of requests nobody waits for (showing a window) end up
        // here too; there is nothing left to undo for them.
        break;
    }
}

void run_due_timers(application& app)
{
    const auto now = clock::now();
    while (!app.main_window_destroyed) {
        const auto due = std::find_if(app.timers.begin(), app.timers.end(),
                                      [now](const timer& t) { return t.due <= now; });
        if (due == app.timers.end()) {
            return;
        }
        const callback* call = due->call;
        app.timers.erase(due);
        (*call)();
    }
}

void show_new_windows(application& app)
{
    for (const auto& w : app.windows_to_show) {
        if (w.on_top) {
            const std::uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb_configure_window(app.connection.get(), w.id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        }
        xcb_map_window(app.connection.get(), w.id);
    }
    app.windows_to_show.clear();
}

// Sends one request for each window, all before the first reply is read.
template <typename Request, typename Cookie, typename Reply>
std::vector<malloced<Reply>> replies_for(xcb_connection_t* connection, std::span<const xcb_window_t> windows,
                                         Request request,
                                         Reply* (*reply)(xcb_connection_t*, Cookie, xcb_generic_error_t**))
{
    std::vector<Cookie> cookies;
    cookies.reserve(windows.size());
    for (const xcb_window_t w : windows) {
        cookies.push_back(request(connection, w));
    }
    std::vector<malloced<Reply>> replies;
    replies.reserve(windows.size());
    for (const Cookie cookie : cookies) {
        xcb_generic_error_t* raw_error = nullptr;
        replies.emplace_back(reply(connection, cookie, &raw_error));
        // A window gone meanwhile has no reply, and needs nothing either.
        const malloced<xcb_generic_error_t> error{raw_error};
    }
    return replies;
}

bool is_shown(const malloced<xcb_get_window_attributes_reply_t>& attributes)
{
    return attributes && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
}

bool is_marked_on_top(const application& app, const malloced<xcb_get_property_reply_t>& state)
{
    if (!state || state->type != XCB_ATOM_ATOM || state->format != 32) {
        return false;
    }
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(state.get()));
    const int count = xcb_get_property_value_length(state.get()) / 4;
    return std::find(atoms, atoms + count, app.net_wm_state_above) != atoms + count;
}

// The highest shown ordinary window of another client among the windows
// from lowest up, asked about from the top down a few at a time: one that
// has just come over the squares is usually at the top.
xcb_window_t highest_ordinary_other(const application& app, std::span<const xcb_window_t> from_lowest)
{
    std::vector<xcb_window_t> others_highest_first;
    std::copy_if(from_lowest.rbegin(), from_lowest.rend(), std::back_inserter(others_highest_first),
                 [&app](xcb_window_t w) { return !is_own(app, w); });
    constexpr std::size_t batch_size = 16;
    for (std::size_t start = 0; start < others_highest_first.size(); start += batch_size) {
        const auto batch = std::span{others_highest_first}.subspan(
            start, std::min(batch_size, others_highest_first.size() - start));
        const auto attributes = replies_for(app.connection.get(), batch, xcb_get_window_attributes,
                                            xcb_get_window_attributes_reply);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (is_shown(attributes[i]) && attributes[i]->override_redirect == 0) {
                return batch[i];
            }
        }
    }
    return XCB_NONE;
}

// One pass, from the server's tree as it is now: the squares (the
// application's shown windows marked on top) below the highest shown
// ordinary window of another client go back right above it, newest first,
// each one below the one placed before it, so that they keep their order
// among themselves and stay below any square that was above it already.
void raise_squares_over_intruders(application& app)
{
    xcb_connection_t* connection = app.connection.get();
    const xcb_query_tree_cookie_t tree_cookie = xcb_query_tree(connection, app.screen->root);
    app.tree_sequence = tree_cookie.sequence;
    const malloced<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(connection, tree_cookie, nullptr)};
    if (!tree) {
        return;  // a lost connection is the event loop's to report
    }
    // Lowest first.
    const std::span<const xcb_window_t> stacking{
        xcb_query_tree_children(tree.get()),
        static_cast<std::size_t>(xcb_query_tree_children_length(tree.get()))};

    const auto lowest_own =
        std::find_if(stacking.begin(), stacking.end(), [&app](xcb_window_t w) { return is_own(app, w); });
    const xcb_window_t intruder = highest_ordinary_other(app, {lowest_own, stacking.end()});
    if (intruder == XCB_NONE) {
        return;
    }

    std::vector<xcb_window_t> own_below;
    std::copy_if(lowest_own, std::find(lowest_own, stacking.end(), intruder), std::back_inserter(own_below),
                 [&app](xcb_window_t w) { return is_own(app, w); });
    const auto own_attributes =
        replies_for(connection, own_below, xcb_get_window_attributes, xcb_get_window_attributes_reply);
    const auto state_of = [&app](xcb_connection_t* c, xcb_window_t w) {
        return xcb_get_property(c, 0, w, app.net_wm_state, XCB_ATOM_ATOM, 0, 32);
    };
    const auto own_states = replies_for(connection, own_below, state_of, xcb_get_property_reply);

    xcb_window_t sibling = intruder;
    std::uint32_t stack_mode = XCB_STACK_MODE_ABOVE;
    for (std::size_t i = own_below.size(); i-- > 0;) {
        if (!is_shown(own_attributes[i]) || !is_marked_on_top(app, own_states[i])) {
            continue;
        }
        // Unchecked: the intruder may go away meanwhile, and then there is
        // nothing to lift the square over.
        const std::uint32_t values[] = {sibling, stack_mode};
        xcb_configure_window(connection, own_below[i],
                             XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
        sibling = own_below[i];
        stack_mode = XCB_STACK_MODE_BELOW;
    }
}

// Milliseconds to the next timer, rounded up so that a wake-up never comes
// early; -1 to wait for input alone.
int milliseconds_to_next_timer(const application& app)
{
    if (app.timers.empty()) {
        return -1;
    }
    const auto next = std::min_element(app.timers.begin(), app.timers.end(),
                                       [](const timer& a, const timer& b) { return a.due < b.due; });
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next->due - clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
}

void wait_for_input_or_timer(application& app)
{
    pollfd connection{xcb_get_file_descriptor(app.connection.get()), POLLIN, 0};
    if (poll(&connection, 1, milliseconds_to_next_timer(app)) < 0 && errno != EINTR) {
        throw failure("cannot wait for the X server");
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

window open_main_window()
{
    auto app = std::make_unique<application>();
    int screen = 0;
    app->connection.reset(xcb_connect(nullptr, &screen));
    if (xcb_connection_has_error(app->connection.get()) != 0) {
        throw unavailable(display_name());
    }
    app->setup = xcb_get_setup(app->connection.get());
    app->screen = screen_number(app->setup, screen);
    app->key_symbols.reset(xcb_key_symbols_alloc(app->connection.get()));
    if (app->screen == nullptr || !app->key_symbols) {
        throw failure("the X server offers no usable screen");
    }
    intern_on_top_atoms(*app);
    check(*app,
          xcb_change_window_attributes_checked(app->connection.get(), app->screen->root, XCB_CW_EVENT_MASK,
                                               &stacking_events),
          "ChangeWindowAttributes");
    app->main_window = create_window(*app, 200, 200);
    app->windows_to_show.push_back({app->main_window, false});
    current = std::move(app);
    return window{current->main_window};
}

void hide(window w)
{
    application& app = the_application();
    const auto pending = std::find_if(app.windows_to_show.begin(), app.windows_to_show.end(),
                                      [w](const window_to_show& s) { return s.id == id_of(w); });
    if (pending != app.windows_to_show.end()) {
        app.windows_to_show.erase(pending);
        return;
    }
    check(app, xcb_unmap_window_checked(app.connection.get(), id_of(w)), "UnmapWindow");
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
    const xcb_window_t id = create_window(app, 1, 1);
    app.windows_to_show.push_back({id, false});
    return window{id};
}

screen_size screen_size_of(window /*w*/)
{
    // The root window's geometry follows resolution changes; the setup
    // block's screen size does not.
    application& app = the_application();
    xcb_generic_error_t* raw_error = nullptr;
    const malloced<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(
        app.connection.get(), xcb_get_geometry(app.connection.get(), app.screen->root), &raw_error)};
    const malloced<xcb_generic_error_t> error{raw_error};
    if (!geometry) {
        throw failure("cannot read the screen size");
    }
    return {geometry->width, geometry->height};
}

void set_geometry(window w, int x, int y, int width, int height)
{
    application& app = the_application();
    const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                    static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    const std::uint16_t mask =
        XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
    check(app, xcb_configure_window_checked(app.connection.get(), id_of(w), mask, values), "ConfigureWindow");
}

void set_override_redirect(window w)
{
    change_attribute(w, XCB_CW_OVERRIDE_REDIRECT, 1);
}

void set_always_on_top(window w)
{
    // The mark is what the re-raise pass goes by. Without a window manager
    // in the way, on top is where a window is put when it is shown; one
    // already on the screen is raised now.
    application& app = the_application();
    check(app,
          xcb_change_property_checked(app.connection.get(), XCB_PROP_MODE_REPLACE, id_of(w), app.net_wm_state,
                                      XCB_ATOM_ATOM, 32, 1, &app.net_wm_state_above),
          "ChangeProperty");
    for (auto& pending : app.windows_to_show) {
        if (pending.id == id_of(w)) {
            pending.on_top = true;
            return;
        }
    }
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    check(app,
          xcb_configure_window_checked(app.connection.get(), id_of(w), XCB_CONFIG_WINDOW_STACK_MODE, &above),
          "ConfigureWindow");
}

void set_background(window w, colour c)
{
    application& app = the_application();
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
    change_attribute(w, XCB_CW_BACK_PIXEL, pixel);
}

void bind_primary_button(window w, const handler& on_press)
{
    change_attribute(w, XCB_CW_EVENT_MASK, key_and_button_events);
    application& app = the_application();
    auto binding = std::find_if(app.button_bindings.begin(), app.button_bindings.end(),
                                [&on_press](const button_binding& b) { return b.on_press == &on_press; });
    if (binding == app.button_bindings.end()) {
        binding = app.button_bindings.insert(binding, {&on_press, {}});
    }
    auto& windows = binding->windows;
    windows.insert(std::upper_bound(windows.begin(), windows.end(), id_of(w)), id_of(w));
}

void schedule_once(window /*main_window*/, std::chrono::milliseconds delay, const callback& call)
{
    the_application().timers.push_back({clock::now() + delay, &call});
}

void run_event_loop(window /*main_window*/)
{
    application& app = the_application();
    while (!app.main_window_destroyed) {
        run_due_timers(app);
        if (app.main_window_destroyed) {
            break;
        }
        show_new_windows(app);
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
        if (xcb_connection_has_error(app.connection.get()) != 0) {
            throw failure("lost the connection to the X server");
        }
        wait_for_input_or_timer(app);
        dispatch_queued_events(app, true);
    }
    current.reset();
}

void destroy(window main_window)
{
    application& app = the_application();
    xcb_connection_t* connection = app.connection.get();
    const xcb_window_t main_id = id_of(main_window);
    xcb_void_cookie_t destroyed{};
    {
        const server_grab grab{connection};
        const malloced<xcb_query_tree_reply_t> tree{
            xcb_query_tree_reply(connection, xcb_query_tree(connection, app.screen->root), nullptr)};
        if (!tree) {
            throw failure("cannot list the application's windows");
        }
        // A curtain without a background over the whole screen first: the
        // squares then go without the server working out, for each one,
        // what it uncovered. After an hour of squares that is most of the
        // clean-up's time; the grab keeps the curtain itself from showing.
        const xcb_window_t curtain = xcb_generate_id(connection);
        const std::uint32_t override_redirect = 1;
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, curtain, app.screen->root, 0, 0,
                          app.screen->width_in_pixels, app.screen->height_in_pixels, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, app.screen->root_visual, XCB_CW_OVERRIDE_REDIRECT,
                          &override_redirect);
        xcb_map_window(connection, curtain);
        // Lowest first, as the tree lists them: each one then has fewer
        // windows below it left for the server to walk.
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        for (int i = 0; i < count; ++i) {
            if (is_own(app, children[i]) && children[i] != main_id) {
                xcb_destroy_window(connection, children[i]);
            }
        }
        destroyed = xcb_destroy_window_checked(connection, main_id);
        xcb_destroy_window(connection, curtain);
    }
    check(app, destroyed, "DestroyWindow");
    app.main_window_destroyed = true;
    app.button_bindings.clear();
    app.windows_to_show.clear();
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
