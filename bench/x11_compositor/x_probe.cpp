// SPDX-License-Identifier: MIT
// The X11 compositor benchmark's looks at the X server (x_probe.h).
#include "x_probe.h"

#include <xcb/res.h>
#include <xcb/shape.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "x_picture.h"

namespace bench_x11 {

using test_support::XReply;

namespace {

// Takes the first screen of the setup, whatever screen number the display named, and every probe
// here finds its root through it. The pointer leads into the connection's own setup data, so it
// must not be used after the connection is closed.
xcb_screen_t* screen_of(xcb_connection_t* c)
{
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data;
}

// QueryTree lists children from the bottom of the stack up, unmapped ones included. That order is
// kept, since black_point walks the list from its end to meet the topmost window first.
std::vector<xcb_window_t> root_children(xcb_connection_t* c)
{
    const XReply<xcb_query_tree_reply_t> tree{
        xcb_query_tree_reply(c, xcb_query_tree(c, screen_of(c)->root), nullptr)};
    if (!tree) {
        throw std::runtime_error("QueryTree on the root failed: the X server is gone");
    }
    // The array lies inside the reply, which is freed on return, hence the copy into a vector.
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    return {children, children + xcb_query_tree_children_length(tree.get())};
}

// Opaque black: 24 bits of 0 in a 24-bit window; in a 32-bit one, alpha
// full too (a tile's transparent pixels are 0 all through).
bool is_black(std::uint32_t pixel, std::uint8_t depth)
{
    // A pixel of 0x00000000 is thus black at depth 24 and not at depth 32. The top byte of a
    // 24-bit pixel carries no colour, so it is masked off before the test.
    return depth == 32 ? pixel == 0xff000000U : (pixel & 0xffffffU) == 0;
}

// Counts on four bytes a pixel, the lowest byte first, and rows without padding, so that index is
// row * width + column. The bytes 00 00 00 ff give 0xff000000.
std::uint32_t pixel_at(const xcb_get_image_reply_t* image, int index)
{
    const std::uint8_t* data = xcb_get_image_data(image) + static_cast<std::ptrdiff_t>(4 * index);
    return std::uint32_t{data[0]} | (std::uint32_t{data[1]} << 8U) | (std::uint32_t{data[2]} << 16U) |
           (std::uint32_t{data[3]} << 24U);
}

// Filled as a whole by image_of, which hands it out once both replies are there and the image is
// long enough. Image and mask share one row-by-row index, which must stay below width * height.
struct window_image {
    XReply<xcb_get_geometry_reply_t> geometry;
    XReply<xcb_get_image_reply_t> image;
    // Which pixels are the window's: those in its bounding shape. The server
    // gives black for the rest of a cut window's box, which is not on the
    // screen at all.
    std::vector<bool> shown;

    bool black_at(int index) const
    {
        return shown[static_cast<std::size_t>(index)] &&
               is_black(pixel_at(image.get(), index), geometry->depth);
    }
};

// The window's bounding shape as a mask of its box (all of it if unshaped).
std::vector<bool> bounding_mask(xcb_connection_t* c, xcb_window_t window, int width, int height)
{
    const auto area = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const XReply<xcb_shape_get_rectangles_reply_t> shape{xcb_shape_get_rectangles_reply(
        c, xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_BOUNDING), nullptr)};
    // Without a reply the whole box counts as shown. An unshaped window normally does get a reply,
    // with one rectangle over all of it, and ends up with the same mask.
    if (!shape) {
        return std::vector<bool>(area, true);
    }
    std::vector<bool> mask(area, false);
    const xcb_rectangle_t* rectangles = xcb_shape_get_rectangles_rectangles(shape.get());
    const int count = xcb_shape_get_rectangles_rectangles_length(shape.get());
    for (int k = 0; k < count; ++k) {
        const xcb_rectangle_t& r = rectangles[k];
        // Shape rectangles are relative to the window and may reach outside its box, so each is
        // clipped before it is used as an index. One with x = -2 and a width of 5 marks columns 0
        // to 2.
        for (int y = std::max(0, int{r.y}); y < std::min(height, r.y + r.height); ++y) {
            for (int x = std::max(0, int{r.x}); x < std::min(width, r.x + r.width); ++x) {
                mask[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                     static_cast<std::size_t>(x)] = true;
            }
        }
    }
    return mask;
}

// A viewable window's contents, 32 bits a pixel; nothing if it is not.
std::optional<window_image> image_of(xcb_connection_t* c, xcb_window_t window)
{
    const XReply<xcb_get_window_attributes_reply_t> attributes{
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr)};
    window_image w{
        XReply<xcb_get_geometry_reply_t>{xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr)},
        nullptr,
        {}};
    // A window can go between being listed and being asked about, so a null reply means "nothing
    // to see" here and not an error. The server refuses GetImage on a window that is not viewable.
    if (!attributes || !w.geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
        return std::nullopt;
    }
    w.image.reset(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, w.geometry->width, w.geometry->height, ~0U),
        nullptr));
    // Ensures that pixel_at can read four bytes at every index. A 10 x 10 window needs 400 bytes;
    // at 16 bits a pixel it would bring 200 and is passed over.
    if (!w.image || xcb_get_image_data_length(w.image.get()) < 4 * w.geometry->width * w.geometry->height) {
        return std::nullopt;
    }
    w.shown = bounding_mask(c, window, w.geometry->width, w.geometry->height);
    return w;
}

}  // namespace

std::set<std::uint32_t> clients_on_root(xcb_connection_t* c)
{
    // Client 0 is the server itself, and the second entry is this connection, which may have no
    // window on the root yet. The loop adds a client for having a root child now; one that is
    // connected without a window is not found.
    std::set<std::uint32_t> clients{0, client_of(c, xcb_get_setup(c)->resource_id_base)};
    for (const xcb_window_t window : root_children(c)) {
        clients.insert(client_of(c, window));
    }
    return clients;
}

// Keeps the bottom-to-top order that black_point asks for. Windows not mapped yet are in the list
// as well, and image_of passes over them later.
std::vector<xcb_window_t> windows_of_others(xcb_connection_t* c, const std::set<std::uint32_t>& not_theirs)
{
    std::vector<xcb_window_t> windows;
    for (const xcb_window_t window : root_children(c)) {
        if (!not_theirs.contains(client_of(c, window))) {
            windows.push_back(window);
        }
    }
    return windows;
}

// Looks at the contents of the given windows and nothing else: whether some other window covers
// the point found is not tested.
std::optional<bench_harness::Point> black_point(xcb_connection_t* c,
                                                const std::vector<xcb_window_t>& lowest_first)
{
    const xcb_screen_t* screen = screen_of(c);
    // NOLINTNEXTLINE(modernize-loop-convert): clang 14 cannot parse std::ranges::reverse_view
    for (auto it = lowest_first.rbegin(); it != lowest_first.rend(); ++it) {
        const std::optional<window_image> w = image_of(c, *it);
        if (!w) {
            continue;
        }
        const int width = w->geometry->width;
        for (int index = 0; index < width * w->geometry->height; ++index) {
            // Turns the index back into a column and a row, then adds the window's place, which
            // for a child of the root is its place on the screen. In a window 10 wide at (100,
            // 50), index 23 is column 3 of row 2, so (103, 52).
            const int x = w->geometry->x + index % width;
            const int y = w->geometry->y + index / width;
            // A square may hang over the screen's edge, and a point out there could not be
            // clicked. The last column on the screen is the width less one.
            if (x >= 0 && y >= 0 && x < screen->width_in_pixels && y < screen->height_in_pixels &&
                w->black_at(index)) {
                return bench_harness::Point{x, y};
            }
        }
    }
    return std::nullopt;
}

long black_pixels_in(xcb_connection_t* c, const std::vector<xcb_window_t>& windows)
{
    long black = 0;
    for (const xcb_window_t window : windows) {
        const std::optional<window_image> w = image_of(c, window);
        // A window that could not be read ends the loop at once and adds nothing.
        for (int index = 0; w && index < w->geometry->width * w->geometry->height; ++index) {
            black += w->black_at(index) ? 1 : 0;
        }
    }
    return black;
}

long black_pixels_on_screen(xcb_connection_t* c, bench_harness::Point pointer)
{
    const xcb_screen_t* screen = screen_of(c);
    // The cursor, drawn by the server, is black in part.
    constexpr int cursor_reach = 32;
    // The square left out is 65 px wide with the pointer in its middle: at x = 100 it covers
    // columns 68 to 132. Squares that lie under it are left out of the count too.
    return test_support::black_pixels(
        test_support::root_image(c, screen->root, {0, 0, screen->width_in_pixels, screen->height_in_pixels}),
        {{pointer.x - cursor_reach, pointer.y - cursor_reach, 2 * cursor_reach + 1, 2 * cursor_reach + 1}});
}

long bounding_rectangles(xcb_connection_t* c, const std::vector<xcb_window_t>& windows)
{
    long rectangles = 0;
    for (const xcb_window_t window : windows) {
        const XReply<xcb_shape_get_rectangles_reply_t> shape{xcb_shape_get_rectangles_reply(
            c, xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_BOUNDING), nullptr)};
        // A failed reply adds 0 here, whereas bounding_mask takes it for a whole box.
        rectangles += shape ? xcb_shape_get_rectangles_rectangles_length(shape.get()) : 0;
    }
    return rectangles;
}

std::optional<std::uint64_t> pixmap_bytes_of(xcb_connection_t* c, std::uint32_t id)
{
    const auto* extension = xcb_get_extension_data(c, &xcb_res_id);
    // XCB shuts the connection down when a request of an absent extension is sent, so its presence
    // has to be settled first.
    if (extension == nullptr || extension->present == 0) {
        return std::nullopt;
    }
    const XReply<xcb_res_query_client_pixmap_bytes_reply_t> bytes{
        xcb_res_query_client_pixmap_bytes_reply(c, xcb_res_query_client_pixmap_bytes(c, id), nullptr)};
    if (!bytes) {
        return std::nullopt;
    }
    // The count comes in two 32-bit halves. The upper one is widened before the shift, which would
    // otherwise be too wide for its type: an overflow of 1 with 5 bytes is 4294967301.
    return (std::uint64_t{bytes->bytes_overflow} << 32U) | bytes->bytes;
}

xcb_window_t selection_owner(xcb_connection_t* c, const std::string& selection)
{
    // The 0 has the server create the atom if nobody has used the name yet, so an unused name
    // leads to an answer of no owner and not to an error.
    const XReply<xcb_intern_atom_reply_t> atom{xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(selection.size()), selection.c_str()), nullptr)};
    if (!atom) {
        return XCB_NONE;
    }
    const XReply<xcb_get_selection_owner_reply_t> owner{
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr)};
    return owner ? owner->owner : xcb_window_t{XCB_NONE};
}

xcb_window_t map_white_backdrop(xcb_connection_t* c)
{
    const xcb_screen_t* screen = screen_of(c);
    const xcb_window_t window = xcb_generate_id(c);
    const std::array<std::uint32_t, 1> values{screen->white_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL, values.data());
    // With no sibling named, this mode puts the window below all the others. It is not
    // override-redirect, so a window manager, if one runs, gets the restacking and the mapping as
    // requests to handle.
    const std::uint32_t bottom = XCB_STACK_MODE_BELOW;
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &bottom);
    xcb_map_window(c, window);
    // Sends the requests without waiting: the window may not be mapped yet when this returns,
    // unlike with map_window_under.
    xcb_flush(c);
    return window;
}

xcb_window_t map_window_under(xcb_connection_t* c, int x, int y, int width, int height)
{
    const xcb_screen_t* screen = screen_of(c);
    const xcb_window_t window = xcb_generate_id(c);
    // In the order of the value mask's bits: back pixel, override-redirect.
    const std::array<std::uint32_t, 2> values{0x808080, 1};
    // Places and sizes travel as 16 bits, so they must fit, and the width and height must not be
    // 0. A refused request goes unnoticed here, as round_trip tells no more than whether the
    // connection is alive.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values.data());
    xcb_map_window(c, window);
    if (!bench_xcb::round_trip(c)) {
        throw std::runtime_error("the X server is gone");
    }
    return window;
}

void move_window(xcb_connection_t* c, xcb_window_t window, int x, int y)
{
    // The values follow the mask's bit order, x before y. A negative place survives the cast: the
    // server reads the low 16 bits as a signed number.
    const std::array<std::uint32_t, 2> place{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place.data());
    if (!bench_xcb::round_trip(c)) {
        throw std::runtime_error("the X server is gone");
    }
}

}  // namespace bench_x11
