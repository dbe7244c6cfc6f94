// SPDX-License-Identifier: MIT
// What the backends that draw squares into tiles share, whatever the
// platform: the client's record of the squares, the grid of tiles laid over
// an area of the screen, which tiles a square touches and its part in each,
// the parts that make up the union of a tile's squares, and the newest
// square under a point.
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

// How a square looks and what a press on it does. Squares share looks: the
// prank makes every one of them alike.
struct look {
    bool painted = false;
    colour background{};
    bool unmanaged = false;  // asked to be out of window management
    bool on_top = false;     // asked to stay above ordinary windows
    const handler* on_press = nullptr;
    bool operator==(const look& other) const;
};

// One square of the record: where it is, from the screen's corner, and how
// it looks.
struct square {
    box place;
    std::uint32_t look = 0;  // index of its look in the record
    bool hidden = false;
};

// The squares in the order they were made, and their looks. A square keeps
// its index for the whole run; none is ever taken out.
class record {
public:
    record();

    // A new square: nowhere yet, unpainted, unbound. Returns its index.
    std::size_t add();
    [[nodiscard]] std::size_t size() const { return squares_.size(); }
    [[nodiscard]] const square& operator[](std::size_t index) const { return squares_[index]; }

    void place(std::size_t index, const box& where) { squares_[index].place = where; }
    void hide(std::size_t index) { squares_[index].hidden = true; }
    // Gives the square a look changed by change(look&).
    template <typename Change>
    void restyle(std::size_t index, Change change)
    {
        look wanted = looks_[squares_[index].look];
        change(wanted);
        squares_[index].look = intern(wanted);
    }

    [[nodiscard]] const look& look_of(const square& s) const { return looks_[s.look]; }
    // Whether it shows at all: painted, not hidden, and of some size.
    [[nodiscard]] bool is_drawn(const square& s) const
    {
        return looks_[s.look].painted && !s.hidden && !s.place.empty();
    }
    // The newest drawn square among the first count whose place holds the
    // point, by its index: the one on top of the others there.
    [[nodiscard]] std::optional<std::size_t> newest_at(int x, int y, std::size_t count) const;

private:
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

// The part of a place that lies over a tile, from the tile's top-left
// corner; empty if none.
box part_within(const box& place, const box& tile);

// The parts over a tile of the first count squares of the record that are
// drawn, from its top-left corner, oldest first: together they are the
// tile's union of squares (where it shows and takes the pointer).
std::vector<box> parts_within(const record& squares, const box& tile, std::size_t count);

}  // namespace windowing::tiling
