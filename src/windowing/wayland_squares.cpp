// SPDX-License-Identifier: MIT
// The Wayland backend's squares: the tiles of each output, their layer
// surfaces, buffers and input regions, and the drawing of squares into them
// (what a square is, and why: wayland_backend.h).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "wayland_backend.h"

namespace windowing::wayland {
namespace {

// Small enough that a tile's input region and damage stay cheap to copy
// however many squares it holds; large enough that an output has few (40 at
// 1920 by 1080), since sway 1.7 configures all of an output's layer
// surfaces whenever one of them is added.
constexpr int tile_side = 256;

// New tiles awaiting their first configure at a time: sway 1.7 configures
// every layer surface of the output at each new one, so a hundred made at
// once (an output laid out anew with thousands of squares up) would send
// thousands of configures in a burst that it drops a client for not reading
// in time.
constexpr int most_tiles_awaiting_configure = 2;

// Squares drawn between flushes: each is a few requests, and libwayland's
// buffer behind the socket holds 4 KiB, past which a request that finds the
// socket full ends the connection.
constexpr int draws_per_flush = 32;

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

std::uint32_t opaque_argb(colour c)
{
    return 0xff000000U | (std::uint32_t{c.red} << 16U) | (std::uint32_t{c.green} << 8U) |
           std::uint32_t{c.blue};
}

// The tile's place in the compositor's logical space.
box place_of(const tile& t)
{
    return {t.out->area.x + t.area.x, t.out->area.y + t.area.y, t.area.width, t.area.height};
}

// Logical pixels (from the output's corner) to buffer pixels at a scale in
// 120ths, rounded to the nearest: the same rounding everywhere, so that a
// square is as wide as it is high and tiles meet without a gap.
int to_buffer(int logical, int scale120)
{
    return static_cast<int>(std::floor(static_cast<double>(logical) * scale120 / 120.0 + 0.5));
}

// A tile's buffer pixels within the output's.
box buffer_area(const tile& t)
{
    const int left = to_buffer(t.area.x, t.scale120);
    const int top = to_buffer(t.area.y, t.scale120);
    return {left, top, to_buffer(t.area.x + t.area.width, t.scale120) - left,
            to_buffer(t.area.y + t.area.height, t.scale120) - top};
}

bool scales_by_fractions(const application& app)
{
    return app.viewporter && app.fractional_scale_manager;
}

// What the output's tiles are drawn at: the scale the compositor prefers for
// them where it says, else the output's whole one.
int scale120_of(const application& app, const output& out)
{
    if (scales_by_fractions(app) && out.preferred_scale120 > 0) {
        return out.preferred_scale120;
    }
    return out.area_scale * 120;
}

void preferred_scale(void* data, wp_fractional_scale_v1* /*fractional*/, std::uint32_t scale120)
{
    // kwin tells a new surface 1 before it is on the output, and the
    // output's scale once it is: only the second counts, and the output's
    // later tiles are made at it from the start.
    tile& t = *static_cast<tile*>(data);
    t.preferred_scale120 = static_cast<int>(scale120);
    if (t.on_output) {
        t.out->preferred_scale120 = t.preferred_scale120;
    }
}

constexpr wp_fractional_scale_v1_listener fractional_scale_events{
    .preferred_scale = preferred_scale,
};

void surface_enter(void* data, wl_surface* /*surface*/, wl_output* /*output*/)
{
    tile& t = *static_cast<tile*>(data);
    t.on_output = true;
    if (t.preferred_scale120 > 0) {
        t.out->preferred_scale120 = t.preferred_scale120;
    }
}

void surface_leave(void* /*data*/, wl_surface* /*surface*/, wl_output* /*output*/) {}

constexpr wl_surface_listener surface_events{
    .enter = surface_enter,
    .leave = surface_leave,
};

void layer_surface_configure(void* data, zwlr_layer_surface_v1* /*layer_surface*/, std::uint32_t serial,
                             std::uint32_t /*width*/, std::uint32_t /*height*/)
{
    // The size is the tile's own: anchored to one corner, it is never the
    // compositor's to choose. The latest configure is acknowledged with the
    // next commit (one covers the earlier ones).
    auto& t = *static_cast<tile*>(data);
    if (!t.configured) {
        --t.out->app->tiles_awaiting_configure;
    }
    t.configured = true;
    t.serial = serial;
    t.acknowledged = false;
}

void layer_surface_closed(void* data, zwlr_layer_surface_v1* /*layer_surface*/)
{
    // The compositor took the output's surfaces away (it was turned off, say):
    // none is made there again until the output changes.
    output& out = *static_cast<tile*>(data)->out;
    out.closed = true;
    drop_tiles(*out.app, out);
}

constexpr zwlr_layer_surface_v1_listener layer_surface_events{
    .configure = layer_surface_configure,
    .closed = layer_surface_closed,
};

// The shared memory behind a tile's buffer, transparent until drawn into.
void give_buffer(application& app, tile& t)
{
    const box pixels_area = buffer_area(t);
    const int width = pixels_area.width;
    const int height = pixels_area.height;
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4U;
    const file_descriptor memory{memfd_create("dead-pixels", MFD_CLOEXEC)};
    if (memory.get() < 0 || ftruncate(memory.get(), static_cast<off_t>(bytes)) != 0) {
        throw failure("cannot make shared memory for the squares");
    }
    void* pixels = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
    if (pixels == MAP_FAILED) {
        throw failure("cannot map shared memory for the squares");
    }
    t.memory.reset(pixels, bytes);
    // The request carries a copy of the descriptor, and the buffer keeps the
    // pool's memory: neither is needed after this.
    wl_shm_pool* pool = wl_shm_create_pool(app.shm.get(), memory.get(), static_cast<std::int32_t>(bytes));
    if (pool == nullptr) {
        throw failure("cannot share memory with the Wayland compositor");
    }
    t.buffer.reset(wl_shm_pool_create_buffer(pool, 0, width, height, width * 4, WL_SHM_FORMAT_ARGB8888));
    wl_shm_pool_destroy(pool);
    if (!t.buffer) {
        throw failure("cannot make a buffer");
    }
}

tile& make_tile(application& app, output& out, std::size_t index)
{
    auto made = std::make_unique<tile>();
    tile& t = *made;
    t.out = &out;
    const box place = out.grid.tile(index);
    t.area = {place.x - out.area.x, place.y - out.area.y, place.width, place.height};
    t.scale120 = scale120_of(app, out);
    t.surface.reset(wl_compositor_create_surface(app.compositor.get()));
    t.input.reset(wl_compositor_create_region(app.compositor.get()));
    if (!t.surface || !t.input) {
        throw failure("cannot make a Wayland surface");
    }
    // The user data leads a pointer's press to the tile.
    wl_surface_add_listener(t.surface.get(), &surface_events, &t);
    t.layer_surface.reset(
        zwlr_layer_shell_v1_get_layer_surface(app.layer_shell.get(), t.surface.get(), out.wl.get(),
                                              ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "dead-pixels"));
    if (!t.layer_surface) {
        throw failure("cannot make a layer surface");
    }
    zwlr_layer_surface_v1_add_listener(t.layer_surface.get(), &layer_surface_events, &t);
    zwlr_layer_surface_v1_set_anchor(t.layer_surface.get(),
                                     ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT);
    zwlr_layer_surface_v1_set_size(t.layer_surface.get(), static_cast<std::uint32_t>(t.area.width),
                                   static_cast<std::uint32_t>(t.area.height));
    zwlr_layer_surface_v1_set_margin(t.layer_surface.get(), t.area.y, 0, 0, t.area.x);
    // Panels' exclusive zones do not push it about; it never takes the focus.
    zwlr_layer_surface_v1_set_exclusive_zone(t.layer_surface.get(), -1);
    zwlr_layer_surface_v1_set_keyboard_interactivity(t.layer_surface.get(), 0);
    if (scales_by_fractions(app)) {
        // The buffer has the output's own pixels; the viewport says how big
        // the tile is in logical ones.
        t.viewport.reset(wp_viewporter_get_viewport(app.viewporter.get(), t.surface.get()));
        t.fractional.reset(wp_fractional_scale_manager_v1_get_fractional_scale(
            app.fractional_scale_manager.get(), t.surface.get()));
        if (!t.viewport || !t.fractional) {
            throw failure("cannot scale a Wayland surface");
        }
        wp_fractional_scale_v1_add_listener(t.fractional.get(), &fractional_scale_events, &t);
        wp_viewport_set_destination(t.viewport.get(), t.area.width, t.area.height);
    }
    give_buffer(app, t);
    // Without a buffer: the compositor answers with the first configure.
    wl_surface_commit(t.surface.get());
    t.made = std::chrono::steady_clock::now();
    ++app.tiles_awaiting_configure;
    return out.tiles.add(index, std::move(made));
}

void mark_dirty(application& app, tile& t)
{
    if (!t.dirty) {
        t.dirty = true;
        app.dirty_tiles.push_back(&t);
    }
}

// The part of a square (its place in the compositor's space) over the tile:
// its pixels, its share of the input region, and the damage.
void draw(application& app, tile& t, const box& place, colour background)
{
    const box tile_place = place_of(t);
    const box part = intersection(place, tile_place);
    if (!part.empty()) {
        wl_region_add(t.input.get(), part.x - tile_place.x, part.y - tile_place.y, part.width, part.height);
    }
    // The pixels: the whole square in the output's buffer pixels, then the
    // tile's share of it.
    const int scale120 = t.scale120;
    const box tile_pixels = buffer_area(t);
    const int square_left = to_buffer(place.x - t.out->area.x, scale120);
    const int square_top = to_buffer(place.y - t.out->area.y, scale120);
    const box pixels = intersection(
        {square_left, square_top, to_buffer(place.width, scale120), to_buffer(place.height, scale120)},
        tile_pixels);
    if (pixels.empty()) {
        return;
    }
    const int left = pixels.x - tile_pixels.x;
    const int top = pixels.y - tile_pixels.y;
    const auto stride = static_cast<std::size_t>(tile_pixels.width);
    const std::uint32_t pixel = opaque_argb(background);
    for (int row = top; row < top + pixels.height; ++row) {
        std::fill_n(
            t.memory.pixels() + static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(left),
            pixels.width, pixel);
    }
    if (!t.attached || t.viewport) {
        // Before its first buffer, the whole tile; through a viewport too:
        // told of a square's own part, in buffer or in logical pixels, kwin
        // 5.27 at scale 1.5 at times left part of a square by a tile's edge
        // unpainted. A tile is small, and this is the only compositor of the
        // tests that scales so.
        t.damaged_whole = true;
    } else if (app.compositor_version >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION) {
        wl_surface_damage_buffer(t.surface.get(), left, top, pixels.width, pixels.height);
    } else {
        // Only at whole scales: a compositor this old has no viewporter.
        const int scale = scale120 / 120;
        wl_surface_damage(t.surface.get(), left / scale, top / scale, (pixels.width + scale - 1) / scale,
                          (pixels.height + scale - 1) / scale);
    }
    if (++app.draws_since_flush >= draws_per_flush) {
        app.draws_since_flush = 0;
        flush_all(app);
    }
    mark_dirty(app, t);
}

// Where a square's pixels may reach past its last logical one: at a
// fractional scale, rounded, one buffer pixel, into the next tile.
int reach_of(const application& app)
{
    return scales_by_fractions(app) ? 1 : 0;
}

tile& tile_at(application& app, output& out, std::size_t index)
{
    tile* const found = out.tiles.find(index);
    return found != nullptr ? *found : make_tile(app, out, index);
}

// The squares made since the output's last into the tiles under them, as
// many as the tiles awaiting their first configure allow: a new tile's
// configure comes with one for every tile of the output on sway 1.7.
void draw_new_squares(application& app, output& out)
{
    if (out.closed) {
        out.drawn = app.squares.size();  // none is shown there until it changes
        return;
    }
    const tiling::new_tile_limit limit{[&out](std::size_t index) { return out.tiles.find(index) != nullptr; },
                                       app.tiles_awaiting_configure, most_tiles_awaiting_configure};
    const tiling::new_squares taken =
        tiling::take_new_squares(app.squares, out.grid, out.drawn, limit, reach_of(app));
    for (const auto& [index, parts] : taken.parts) {
        tile& t = tile_at(app, out, index);
        for (const tiling::part& part : parts) {
            const square& s = app.squares[part.square];
            draw(app, t, s.place, app.squares.look_of(s).background);
        }
    }
    out.drawn = taken.end;
}

// Everything a tile shows, drawn again from the record.
void redraw(application& app, tile& t)
{
    std::memset(t.memory.pixels(), 0, t.memory.bytes());
    t.input.reset(wl_compositor_create_region(app.compositor.get()));
    if (!t.input) {
        throw failure("cannot make a Wayland region");
    }
    t.damaged_whole = true;
    mark_dirty(app, t);
    for (const tiling::part& part :
         tiling::parts_within(app.squares, place_of(t), t.out->drawn, reach_of(app))) {
        const square& s = app.squares[part.square];
        draw(app, t, s.place, app.squares.look_of(s).background);
    }
}

void damage_whole(const application& app, const tile& t)
{
    if (app.compositor_version >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION) {
        const box pixels = buffer_area(t);
        wl_surface_damage_buffer(t.surface.get(), 0, 0, pixels.width, pixels.height);
    } else {
        wl_surface_damage(t.surface.get(), 0, 0, t.area.width, t.area.height);
    }
}

void commit(const application& app, tile& t)
{
    if (!t.acknowledged) {
        zwlr_layer_surface_v1_ack_configure(t.layer_surface.get(), t.serial);
        t.acknowledged = true;
    }
    // The region is copied as the request is made; the buffer is attached
    // anew so that a compositor that copies shared memory takes the new
    // pixels (one that reads them in place may show a square drawn here a
    // frame early, which only ever adds black).
    wl_surface_set_input_region(t.surface.get(), t.input.get());
    wl_surface_attach(t.surface.get(), t.buffer.get(), 0, 0);
    if (!t.attached && !t.viewport && app.compositor_version >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION) {
        wl_surface_set_buffer_scale(t.surface.get(), t.scale120 / 120);
    }
    if (t.damaged_whole || !t.attached) {
        damage_whole(app, t);
    }
    wl_surface_commit(t.surface.get());
    t.attached = true;
    t.damaged_whole = false;
    t.dirty = false;
}

// The output's tiles made anew for its area and scale as they are now.
void lay_out_tiles(application& app, output& out)
{
    drop_tiles(app, out);
    out.grid = tiling::grid{out.area, tile_side};
    out.drawn = 0;  // all of the record again, from the first
}

}  // namespace

void show_new_squares(application& app)
{
    for (const auto& out : app.outputs) {
        if (out->needs_layout) {
            out->needs_layout = false;
            lay_out_tiles(app, *out);
        }
        for (const auto& t : out->tiles) {
            if (t->on_output && t->preferred_scale120 > 0 && t->preferred_scale120 != t->scale120) {
                t->scale120 = t->preferred_scale120;
                give_buffer(app, *t);
                redraw(app, *t);
            }
        }
        draw_new_squares(app, *out);
    }
    // A new tile shows nothing before its first configure: the others wait
    // for it, so that every square of a tick shows at once and whole.
    if (std::any_of(app.dirty_tiles.begin(), app.dirty_tiles.end(),
                    [](const tile* t) { return !t->configured; })) {
        return;
    }
    for (tile* t : app.dirty_tiles) {
        commit(app, *t);
    }
    app.dirty_tiles.clear();
}

void drop_tiles(application& app, output& out)
{
    std::erase_if(app.dirty_tiles, [&out](const tile* t) { return t->out == &out; });
    for (const auto& t : out.tiles) {
        forget_surface(app, t->surface.get());
        app.tiles_awaiting_configure -= t->configured ? 0 : 1;
    }
    out.tiles.clear();
}

void redraw_places(application& app, const std::vector<box>& places)
{
    std::vector<box> reached;
    reached.reserve(places.size());
    for (const box& place : places) {
        reached.push_back({place.x, place.y, place.width + reach_of(app), place.height + reach_of(app)});
    }
    for (const auto& out : app.outputs) {
        // One about to be laid out anew is drawn from the record then.
        if (out->closed || out->needs_layout) {
            continue;
        }
        for (const std::size_t index : tiling::tiles_under(out->grid, reached)) {
            redraw(app, tile_at(app, *out, index));
        }
    }
}

std::size_t shown(const application& app)
{
    std::size_t most = 0;
    for (const auto& out : app.outputs) {
        most = std::max(most, out->drawn);
    }
    return most;
}

}  // namespace windowing::wayland
