// SPDX-License-Identifier: MIT
// The X11 backend's tiles, the windows the squares are drawn into (what a
// square is, and why: xcb_backend.h).
//
// A tile is an override-redirect window whose background is a pixmap of its
// own, the squares drawn into it opaque; the server paints a tile from that
// background wherever it shows, so nothing of the client is needed to show
// it again. Its input shape, and but on XWayland its bounding shape, is the
// union of its squares, grown by each tick's new squares (SO_UNION). The
// pixmaps together are at most one screen of pixels, whatever the number of
// squares.
//
// The server shares a window's background pixmap rather than copy it (as
// the X.Org servers, XWayland and Xvfb among them, do), so drawing into the
// pixmap and clearing the part shows the new pixels.
//
// Each tile also carries _COMPTON_SHADOW = 0, so that a compositor that
// draws shadows leaves a 9 px dead pixel 9 px instead of a grey smudge, and
// the class "dead-pixels", so that a compositor's rules can name it (fading,
// for one).
#include <algorithm>
#include <bit>
#include <string_view>

#include "xcb_backend.h"

namespace windowing::x11 {
namespace {

// Small enough that a tile's shape stays a few thousand rectangles after an
// hour of squares; large enough that a screen has few (40 at 1920 by 1080),
// since a compositor pays for each window it draws.
constexpr int tile_side = 256;

// X's coordinates are 16-bit: tiles over all of them never need laying out
// anew, whatever size the screen takes.
constexpr tiling::box coordinate_space{0, 0, 32768, 32768};

// The class a compositor's rules can name the tiles by: instance, then class.
constexpr std::string_view window_class{"dead-pixels\0dead-pixels\0", 24};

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

std::uint32_t opaque_pixel(const tile_format& format, colour c)
{
    return format.opaque_alpha | into_mask(c.red, format.red_mask) | into_mask(c.green, format.green_mask) |
           into_mask(c.blue, format.blue_mask);
}

// Transparent where a compositor blends; black where nothing shows anyway.
constexpr std::uint32_t clear_pixel = 0;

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
    if (app.gc_foreground != pixel) {
        xcb_change_gc(app.connection.get(), app.gc, XCB_GC_FOREGROUND, &pixel);
        app.gc_foreground = pixel;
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
            xcb_poly_fill_rectangle(app.connection.get(), pixmap, app.gc,
                                    static_cast<std::uint32_t>(run.size()), run.data());
            run.clear();
        }
    }
}

void clear_pixmap(application& app, const tile& t)
{
    set_foreground(app, clear_pixel);
    const xcb_rectangle_t whole{0, 0, static_cast<std::uint16_t>(t.place.width),
                                static_cast<std::uint16_t>(t.place.height)};
    xcb_poly_fill_rectangle(app.connection.get(), t.pixmap, app.gc, 1, &whole);
}

// Where the tile shows and takes the pointer: its squares' parts, set anew
// or added to what it had.
void shape(application& app, const tile& t, xcb_shape_op_t operation, const std::vector<painted_part>& parts)
{
    std::vector<xcb_rectangle_t> rectangles;
    rectangles.reserve(parts.size());
    for (const painted_part& part : parts) {
        rectangles.push_back(part.rectangle);
    }
    const auto count = static_cast<std::uint32_t>(rectangles.size());
    xcb_connection_t* connection = app.connection.get();
    if (!app.format->whole) {
        xcb_shape_rectangles(connection, operation, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED,
                             t.window, 0, 0, count, rectangles.data());
    }
    xcb_shape_rectangles(connection, operation, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, t.window, 0,
                         0, count, rectangles.data());
}

// The parts in the pixels of their squares' colours.
std::vector<painted_part> painted(const application& app, const std::vector<tiling::part>& parts)
{
    std::vector<painted_part> painted;
    painted.reserve(parts.size());
    for (const tiling::part& part : parts) {
        const colour c = app.squares.look_of(app.squares[part.square]).background;
        painted.push_back({opaque_pixel(*app.format, c), rectangle_of(part.area)});
    }
    return painted;
}

xcb_colormap_t colormap_of_tiles(application& app)
{
    tile_format& format = *app.format;
    if (format.visual == app.screen->root_visual) {
        return app.screen->default_colormap;
    }
    if (format.colormap == XCB_NONE) {
        // Checked with the tick that needs it.
        format.colormap = xcb_generate_id(app.connection.get());
        app.unchecked.push_back(xcb_create_colormap_checked(
            app.connection.get(), XCB_COLORMAP_ALLOC_NONE, format.colormap, app.screen->root, format.visual));
    }
    return format.colormap;
}

// A new tile, its squares drawn in and its shape set before it is shown.
void make_tile(application& app, std::size_t index, const std::vector<painted_part>& parts)
{
    xcb_connection_t* connection = app.connection.get();
    auto made = std::make_unique<tile>();
    made->place = app.grid.tile(index);
    const auto width = static_cast<std::uint16_t>(made->place.width);
    const auto height = static_cast<std::uint16_t>(made->place.height);
    made->pixmap = xcb_generate_id(connection);
    made->window = xcb_generate_id(connection);
    if (made->window == static_cast<xcb_window_t>(-1)) {
        throw failure("the X server has no more ids for this client");
    }
    app.unchecked.push_back(xcb_create_pixmap_checked(connection, app.format->depth, made->pixmap,
                                                      app.screen->root, width, height));
    if (app.gc == XCB_NONE) {
        // A graphics context draws on drawables of the depth it was made
        // for: the first pixmap's, which every tile's shares.
        app.gc = xcb_generate_id(connection);
        const std::uint32_t values[] = {clear_pixel, 0};
        app.unchecked.push_back(xcb_create_gc_checked(connection, app.gc, made->pixmap,
                                                      XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values));
        app.gc_foreground = clear_pixel;
    }
    // A new pixmap's contents are undefined.
    clear_pixmap(app, *made);
    fill(app, made->pixmap, parts);

    // In the order of their bits in the value mask; another depth than the
    // root's needs a border colour and a colormap of its own.
    const std::uint32_t values[] = {
        made->pixmap, 0, 1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS, colormap_of_tiles(app)};
    app.unchecked.push_back(xcb_create_window_checked(
        connection, app.format->depth, made->window, app.screen->root,
        static_cast<std::int16_t>(made->place.x), static_cast<std::int16_t>(made->place.y), width, height, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, app.format->visual,
        XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK |
            XCB_CW_COLORMAP,
        values));
    shape(app, *made, XCB_SHAPE_SO_SET, parts);
    // Unchecked: a shadow drawn after all is no reason to stop.
    const std::uint32_t no_shadow = 0;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, made->window, app.shadow_atom, XCB_ATOM_CARDINAL,
                        32, 1, &no_shadow);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, made->window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                        8, static_cast<std::uint32_t>(window_class.size()), window_class.data());
    app.unchecked.push_back(xcb_map_window_checked(connection, made->window));
    app.tiles.add(index, std::move(made));
}

// New parts into a tile that is up: drawn, then repainted from the pixmap
// over the box that holds them, and added to its shape.
void add_to_tile(application& app, const tile& t, const std::vector<painted_part>& parts)
{
    fill(app, t.pixmap, parts);
    int left = parts.front().rectangle.x;
    int top = parts.front().rectangle.y;
    int right = left;
    int bottom = top;
    for (const painted_part& part : parts) {
        left = std::min<int>(left, part.rectangle.x);
        top = std::min<int>(top, part.rectangle.y);
        right = std::max(right, part.rectangle.x + part.rectangle.width);
        bottom = std::max(bottom, part.rectangle.y + part.rectangle.height);
    }
    // What shows already is painted anew now; what the shape adds, as the
    // server exposes it.
    xcb_clear_area(app.connection.get(), 0, t.window, static_cast<std::int16_t>(left),
                   static_cast<std::int16_t>(top), static_cast<std::uint16_t>(right - left),
                   static_cast<std::uint16_t>(bottom - top));
    shape(app, t, XCB_SHAPE_SO_UNION, parts);
}

tile_format format_for(const xcb_screen_t& screen, bool xwayland)
{
    // XWayland's tiles in a 32-bit visual, which its compositor blends.
    // Elsewhere in the root's: the X server composites a window of another
    // depth onto its parent by itself, as a whole box, bounding shape or not.
    tile_format format;
    for (auto depth = xcb_screen_allowed_depths_iterator(&screen); depth.rem > 0; xcb_depth_next(&depth)) {
        for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem > 0;
             xcb_visualtype_next(&visual)) {
            const xcb_visualtype_t& type = *visual.data;
            const bool argb =
                xwayland && depth.data->depth == 32 && type._class == XCB_VISUAL_CLASS_TRUE_COLOR;
            if (!argb && (format.visual != 0 || type.visual_id != screen.root_visual ||
                          type._class != XCB_VISUAL_CLASS_TRUE_COLOR)) {
                continue;
            }
            format.depth = depth.data->depth;
            format.visual = type.visual_id;
            format.red_mask = type.red_mask;
            format.green_mask = type.green_mask;
            format.blue_mask = type.blue_mask;
            format.opaque_alpha = argb ? ~(type.red_mask | type.green_mask | type.blue_mask) : 0;
            format.whole = argb;
            if (argb) {
                return format;
            }
        }
    }
    if (format.visual == 0) {
        throw failure("the X server's screen is not true-colour");
    }
    return format;
}

// Whether the server is XWayland, from the name of its first output.
bool is_xwayland(application& app)
{
    if (!app.outputs_asked) {
        return false;  // no RandR: not XWayland, which always has it
    }
    xcb_connection_t* connection = app.connection.get();
    const malloced<xcb_randr_get_screen_resources_current_reply_t> resources{
        xcb_randr_get_screen_resources_current_reply(connection, *app.outputs_asked, nullptr)};
    app.outputs_asked.reset();
    if (!resources || xcb_randr_get_screen_resources_current_outputs_length(resources.get()) == 0) {
        return false;
    }
    const malloced<xcb_randr_get_output_info_reply_t> output{xcb_randr_get_output_info_reply(
        connection,
        xcb_randr_get_output_info(connection,
                                  *xcb_randr_get_screen_resources_current_outputs(resources.get()),
                                  resources->config_timestamp),
        nullptr)};
    if (!output) {
        return false;
    }
    constexpr std::string_view prefix{"XWAYLAND"};
    const std::string_view name{
        reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get())),
        static_cast<std::size_t>(xcb_randr_get_output_info_name_length(output.get()))};
    return name.starts_with(prefix);
}

}  // namespace

void lay_out_tiles(application& app)
{
    app.grid = tiling::grid{coordinate_space, tile_side};
}

void draw_new_squares(application& app)
{
    if (app.drawn == app.squares.size()) {
        return;
    }
    if (!app.format) {
        app.format = format_for(*app.screen, is_xwayland(app));
    }
    // The new squares' parts, tile by tile: each tile changed once.
    const auto parts = tiling::parts_by_tile(app.squares, app.grid, app.drawn, app.squares.size());
    app.drawn = app.squares.size();
    // A compositor that hears of a new tile before its shape is set may
    // take it for a box (marco shadows the whole of it): other clients see
    // new tiles only once they are whole.
    const bool makes_tiles = std::any_of(parts.begin(), parts.end(), [&app](const auto& tile_parts) {
        return app.tiles.find(tile_parts.first) == nullptr;
    });
    std::optional<server_grab> grab;
    if (makes_tiles) {
        grab.emplace(app.connection.get());
    }
    for (const auto& [index, tile_parts] : parts) {
        if (const tile* t = app.tiles.find(index)) {
            add_to_tile(app, *t, painted(app, tile_parts));
        } else {
            make_tile(app, index, painted(app, tile_parts));
        }
    }
}

void redraw_places(application& app, const std::vector<tiling::box>& places)
{
    for (const std::size_t index : tiling::tiles_under(app.grid, places)) {
        const tile* t = app.tiles.find(index);
        if (t == nullptr) {
            continue;
        }
        const std::vector<painted_part> parts =
            painted(app, tiling::parts_within(app.squares, t->place, app.drawn));
        clear_pixmap(app, *t);
        fill(app, t->pixmap, parts);
        xcb_clear_area(app.connection.get(), 0, t->window, 0, 0, 0, 0);
        shape(app, *t, XCB_SHAPE_SO_SET, parts);
    }
}

void destroy_tiles(application& app)
{
    // Lowest first: each one then has fewer windows below it left for the
    // server to walk.
    for (const auto& t : app.tiles) {
        xcb_destroy_window(app.connection.get(), t->window);
        xcb_free_pixmap(app.connection.get(), t->pixmap);
    }
    app.tiles.clear();
}

}  // namespace windowing::x11
