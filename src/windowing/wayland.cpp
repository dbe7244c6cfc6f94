// SPDX-License-Identifier: MIT
// The native Wayland backend of the windowing layer, on libwayland-client and
// the layer shell (zwlr_layer_shell_v1).
//
// The main window is the connection itself: it is never a surface on the
// screen. Each other window is a wl_surface with a layer surface on the
// overlay layer of one output (above fullscreen windows), anchored to the
// top-left corner and placed by its margins; layer surfaces are outside
// window management by nature, so override-redirect and always-on-top have
// nothing left to do.
//
// The client keeps no record per window beyond libwayland's own proxies:
// each window's two proxies carry what it needs. The wl_surface (the window
// handle) points to its layer surface through its user data, and its tag
// points to a shared record of how it looks (size, colour, button handler);
// the layer surface's user data points to the window made before it, which
// chains all of them, newest first, for the clean-up. Windows are black by a
// buffer shared by all windows of one size, drawn at the output's scale, so
// that their edges stay sharp on a scaled output.
//
// The stop hangs up: the compositor then drops every surface of the client
// at once, in one frame, however many there are.
//
// Scales: buffers follow the output's whole-number scale (wl_output), so at
// scale 2 a 3 px square is 6 by 6 buffer pixels drawn one to one. Neither
// the viewporter nor fractional scaling is used: at a fractional scale the
// compositor reports the next whole one and scales the buffer down itself.
//
// The loop reads everything the compositor has sent before it makes another
// window, lets one window at a time wait for its first configure, and
// queues nothing while the socket is full: sway 1.7 configures every layer
// surface whenever one changes, and drops a client that falls behind.
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace windowing::wayland {
namespace {

// Frees a proxy on this side only: the compositor is told nothing, which is
// what the end of the connection wants (it drops everything of ours anyway).
struct proxy_deleter {
    template <typename T>
    void operator()(T* proxy) const noexcept
    {
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(proxy));
    }
};
struct display_deleter {
    void operator()(wl_display* display) const noexcept { wl_display_disconnect(display); }
};

template <typename T>
using proxy = std::unique_ptr<T, proxy_deleter>;
using display_ptr = std::unique_ptr<wl_display, display_deleter>;

class file_descriptor {
public:
    explicit file_descriptor(int fd) : fd_{fd} {}
    ~file_descriptor()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

// How a window looks and what a press on it does: shared by every window
// alike, and found through the wl_surface's tag. The tag is a pointer to the
// first member, so the record is standard-layout and that member comes first.
struct look {
    const char* tag = "dead-pixels window";
    int width = 0;  // 0: never set
    int height = 0;
    bool painted = false;
    colour background{};
    const handler* on_press = nullptr;

    [[nodiscard]] bool same_as(const look& other) const
    {
        return width == other.width && height == other.height && painted == other.painted &&
               background.red == other.background.red && background.green == other.background.green &&
               background.blue == other.background.blue && on_press == other.on_press;
    }
};

// Buffers of one colour at one output scale, all over the same pixels of one
// shared-memory pool: each is a rectangle at its top-left corner.
struct buffer_set {
    struct sized_buffer {
        int width;  // in buffer pixels
        int height;
        proxy<wl_buffer> buffer;
    };
    colour background{};
    int scale = 1;
    int side = 0;  // the pool holds side by side pixels
    proxy<wl_shm_pool> pool;
    std::vector<sized_buffer> buffers;
};

struct application;

struct output {
    application* app = nullptr;
    std::uint32_t name = 0;
    proxy<wl_output> wl;
    proxy<zxdg_output_v1> xdg;
    std::uint32_t version = 0;
    int scale = 1;
    std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
    int mode_width = 0;
    int mode_height = 0;
    int logical_width = 0;  // from xdg-output, where the compositor has it
    int logical_height = 0;
};

struct seat {
    application* app = nullptr;
    std::uint32_t name = 0;
    std::uint32_t version = 0;
    proxy<wl_seat> wl;
    proxy<wl_pointer> pointer;
    proxy<wl_keyboard> keyboard;
    wl_surface* pointer_focus = nullptr;
    wl_surface* keyboard_focus = nullptr;
};

// A window not on the screen yet: its first commit goes out from the event
// loop, and its buffer, also from there, after the compositor's configure.
struct unconfigured {
    wl_surface* surface;
    zwlr_layer_surface_v1* layer_surface;
    bool committed;
    bool hidden;
    bool configured = false;
    std::uint32_t serial = 0;  // of the first configure, acknowledged with the buffer
};

struct application {
    std::string display_name;
    display_ptr display;  // first: everything else goes before it
    proxy<wl_registry> registry;
    proxy<wl_compositor> compositor;
    std::uint32_t compositor_version = 0;
    proxy<wl_shm> shm;
    proxy<zwlr_layer_shell_v1> layer_shell;
    proxy<zxdg_output_manager_v1> xdg_output_manager;
    std::vector<std::unique_ptr<output>> outputs;
    std::vector<std::unique_ptr<seat>> seats;
    std::vector<std::unique_ptr<look>> looks;
    std::vector<buffer_set> buffer_sets;
    output* screen = nullptr;  // where windows go; the first output announced
    int painted_scale = 1;
    wl_surface* newest = nullptr;  // the chain of all windows, newest first
    // Where a repaint of every window at a new scale has got to (it goes a
    // little at a time, as the socket takes it); nullptr: none under way.
    wl_surface* next_to_repaint = nullptr;
    std::vector<unconfigured> windows_to_show;
    timer_queue timers;
    const handler* on_escape = nullptr;
    bool main_window_destroyed = false;
    // The socket took no more at the last flush: nothing new is queued until
    // it has (libwayland's buffer behind it is small, and overflowing it
    // ends the connection).
    bool socket_full = false;
    int acks_since_flush = 0;

    application() = default;
    application(const application&) = delete;
    application& operator=(const application&) = delete;
    ~application();
};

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

wl_display* display_of(const application& app)
{
    return app.display.get();
}

window main_handle(const application& app)
{
    return window{reinterpret_cast<std::uintptr_t>(app.display.get())};
}

wl_surface* surface_of(window w)
{
    return reinterpret_cast<wl_surface*>(static_cast<std::uintptr_t>(w));
}

zwlr_layer_surface_v1* layer_surface_of(wl_surface* surface)
{
    return static_cast<zwlr_layer_surface_v1*>(wl_surface_get_user_data(surface));
}

wl_surface* made_before(zwlr_layer_surface_v1* layer_surface)
{
    return static_cast<wl_surface*>(zwlr_layer_surface_v1_get_user_data(layer_surface));
}

const look& look_of(wl_surface* surface)
{
    return *reinterpret_cast<const look*>(wl_proxy_get_tag(reinterpret_cast<wl_proxy*>(surface)));
}

application::~application()
{
    for (wl_surface* surface = newest; surface != nullptr;) {
        zwlr_layer_surface_v1* layer_surface = layer_surface_of(surface);
        wl_surface* before = made_before(layer_surface);
        proxy_deleter{}(layer_surface);
        proxy_deleter{}(surface);
        surface = before;
    }
}

application& the_application()
{
    if (!current || current->main_window_destroyed) {
        throw failure("the main window is gone");
    }
    return *current;
}

// The connection is dead once anything went wrong on it, protocol errors
// included: say what, in one line.
[[noreturn]] void throw_lost(const application& app)
{
    wl_display* display = display_of(app);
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

void check_connection(const application& app)
{
    if (wl_display_get_error(display_of(app)) != 0) {
        throw_lost(app);
    }
}

int scale_of_screen(const application& app)
{
    return app.screen != nullptr ? std::max(app.screen->scale, 1) : 1;
}

// --- Buffers ---------------------------------------------------------------

std::uint32_t xrgb(colour c)
{
    return (std::uint32_t{c.red} << 16U) | (std::uint32_t{c.green} << 8U) | std::uint32_t{c.blue};
}

bool same_colour(colour a, colour b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

buffer_set make_buffer_set(application& app, colour background, int scale, int side)
{
    const std::size_t bytes = static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4U;
    const file_descriptor memory{memfd_create("dead-pixels", MFD_CLOEXEC)};
    if (memory.get() < 0 || ftruncate(memory.get(), static_cast<off_t>(bytes)) != 0) {
        throw failure("cannot make shared memory for the windows' colour");
    }
    void* pixels = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
    if (pixels == MAP_FAILED) {
        throw failure("cannot map shared memory for the windows' colour");
    }
    std::fill_n(static_cast<std::uint32_t*>(pixels), bytes / 4U, xrgb(background));
    munmap(pixels, bytes);

    buffer_set set{background, scale, side, {}, {}};
    // The request carries a copy of the descriptor: ours may go.
    set.pool.reset(wl_shm_create_pool(app.shm.get(), memory.get(), static_cast<std::int32_t>(bytes)));
    if (!set.pool) {
        throw failure("cannot share memory with the Wayland compositor");
    }
    return set;
}

// A buffer of width by height buffer pixels in the colour, made once and
// shared by every window that needs it.
wl_buffer* buffer_for(application& app, colour background, int scale, int width, int height)
{
    // Room for every square side the prank draws, at least.
    constexpr int smallest_pool_side = 16;
    const int side = std::max(width, height);
    auto set = std::find_if(app.buffer_sets.begin(), app.buffer_sets.end(), [&](const buffer_set& s) {
        return same_colour(s.background, background) && s.scale == scale && s.side >= side;
    });
    if (set == app.buffer_sets.end()) {
        app.buffer_sets.push_back(
            make_buffer_set(app, background, scale, std::max(side, smallest_pool_side * scale)));
        set = std::prev(app.buffer_sets.end());
    }
    for (const auto& sized : set->buffers) {
        if (sized.width == width && sized.height == height) {
            return sized.buffer.get();
        }
    }
    proxy<wl_buffer> buffer{
        wl_shm_pool_create_buffer(set->pool.get(), 0, width, height, set->side * 4, WL_SHM_FORMAT_XRGB8888)};
    if (!buffer) {
        throw failure("cannot make a buffer");
    }
    set->buffers.push_back({width, height, std::move(buffer)});
    return set->buffers.back().buffer.get();
}

// --- Windows ---------------------------------------------------------------

const look* intern(application& app, const look& wanted)
{
    for (const auto& known : app.looks) {
        if (known->same_as(wanted)) {
            return known.get();
        }
    }
    app.looks.push_back(std::make_unique<look>(wanted));
    return app.looks.back().get();
}

void set_look(application& app, wl_surface* surface, const look& wanted)
{
    wl_proxy_set_tag(reinterpret_cast<wl_proxy*>(surface), &intern(app, wanted)->tag);
}

std::vector<unconfigured>::iterator find_unconfigured(application& app, const wl_surface* surface)
{
    return std::find_if(app.windows_to_show.begin(), app.windows_to_show.end(),
                        [surface](const unconfigured& u) { return u.surface == surface; });
}

bool is_configured(application& app, const wl_surface* surface)
{
    return find_unconfigured(app, surface) == app.windows_to_show.end();
}

// Puts a configured window's look on the screen: its buffer at the output's
// scale, so that one logical pixel is scale by scale buffer pixels and no
// edge is blended.
void paint(application& app, wl_surface* surface)
{
    const look& looks = look_of(surface);
    if (looks.painted) {
        const int scale = scale_of_screen(app);
        const int width = std::max(looks.width, 1);
        const int height = std::max(looks.height, 1);
        wl_surface_attach(surface, buffer_for(app, looks.background, scale, width * scale, height * scale), 0,
                          0);
        if (app.compositor_version >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION) {
            wl_surface_set_buffer_scale(surface, scale);
        }
        if (app.compositor_version >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION) {
            wl_surface_damage_buffer(surface, 0, 0, width * scale, height * scale);
        } else {
            wl_surface_damage(surface, 0, 0, width, height);
        }
    }
    wl_surface_commit(surface);
}

// Hands what has been queued to the socket; false if it takes no more now.
// libwayland's own buffer behind it is small, and a request that overflows
// it ends the connection: whoever sends much stops when this says so.
bool flush(const application& app)
{
    if (wl_display_flush(display_of(app)) >= 0) {
        return true;
    }
    if (errno != EAGAIN) {
        throw_lost(app);
    }
    return false;
}

void layer_surface_configure(void* /*made_before*/, zwlr_layer_surface_v1* layer_surface,
                             std::uint32_t serial, std::uint32_t /*width*/, std::uint32_t /*height*/)
{
    // The user data chains the windows, so the application is found here.
    if (!current || current->main_window_destroyed) {
        return;
    }
    application& app = *current;
    // The size is the window's own: anchored to one corner, it is never
    // the compositor's to choose. Until the window has its buffer, the
    // latest configure is acknowledged with it, from the event loop.
    const auto unpainted = std::find_if(
        app.windows_to_show.begin(), app.windows_to_show.end(), [layer_surface](const unconfigured& u) {
            return u.layer_surface == layer_surface && u.committed && !u.hidden;
        });
    if (unpainted != app.windows_to_show.end()) {
        unpainted->configured = true;
        unpainted->serial = serial;
        return;
    }
    // sway 1.7 sends every layer surface a configure whenever one of them
    // changes: thousands at once when there are thousands of squares. Each
    // needs only its ack (one covers the earlier ones, so one left out
    // while the socket is full is made up by the next), flushed in batches.
    if (app.socket_full) {
        return;
    }
    zwlr_layer_surface_v1_ack_configure(layer_surface, serial);
    constexpr int acks_per_flush = 128;
    if (++app.acks_since_flush >= acks_per_flush) {
        app.acks_since_flush = 0;
        app.socket_full = !flush(app);
    }
}

void layer_surface_closed(void* /*made_before*/, zwlr_layer_surface_v1* /*layer_surface*/)
{
    // Its output went away; the window stays in the chain until the end.
}

constexpr zwlr_layer_surface_v1_listener layer_surface_events{
    .configure = layer_surface_configure,
    .closed = layer_surface_closed,
};

// The new windows' first commits and the configured ones' buffers, then a
// step of a repaint at a new scale: each window flushed on its own, until
// the socket is full. False if it is.
bool show_new_windows(application& app)
{
    for (auto pending = app.windows_to_show.begin(); pending != app.windows_to_show.end();) {
        if (pending->hidden || (pending->committed && !pending->configured)) {
            ++pending;
            continue;
        }
        if (pending->configured) {
            wl_surface* surface = pending->surface;
            zwlr_layer_surface_v1_ack_configure(pending->layer_surface, pending->serial);
            pending = app.windows_to_show.erase(pending);
            paint(app, surface);
        } else {
            if (look_of(pending->surface).width == 0) {
                // A layer surface anchored to one corner must have a size.
                zwlr_layer_surface_v1_set_size(pending->layer_surface, 1, 1);
            }
            // Without a buffer: the compositor answers with a configure.
            wl_surface_commit(pending->surface);
            pending->committed = true;
            ++pending;
        }
        if (!flush(app)) {
            return false;
        }
    }
    while (app.next_to_repaint != nullptr) {
        wl_surface* surface = app.next_to_repaint;
        app.next_to_repaint = made_before(layer_surface_of(surface));
        if (look_of(surface).painted && is_configured(app, surface)) {
            paint(app, surface);
            if (!flush(app)) {
                return false;
            }
        }
    }
    return true;
}

// --- Outputs ---------------------------------------------------------------

void output_geometry(void* data, wl_output* /*wl*/, std::int32_t /*x*/, std::int32_t /*y*/,
                     std::int32_t /*physical_width*/, std::int32_t /*physical_height*/,
                     std::int32_t /*subpixel*/, const char* /*make*/, const char* /*model*/,
                     std::int32_t transform)
{
    static_cast<output*>(data)->transform = transform;
}

void output_mode(void* data, wl_output* /*wl*/, std::uint32_t flags, std::int32_t width, std::int32_t height,
                 std::int32_t /*refresh*/)
{
    if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
        auto* out = static_cast<output*>(data);
        out->mode_width = width;
        out->mode_height = height;
    }
}

void output_done(void* data, wl_output* /*wl*/)
{
    auto* out = static_cast<output*>(data);
    application& app = *out->app;
    if (out == app.screen && out->scale != app.painted_scale && !app.main_window_destroyed) {
        app.painted_scale = out->scale;
        app.next_to_repaint = app.newest;
    }
}

void output_scale(void* data, wl_output* /*wl*/, std::int32_t factor)
{
    static_cast<output*>(data)->scale = factor;
}

void output_name(void* /*data*/, wl_output* /*wl*/, const char* /*name*/) {}

void output_description(void* /*data*/, wl_output* /*wl*/, const char* /*description*/) {}

constexpr wl_output_listener output_events{
    .geometry = output_geometry,
    .mode = output_mode,
    .done = output_done,
    .scale = output_scale,
    .name = output_name,
    .description = output_description,
};

void xdg_output_logical_position(void* /*data*/, zxdg_output_v1* /*xdg*/, std::int32_t /*x*/,
                                 std::int32_t /*y*/)
{
}

void xdg_output_logical_size(void* data, zxdg_output_v1* /*xdg*/, std::int32_t width, std::int32_t height)
{
    auto* out = static_cast<output*>(data);
    out->logical_width = width;
    out->logical_height = height;
}

void xdg_output_done(void* /*data*/, zxdg_output_v1* /*xdg*/) {}

void xdg_output_name(void* /*data*/, zxdg_output_v1* /*xdg*/, const char* /*name*/) {}

void xdg_output_description(void* /*data*/, zxdg_output_v1* /*xdg*/, const char* /*description*/) {}

constexpr zxdg_output_v1_listener xdg_output_events{
    .logical_position = xdg_output_logical_position,
    .logical_size = xdg_output_logical_size,
    .done = xdg_output_done,
    .name = xdg_output_name,
    .description = xdg_output_description,
};

void watch_logical_size(application& app, output& out)
{
    if (app.xdg_output_manager && !out.xdg) {
        out.xdg.reset(zxdg_output_manager_v1_get_xdg_output(app.xdg_output_manager.get(), out.wl.get()));
        if (out.xdg) {
            zxdg_output_v1_add_listener(out.xdg.get(), &xdg_output_events, &out);
        }
    }
}

// --- Input -----------------------------------------------------------------

void pointer_enter(void* data, wl_pointer* /*pointer*/, std::uint32_t /*serial*/, wl_surface* surface,
                   wl_fixed_t /*x*/, wl_fixed_t /*y*/)
{
    static_cast<seat*>(data)->pointer_focus = surface;
}

void pointer_leave(void* data, wl_pointer* /*pointer*/, std::uint32_t /*serial*/, wl_surface* /*surface*/)
{
    static_cast<seat*>(data)->pointer_focus = nullptr;
}

void pointer_motion(void* /*data*/, wl_pointer* /*pointer*/, std::uint32_t /*time*/, wl_fixed_t /*x*/,
                    wl_fixed_t /*y*/)
{
}

void pointer_button(void* data, wl_pointer* /*pointer*/, std::uint32_t /*serial*/, std::uint32_t /*time*/,
                    std::uint32_t button, std::uint32_t state)
{
    const seat& s = *static_cast<seat*>(data);
    // The compositor has applied any left-handed swap: BTN_LEFT is primary.
    if (s.app->main_window_destroyed || state != WL_POINTER_BUTTON_STATE_PRESSED || button != BTN_LEFT ||
        s.pointer_focus == nullptr) {
        return;
    }
    if (const handler* on_press = look_of(s.pointer_focus).on_press) {
        (*on_press)(event{window{reinterpret_cast<std::uintptr_t>(s.pointer_focus)}});
    }
}

void pointer_axis(void* /*data*/, wl_pointer* /*pointer*/, std::uint32_t /*time*/, std::uint32_t /*axis*/,
                  wl_fixed_t /*value*/)
{
}

void pointer_frame(void* /*data*/, wl_pointer* /*pointer*/) {}

void pointer_axis_source(void* /*data*/, wl_pointer* /*pointer*/, std::uint32_t /*source*/) {}

void pointer_axis_stop(void* /*data*/, wl_pointer* /*pointer*/, std::uint32_t /*time*/,
                       std::uint32_t /*axis*/)
{
}

void pointer_axis_discrete(void* /*data*/, wl_pointer* /*pointer*/, std::uint32_t /*axis*/,
                           std::int32_t /*discrete*/)
{
}

constexpr wl_pointer_listener pointer_events{
    .enter = pointer_enter,
    .leave = pointer_leave,
    .motion = pointer_motion,
    .button = pointer_button,
    .axis = pointer_axis,
    .frame = pointer_frame,
    .axis_source = pointer_axis_source,
    .axis_stop = pointer_axis_stop,
    .axis_discrete = pointer_axis_discrete,
    .axis_value120 = nullptr,  // version 8; the seat is bound at 5 at most
};

void keyboard_keymap(void* /*data*/, wl_keyboard* /*keyboard*/, std::uint32_t /*format*/, std::int32_t fd,
                     std::uint32_t /*size*/)
{
    // Escape is known by its key code alone (below): no keymap to compile.
    const file_descriptor keymap_file{fd};
}

void keyboard_enter(void* data, wl_keyboard* /*keyboard*/, std::uint32_t /*serial*/, wl_surface* surface,
                    wl_array* /*keys*/)
{
    static_cast<seat*>(data)->keyboard_focus = surface;
}

void keyboard_leave(void* data, wl_keyboard* /*keyboard*/, std::uint32_t /*serial*/, wl_surface* /*surface*/)
{
    static_cast<seat*>(data)->keyboard_focus = nullptr;
}

void keyboard_key(void* data, wl_keyboard* /*keyboard*/, std::uint32_t /*serial*/, std::uint32_t /*time*/,
                  std::uint32_t key, std::uint32_t state)
{
    const seat& s = *static_cast<seat*>(data);
    const application& app = *s.app;
    if (app.main_window_destroyed || state != WL_KEYBOARD_KEY_STATE_PRESSED || app.on_escape == nullptr ||
        s.keyboard_focus == nullptr) {
        return;
    }
    // The Escape key, whatever modifiers are held, by the code the keyboard
    // reports for it. A keymap would only matter for a layout that moves
    // Escape elsewhere, and compiling one costs more at start-up than the
    // rest of it: with keyboard interactivity none, the squares never have
    // the focus anyway.
    if (key == KEY_ESC) {
        (*app.on_escape)(event{window{reinterpret_cast<std::uintptr_t>(s.keyboard_focus)}});
    }
}

void keyboard_modifiers(void* /*data*/, wl_keyboard* /*keyboard*/, std::uint32_t /*serial*/,
                        std::uint32_t /*depressed*/, std::uint32_t /*latched*/, std::uint32_t /*locked*/,
                        std::uint32_t /*group*/)
{
}

void keyboard_repeat_info(void* /*data*/, wl_keyboard* /*keyboard*/, std::int32_t /*rate*/,
                          std::int32_t /*delay*/)
{
}

constexpr wl_keyboard_listener keyboard_events{
    .keymap = keyboard_keymap,
    .enter = keyboard_enter,
    .leave = keyboard_leave,
    .key = keyboard_key,
    .modifiers = keyboard_modifiers,
    .repeat_info = keyboard_repeat_info,
};

template <typename T>
void release_device(proxy<T>& device, std::uint32_t seat_version, void (*release)(T*))
{
    if (!device) {
        return;
    }
    if (seat_version >= 3) {
        release(device.release());  // sends the release and frees the proxy
    } else {
        device.reset();
    }
}

void seat_capabilities(void* data, wl_seat* /*wl*/, std::uint32_t capabilities)
{
    auto& s = *static_cast<seat*>(data);
    // The headless compositor of the tests gains a pointer only when a
    // virtual one is made, which may be after the program has started.
    if ((capabilities & WL_SEAT_CAPABILITY_POINTER) != 0 && !s.pointer) {
        s.pointer.reset(wl_seat_get_pointer(s.wl.get()));
        if (s.pointer) {
            wl_pointer_add_listener(s.pointer.get(), &pointer_events, &s);
        }
    } else if ((capabilities & WL_SEAT_CAPABILITY_POINTER) == 0) {
        release_device(s.pointer, s.version, wl_pointer_release);
        s.pointer_focus = nullptr;
    }
    if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && !s.keyboard) {
        s.keyboard.reset(wl_seat_get_keyboard(s.wl.get()));
        if (s.keyboard) {
            wl_keyboard_add_listener(s.keyboard.get(), &keyboard_events, &s);
        }
    } else if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) == 0) {
        release_device(s.keyboard, s.version, wl_keyboard_release);
        s.keyboard_focus = nullptr;
    }
}

void seat_name(void* /*data*/, wl_seat* /*wl*/, const char* /*name*/) {}

constexpr wl_seat_listener seat_events{
    .capabilities = seat_capabilities,
    .name = seat_name,
};

// --- Globals ---------------------------------------------------------------

template <typename T>
proxy<T> bind(wl_registry* registry, std::uint32_t name, const wl_interface& interface, std::uint32_t version)
{
    return proxy<T>{static_cast<T*>(wl_registry_bind(registry, name, &interface, version))};
}

void registry_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version)
{
    auto& app = *static_cast<application*>(data);
    const std::string_view offered{interface};
    if (offered == wl_compositor_interface.name) {
        // 4 for damage in buffer pixels; 3 has the buffer scale.
        app.compositor_version = std::min(version, 4U);
        app.compositor = bind<wl_compositor>(registry, name, wl_compositor_interface, app.compositor_version);
    } else if (offered == wl_shm_interface.name) {
        app.shm = bind<wl_shm>(registry, name, wl_shm_interface, 1);
    } else if (offered == zwlr_layer_shell_v1_interface.name) {
        app.layer_shell = bind<zwlr_layer_shell_v1>(registry, name, zwlr_layer_shell_v1_interface, 1);
    } else if (offered == zxdg_output_manager_v1_interface.name) {
        app.xdg_output_manager = bind<zxdg_output_manager_v1>(
            registry, name, zxdg_output_manager_v1_interface, std::min(version, 3U));
        for (const auto& out : app.outputs) {
            watch_logical_size(app, *out);
        }
    } else if (offered == wl_output_interface.name) {
        auto out = std::make_unique<output>();
        out->app = &app;
        out->name = name;
        out->version = std::min(version, 3U);
        out->wl = bind<wl_output>(registry, name, wl_output_interface, out->version);
        if (out->wl) {
            wl_output_add_listener(out->wl.get(), &output_events, out.get());
            watch_logical_size(app, *out);
            app.outputs.push_back(std::move(out));
            if (app.screen == nullptr) {
                app.screen = app.outputs.back().get();
            }
        }
    } else if (offered == wl_seat_interface.name) {
        auto s = std::make_unique<seat>();
        s->app = &app;
        s->name = name;
        s->version = std::min(version, 5U);
        s->wl = bind<wl_seat>(registry, name, wl_seat_interface, s->version);
        if (s->wl) {
            wl_seat_add_listener(s->wl.get(), &seat_events, s.get());
            app.seats.push_back(std::move(s));
        }
    }
}

void registry_global_remove(void* data, wl_registry* /*registry*/, std::uint32_t name)
{
    auto& app = *static_cast<application*>(data);
    const auto gone_output = std::find_if(app.outputs.begin(), app.outputs.end(),
                                          [name](const auto& out) { return out->name == name; });
    if (gone_output != app.outputs.end()) {
        output& out = **gone_output;
        if (out.xdg) {
            zxdg_output_v1_destroy(out.xdg.release());
        }
        if (out.version >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
            wl_output_release(out.wl.release());
        }
        const bool was_screen = gone_output->get() == app.screen;
        app.outputs.erase(gone_output);
        if (was_screen) {
            // New windows go to the next output; those on this one are closed.
            app.screen = app.outputs.empty() ? nullptr : app.outputs.front().get();
        }
        return;
    }
    const auto gone_seat =
        std::find_if(app.seats.begin(), app.seats.end(), [name](const auto& s) { return s->name == name; });
    if (gone_seat != app.seats.end()) {
        app.seats.erase(gone_seat);
    }
}

constexpr wl_registry_listener registry_events{
    .global = registry_global,
    .global_remove = registry_global_remove,
};

// --- The layer's operations ------------------------------------------------

std::string display_name()
{
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return display != nullptr ? display : "";
}

window open_main_window()
{
    auto app = std::make_unique<application>();
    app->display_name = display_name();
    if (app->display_name.empty()) {
        throw unavailable("WAYLAND_DISPLAY is not set");
    }
    wl_log_set_handler_client(keep_library_message);
    app->display.reset(wl_display_connect(nullptr));
    if (!app->display) {
        throw unavailable("cannot connect to Wayland display " + app->display_name);
    }
    app->registry.reset(wl_display_get_registry(display_of(*app)));
    if (!app->registry) {
        throw unavailable("cannot list the globals of Wayland display " + app->display_name);
    }
    wl_registry_add_listener(app->registry.get(), &registry_events, app.get());
    // One round trip for the globals, one for what the outputs and seats
    // bound on the first one say about themselves.
    for (int round = 0; round < 2; ++round) {
        if (wl_display_roundtrip(display_of(*app)) < 0) {
            throw unavailable("lost Wayland display " + app->display_name + " while starting");
        }
        if (round == 0 && !app->layer_shell) {
            throw unavailable("Wayland display " + app->display_name + " offers no zwlr_layer_shell_v1");
        }
        if (round == 0 && (!app->compositor || !app->shm)) {
            throw unavailable("Wayland display " + app->display_name + " offers no wl_compositor or wl_shm");
        }
    }
    app->painted_scale = scale_of_screen(*app);
    current = std::move(app);
    return main_handle(*current);
}

void hide(window w)
{
    application& app = the_application();
    if (w == main_handle(app)) {
        return;  // never on the screen in the first place
    }
    wl_surface* surface = surface_of(w);
    const auto pending = find_unconfigured(app, surface);
    if (pending != app.windows_to_show.end()) {
        pending->hidden = true;
        return;
    }
    // No buffer unmaps it; it is never shown again.
    wl_surface_attach(surface, nullptr, 0, 0);
    wl_surface_commit(surface);
    app.windows_to_show.push_back({surface, layer_surface_of(surface), true, true});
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
    if (owner != main_handle(app)) {
        throw failure("a top-level window must be owned by the main window");
    }
    check_connection(app);
    proxy<wl_surface> surface{wl_compositor_create_surface(app.compositor.get())};
    if (!surface) {
        throw failure("cannot make a Wayland surface");
    }
    zwlr_layer_surface_v1* layer_surface = zwlr_layer_shell_v1_get_layer_surface(
        app.layer_shell.get(), surface.get(), app.screen != nullptr ? app.screen->wl.get() : nullptr,
        ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "dead-pixels");
    if (layer_surface == nullptr) {
        throw failure("cannot make a layer surface");
    }
    zwlr_layer_surface_v1_add_listener(layer_surface, &layer_surface_events, app.newest);
    zwlr_layer_surface_v1_set_anchor(layer_surface,
                                     ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT);
    // Panels' exclusive zones do not push it about; it never takes the focus.
    zwlr_layer_surface_v1_set_exclusive_zone(layer_surface, -1);
    zwlr_layer_surface_v1_set_keyboard_interactivity(layer_surface, 0);
    // The input region is left as it is from birth: the whole surface.
    set_look(app, surface.get(), look{});
    wl_surface_set_user_data(surface.get(), layer_surface);
    app.windows_to_show.push_back({surface.get(), layer_surface, false, false});
    app.newest = surface.release();
    return window{reinterpret_cast<std::uintptr_t>(app.newest)};
}

screen_size screen_size_of(window /*w*/)
{
    const application& app = the_application();
    const output* out = app.screen;
    if (out == nullptr) {
        throw failure("the Wayland compositor has no output");
    }
    if (out->logical_width > 0 && out->logical_height > 0) {
        return {out->logical_width, out->logical_height};
    }
    // Without xdg-output: the mode in logical pixels, turned as the output is.
    const int scale = std::max(out->scale, 1);
    const bool turned = (out->transform & 1) != 0;  // 90 or 270 degrees, flipped or not
    const int width = out->mode_width / scale;
    const int height = out->mode_height / scale;
    return turned ? screen_size{height, width} : screen_size{width, height};
}

void set_geometry(window w, int x, int y, int width, int height)
{
    application& app = the_application();
    if (w == main_handle(app)) {
        return;  // never on the screen
    }
    if (width <= 0 || height <= 0) {
        throw failure("a window needs a width and a height");
    }
    wl_surface* surface = surface_of(w);
    zwlr_layer_surface_v1* layer_surface = layer_surface_of(surface);
    zwlr_layer_surface_v1_set_size(layer_surface, static_cast<std::uint32_t>(width),
                                   static_cast<std::uint32_t>(height));
    // Margins from the top and left edges; past the output is allowed.
    zwlr_layer_surface_v1_set_margin(layer_surface, y, 0, 0, x);
    look wanted = look_of(surface);
    wanted.width = width;
    wanted.height = height;
    set_look(app, surface, wanted);
    if (is_configured(app, surface)) {
        paint(app, surface);
    }
}

void set_override_redirect(window /*w*/)
{
    // Layer surfaces are never managed: no decoration, no task bar entry.
    the_application();
}

void set_always_on_top(window /*w*/)
{
    // Every window is on the overlay layer from birth: above ordinary and
    // fullscreen windows alike.
    the_application();
}

void set_background(window w, colour c)
{
    application& app = the_application();
    if (w == main_handle(app)) {
        return;
    }
    wl_surface* surface = surface_of(w);
    look wanted = look_of(surface);
    wanted.painted = true;
    wanted.background = c;
    set_look(app, surface, wanted);
    if (is_configured(app, surface)) {
        paint(app, surface);
    }
}

void bind_primary_button(window w, const handler& on_press)
{
    application& app = the_application();
    if (w == main_handle(app)) {
        return;  // nothing on the screen to press
    }
    wl_surface* surface = surface_of(w);
    look wanted = look_of(surface);
    wanted.on_press = &on_press;
    set_look(app, surface, wanted);
}

void schedule_once(window /*main_window*/, std::chrono::milliseconds delay, const callback& call)
{
    application& app = the_application();
    // A request the compositor refuses ends the connection with a protocol
    // error: the event loop reports it. What can be known here without a
    // round trip is whether the connection has already gone.
    check_connection(app);
    app.timers.add(delay, call);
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
    wl_display* display = display_of(app);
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

// A new window waits while one is still waiting for its configure. The
// prank makes one every 200 ms, so this only paces a compositor that lags;
// on sway 1.7, where each new window brings a configure for every window
// there, a client that runs ahead is dropped once the burst outgrows the
// socket.
constexpr std::ptrdiff_t most_awaiting_configure = 1;

bool too_many_awaiting_configure(const application& app)
{
    return std::count_if(app.windows_to_show.begin(), app.windows_to_show.end(), [](const unconfigured& u) {
               return u.committed && !u.configured && !u.hidden;
           }) >= most_awaiting_configure;
}

void run_event_loop(window /*main_window*/)
{
    application& app = the_application();
    wl_display* display = display_of(app);
    // While the socket takes no more, nothing new is made (the timers wait)
    // until the compositor has caught up.
    bool& socket_full = app.socket_full;
    // Set when the last wait ended with something to read: all of it is read
    // before anything new is made. sway 1.7 answers each new square with a
    // configure for every square there, and drops a client that falls
    // behind reading them.
    bool input_waiting = false;
    while (!app.main_window_destroyed) {
        // Nothing more is queued before the last of it has gone out.
        socket_full = socket_full && !flush(app);
        const bool hold_timers = socket_full || input_waiting || too_many_awaiting_configure(app);
        if (!socket_full) {
            if (!hold_timers) {
                app.timers.run_due([&app] { return app.main_window_destroyed; });
            }
            if (app.main_window_destroyed) {
                break;
            }
            socket_full = !show_new_windows(app);
        }
        if (!dispatch_queued_events(app)) {
            break;
        }
        read_intent intent{display};
        socket_full = socket_full || !flush(app);
        app.acks_since_flush = 0;
        pollfd connection{wl_display_get_fd(display),
                          static_cast<short>(POLLIN | (socket_full ? POLLOUT : 0)), 0};
        // Buffers to attach after the configures just read: no sleep.
        const bool more_to_show =
            !socket_full && (app.next_to_repaint != nullptr ||
                             std::any_of(app.windows_to_show.begin(), app.windows_to_show.end(),
                                         [](const unconfigured& u) { return u.configured; }));
        const int timeout = more_to_show || input_waiting ? 0
                            : hold_timers                 ? -1
                                                          : app.timers.milliseconds_to_next();
        const int ready = poll(&connection, 1, timeout);
        input_waiting = ready > 0 && (connection.revents & POLLIN) != 0;
        if (ready < 0 && errno != EINTR) {
            throw failure("cannot wait for the Wayland compositor");
        }
        if (ready > 0 && (connection.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && intent.read() < 0) {
            throw_lost(app);
        }
        if (wl_display_dispatch_pending(display) < 0) {
            throw_lost(app);
        }
    }
    current.reset();
}

void destroy(window main_window)
{
    application& app = the_application();
    if (main_window != main_handle(app)) {
        throw failure("only the main window can be destroyed");
    }
    check_connection(app);
    // Hanging up is the one request that removes everything at once: the
    // compositor drops all of the client's surfaces before its next frame.
    // The proxies go when the event loop ends (a handler may be running
    // from inside libwayland's dispatch now).
    if (shutdown(wl_display_get_fd(display_of(app)), SHUT_RDWR) != 0) {
        throw failure("cannot close the connection to the Wayland compositor");
    }
    app.main_window_destroyed = true;
    app.timers.clear();
    app.windows_to_show.clear();
}

}  // namespace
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
