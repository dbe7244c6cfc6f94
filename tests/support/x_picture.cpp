// SPDX-License-Identifier: MIT
// What an X server shows (see x_picture.h).
#include "x_picture.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "deadline.h"
#include "x_reply.h"

namespace test_support {
namespace {

template <class T>
using Reply = XReply<T>;

struct ShownPart {
    int x = 0;  // on the screen
    int y = 0;
    int width = 0;
    int height = 0;
    xcb_get_image_cookie_t image{};
};

Rgb over(std::uint32_t source, int depth, Rgb below)
{
    if (depth == 24) {
        return rgb_of(source);
    }
    // Premultiplied: source + below * (1 - alpha), channel by channel.
    const std::uint32_t alpha = source >> 24U;
    const auto channel = [alpha](std::uint32_t from, std::uint8_t under) {
        return static_cast<std::uint8_t>(
            std::min<std::uint32_t>((from & 0xffU) + under * (255U - alpha) / 255U, 255U));
    };
    return {channel(source >> 16U, below.red), channel(source >> 8U, below.green),
            channel(source, below.blue)};
}

// A reply's pixels, 32 bits each in this machine's byte order (the server
// runs here), rows unpadded: count of them, or an error.
std::vector<std::uint32_t> values_of(xcb_get_image_reply_t* image, std::size_t count)
{
    if (static_cast<std::size_t>(xcb_get_image_data_length(image)) != count * 4) {
        throw std::runtime_error("an image of the X server is not 32 bits a pixel");
    }
    std::vector<std::uint32_t> values(count);
    std::memcpy(values.data(), xcb_get_image_data(image), count * 4);
    return values;
}

}  // namespace

Image root_image(xcb_connection_t* connection, xcb_window_t root, const Rect& area)
{
    // One request, which the server carries out whole before any other
    // client's: the image is of one moment. In parts, a compositor drawing
    // between them (the squares going at a stop) would show half a change.
    const Reply<xcb_get_image_reply_t> reply{xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(area.x),
                      static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height), ~0U),
        nullptr)};
    if (!reply) {
        throw std::runtime_error("cannot read the screen: GetImage of the root failed");
    }
    if (reply->depth != 24) {
        throw std::runtime_error("the root is of depth " + std::to_string(reply->depth) +
                                 ": only 24 is read");
    }
    Image image{area.width, area.height, black};
    const std::vector<std::uint32_t> values = values_of(reply.get(), image.pixels.size());
    std::transform(values.begin(), values.end(), image.pixels.begin(), rgb_of);
    return image;
}

std::uint32_t client_of(xcb_connection_t* connection, std::uint32_t id)
{
    return id & ~xcb_get_setup(connection)->resource_id_mask;
}

namespace {

// The windows on root that shown() accepts, lowest first, from a tree.
std::vector<xcb_window_t> shown_children(xcb_query_tree_reply_t* tree,
                                         const std::function<bool(xcb_window_t)>& shown)
{
    const xcb_window_t* children = xcb_query_tree_children(tree);
    std::vector<xcb_window_t> windows;
    std::copy_if(children, children + xcb_query_tree_children_length(tree), std::back_inserter(windows),
                 shown);
    return windows;
}

// One reading of the windows, and whether they stayed as they were while it
// was made: the same windows on the root in the same order, each of them
// mapped or not as at first, every image read.
struct WindowsRead {
    Image picture;
    bool steady = true;
};

WindowsRead read_windows(xcb_connection_t* connection, xcb_window_t root,
                         const std::function<bool(xcb_window_t)>& shown, Rgb background)
{
    std::vector<ShownPart> parts;
    WindowsRead read;
    Image& picture = read.picture;
    std::vector<xcb_window_t> windows;
    std::vector<std::uint8_t> map_states;
    xcb_query_tree_cookie_t tree_after{};
    std::vector<xcb_get_window_attributes_cookie_t> attributes_after;
    {
        const ServerGrab grab{connection};
        const xcb_get_geometry_cookie_t root_cookie = xcb_get_geometry(connection, root);
        const Reply<xcb_query_tree_reply_t> tree{
            xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr)};
        const Reply<xcb_get_geometry_reply_t> screen{
            xcb_get_geometry_reply(connection, root_cookie, nullptr)};
        if (!tree || !screen) {
            throw std::runtime_error("lost the connection to the X server");
        }
        picture.width = screen->width;
        picture.height = screen->height;
        windows = shown_children(tree.get(), shown);
        // Every request sent before any reply is read: one round trip for
        // thousands of windows, not one each.
        std::vector<std::pair<xcb_get_window_attributes_cookie_t, xcb_get_geometry_cookie_t>> asked;
        asked.reserve(windows.size());
        for (const xcb_window_t window : windows) {
            asked.emplace_back(xcb_get_window_attributes(connection, window),
                               xcb_get_geometry(connection, window));
        }
        map_states.resize(windows.size(), XCB_MAP_STATE_UNMAPPED);
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const Reply<xcb_get_window_attributes_reply_t> attributes{
                xcb_get_window_attributes_reply(connection, asked[i].first, nullptr)};
            const Reply<xcb_get_geometry_reply_t> geometry{
                xcb_get_geometry_reply(connection, asked[i].second, nullptr)};
            if (!attributes || !geometry) {
                read.steady = false;  // gone since the tree was read
                continue;
            }
            map_states[i] = attributes->map_state;
            if (attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
                attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
                continue;
            }
            // The inside of the window, borders left out, as far as it lies
            // on the screen (GetImage refuses anything beyond it).
            const int left = geometry->x + geometry->border_width;
            const int top = geometry->y + geometry->border_width;
            const int x0 = std::max(left, 0);
            const int y0 = std::max(top, 0);
            const int x1 = std::min(left + geometry->width, picture.width);
            const int y1 = std::min(top + geometry->height, picture.height);
            if (x1 <= x0 || y1 <= y0) {
                continue;
            }
            parts.push_back(
                {x0, y0, x1 - x0, y1 - y0,
                 xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, windows[i],
                               static_cast<std::int16_t>(x0 - left), static_cast<std::int16_t>(y0 - top),
                               static_cast<std::uint16_t>(x1 - x0), static_cast<std::uint16_t>(y1 - y0),
                               ~0U)});
        }
        // The windows again, after the images: what changed meanwhile shows.
        tree_after = xcb_query_tree(connection, root);
        attributes_after.reserve(windows.size());
        for (const xcb_window_t window : windows) {
            attributes_after.push_back(xcb_get_window_attributes(connection, window));
        }
        // The replies are read below, after the grab: they were made while
        // it held, where the server holds other clients off for it.
    }
    picture.pixels.assign(static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height),
                          background);
    for (const ShownPart& part : parts) {
        const Reply<xcb_get_image_reply_t> image{xcb_get_image_reply(connection, part.image, nullptr)};
        if (!image) {
            read.steady = false;  // unmapped or gone since its attributes were read
            continue;
        }
        if (image->depth != 24 && image->depth != 32) {
            throw std::runtime_error("a window of depth " + std::to_string(image->depth) +
                                     ": only 24 and 32 are read");
        }
        // Both depths are 32 bits a pixel.
        const std::vector<std::uint32_t> values = values_of(
            image.get(), static_cast<std::size_t>(part.width) * static_cast<std::size_t>(part.height));
        for (int y = 0; y < part.height; ++y) {
            for (int x = 0; x < part.width; ++x) {
                Rgb& below = picture.at(part.x + x, part.y + y);
                below = over(values[static_cast<std::size_t>(y) * static_cast<std::size_t>(part.width) +
                                    static_cast<std::size_t>(x)],
                             image->depth, below);
            }
        }
    }
    const Reply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(connection, tree_after, nullptr)};
    if (!tree) {
        throw std::runtime_error("lost the connection to the X server");
    }
    if (shown_children(tree.get(), shown) != windows) {
        read.steady = false;
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const Reply<xcb_get_window_attributes_reply_t> attributes{
            xcb_get_window_attributes_reply(connection, attributes_after[i], nullptr)};
        if (!attributes || attributes->map_state != map_states[i]) {
            read.steady = false;
        }
    }
    return read;
}

}  // namespace

Image picture_of_windows(xcb_connection_t* connection, xcb_window_t root,
                         const std::function<bool(xcb_window_t)>& shown, Rgb background)
{
    // Each reading takes a few milliseconds; windows that change more often
    // than that for this long are beyond what a picture can show.
    const auto deadline = deadline_in(std::chrono::seconds{30});
    int reads = 0;
    for (;;) {
        WindowsRead read = read_windows(connection, root, shown, background);
        ++reads;
        if (read.steady) {
            return std::move(read.picture);
        }
        if (Clock::now() > deadline) {
            throw std::runtime_error("the windows changed while each of " + std::to_string(reads) +
                                     " pictures of them was taken, for 30 s");
        }
    }
}

}  // namespace test_support
