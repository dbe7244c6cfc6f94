// SPDX-License-Identifier: MIT
// What the backends that draw squares into tiles share, whatever the
// platform: the client's record of the squares and the handles that name
// them, the record's side of the layer's operations on a square (and where a
// square that shows already must be drawn again after one), the grid of
// tiles laid over an area of the screen and the tiles a backend has made on
// it, which tiles a square touches and its part in each, a tick's new
// squares tile by tile (as many as the tiles they need may be made), the
// tiles to draw again after a change, the parts that make up the union of a
// tile's squares, and the square a press lands on.
// A backend keeps only what talks to its platform: how a tile is made,
// drawn, shaped and destroyed.
//
// Why tiles: a desktop pays for every window it composites, hit-tests and
// stacks, so a window per square makes it slower with every square. A tile
// is one window (or surface) for all the squares over a fixed part of the
// screen, made as the first square touches it, transparent but for its
// squares and taking the pointer only on them; the desktop's work then stays
// bounded whatever the number of squares. The record is what the squares
// are: a tile is drawn from it, and can be drawn again from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "windowing.h"

namespace windowing::tiling {

// A rectangle, in the pixels of whatever it lies on.
struct box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const box&) const = default;
    [[nodiscard]] bool empty() const { return width <= 0 || height <= 0; }
    [[nodiscard]] bool contains(int px, int py) const
    {
        return px >= x && py >= y && px - x < width && py - y < height;
    }
};

// What two boxes share; empty if nothing.
box intersection(const box& a, const box& b);

// Window handles, alike on every tiled backend: the main window, which is
// never on the screen, has one of its own; a square's is its index in the
// record, counted from 1.
inline constexpr window main_handle{~std::uintptr_t{0}};
inline window square_handle(std::size_t index)
{
    return window{static_cast<std::uintptr_t>(index) + 1U};
}

// How a square looks and what a press on it does. Squares share looks: the
// prank makes every one of them alike. Being out of window management and
// above ordinary windows is no part of it: every tile is both, whatever its
// squares were asked for.
struct look {
    bool painted = false;
    colour background{};
    const handler* on_press = nullptr;
    bool operator==(const look& other) const;
};

// One square of the record: where it is, from the screen's corner, and how
// it looks.
struct square {
    box place;
    std::uint32_t look_index = 0;  // of its look in the record
    bool hidden = false;
};

// The squares in the order they were made, and their looks. A square keeps
// its index, and so its handle, for the whole run; none is ever taken out.
class record {
public:
    record();

    // A new square: nowhere yet, unpainted, unbound. Returns its handle.
    window add();
    [[nodiscard]] std::size_t size() const { return squares_.size(); }
    [[nodiscard]] const square& operator[](std::size_t index) const { return squares_[index]; }

    // The square a handle names, by its index; none for the main window.
    // Throws for a handle of neither.
    [[nodiscard]] std::optional<std::size_t> index_of(window w) const;

    // The layer's changes to a square, by its handle; the main window takes
    // them and stays as it is. Each returns where to draw again: the place
    // the square had and then the one it has, if it is one of the first
    // `shown` squares, those on the screen already; nothing otherwise.
    std::vector<box> set_geometry(window w, const box& place, std::size_t shown);
    std::vector<box> hide(window w, std::size_t shown);
    std::vector<box> set_background(window w, colour c, std::size_t shown);
    // A press lands on whatever square is under it: nothing to draw again.
    void bind_primary_button(window w, const handler& on_press);

    [[nodiscard]] const look& look_of(const square& s) const { return looks_[s.look_index]; }
    // Whether it shows at all: painted, not hidden, and of some size.
    [[nodiscard]] bool is_drawn(const square& s) const
    {
        return looks_[s.look_index].painted && !s.hidden && !s.place.empty();
    }
    // The newest drawn square among the first count whose place holds the
    // point, by its index: the one on top of the others there.
    [[nodiscard]] std::optional<std::size_t> newest_at(int x, int y, std::size_t count) const;

    // What a press at the point does: the square on top there among the
    // first count and its handler; none where no square with a handler is.
    struct press {
        window square;
        const handler* on_press = nullptr;
    };
    [[nodiscard]] std::optional<press> press_at(int x, int y, std::size_t count) const;

private:
    template <typename Change>
    std::vector<box> change(window w, std::size_t shown, Change apply);
    // Gives the square a look changed by change(look&).
    template <typename Change>
    void restyle(square& s, Change change);
    std::uint32_t intern(const look& wanted);

    std::vector<look> looks_;
    std::deque<square> squares_;
};

// The columns and rows of a grid's tiles that a box touches; none if
// first > last.
struct tile_range {
    int first_column = 0;
    int last_column = -1;
    int first_row = 0;
    int last_row = -1;
    [[nodiscard]] bool empty() const { return first_column > last_column || first_row > last_row; }
};

// Square tiles of one side over an area, row by row from its top-left
// corner; those of the last column and row are cut at the area's edge.
class grid {
public:
    grid() = default;
    grid(const box& area, int side);

    [[nodiscard]] const box& area() const { return area_; }
    [[nodiscard]] int columns() const { return columns_; }
    [[nodiscard]] int rows() const { return rows_; }
    // How many tiles cover the area.
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::size_t index(int column, int row) const;
    // Where the tile lies, in the pixels of the area's own coordinates.
    [[nodiscard]] box tile(int column, int row) const;
    // The same, by the tile's index.
    [[nodiscard]] box tile(std::size_t index) const;
    // The tiles a box touches; its part outside the area touches none.
    [[nodiscard]] tile_range under(const box& place) const;

    // Calls each(column, row) for every tile a box touches, row by row.
    template <typename Each>
    void for_each_under(const box& place, Each each) const
    {
        const tile_range range = under(place);
        for (int row = range.first_row; row <= range.last_row; ++row) {
            for (int column = range.first_column; column <= range.last_column; ++column) {
                each(column, row);
            }
        }
    }

private:
    box area_;
    int side_ = 1;
    int columns_ = 0;
    int rows_ = 0;
};

// The tiles a backend has made over a grid, owned in the order they were
// made (the order they go in, too), each known by its index in the grid. A
// screen has a few dozen of them: finding one by a walk costs less than
// keeping a second record in step.
template <typename Tile>
class made_tiles {
public:
    // The tile at the grid's index; none if it is not made.
    [[nodiscard]] Tile* find(std::size_t index) const
    {
        for (std::size_t i = 0; i < indices_.size(); ++i) {
            if (indices_[i] == index) {
                return tiles_[i].get();
            }
        }
        return nullptr;
    }
    // The first made that matches(const Tile&); none if no tile does.
    template <typename Matches>
    [[nodiscard]] Tile* find_if(Matches matches) const
    {
        for (const auto& t : tiles_) {
            if (matches(*t)) {
                return t.get();
            }
        }
        return nullptr;
    }
    Tile& add(std::size_t index, std::unique_ptr<Tile> made)
    {
        indices_.push_back(index);
        tiles_.push_back(std::move(made));
        return *tiles_.back();
    }
    // Oldest first.
    [[nodiscard]] auto begin() const { return tiles_.begin(); }
    [[nodiscard]] auto end() const { return tiles_.end(); }
    [[nodiscard]] std::size_t size() const { return tiles_.size(); }
    [[nodiscard]] bool empty() const { return tiles_.empty(); }
    // Every tile gone, oldest first.
    void clear()
    {
        for (auto& t : tiles_) {
            t.reset();
        }
        tiles_.clear();
        indices_.clear();
    }

private:
    std::vector<std::size_t> indices_;
    std::vector<std::unique_ptr<Tile>> tiles_;
};

// The tiles under any of the places, by index, each once and in order: what
// to draw again after a change to squares that show already.
std::vector<std::size_t> tiles_under(const grid& tiles, const std::vector<box>& places);

// The part of a place that lies over a tile, from the tile's top-left
// corner; empty if none.
box part_within(const box& place, const box& tile);

// A square's part over one tile, from the tile's top-left corner.
struct part {
    std::size_t square = 0;  // its index in the record
    box area;
    bool operator==(const part&) const = default;
};

// The parts over a tile of the first count squares of the record that are
// drawn, oldest first: together they are the tile's union of squares (where
// it shows and takes the pointer). With reach, each square is taken as that
// many pixels wider and higher: where a backend that rounds its pixels may
// draw it.
std::vector<part> parts_within(const record& squares, const box& tile, std::size_t count, int reach = 0);

// The parts of the drawn squares from index first up to last (not
// included) over the grid's tiles, by the index of the tile they lie over,
// each tile's oldest first: a tick's new squares, so that each tile they
// touch is changed once.
std::map<std::size_t, std::vector<part>> parts_by_tile(const record& squares, const grid& tiles,
                                                       std::size_t first, std::size_t last);

// For a backend whose new tiles are not ready at once (a compositor must
// configure a surface first): how many may wait at a time. A square whose
// new tiles would make more wait waits itself, unless none does: a square
// always gets the tiles it needs in the end.
struct new_tile_limit {
    std::function<bool(std::size_t)> made;  // whether the tile of the grid's index is made
    int waiting = 0;                        // tiles made and not ready yet
    int most = 0;
};

// The squares from first on that may be drawn now, oldest first, up to the
// first that must wait for tiles (or all), and their parts by tile as
// parts_by_tile gives them, each square taken with its reach (parts_within).
struct new_squares {
    std::size_t end = 0;  // the squares before it are taken in
    std::map<std::size_t, std::vector<part>> parts;
    int new_tiles = 0;  // tiles of the parts not made yet
};
new_squares take_new_squares(const record& squares, const grid& tiles, std::size_t first,
                             const new_tile_limit& limit, int reach = 0);

}  // namespace windowing::tiling
