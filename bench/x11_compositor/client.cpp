// SPDX-License-Identifier: MIT
// bench_x11_client: the two minimal raw-XCB designs the X11 compositor
// benchmark measures the program against.
//
//   bench_x11_client windows       a window per square: override-redirect, in
//                                  the root's visual, black background
//   bench_x11_client tiles SIZE    squares in tiles: override-redirect windows
//                                  of SIZE x SIZE on a grid over the root, in
//                                  the 32-bit TrueColor visual, made when the
//                                  first square touches them; a 32-bit
//                                  background pixmap cleared to transparent,
//                                  each square drawn into it opaque black and
//                                  its part of the window cleared (no
//                                  exposures) so that the server repaints it;
//                                  an input shape that starts empty and takes
//                                  each square's part (so that a click beside
//                                  the squares goes to the window below);
//                                  _COMPTON_SHADOW 0 and WM_CLASS on each
//   bench_x11_client tiles SIZE box   the same with no input shape: a tile
//                                  takes the pointer over its whole box (a
//                                  click beside the squares is lost), to
//                                  tell what a compositor pays for the
//                                  input shape's rectangles
//
// Each tick (a square) is sent together and checked with one round trip, as
// the program does. The squares are those of bench/probe.h's square_drawer,
// the program's sizes and places in its order.
//
// Commands, one a line on standard input:
//   fill N P   make squares until N are up, P ms apart (0: flat out), then
//              "filled READING X Y" (X Y: a point on the newest square)
//   memory     "memory HEAP" (malloc's bytes in use)
// A primary-button press on a square stops it: every window destroyed in one
// flush, one round trip, "stopped READING", exit 0. The end of its input
// ends it at once with status 0.
#include <malloc.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "probe.h"
#include "xcb_client.h"

namespace {

using bench_xcb::malloced;

constexpr std::uint32_t square_events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS;

struct square {
    int x = 0;
    int y = 0;
    int side = 0;
};

// What both designs share: the connection, the screen, the squares' draw.
class client {
public:
    client() : opened_(bench_xcb::connect_to_screen(nullptr))
    {
        if (opened_.screen == nullptr) {
            throw std::runtime_error("cannot open display");
        }
    }
    client(const client&) = delete;
    client& operator=(const client&) = delete;
    virtual ~client() = default;

    xcb_connection_t* c() const { return opened_.connection.get(); }
    xcb_screen_t* screen() const { return opened_.screen; }

    square next_square()
    {
        square s;
        s.side = draw_.side();
        s.x = draw_.coordinate(screen()->width_in_pixels);
        s.y = draw_.coordinate(screen()->height_in_pixels);
        return s;
    }

    // Every request of the tick handled, and none of them failed.
    void round_trip()
    {
        if (!bench_xcb::round_trip(c())) {
            throw std::runtime_error("lost the connection to the X server");
        }
        handle_events();
    }

    // Reads what has come; true once a button press asks to stop.
    bool handle_events()
    {
        while (const malloced<xcb_generic_event_t> event{xcb_poll_for_event(c())}) {
            const auto type = event->response_type & ~0x80;
            if (type == 0) {
                const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event.get());
                throw std::runtime_error("X error " + std::to_string(error->error_code) + " of request " +
                                         std::to_string(error->major_code));
            }
            if (type == XCB_BUTTON_PRESS &&
                reinterpret_cast<const xcb_button_press_event_t*>(event.get())->detail == 1) {
                stop_asked_ = true;
            }
        }
        if (xcb_connection_has_error(c()) != 0) {
            throw std::runtime_error("lost the connection to the X server");
        }
        return stop_asked_;
    }

    xcb_atom_t atom(const char* name)
    {
        const malloced<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
            c(), xcb_intern_atom(c(), 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr)};
        if (!reply) {
            throw std::runtime_error(std::string{"cannot intern "} + name);
        }
        return reply->atom;
    }

    // Sends one square's requests (no flush, no round trip).
    virtual void add(const square& s) = 0;
    // Sends the destruction of every window, in one flush.
    virtual void destroy_all() = 0;

private:
    bench_xcb::screen_connection opened_;
    probe::square_drawer draw_;
    bool stop_asked_ = false;
};

class window_per_square final : public client {
public:
    void add(const square& s) override
    {
        const xcb_window_t id = xcb_generate_id(c());
        // In the order of the value mask's bits: back pixel, override-redirect, event mask.
        const std::array<std::uint32_t, 3> values{screen()->black_pixel, 1, square_events};
        xcb_create_window(c(), XCB_COPY_FROM_PARENT, id, screen()->root, static_cast<std::int16_t>(s.x),
                          static_cast<std::int16_t>(s.y), static_cast<std::uint16_t>(s.side),
                          static_cast<std::uint16_t>(s.side), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen()->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values.data());
        xcb_map_window(c(), id);
        windows_.push_back(id);
    }

    void destroy_all() override
    {
        for (const xcb_window_t id : windows_) {
            xcb_destroy_window(c(), id);
        }
        windows_.clear();
        xcb_flush(c());
    }

private:
    std::vector<xcb_window_t> windows_;
};

class tiled final : public client {
public:
    tiled(int tile_size, bool input_shaped)
        : size_(tile_size),
          input_shaped_(input_shaped),
          columns_((screen()->width_in_pixels + tile_size - 1) / tile_size),
          rows_((screen()->height_in_pixels + tile_size - 1) / tile_size),
          tiles_(static_cast<std::size_t>(columns_ * rows_))
    {
        find_argb_visual();
        colormap_ = xcb_generate_id(c());
        xcb_create_colormap(c(), XCB_COLORMAP_ALLOC_NONE, colormap_, screen()->root, visual_);
        shadow_atom_ = atom("_COMPTON_SHADOW");
        const malloced<xcb_shape_query_version_reply_t> shape{
            xcb_shape_query_version_reply(c(), xcb_shape_query_version(c()), nullptr)};
        if (!shape) {
            throw std::runtime_error("the X server has no SHAPE extension");
        }
    }

    void add(const square& s) override
    {
        const int first_column = s.x / size_;
        const int first_row = s.y / size_;
        const int last_column = std::min(columns_ - 1, (s.x + s.side - 1) / size_);
        const int last_row = std::min(rows_ - 1, (s.y + s.side - 1) / size_);
        for (int row = first_row; row <= last_row; ++row) {
            for (int column = first_column; column <= last_column; ++column) {
                tile& t = tiles_[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_) +
                                 static_cast<std::size_t>(column)];
                if (t.window == XCB_NONE) {
                    make_tile(t, column, row);
                }
                // The square's part in the tile, in the tile's coordinates.
                const int left = std::max(s.x, column * size_);
                const int top = std::max(s.y, row * size_);
                const int right = std::min(s.x + s.side, (column + 1) * size_);
                const int bottom = std::min(s.y + s.side, (row + 1) * size_);
                const xcb_rectangle_t part{static_cast<std::int16_t>(left - column * size_),
                                           static_cast<std::int16_t>(top - row * size_),
                                           static_cast<std::uint16_t>(right - left),
                                           static_cast<std::uint16_t>(bottom - top)};
                xcb_poly_fill_rectangle(c(), t.pixmap, black_gc_, 1, &part);
                xcb_clear_area(c(), 0, t.window, part.x, part.y, part.width, part.height);
                if (input_shaped_) {
                    xcb_shape_rectangles(c(), XCB_SHAPE_SO_UNION, XCB_SHAPE_SK_INPUT,
                                         XCB_CLIP_ORDERING_UNSORTED, t.window, 0, 0, 1, &part);
                }
            }
        }
    }

    void destroy_all() override
    {
        for (tile& t : tiles_) {
            if (t.window != XCB_NONE) {
                xcb_destroy_window(c(), t.window);
                xcb_free_pixmap(c(), t.pixmap);
                t = tile{};
            }
        }
        xcb_flush(c());
    }

private:
    struct tile {
        xcb_window_t window = XCB_NONE;
        xcb_pixmap_t pixmap = XCB_NONE;
    };

    void find_argb_visual()
    {
        for (auto depths = xcb_screen_allowed_depths_iterator(screen()); depths.rem > 0;
             xcb_depth_next(&depths)) {
            if (depths.data->depth != 32) {
                continue;
            }
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
                 xcb_visualtype_next(&visuals)) {
                if (visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                    visual_ = visuals.data->visual_id;
                    return;
                }
            }
        }
        throw std::runtime_error("the screen has no 32-bit TrueColor visual");
    }

    void make_tile(tile& t, int column, int row)
    {
        const auto side = static_cast<std::uint16_t>(size_);
        t.pixmap = xcb_generate_id(c());
        xcb_create_pixmap(c(), 32, t.pixmap, screen()->root, side, side);
        if (black_gc_ == XCB_NONE) {
            // One pair of GCs for every 32-bit pixmap: transparent and opaque black.
            clear_gc_ = xcb_generate_id(c());
            const std::uint32_t transparent = 0;
            xcb_create_gc(c(), clear_gc_, t.pixmap, XCB_GC_FOREGROUND, &transparent);
            black_gc_ = xcb_generate_id(c());
            const std::uint32_t opaque_black = 0xff000000;
            xcb_create_gc(c(), black_gc_, t.pixmap, XCB_GC_FOREGROUND, &opaque_black);
        }
        const xcb_rectangle_t whole{0, 0, side, side};
        xcb_poly_fill_rectangle(c(), t.pixmap, clear_gc_, 1, &whole);
        t.window = xcb_generate_id(c());
        // In the order of the value mask's bits.
        const std::array<std::uint32_t, 5> values{t.pixmap, 0, 1, square_events, colormap_};
        xcb_create_window(c(), 32, t.window, screen()->root, static_cast<std::int16_t>(column * size_),
                          static_cast<std::int16_t>(row * size_), side, side, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_,
                          XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                              XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                          values.data());
        if (input_shaped_) {
            xcb_shape_rectangles(c(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                                 t.window, 0, 0, 0, nullptr);
        }
        const std::uint32_t no_shadow = 0;
        xcb_change_property(c(), XCB_PROP_MODE_REPLACE, t.window, shadow_atom_, XCB_ATOM_CARDINAL, 32, 1,
                            &no_shadow);
        static constexpr char class_hint[] = "dead-pixels\0dead-pixels";
        xcb_change_property(c(), XCB_PROP_MODE_REPLACE, t.window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            sizeof class_hint, class_hint);
        xcb_map_window(c(), t.window);
    }

    int size_;
    bool input_shaped_;
    int columns_;
    int rows_;
    std::vector<tile> tiles_;
    xcb_visualid_t visual_ = 0;
    xcb_colormap_t colormap_ = XCB_NONE;
    xcb_gcontext_t clear_gc_ = XCB_NONE;
    xcb_gcontext_t black_gc_ = XCB_NONE;
    xcb_atom_t shadow_atom_ = XCB_NONE;
};

// Waits for input on the X connection or standard input, at most timeout_ms
// (-1: without end).
void wait_for_input(client& x, int timeout_ms)
{
    std::array<pollfd, 2> fds{pollfd{xcb_get_file_descriptor(x.c()), POLLIN, 0},
                              pollfd{STDIN_FILENO, POLLIN, 0}};
    ::poll(fds.data(), fds.size(), timeout_ms);
}

int stop(client& x)
{
    probe::report("stopping", probe::take());
    x.destroy_all();
    x.round_trip();
    probe::report("stopped", probe::take());
    return 0;
}

int run(client& x)
{
    bench_commands::standard_input input;
    long made = 0;
    square newest;
    for (;;) {
        if (x.handle_events()) {
            return stop(x);
        }
        const std::optional<std::string> line = input.next();
        if (!line) {
            x.round_trip();
            wait_for_input(x, -1);
            continue;
        }
        if (line->empty()) {
            return 0;
        }
        if (*line == "memory") {
            std::printf("memory %zu\n", mallinfo2().uordblks);
            std::fflush(stdout);
            continue;
        }
        long target = 0;
        int pace_ms = 0;
        if (std::sscanf(line->c_str(), "fill %ld %d", &target, &pace_ms) != 2 || pace_ms < 0) {
            throw std::runtime_error("bad command: " + *line);
        }
        auto due = std::chrono::steady_clock::now();
        while (made < target) {
            newest = x.next_square();
            x.add(newest);
            x.round_trip();
            ++made;
            if (pace_ms > 0 && made < target) {
                due += std::chrono::milliseconds{pace_ms};
                for (auto now = std::chrono::steady_clock::now(); now < due;
                     now = std::chrono::steady_clock::now()) {
                    wait_for_input(
                        x, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
                    if (x.handle_events()) {
                        return stop(x);
                    }
                }
            }
        }
        const probe::reading filled = probe::take();
        std::printf("filled %lld %lld %ld %ld %ld %d %d\n", static_cast<long long>(filled.time_ns),
                    static_cast<long long>(filled.cpu_ns), filled.rss_kib, filled.anonymous_kib,
                    filled.wakeups, newest.x + newest.side / 2, newest.y + newest.side / 2);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        if (argc == 2 && std::strcmp(argv[1], "windows") == 0) {
            window_per_square x;
            return run(x);
        }
        const long size = argc >= 3 ? probe::count_argument(argv[2]) : -1;
        const bool box = argc == 4 && std::strcmp(argv[3], "box") == 0;
        if ((argc == 3 || box) && std::strcmp(argv[1], "tiles") == 0 && size >= 16 && size <= 4096) {
            tiled x{static_cast<int>(size), !box};
            return run(x);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_x11_client: %s\n", error.what());
        return 1;
    }
    std::fputs("usage: bench_x11_client windows | tiles SIZE [box]\n", stderr);
    return 2;
}
