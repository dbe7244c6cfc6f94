// SPDX-License-Identifier: MIT
// The Wayland backend's squares: the tiles of each output, their layer
// surfaces, buffers and input regions, and the drawing of squares into them
// (what a square is, and why: wayland_backend.h).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "wayland_backend.h"

namespace windowing::wayland {
namespace {

// Small enough that a tile's input region and damage stay cheap to copy
// however many squares it holds; large enough that an output has few (40 at
// 1920 by 1080), since sway 1.7 configures all of an output's layer
// surfaces whenever one of them is added.
constexpr int tile_side = 256;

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

void layer_surface_configure(void* data, zwlr_layer_surface_v1* /*layer_surface*/, std::uint32_t serial,
                             std::uint32_t /*width*/, std::uint32_t /*height*/)
{
    // The size is the tile's own: anchored to one corner, it is never the
    // compositor's to choose. The latest configure is acknowledged with the
    // next commit (one covers the earlier ones).
    auto& t = *static_cast<tile*>(data);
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
    const int width = t.area.width * t.scale;
    const int height = t.area.height * t.scale;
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

tile& make_tile(application& app, output& out, int column, int row)
{
    auto made = std::make_unique<tile>();
    tile& t = *made;
    t.out = &out;
    t.area = {column * tile_side, row * tile_side, std::min(tile_side, out.area.width - column * tile_side),
              std::min(tile_side, out.area.height - row * tile_side)};
    t.scale = out.area_scale;
    t.surface.reset(wl_compositor_create_surface(app.compositor.get()));
    t.input.reset(wl_compositor_create_region(app.compositor.get()));
    if (!t.surface || !t.input) {
        throw failure("cannot make a Wayland surface");
    }
    wl_surface_set_user_data(t.surface.get(), &t);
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
    give_buffer(app, t);
    // Without a buffer: the compositor answers with the first configure.
    wl_surface_commit(t.surface.get());
    auto& slot = out.tiles[static_cast<std::size_t>(row * out.columns + column)];
    slot = std::move(made);
    return *slot;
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
    if (part.empty()) {
        return;
    }
    const int left = part.x - tile_place.x;
    const int top = part.y - tile_place.y;
    wl_region_add(t.input.get(), left, top, part.width, part.height);
    const int scale = t.scale;
    const auto stride = static_cast<std::size_t>(t.area.width * scale);
    const std::uint32_t pixel = opaque_argb(background);
    for (int row = top * scale; row < (top + part.height) * scale; ++row) {
        std::fill_n(t.memory.pixels() + static_cast<std::size_t>(row) * stride +
                        static_cast<std::size_t>(left * scale),
                    part.width * scale, pixel);
    }
    if (!t.attached) {
        t.damaged_whole = true;
    } else if (app.compositor_version >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION) {
        wl_surface_damage_buffer(t.surface.get(), left * scale, top * scale, part.width * scale,
                                 part.height * scale);
    } else {
        wl_surface_damage(t.surface.get(), left, top, part.width, part.height);
    }
    mark_dirty(app, t);
}

bool is_drawn(const application& app, const square& s)
{
    return app.looks[s.look].painted && !s.hidden && !s.place.empty();
}

// Calls each for every tile of the output under the place, making those not
// there yet.
template <typename Each>
void for_tiles_under(application& app, output& out, const box& place, Each each)
{
    const box part = intersection(place, out.area);
    if (out.closed || part.empty()) {
        return;
    }
    const int first_column = (part.x - out.area.x) / tile_side;
    const int last_column = (part.x + part.width - 1 - out.area.x) / tile_side;
    const int first_row = (part.y - out.area.y) / tile_side;
    const int last_row = (part.y + part.height - 1 - out.area.y) / tile_side;
    for (int row = first_row; row <= last_row; ++row) {
        for (int column = first_column; column <= last_column; ++column) {
            auto& slot = out.tiles[static_cast<std::size_t>(row * out.columns + column)];
            each(slot ? *slot : make_tile(app, out, column, row));
        }
    }
}

void draw_on(application& app, output& out, const square& s)
{
    if (is_drawn(app, s)) {
        for_tiles_under(app, out, s.place,
                        [&](tile& t) { draw(app, t, s.place, app.looks[s.look].background); });
    }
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
    const box tile_place = place_of(t);
    for (std::size_t i = 0; i < app.squares_drawn; ++i) {
        const square& s = app.squares[i];
        if (is_drawn(app, s) && !intersection(s.place, tile_place).empty()) {
            draw(app, t, s.place, app.looks[s.look].background);
        }
    }
}

void damage_whole(const application& app, const tile& t)
{
    if (app.compositor_version >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION) {
        wl_surface_damage_buffer(t.surface.get(), 0, 0, t.area.width * t.scale, t.area.height * t.scale);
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
    if (!t.attached && app.compositor_version >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION) {
        wl_surface_set_buffer_scale(t.surface.get(), t.scale);
    }
    if (t.damaged_whole || !t.attached) {
        damage_whole(app, t);
    }
    wl_surface_commit(t.surface.get());
    t.attached = true;
    t.damaged_whole = false;
    t.dirty = false;
}

}  // namespace

void show_new_squares(application& app)
{
    for (; app.squares_drawn < app.squares.size(); ++app.squares_drawn) {
        for (const auto& out : app.outputs) {
            draw_on(app, *out, app.squares[app.squares_drawn]);
        }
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
        if (t) {
            forget_surface(app, t->surface.get());
        }
    }
    out.tiles.clear();
}

void lay_out_tiles(application& app, output& out)
{
    drop_tiles(app, out);
    out.columns = out.area.empty() ? 0 : (out.area.width + tile_side - 1) / tile_side;
    out.rows = out.area.empty() ? 0 : (out.area.height + tile_side - 1) / tile_side;
    out.tiles.resize(static_cast<std::size_t>(out.columns) * static_cast<std::size_t>(out.rows));
    for (std::size_t i = 0; i < app.squares_drawn; ++i) {
        draw_on(app, out, app.squares[i]);
    }
}

void redraw_place(application& app, const box& place)
{
    for (const auto& out : app.outputs) {
        for_tiles_under(app, *out, place, [&app](tile& t) { redraw(app, t); });
    }
}

std::optional<std::size_t> square_at(const application& app, int x, int y)
{
    for (std::size_t i = app.squares_drawn; i-- > 0;) {
        const square& s = app.squares[i];
        if (is_drawn(app, s) && s.place.contains(x, y)) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace windowing::wayland
