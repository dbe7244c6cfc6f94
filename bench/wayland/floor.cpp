// SPDX-License-Identifier: MIT
// The floor: a minimal raw-libwayland client of the program's design, what
// the windowing layer's work per square is set against.
//
// The output (the first one announced) is covered, as squares first touch
// them, by tiles of 256 by 256 logical pixels, clipped at its right and
// bottom edges. A tile is a wl_surface with a layer surface on the overlay
// layer, anchored top-left and placed by its margins, its size the tile's,
// exclusive zone -1, no keyboard; it is first committed without a buffer,
// and at its first configure gets its own pool (a memfd) of one ARGB buffer
// at the output's scale, all transparent. A square is drawn black into every
// tile it touches and added to that tile's input region (one wl_region kept
// per tile); each touched tile then gets its input region, the same buffer
// again, the square's damage and a commit, all flushed together. Nothing is
// double-buffered: new squares only add black pixels.
//
// The stop destroys every tile's layer surface and surface and waits for
// one round trip; then the client frees the rest and hangs up.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "clients.h"
#include "probe.h"
#include "script.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"

namespace bench_wayland {
namespace {

constexpr int tile_side = 256;
constexpr std::uint32_t black = 0xFF000000;

struct box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool empty() const { return width <= 0 || height <= 0; }
};

box intersection(const box& a, const box& b)
{
    const int left = std::max(a.x, b.x);
    const int top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width);
    const int bottom = std::min(a.y + a.height, b.y + b.height);
    return {left, top, right - left, bottom - top};
}

struct floor_client;

struct tile {
    floor_client* owner = nullptr;
    box area;  // on the output, logical pixels
    wl_surface* surface = nullptr;
    zwlr_layer_surface_v1* layer_surface = nullptr;
    wl_region* input = nullptr;
    wl_shm_pool* pool = nullptr;
    wl_buffer* buffer = nullptr;
    std::uint32_t* pixels = nullptr;
    std::size_t bytes = 0;
    int stride = 0;  // in pixels
    bool configured = false;
};

struct floor_client {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    zwlr_layer_shell_v1* shell = nullptr;
    wl_output* output = nullptr;
    int mode_width = 0;
    int mode_height = 0;
    int scale = 1;
    int columns = 0;
    int rows = 0;
    std::vector<std::unique_ptr<tile>> tiles;  // by row, then column; null until touched

    int width() const { return mode_width / scale; }
    std::unique_ptr<tile>& tile_at(int column, int row)
    {
        return tiles[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) +
                     static_cast<std::size_t>(column)];
    }
    int height() const { return mode_height / scale; }
};

[[noreturn]] void lost()
{
    throw std::runtime_error("the floor lost its connection to the compositor");
}

// --- Tiles -------------------------------------------------------------

void give_buffer(tile& t)
{
    const int scale = t.owner->scale;
    const int width = t.area.width * scale;
    const int height = t.area.height * scale;
    t.stride = width;
    t.bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    const int fd = memfd_create("floor-tile", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(t.bytes)) != 0) {
        throw std::runtime_error("the floor has no shared memory");
    }
    void* mapped = mmap(nullptr, t.bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        close(fd);
        throw std::runtime_error("the floor cannot map its shared memory");
    }
    // A new memfd reads as zeros: the buffer starts out transparent.
    t.pixels = static_cast<std::uint32_t*>(mapped);
    t.pool = wl_shm_create_pool(t.owner->shm, fd, static_cast<std::int32_t>(t.bytes));
    close(fd);
    t.buffer = wl_shm_pool_create_buffer(t.pool, 0, width, height, width * 4, WL_SHM_FORMAT_ARGB8888);
    wl_surface_set_buffer_scale(t.surface, scale);
}

void tile_configure(void* data, zwlr_layer_surface_v1* layer_surface, std::uint32_t serial,
                    std::uint32_t /*width*/, std::uint32_t /*height*/)
{
    auto& t = *static_cast<tile*>(data);
    zwlr_layer_surface_v1_ack_configure(layer_surface, serial);
    if (!t.configured) {
        t.configured = true;
        give_buffer(t);
    }
}

void tile_closed(void* /*data*/, zwlr_layer_surface_v1* /*layer_surface*/) {}

constexpr zwlr_layer_surface_v1_listener tile_events{tile_configure, tile_closed};

tile& make_tile(floor_client& f, int column, int row)
{
    auto made = std::make_unique<tile>();
    tile& t = *made;
    t.owner = &f;
    t.area = intersection({column * tile_side, row * tile_side, tile_side, tile_side},
                          {0, 0, f.width(), f.height()});
    t.surface = wl_compositor_create_surface(f.compositor);
    t.layer_surface = zwlr_layer_shell_v1_get_layer_surface(f.shell, t.surface, f.output,
                                                            ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "floor");
    zwlr_layer_surface_v1_add_listener(t.layer_surface, &tile_events, &t);
    zwlr_layer_surface_v1_set_anchor(t.layer_surface,
                                     ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT);
    zwlr_layer_surface_v1_set_margin(t.layer_surface, t.area.y, 0, 0, t.area.x);
    zwlr_layer_surface_v1_set_size(t.layer_surface, static_cast<std::uint32_t>(t.area.width),
                                   static_cast<std::uint32_t>(t.area.height));
    zwlr_layer_surface_v1_set_exclusive_zone(t.layer_surface, -1);
    zwlr_layer_surface_v1_set_keyboard_interactivity(t.layer_surface, 0);
    t.input = wl_compositor_create_region(f.compositor);
    wl_surface_commit(t.surface);
    f.tile_at(column, row) = std::move(made);
    return t;
}

void flush(floor_client& f)
{
    while (wl_display_flush(f.display) < 0) {
        if (errno != EAGAIN) {
            lost();
        }
        pollfd out{wl_display_get_fd(f.display), POLLOUT, 0};
        poll(&out, 1, -1);
    }
}

// Reads the compositor until timeout_ms has passed (0: what is there now).
// With the standard input watched too, returns as soon as it is readable.
void read_compositor(floor_client& f, int timeout_ms, bool watch_input)
{
    const std::int64_t deadline = probe::nanoseconds(CLOCK_MONOTONIC) + std::int64_t{timeout_ms} * 1'000'000;
    for (;;) {
        while (wl_display_prepare_read(f.display) != 0) {
            if (wl_display_dispatch_pending(f.display) < 0) {
                lost();
            }
        }
        flush(f);
        // Rounded up: a wait cut short would spin through the last millisecond.
        const std::int64_t left = deadline - probe::nanoseconds(CLOCK_MONOTONIC);
        const int wait_ms =
            watch_input ? -1 : static_cast<int>((std::max<std::int64_t>(left, 0) + 999'999) / 1'000'000);
        pollfd fds[2] = {{wl_display_get_fd(f.display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int ready = poll(fds, watch_input ? 2 : 1, wait_ms);
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            if (wl_display_read_events(f.display) < 0) {
                lost();
            }
        } else {
            wl_display_cancel_read(f.display);
        }
        if (wl_display_dispatch_pending(f.display) < 0) {
            lost();
        }
        if ((watch_input && ready > 0 && fds[1].revents != 0) ||
            (!watch_input && probe::nanoseconds(CLOCK_MONOTONIC) >= deadline)) {
            return;
        }
    }
}

// A square of side `side` at (x, y) on the output, in one commit per tile
// it touches.
void floor_square(floor_client& f, int x, int y, int side)
{
    const box square = intersection({x, y, side, side}, {0, 0, f.width(), f.height()});
    if (square.empty()) {
        return;
    }
    const int first_column = square.x / tile_side;
    const int last_column = (square.x + square.width - 1) / tile_side;
    const int first_row = square.y / tile_side;
    const int last_row = (square.y + square.height - 1) / tile_side;
    std::vector<tile*> touched;
    bool awaiting_configure = false;
    for (int row = first_row; row <= last_row; ++row) {
        for (int column = first_column; column <= last_column; ++column) {
            std::unique_ptr<tile>& t = f.tile_at(column, row);
            touched.push_back(t ? t.get() : &make_tile(f, column, row));
            awaiting_configure = awaiting_configure || !touched.back()->configured;
        }
    }
    if (awaiting_configure) {
        flush(f);
    }
    while (std::any_of(touched.begin(), touched.end(), [](const tile* t) { return !t->configured; })) {
        if (wl_display_dispatch(f.display) < 0) {
            lost();
        }
    }
    for (tile* t : touched) {
        const box on_tile = intersection(square, t->area);
        const box local{on_tile.x - t->area.x, on_tile.y - t->area.y, on_tile.width, on_tile.height};
        const int scale = f.scale;
        for (int row = local.y * scale; row < (local.y + local.height) * scale; ++row) {
            std::uint32_t* line = t->pixels + static_cast<std::ptrdiff_t>(row) * t->stride;
            std::fill(line + static_cast<std::ptrdiff_t>(local.x) * scale,
                      line + static_cast<std::ptrdiff_t>(local.x + local.width) * scale, black);
        }
        wl_region_add(t->input, local.x, local.y, local.width, local.height);
        wl_surface_set_input_region(t->surface, t->input);
        wl_surface_attach(t->surface, t->buffer, 0, 0);
        wl_surface_damage_buffer(t->surface, local.x * scale, local.y * scale, local.width * scale,
                                 local.height * scale);
        wl_surface_commit(t->surface);
    }
}

// Every tile off the screen in one round trip; then the rest freed.
void floor_stop(floor_client& f, const script& driver)
{
    for (const auto& t : f.tiles) {
        if (t) {
            zwlr_layer_surface_v1_destroy(t->layer_surface);
            wl_surface_destroy(t->surface);
        }
    }
    if (wl_display_roundtrip(f.display) < 0) {
        lost();
    }
    driver.stopped();
    for (const auto& t : f.tiles) {
        if (t) {
            if (t->buffer != nullptr) {
                wl_buffer_destroy(t->buffer);
                wl_shm_pool_destroy(t->pool);
                munmap(t->pixels, t->bytes);
            }
            wl_region_destroy(t->input);
        }
    }
    f.tiles.clear();
}

// --- The connection --------------------------------------------------------

void output_mode(void* data, wl_output* /*output*/, std::uint32_t flags, std::int32_t width,
                 std::int32_t height, std::int32_t /*refresh*/)
{
    if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
        static_cast<floor_client*>(data)->mode_width = width;
        static_cast<floor_client*>(data)->mode_height = height;
    }
}

void output_scale(void* data, wl_output* /*output*/, std::int32_t factor)
{
    static_cast<floor_client*>(data)->scale = std::max(1, factor);
}

constexpr wl_output_listener output_events{
    [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, const char*,
       const char*, std::int32_t) {},
    output_mode,
    [](void*, wl_output*) {},
    output_scale,
    [](void*, wl_output*, const char*) {},
    [](void*, wl_output*, const char*) {},
};

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t /*version*/)
{
    auto& f = *static_cast<floor_client*>(data);
    const std::string_view offered{interface};
    if (offered == wl_compositor_interface.name && f.compositor == nullptr) {
        f.compositor =
            static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    } else if (offered == wl_shm_interface.name && f.shm == nullptr) {
        f.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (offered == zwlr_layer_shell_v1_interface.name && f.shell == nullptr) {
        f.shell = static_cast<zwlr_layer_shell_v1*>(
            wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, 1));
    } else if (offered == wl_output_interface.name && f.output == nullptr) {
        f.output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 2));
        wl_output_add_listener(f.output, &output_events, &f);
    }
}

constexpr wl_registry_listener registry_events{global, [](void*, wl_registry*, std::uint32_t) {}};

void connect(floor_client& f)
{
    f.display = wl_display_connect(nullptr);
    if (f.display == nullptr) {
        throw std::runtime_error("the floor cannot connect to the compositor");
    }
    f.registry = wl_display_get_registry(f.display);
    wl_registry_add_listener(f.registry, &registry_events, &f);
    // The globals, then what the output says of itself.
    if (wl_display_roundtrip(f.display) < 0 || wl_display_roundtrip(f.display) < 0) {
        lost();
    }
    if (f.compositor == nullptr || f.shm == nullptr || f.shell == nullptr || f.output == nullptr ||
        f.width() <= 0 || f.height() <= 0) {
        throw std::runtime_error("the compositor lacks what the floor needs");
    }
    f.columns = (f.width() + tile_side - 1) / tile_side;
    f.rows = (f.height() + tile_side - 1) / tile_side;
    f.tiles.resize(static_cast<std::size_t>(f.columns) * static_cast<std::size_t>(f.rows));
}

void disconnect(floor_client& f)
{
    wl_output_destroy(f.output);
    zwlr_layer_shell_v1_destroy(f.shell);
    wl_shm_destroy(f.shm);
    wl_compositor_destroy(f.compositor);
    wl_registry_destroy(f.registry);
    wl_display_disconnect(f.display);
}

}  // namespace

int run_floor(bool start_only)
{
    floor_client f;
    connect(f);
    probe::square_drawer draw;
    script driver;
    for (long made = 0;;) {
        const step next =
            start_only ? step{made < 1 ? step_kind::make : step_kind::stop, 0} : driver.next(made);
        if (next.kind == step_kind::stop) {
            break;
        }
        if (next.kind == step_kind::wait) {
            read_compositor(f, 0, true);
            continue;
        }
        const int side = draw.side();
        const int x = draw.coordinate(f.width());
        const int y = draw.coordinate(f.height());
        floor_square(f, x, y, side);
        flush(f);
        read_compositor(f, next.pace_ms, false);
        ++made;
    }
    floor_stop(f, driver);
    disconnect(f);
    return 0;
}

}  // namespace bench_wayland
