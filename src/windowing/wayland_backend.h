// SPDX-License-Identifier: MIT
// What the files of the native Wayland backend share: the application on its
// one connection, the outputs that make up the screen, the tiles the squares
// are drawn in, and the client's record of the squares.
//
//   wayland.cpp          the layer's operations and the event loop
//   wayland_outputs.cpp  the connection's globals, the outputs, the screen
//   wayland_squares.cpp  squares: the tiles, their surfaces and buffers
//   wayland_input.cpp    seats: a press on a square, Escape
//
// What a square is, and why. A square is not a surface of its own: it is a
// record in the client (where it is, how it looks, what a press on it does)
// and the pixels it covers in the buffers of the tiles under it. Each output
// is cut into tiles of 256 by 256 logical pixels, made as the first square
// touches them: a layer surface each on the overlay layer (above fullscreen
// windows, outside window management, never taking the keyboard focus),
// whose buffer is transparent but for the squares drawn into it, and whose
// input region is the union of those squares, so that a press beside them
// reaches the window below. A compositor's work then stays bounded whatever
// the number of squares: a layer surface per square makes sway 1.7 configure
// every one of them whenever one is added, and one surface the size of an
// output makes it copy an input region of thousands of rectangles at every
// commit. A tile's region and damage stay small, and only the tiles a tick
// touches are committed, together.
//
// The screen is the box that holds every output's logical area; a square
// shows on each output it overlaps, in that output's tiles and at its whole
// scale, with sharp edges (at a fractional scale, where the compositor tells
// it through wp_fractional_scale_v1 and scales by wp_viewporter, a tile's
// buffer has the output's own pixels, and a square of n logical pixels is
// n times the scale, rounded, on both sides). When an output comes, changes or goes, its tiles
// are made anew from the record.
#pragma once

#include <sys/mman.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "fractional-scale-v1-client-protocol.h"
#include "tiles.h"
#include "viewporter-client-protocol.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace windowing::wayland {

// A proxy owned by the client. Going, it sends its protocol's destructor
// where it has one (wayland.cpp), or only frees the proxy.
void destroy_proxy(wl_registry* proxy);
void destroy_proxy(wl_compositor* proxy);
void destroy_proxy(wl_shm* proxy);
void destroy_proxy(zwlr_layer_shell_v1* proxy);
void destroy_proxy(zxdg_output_manager_v1* proxy);
void destroy_proxy(wl_output* proxy);
void destroy_proxy(zxdg_output_v1* proxy);
void destroy_proxy(wl_seat* proxy);
void destroy_proxy(wl_pointer* proxy);
void destroy_proxy(wl_keyboard* proxy);
void destroy_proxy(wl_surface* proxy);
void destroy_proxy(zwlr_layer_surface_v1* proxy);
void destroy_proxy(wl_region* proxy);
void destroy_proxy(wl_buffer* proxy);
void destroy_proxy(wp_viewporter* proxy);
void destroy_proxy(wp_viewport* proxy);
void destroy_proxy(wp_fractional_scale_manager_v1* proxy);
void destroy_proxy(wp_fractional_scale_v1* proxy);
struct proxy_deleter {
    template <typename T>
    void operator()(T* proxy) const noexcept
    {
        destroy_proxy(proxy);
    }
};
template <typename T>
using owned = std::unique_ptr<T, proxy_deleter>;

struct display_deleter {
    void operator()(wl_display* display) const noexcept { wl_display_disconnect(display); }
};

// Shared memory mapped for a tile's pixels.
class mapping {
public:
    mapping() = default;
    ~mapping() { reset(nullptr, 0); }
    mapping(const mapping&) = delete;
    mapping& operator=(const mapping&) = delete;
    void reset(void* data, std::size_t bytes)
    {
        if (data_ != nullptr) {
            munmap(data_, bytes_);
        }
        data_ = data;
        bytes_ = bytes;
    }
    [[nodiscard]] std::uint32_t* pixels() const { return static_cast<std::uint32_t*>(data_); }
    [[nodiscard]] std::size_t bytes() const { return bytes_; }

private:
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
};

// Rectangles in the compositor's logical pixels; the record of the squares,
// places from the screen's corner already added (tiles.h).
using tiling::box;
using tiling::intersection;
using tiling::square;
// Window handles (tiles.h): the main window's stands for the connection
// itself, never on the screen.
using tiling::main_handle;
using tiling::square_handle;

struct application;
struct output;

// One tile of an output: a layer surface and the buffer its squares are
// drawn into, transparent elsewhere.
struct tile {
    output* out = nullptr;
    box area;  // in the output's logical pixels
    // Buffer pixels per logical pixel, in 120ths: a whole scale through the
    // buffer scale, a fractional one through the viewport.
    int scale120 = 120;
    int preferred_scale120 = 0;  // what the compositor asks for it; 0: nothing
    bool on_output = false;      // its surface has entered the output
    // Declared in the reverse of the order they go in: the role before its
    // surface, the surface before what it shows.
    mapping memory;
    owned<wl_region> input;  // the union of its squares
    owned<wl_buffer> buffer;
    owned<wl_surface> surface;
    owned<zwlr_layer_surface_v1> layer_surface;
    owned<wp_viewport> viewport;               // where the compositor scales by fractions
    owned<wp_fractional_scale_v1> fractional;  // tells that scale
    bool configured = false;
    std::chrono::steady_clock::time_point made{};  // when its first configure was asked for
    std::uint32_t serial = 0;                      // of the latest configure
    bool acknowledged = true;
    bool attached = false;  // has shown its buffer at least once
    bool dirty = false;     // drawn into since its last commit
    bool damaged_whole = false;
};

// A global of the compositor's that comes and goes (an output, a seat):
// the registry's name for it, which tells of its going, and the version it
// is bound at.
template <typename Proxy>
struct bound_global {
    application* app = nullptr;
    std::uint32_t name = 0;
    std::uint32_t version = 0;
    owned<Proxy> wl;
};

// One bound at the highest version both sides know; none if the binding
// failed.
template <typename Global>
std::unique_ptr<Global> bind_global(application& app, wl_registry* registry, std::uint32_t name,
                                    const wl_interface& interface, std::uint32_t offered, std::uint32_t known)
{
    auto made = std::make_unique<Global>();
    made->app = &app;
    made->name = name;
    made->version = std::min(offered, known);
    made->wl.reset(
        static_cast<decltype(made->wl.get())>(wl_registry_bind(registry, name, &interface, made->version)));
    if (!made->wl) {
        return nullptr;
    }
    return made;
}

struct output : bound_global<wl_output> {
    owned<zxdg_output_v1> xdg;
    // As announced since the last done, then in use.
    int scale = 1;
    std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
    int position_x = 0;  // from wl_output, without xdg-output
    int position_y = 0;
    int mode_width = 0;
    int mode_height = 0;
    std::optional<box> logical;  // from xdg-output
    box area;                    // in use: where it is on the screen, logical pixels
    int area_scale = 1;
    int preferred_scale120 = 0;  // the latest its tiles were told, in 120ths; 0: nothing yet
    bool needs_layout = false;   // changed: its tiles are made anew before anything is drawn
    bool closed = false;         // the compositor closed its tiles: none until it changes
    // The squares of the record, from the first, drawn into its tiles.
    std::size_t drawn = 0;
    // Its tiles over its area, row by row, made as squares first touch them.
    tiling::grid grid;
    tiling::made_tiles<tile> tiles;
};

struct seat : bound_global<wl_seat> {
    owned<wl_pointer> pointer;
    owned<wl_keyboard> keyboard;
    wl_surface* pointer_focus = nullptr;
    wl_fixed_t pointer_x = 0;  // on pointer_focus
    wl_fixed_t pointer_y = 0;
    bool keyboard_focus = false;
};

struct application {
    std::string display_name;
    std::unique_ptr<wl_display, display_deleter> display;  // first: everything else goes before it
    owned<wl_registry> registry;
    owned<wl_compositor> compositor;
    std::uint32_t compositor_version = 0;
    owned<wl_shm> shm;
    owned<zwlr_layer_shell_v1> layer_shell;
    owned<zxdg_output_manager_v1> xdg_output_manager;
    owned<wp_viewporter> viewporter;  // these two only together
    owned<wp_fractional_scale_manager_v1> fractional_scale_manager;
    std::vector<std::unique_ptr<output>> outputs;
    std::vector<std::unique_ptr<seat>> seats;

    tiling::record squares;
    std::vector<tile*> dirty_tiles;
    int tiles_awaiting_configure = 0;
    int draws_since_flush = 0;

    timer_queue timers;
    // Some output has had an area to show squares on since the start.
    bool screen_seen = false;
    const handler* on_escape = nullptr;
    bool main_window_destroyed = false;
    // The socket took no more at the last flush: nothing new is queued until
    // it has (libwayland's buffer behind it is small, and overflowing it
    // ends the connection).
    bool socket_full = false;

    application() = default;
    application(const application&) = delete;
    application& operator=(const application&) = delete;
    ~application() = default;
};

// --- wayland.cpp
[[noreturn]] void throw_lost(const application& app);
// Hands what has been queued to the socket; false if it takes no more now.
bool flush(application& app);
// Waits until the socket has taken everything queued; throws if it will not.
void flush_all(application& app);

// --- wayland_outputs.cpp
extern const wl_registry_listener registry_events;
// The box that holds every output's logical area; empty without outputs.
box screen_of(const application& app);

// --- wayland_squares.cpp
// Lays out anew the outputs that changed, draws the squares made since the
// last call into the tiles under them, and commits every tile drawn into,
// together, once all of them are configured. Event handlers only note what
// changed: this runs outside libwayland's dispatch, where it may throw.
void show_new_squares(application& app);
// Every tile of the output gone (it went, or is laid out anew).
void drop_tiles(application& app, output& out);
// Draws again every tile under the places, from the record: after a square
// that is already shown changed or was hidden.
void redraw_places(application& app, const std::vector<box>& places);
// The squares of the record, from the first, drawn on some output.
std::size_t shown(const application& app);

// --- wayland_input.cpp
void add_seat(application& app, wl_registry* registry, std::uint32_t name, std::uint32_t version);
bool remove_seat(application& app, std::uint32_t name);
// A surface of the client that goes: no seat may point to it any more.
void forget_surface(application& app, const wl_surface* surface);

}  // namespace windowing::wayland
