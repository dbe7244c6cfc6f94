// SPDX-License-Identifier: MIT
// The X11 backend's squares in tiles, where a compositing manager draws the
// screen (what a square is there, and why: xcb_backend.h).
//
// A tile is an override-redirect window in the screen's 32-bit visual whose
// background is a pixmap of its own, transparent (all zero) but for the
// squares drawn into it opaque; the server repaints a square's part from
// that background when told to (ClearArea), so nothing of the client is
// needed to show it again. Its input shape is the union of its squares: a
// press beside them goes to the window below. The pixmaps together are at
// most one screen of 32-bit pixels, whatever the number of squares.
//
// The server shares a window's background pixmap rather than copy it (as
// the X.Org servers, XWayland and Xvfb among them, do), so drawing into the
// pixmap and clearing the part shows the new pixels.
#include <bit>
#include <utility>

#include "xcb_backend.h"

namespace windowing::x11 {
namespace {

// Small enough that a tile's input shape stays a few hundred rectangles
// after an hour of squares; large enough that a screen has few (40 at 1920
// by 1080), since a compositor pays for each window it draws.
constexpr int tile_side = 256;

constexpr std::uint32_t transparent = 0;

// A layout makes this many tiles at a time, that long apart: a screen of
// 40 tiles in a quarter of a second, one of 135 (3840 by 2160) in under a
// second, while the tiles it replaces stay up.
constexpr std::size_t tiles_at_a_time = 8;
constexpr std::chrono::milliseconds between_tiles{50};

// How long after a compositor's start its tiles are made: time for it to
// have redirected the windows and be watching them.
constexpr std::chrono::seconds compositor_settling{1};

// A channel of 8 bits into a visual's mask of it.
std::uint32_t into_mask(std::uint8_t value, std::uint32_t mask)
{
    if (mask == 0) {
        return 0;
    }
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    const std::uint32_t scaled =
        bits >= 8 ? std::uint32_t{value} << (bits - 8) : std::uint32_t{value} >> (8 - bits);
    return (scaled << shift) & mask;
}

std::uint32_t opaque_pixel(const application& app, colour c)
{
    const compositor_watch& watch = app.compositor;
    return watch.opaque_alpha | into_mask(c.red, watch.argb_red_mask) |
           into_mask(c.green, watch.argb_green_mask) | into_mask(c.blue, watch.argb_blue_mask);
}

xcb_rectangle_t rectangle_of(const tiling::box& part)
{
    return {static_cast<std::int16_t>(part.x), static_cast<std::int16_t>(part.y),
            static_cast<std::uint16_t>(part.width), static_cast<std::uint16_t>(part.height)};
}

// A part of a square over a tile, from the tile's corner, and its pixel.
struct painted_part {
    std::uint32_t pixel = 0;
    xcb_rectangle_t rectangle{};
};

void set_foreground(application& app, std::uint32_t pixel)
{
    if (app.tiled.gc_foreground != pixel) {
        xcb_change_gc(app.connection.get(), app.tiled.gc, XCB_GC_FOREGROUND, &pixel);
        app.tiled.gc_foreground = pixel;
    }
}

// Fills the parts into the pixmap, one request for each run of one pixel.
void fill(application& app, xcb_pixmap_t pixmap, const std::vector<painted_part>& parts)
{
    std::vector<xcb_rectangle_t> run;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        run.push_back(parts[i].rectangle);
        if (i + 1 == parts.size() || parts[i + 1].pixel != parts[i].pixel) {
            set_foreground(app, parts[i].pixel);
            xcb_poly_fill_rectangle(app.connection.get(), pixmap, app.tiled.gc,
                                    static_cast<std::uint32_t>(run.size()), run.data());
            run.clear();
        }
    }
}

std::vector<xcb_rectangle_t> rectangles_of(const std::vector<painted_part>& parts)
{
    std::vector<xcb_rectangle_t> rectangles;
    rectangles.reserve(parts.size());
    for (const painted_part& part : parts) {
        rectangles.push_back(part.rectangle);
    }
    return rectangles;
}

void set_shape(application& app, xcb_shape_op_t operation, xcb_shape_kind_t kind, xcb_window_t window,
               const std::vector<xcb_rectangle_t>& rectangles)
{
    xcb_shape_rectangles(app.connection.get(), operation, kind, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                         static_cast<std::uint32_t>(rectangles.size()), rectangles.data());
}

// The parts over a tile of the squares of the record from first to last.
std::vector<painted_part> parts_over(const application& app, const tiling::box& place, std::size_t first,
                                     std::size_t last)
{
    std::vector<painted_part> parts;
    for (std::size_t i = first; i < last; ++i) {
        const tiling::square& s = app.squares[i];
        if (!app.squares.is_drawn(s)) {
            continue;
        }
        const tiling::box part = tiling::part_within(s.place, place);
        if (!part.empty()) {
            parts.push_back({opaque_pixel(app, app.squares.look_of(s).background), rectangle_of(part)});
        }
    }
    return parts;
}

// A new tile, its squares drawn in before it is shown.
void make_tile(application& app, int column, int row, const std::vector<painted_part>& parts)
{
    xcb_connection_t* connection = app.connection.get();
    tiled_squares& tiled = app.tiled;
    auto made = std::make_unique<tile>();
    made->place = tiled.grid.tile(column, row);
    const auto width = static_cast<std::uint16_t>(made->place.width);
    const auto height = static_cast<std::uint16_t>(made->place.height);
    made->pixmap = xcb_generate_id(connection);
    app.unchecked.push_back(
        xcb_create_pixmap_checked(connection, 32, made->pixmap, app.screen->root, width, height));
    if (tiled.gc == XCB_NONE) {
        // A graphics context draws on drawables of the depth it was made
        // for: the first pixmap's, which every tile's shares.
        tiled.gc = xcb_generate_id(connection);
        const std::uint32_t values[] = {transparent, 0};
        app.unchecked.push_back(xcb_create_gc_checked(connection, tiled.gc, made->pixmap,
                                                      XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values));
        tiled.gc_foreground = transparent;
    }
    // A new pixmap's contents are undefined.
    set_foreground(app, transparent);
    const xcb_rectangle_t whole{0, 0, width, height};
    xcb_poly_fill_rectangle(connection, made->pixmap, tiled.gc, 1, &whole);
    fill(app, made->pixmap, parts);

    made->window = xcb_generate_id(connection);
    // In the order of their bits in the value mask.
    const std::uint32_t values[] = {made->pixmap, app.compositor.opaque_alpha, 1,
                                    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS,
                                    argb_colormap(app)};
    app.unchecked.push_back(xcb_create_window_checked(
        connection, 32, made->window, app.screen->root, static_cast<std::int16_t>(made->place.x),
        static_cast<std::int16_t>(made->place.y), width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
        app.compositor.argb_visual,
        XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK |
            XCB_CW_COLORMAP,
        values));
    const std::vector<xcb_rectangle_t> rectangles = rectangles_of(parts);
    set_shape(app, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, made->window, rectangles);
    if (tiled.cut_to_squares) {
        set_shape(app, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, made->window, rectangles);
    }
    ask_for_no_shadow(app, made->window);
    app.unchecked.push_back(xcb_map_window_checked(connection, made->window));
    tiled.tiles[tiled.grid.index(column, row)] = std::move(made);
}

// New parts into a tile that is up: drawn, then repainted from the pixmap
// over the box that holds them, and added to where it takes the pointer.
void add_to_tile(application& app, const tile& t, const std::vector<painted_part>& parts)
{
    fill(app, t.pixmap, parts);
    tiling::box changed{parts.front().rectangle.x, parts.front().rectangle.y, 0, 0};
    int right = changed.x;
    int bottom = changed.y;
    for (const painted_part& part : parts) {
        changed.x = std::min<int>(changed.x, part.rectangle.x);
        changed.y = std::min<int>(changed.y, part.rectangle.y);
        right = std::max(right, part.rectangle.x + part.rectangle.width);
        bottom = std::max(bottom, part.rectangle.y + part.rectangle.height);
    }
    xcb_clear_area(app.connection.get(), 0, t.window, static_cast<std::int16_t>(changed.x),
                   static_cast<std::int16_t>(changed.y), static_cast<std::uint16_t>(right - changed.x),
                   static_cast<std::uint16_t>(bottom - changed.y));
    const std::vector<xcb_rectangle_t> rectangles = rectangles_of(parts);
    set_shape(app, XCB_SHAPE_SO_UNION, XCB_SHAPE_SK_INPUT, t.window, rectangles);
    if (app.tiled.cut_to_squares) {
        set_shape(app, XCB_SHAPE_SO_UNION, XCB_SHAPE_SK_BOUNDING, t.window, rectangles);
    }
}

// What was shown before a new layout goes once the new tiles are up, in the
// same flush: the compositor never draws a frame without the squares.
void retire_what_was_shown(application& app)
{
    tiled_squares& tiled = app.tiled;
    xcb_connection_t* connection = app.connection.get();
    for (const auto& t : tiled.retiring_tiles) {
        xcb_destroy_window(connection, t->window);
        xcb_free_pixmap(connection, t->pixmap);
    }
    tiled.retiring_tiles.clear();
    if (tiled.retire_windows) {
        tiled.retire_windows = false;
        for_each_window(app, [&app, connection](xcb_window_t id, const window_run& /*run*/) {
            if (id != app.main_window) {
                xcb_destroy_window(connection, id);
            }
        });
        std::erase_if(app.windows, [&app](const window_run& run) { return run.first != app.main_window; });
    }
}

// A new grid over the screen as it is, its tiles to be made from the
// squares of the record up to now.
void begin_layout(application& app)
{
    tiled_squares& tiled = app.tiled;
    for (auto& t : tiled.tiles) {
        if (t) {
            tiled.retiring_tiles.push_back(std::move(t));
        }
    }
    tiled.grid = tiling::grid{{0, 0, app.size.width, app.size.height}, tile_side};
    tiled.tiles.clear();
    tiled.tiles.resize(tiled.grid.size());
    std::vector<bool> touched(tiled.grid.size());
    for (std::size_t i = 0; i < app.squares.size(); ++i) {
        const tiling::square& s = app.squares[i];
        if (app.squares.is_drawn(s)) {
            tiled.grid.for_each_under(
                s.place, [&](int column, int row) { touched[tiled.grid.index(column, row)] = true; });
        }
    }
    tiled.tiles_to_make.clear();
    for (std::size_t index = touched.size(); index-- > 0;) {
        if (touched[index]) {
            tiled.tiles_to_make.push_back(index);  // taken from the back: first row first
        }
    }
    tiled.squares_laid_out = app.squares.size();
    tiled.drawn = tiled.squares_laid_out;
    tiled.next_tiles_due = std::max(std::chrono::steady_clock::now(), tiled.layout_not_before);
    tiled.needs_layout = false;
}

// The next few tiles of the layout under way, if they are due; once the
// last is made, what they replace goes.
void go_on_with_layout(application& app)
{
    tiled_squares& tiled = app.tiled;
    const auto now = std::chrono::steady_clock::now();
    if (tiled.tiles_to_make.empty() || now < tiled.next_tiles_due) {
        return;
    }
    for (std::size_t made = 0; made < tiles_at_a_time && !tiled.tiles_to_make.empty(); ++made) {
        const std::size_t index = tiled.tiles_to_make.back();
        tiled.tiles_to_make.pop_back();
        const int columns = tiled.grid.columns();
        const int column = static_cast<int>(index % static_cast<std::size_t>(columns));
        const int row = static_cast<int>(index / static_cast<std::size_t>(columns));
        make_tile(app, column, row, parts_over(app, tiled.grid.tile(column, row), 0, tiled.squares_laid_out));
    }
    tiled.next_tiles_due = now + between_tiles;
    if (tiled.tiles_to_make.empty()) {
        retire_what_was_shown(app);
    }
}

}  // namespace

bool tiles_possible(const application& app)
{
    return app.tiled.shape_present && app.compositor.argb_visual != 0;
}

void draw_new_squares(application& app)
{
    tiled_squares& tiled = app.tiled;
    if (!tiled.active) {
        return;
    }
    if (tiled.needs_layout) {
        begin_layout(app);
    }
    go_on_with_layout(app);
    if (!tiled.tiles_to_make.empty()) {
        return;  // the squares made meanwhile are drawn once it is done
    }
    if (tiled.drawn < app.squares.size()) {
        // The new squares' parts, tile by tile: each tile changed once.
        std::vector<std::vector<painted_part>> parts(tiled.grid.size());
        for (std::size_t i = tiled.drawn; i < app.squares.size(); ++i) {
            const tiling::square& s = app.squares[i];
            if (!app.squares.is_drawn(s)) {
                continue;
            }
            const std::uint32_t pixel = opaque_pixel(app, app.squares.look_of(s).background);
            tiled.grid.for_each_under(s.place, [&](int column, int row) {
                const tiling::box part = tiling::part_within(s.place, tiled.grid.tile(column, row));
                parts[tiled.grid.index(column, row)].push_back({pixel, rectangle_of(part)});
            });
        }
        tiled.drawn = app.squares.size();
        for (int row = 0; row < tiled.grid.rows(); ++row) {
            for (int column = 0; column < tiled.grid.columns(); ++column) {
                const std::size_t index = tiled.grid.index(column, row);
                if (parts[index].empty()) {
                    continue;
                }
                if (tiled.tiles[index]) {
                    add_to_tile(app, *tiled.tiles[index], parts[index]);
                } else {
                    make_tile(app, column, row, parts[index]);
                }
            }
        }
    }
}

void redraw_place(application& app, const tiling::box& place)
{
    tiled_squares& tiled = app.tiled;
    if (!tiled.active || tiled.needs_layout || !tiled.tiles_to_make.empty()) {
        return;  // drawn from the record by the layout
    }
    xcb_connection_t* connection = app.connection.get();
    tiled.grid.for_each_under(place, [&](int column, int row) {
        const auto& t = tiled.tiles[tiled.grid.index(column, row)];
        if (!t) {
            return;
        }
        const std::vector<painted_part> parts = parts_over(app, t->place, 0, tiled.drawn);
        set_foreground(app, transparent);
        const xcb_rectangle_t whole{0, 0, static_cast<std::uint16_t>(t->place.width),
                                    static_cast<std::uint16_t>(t->place.height)};
        xcb_poly_fill_rectangle(connection, t->pixmap, tiled.gc, 1, &whole);
        fill(app, t->pixmap, parts);
        xcb_clear_area(connection, 0, t->window, 0, 0, 0, 0);
        const std::vector<xcb_rectangle_t> rectangles = rectangles_of(parts);
        set_shape(app, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, t->window, rectangles);
        if (tiled.cut_to_squares) {
            set_shape(app, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, t->window, rectangles);
        }
    });
}

void move_squares_into_tiles(application& app)
{
    tiled_squares& tiled = app.tiled;
    tiled.active = true;
    tiled.needs_layout = true;
    tiled.cut_to_squares = false;
    tiled.layout_not_before = std::chrono::steady_clock::now() + compositor_settling;
    // The squares' windows go once their tiles are up.
    tiled.retire_windows = true;
    std::fill(app.window_of_square.begin(), app.window_of_square.end(), XCB_NONE);
    app.new_windows.clear();
}

void cut_tiles_to_squares(application& app, bool cut)
{
    tiled_squares& tiled = app.tiled;
    if (tiled.cut_to_squares == cut) {
        return;
    }
    tiled.cut_to_squares = cut;
    if (!cut) {
        // Whole tiles for the compositor come anew, once it has settled;
        // the cut ones show the squares until then.
        tiled.needs_layout = true;
        tiled.layout_not_before = std::chrono::steady_clock::now() + compositor_settling;
        return;
    }
    // Those of a layout to come too: they show until it is done.
    for (const auto* tiles : {&tiled.tiles, &tiled.retiring_tiles}) {
        for (const auto& t : *tiles) {
            if (!t) {
                continue;
            }
            set_shape(app, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, t->window,
                      rectangles_of(parts_over(app, t->place, 0, tiled.drawn)));
        }
    }
}

int milliseconds_to_next_tiles(const application& app)
{
    if (app.tiled.tiles_to_make.empty()) {
        return -1;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(app.tiled.next_tiles_due -
                                                                   std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
}

std::optional<std::pair<const handler*, window>> press_on_tile(const application& app, const tile& t, int x,
                                                               int y)
{
    const auto pressed = app.squares.newest_at(t.place.x + x, t.place.y + y, app.tiled.drawn);
    if (!pressed) {
        return std::nullopt;
    }
    return std::pair{app.squares.look_of(app.squares[*pressed]).on_press, tiled_handle(*pressed)};
}

void destroy_tiles(application& app)
{
    // The stop destroys the squares' windows itself.
    app.tiled.tiles_to_make.clear();
    app.tiled.retire_windows = false;
    retire_what_was_shown(app);
    for (const auto& t : app.tiled.tiles) {
        if (t) {
            xcb_destroy_window(app.connection.get(), t->window);
        }
    }
    app.tiled.tiles.clear();
}

}  // namespace windowing::x11
