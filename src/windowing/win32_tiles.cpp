// SPDX-License-Identifier: MIT
// The Win32 backend's squares: the tiles over the virtual screen, their
// layered windows and bitmaps, and the drawing of squares into them (what a
// square is, and why: win32_backend.h).
#include <algorithm>

#include "win32_backend.h"

namespace windowing::win32 {
namespace {

// Small enough that showing a tile anew after a square costs little; large
// enough that a screen has few of them (40 at 1920 by 1080).
constexpr int tile_side = 256;

// Fully opaque, and so premultiplied already.
std::uint32_t opaque_bgra(colour c)
{
    return 0xff000000U | (std::uint32_t{c.red} << 16U) | (std::uint32_t{c.green} << 8U) |
           std::uint32_t{c.blue};
}

box bounding(const box& a, const box& b)
{
    const int left = std::min(a.x, b.x);
    const int top = std::min(a.y, b.y);
    const int right = std::max(a.x + a.width, b.x + b.width);
    const int bottom = std::max(a.y + a.height, b.y + b.height);
    return {left, top, right - left, bottom - top};
}

void mark_dirty(squares_on_screen& squares, tile& t, const box& part)
{
    if (!t.dirty) {
        t.dirty = part;
        squares.dirty_tiles.push_back(&t);
    } else {
        t.dirty = bounding(*t.dirty, part);
    }
}

tile& make_tile(squares_on_screen& squares, const tile_owner& owner, std::size_t index)
{
    auto made = std::make_unique<tile>();
    tile& t = *made;
    t.place = squares.grid.tile(index);

    BITMAPINFO description{};
    description.bmiHeader.biSize = sizeof description.bmiHeader;
    description.bmiHeader.biWidth = t.place.width;
    description.bmiHeader.biHeight = -t.place.height;  // negative: top row first
    description.bmiHeader.biPlanes = 1;
    description.bmiHeader.biBitCount = 32;
    description.bmiHeader.biCompression = BI_RGB;
    void* pixels = nullptr;
    // Zeroed by the system: transparent until drawn into.
    t.bitmap.reset(CreateDIBSection(nullptr, &description, DIB_RGB_COLORS, &pixels, nullptr, 0));
    if (!t.bitmap || pixels == nullptr) {
        fail("cannot make the bitmap of a tile");
    }
    t.pixels = static_cast<std::uint32_t*>(pixels);

    // Top-most, no task bar button or Alt+Tab entry (a tool window, and an
    // owned one), never activated; destroyed with its owner. Shown once it
    // has pixels to show.
    t.window.reset(CreateWindowExW(WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE | WS_EX_TOPMOST,
                                   owner.class_name, L"", WS_POPUP, t.place.x, t.place.y, t.place.width,
                                   t.place.height, owner.root, nullptr, owner.instance, nullptr));
    if (!t.window) {
        fail("cannot make the window of a tile");
    }
    // Zero is both a valid old value and the failure value: only the last
    // error tells them apart.
    SetLastError(0);
    if (SetWindowLongPtrW(t.window.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&t)) == 0 &&
        GetLastError() != 0) {
        fail("cannot mark the window of a tile");
    }
    return squares.tiles.add(index, std::move(made));
}

// A square's part over the tile, in its colour.
void draw(squares_on_screen& squares, tile& t, const tiling::part& part)
{
    const std::uint32_t pixel = opaque_bgra(squares.record.look_of(squares.record[part.square]).background);
    const box& area = part.area;
    const auto stride = static_cast<std::size_t>(t.place.width);
    for (int row = area.y; row < area.y + area.height; ++row) {
        std::fill_n(t.pixels + static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(area.x),
                    area.width, pixel);
    }
    mark_dirty(squares, t, area);
}

// Hands the tile's new pixels to the system, which keeps a copy and
// composites the window from it; the first time, also where it lies, and
// then shows it.
void show(const squares_on_screen& squares, tile& t)
{
    const HDC dc = squares.memory_dc.get();
    const HGDIOBJ before = SelectObject(dc, t.bitmap.get());
    if (before == nullptr || before == HGDI_ERROR) {
        fail("cannot select the bitmap of a tile");
    }
    POINT source{0, 0};
    POINT destination{t.place.x, t.place.y};
    SIZE size{t.place.width, t.place.height};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    const RECT dirty = t.shown && t.dirty ? RECT{t.dirty->x, t.dirty->y, t.dirty->x + t.dirty->width,
                                                 t.dirty->y + t.dirty->height}
                                          : RECT{0, 0, t.place.width, t.place.height};
    UPDATELAYEREDWINDOWINFO update{};
    update.cbSize = sizeof update;
    update.pptDst = &destination;
    update.psize = &size;
    update.hdcSrc = dc;
    update.pptSrc = &source;
    update.pblend = &blend;
    update.dwFlags = ULW_ALPHA;
    update.prcDirty = &dirty;
    const BOOL updated = UpdateLayeredWindowIndirect(t.window.get(), &update);
    const DWORD code = GetLastError();
    SelectObject(dc, before);
    if (!updated) {
        fail("cannot show the squares of a tile", code);
    }
    if (!t.shown) {
        // A tile under the pointer at once must not take the activation.
        ShowWindow(t.window.get(), SW_SHOWNOACTIVATE);  // returns the old visibility, not an error
        t.shown = true;
    }
    t.dirty.reset();
}

void destroy_tiles(squares_on_screen& squares)
{
    squares.dirty_tiles.clear();
    squares.tiles.clear();
}

void lay_out_tiles(squares_on_screen& squares, const box& screen)
{
    destroy_tiles(squares);
    squares.grid = tiling::grid{screen, tile_side};
    squares.drawn = 0;  // all of the record again, from the first
}

}  // namespace

void show_new_squares(squares_on_screen& squares, const tile_owner& owner)
{
    if (!squares.memory_dc) {
        squares.memory_dc.reset(CreateCompatibleDC(nullptr));
        if (!squares.memory_dc) {
            fail("cannot make a device context for the squares");
        }
    }
    // Monitors come and go: the tiles follow the virtual screen, and the
    // squares stay where they were put.
    const box screen = read_virtual_screen();
    if (screen != squares.grid.area()) {
        lay_out_tiles(squares, screen);
    }
    // Tile by tile, making those not there yet.
    for (const auto& [index, parts] :
         tiling::parts_by_tile(squares.record, squares.grid, squares.drawn, squares.record.size())) {
        tile* const found = squares.tiles.find(index);
        tile& t = found != nullptr ? *found : make_tile(squares, owner, index);
        for (const tiling::part& part : parts) {
            draw(squares, t, part);
        }
    }
    squares.drawn = squares.record.size();
    while (!squares.dirty_tiles.empty()) {
        show(squares, *squares.dirty_tiles.back());
        squares.dirty_tiles.pop_back();
    }
}

void redraw_places(squares_on_screen& squares, const std::vector<box>& places)
{
    for (const std::size_t index : tiling::tiles_under(squares.grid, places)) {
        tile* const t = squares.tiles.find(index);
        if (t == nullptr) {
            continue;
        }
        std::fill_n(t->pixels,
                    static_cast<std::size_t>(t->place.width) * static_cast<std::size_t>(t->place.height),
                    std::uint32_t{0});
        mark_dirty(squares, *t, {0, 0, t->place.width, t->place.height});
        for (const tiling::part& part : tiling::parts_within(squares.record, t->place, squares.drawn)) {
            draw(squares, *t, part);
        }
    }
}

tile* tile_of(HWND w)
{
    return reinterpret_cast<tile*>(GetWindowLongPtrW(w, GWLP_USERDATA));
}

void forget_tiles(squares_on_screen& squares)
{
    for (const auto& t : squares.tiles) {
        (void)t->window.release();  // gone with its owner
    }
    destroy_tiles(squares);
    squares.memory_dc.reset();
}

}  // namespace windowing::win32
