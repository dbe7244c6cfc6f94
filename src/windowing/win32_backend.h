// SPDX-License-Identifier: MIT
// What the files of the Win32 backend share: the handles they own, the
// virtual screen, and the tiles the squares are drawn in.
//
//   win32.cpp        the layer's operations, the window class, timers and
//                    the message loop
//   win32_tiles.cpp  squares: the tiles, their windows and pixels, and which
//                    square a click lands on
//
// What a square is, and why. A square is not a window of its own: Windows
// lets a process hold 10,000 USER objects by default, and the desktop heap
// every program of the session shares runs short near that many windows,
// which a window per square reaches after about half an hour. A square is
// a record in the program (where it is, how it looks, what a press on it
// does) and the pixels it covers in the tiles under it. The virtual screen
// is cut into tiles of 256 by 256 physical pixels, made as the first square
// touches them: a top-most, borderless, never activated tool window each
// (no task bar button, no Alt+Tab entry), owned by the hidden main window,
// whose pixels are transparent but for its squares. However many squares
// there are, the program holds a window and a bitmap per tile touched, and
// a few more: at most 40 tiles on a 1920 by 1080 screen.
//
// Why a layered window drawn with UpdateLayeredWindow (its Indirect form,
// told the part drawn into), and not a window region (SetWindowRgn):
// per-pixel alpha is what both Windows and Wine do well. On Windows a pixel of
// alpha 0 lets the mouse through to the window below, and the desktop window
// manager composites the tile from the bitmap it is given, with no painting
// by the program; a region of thousands of rectangles is instead remade and
// handed over in full at every square, and every change to it repaints the
// window. Under Wine a layered window is an X window shaped to its opaque
// pixels, which X itself hit-tests, so a click beside the squares reaches the
// window below there too. Wine reshapes the tile at each change, at a cost
// that grows with the squares in it: some 30 ms a square at 15,000 squares on
// a loaded machine, which at one square every 200 ms is still small.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "backend.h"
#include "tiles.h"

namespace windowing::win32 {

struct window_destroyer {
    void operator()(HWND w) const noexcept { DestroyWindow(w); }
};
using unique_window = std::unique_ptr<std::remove_pointer_t<HWND>, window_destroyer>;

struct bitmap_deleter {
    void operator()(HBITMAP b) const noexcept { DeleteObject(b); }
};
using unique_bitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, bitmap_deleter>;

struct dc_deleter {
    void operator()(HDC dc) const noexcept { DeleteDC(dc); }
};
using unique_dc = std::unique_ptr<std::remove_pointer_t<HDC>, dc_deleter>;

// Places are in the coordinates SetWindowPos takes: physical pixels (the
// process is DPI aware), the primary monitor's top-left corner at (0, 0).
using tiling::box;

// Window handles (tiles.h): the main window's names the hidden window that
// owns the tiles.
using tiling::main_handle;
using tiling::square_handle;

// Throws what failed, and why in the system's words. The default argument
// reads the error code at the call site, before anything else can
// overwrite it.
[[noreturn]] void fail(const char* what, DWORD code = GetLastError());

// The smallest rectangle that holds every monitor, as it is now. Its left
// and top are negative where a monitor lies left of or above the primary.
box read_virtual_screen();

// One tile: a layered window and the bitmap it shows, premultiplied BGRA,
// transparent but for its squares.
struct tile {
    box place;
    // Declared in the reverse of the order they go in: the window before
    // the pixels it shows.
    unique_bitmap bitmap;
    std::uint32_t* pixels = nullptr;  // the bitmap's, row by row from the top
    unique_window window;
    bool shown = false;
    // Drawn into since it last showed its pixels: the part, from its corner.
    std::optional<box> dirty;
};

// Where to make a tile's window: the class every window of the program has,
// and the main window, which owns them all.
struct tile_owner {
    HWND root = nullptr;
    HINSTANCE instance = nullptr;
    const wchar_t* class_name = nullptr;
};

// The squares and the tiles they are drawn in.
struct squares_on_screen {
    tiling::record record;
    // The squares of the record, from the first, drawn into the tiles.
    std::size_t drawn = 0;
    // The virtual screen the tiles were laid out over, row by row, and the
    // tiles, made as squares first touch them.
    tiling::grid grid;
    tiling::made_tiles<tile> tiles;
    std::vector<tile*> dirty_tiles;
    unique_dc memory_dc;  // selects a tile's bitmap for UpdateLayeredWindow
};

// --- win32_tiles.cpp
// Draws the squares made since the last call into the tiles under them,
// making the tiles not there yet, and shows every tile drawn into. Lays the
// tiles out anew first when the virtual screen has changed.
void show_new_squares(squares_on_screen& squares, const tile_owner& owner);
// Draws again every tile under the places, from the record: after a square
// that is already shown changed or was hidden.
void redraw_places(squares_on_screen& squares, const std::vector<box>& places);
// The tile a window of the program is, if it is one.
tile* tile_of(HWND w);
// Forgets the tiles whose windows went with the main window, then frees
// their bitmaps.
void forget_tiles(squares_on_screen& squares);

}  // namespace windowing::win32
