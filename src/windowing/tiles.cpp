// SPDX-License-Identifier: MIT
// The tiling core shared by the backends that draw squares into tiles
// (what it holds, and why: tiles.h).
#include "tiles.h"

#include <algorithm>

namespace windowing::tiling {

// Right and bottom edges are exclusive, so boxes that merely touch share nothing and give an empty
// box. {0, 0, 10, 10} and {8, 8, 5, 5} share {8, 8, 2, 2}.
box intersection(const box& a, const box& b)
{
    const int left = std::max(a.x, b.x);
    const int top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width);
    const int bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top) {
        return {};
    }
    return {left, top, right - left, bottom - top};
}

// Handlers are compared by address: two squares share a look when they are bound to the same
// handler object, not to equal copies of it. intern finds known looks through this.
bool look::operator==(const look& other) const
{
    return painted == other.painted && background.red == other.background.red &&
           background.green == other.background.green && background.blue == other.background.blue &&
           on_press == other.on_press;
}

record::record()
{
    looks_.emplace_back();  // the look of a square just made
}

// Squares are appended, so a higher index means a newer square; newest_at and the lists of parts
// rely on that order.
window record::add()
{
    squares_.emplace_back();
    return square_handle(squares_.size() - 1U);
}

std::optional<std::size_t> record::index_of(window w) const
{
    if (w == main_handle) {
        return std::nullopt;
    }
    // Handle 3 is index 2. Handle 0 becomes the largest std::size_t and so fails the range check
    // below like any other unknown handle.
    const auto index = static_cast<std::size_t>(w) - 1U;  // 0 wraps round
    if (index >= squares_.size()) {
        throw failure("no such window");
    }
    return index;
}

// The prank never changes a square after the tick that made it, so a redraw
// is rare.
template <typename Change>
std::vector<box> record::change(window w, std::size_t shown, Change apply)
{
    const std::optional<std::size_t> index = index_of(w);
    if (!index) {
        return {};  // the main window is never on the screen
    }
    square& s = squares_[*index];
    // Copied before apply runs, since set_geometry overwrites the place and the old one has to be
    // redrawn too.
    const box before = s.place;
    apply(s);
    // The first shown squares are those already on the screen. A later one has nothing there to
    // repair, so the caller gets no boxes.
    if (*index >= shown) {
        return {};
    }
    // Both where it was and where it is now. When the place did not change, the two are the same
    // box, and tiles_under drops the repeated tiles.
    return {before, s.place};
}

// Works on a copy, because other squares may share the look and would change with it. The old look
// stays in looks_ even if no square uses it any more, which keeps all look indices valid.
template <typename Change>
void record::restyle(square& s, Change change)
{
    look wanted = looks_[s.look_index];
    change(wanted);
    s.look_index = intern(wanted);
}

std::vector<box> record::set_geometry(window w, const box& place, std::size_t shown)
{
    return change(w, shown, [&place](square& s) { s.place = place; });
}

std::vector<box> record::hide(window w, std::size_t shown)
{
    return change(w, shown, [](square& s) { s.hidden = true; });
}

std::vector<box> record::set_background(window w, colour c, std::size_t shown)
{
    return change(w, shown, [this, c](square& s) {
        restyle(s, [c](look& wanted) {
            wanted.painted = true;
            wanted.background = c;
        });
    });
}

// Keeps the handler's address, not a copy, so the handler must outlive its use through this
// record. It returns no boxes, as nothing visible changes, and does nothing for the main window.
void record::bind_primary_button(window w, const handler& on_press)
{
    if (const std::optional<std::size_t> index = index_of(w)) {
        restyle(squares_[*index], [&on_press](look& wanted) { wanted.on_press = &on_press; });
    }
}

// Keeps one entry for each distinct look. If every square is given the same colour and then the
// same handler, a thousand squares need three looks: the initial one, the coloured one and the
// bound one. The linear search relies on the list staying that short.
std::uint32_t record::intern(const look& wanted)
{
    const auto known = std::find(looks_.begin(), looks_.end(), wanted);
    if (known != looks_.end()) {
        return static_cast<std::uint32_t>(known - looks_.begin());
    }
    looks_.push_back(wanted);
    return static_cast<std::uint32_t>(looks_.size() - 1U);
}

std::optional<std::size_t> record::newest_at(int x, int y, std::size_t count) const
{
    // Runs from the newest down to index 0: a count of 3 tests 2, 1, 0, and a count of 0 tests
    // nothing. The count lets the caller leave out squares that are recorded but not shown yet.
    for (std::size_t i = std::min(count, squares_.size()); i-- > 0;) {
        const square& s = squares_[i];
        if (is_drawn(s) && s.place.contains(x, y)) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<record::press> record::press_at(int x, int y, std::size_t count) const
{
    const std::optional<std::size_t> pressed = newest_at(x, y, count);
    if (!pressed) {
        return std::nullopt;
    }
    const handler* on_press = look_of(squares_[*pressed]).on_press;
    // The topmost square takes the press even without a handler; squares below it are not tried.
    if (on_press == nullptr) {
        return std::nullopt;
    }
    return press{square_handle(*pressed), on_press};
}

// A side below 1 becomes 1, as the side is divided by here and in under().
grid::grid(const box& area, int side) : area_{area}, side_{std::max(side, 1)}
{
    if (!area_.empty()) {
        // Rounded up, so that a partial tile covers the rest: a width of 1000 with tiles of 256
        // gives 1255 / 256 = 4 columns, the last of them 232 wide.
        columns_ = (area_.width + side_ - 1) / side_;
        rows_ = (area_.height + side_ - 1) / side_;
    }
}

std::size_t grid::size() const
{
    return static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_);
}

// Numbers the tiles row by row: with 4 columns, column 1 of row 2 is 9. tile(index) undoes it, 9 %
// 4 being 1 and 9 / 4 being 2.
std::size_t grid::index(int column, int row) const
{
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_) +
           static_cast<std::size_t>(column);
}

// The last column and row are cut at the area's edge. Column and row must lie in the grid, or the
// size drops to zero or below.
box grid::tile(int column, int row) const
{
    const int x = column * side_;
    const int y = row * side_;
    return {area_.x + x, area_.y + y, std::min(side_, area_.width - x), std::min(side_, area_.height - y)};
}

box grid::tile(std::size_t index) const
{
    // At least 1, so that a grid without columns does not divide by zero.
    const auto columns = static_cast<std::size_t>(std::max(columns_, 1));
    return tile(static_cast<int>(index % columns), static_cast<int>(index / columns));
}

tile_range grid::under(const box& place) const
{
    // Clipping first keeps the differences below from going negative, where integer division would
    // round towards tile 0.
    const box part = intersection(place, area_);
    if (part.empty()) {
        return {};
    }
    // First and last column, then first and last row, both ends included. The - 1 steps back from
    // the exclusive edge: with tiles of 100, a box at x = 95 is under column 0 alone if 5 wide,
    // and under columns 0 and 1 if 10 wide.
    return {(part.x - area_.x) / side_, (part.x + part.width - 1 - area_.x) / side_,
            (part.y - area_.y) / side_, (part.y + part.height - 1 - area_.y) / side_};
}

std::vector<std::size_t> tiles_under(const grid& tiles, const std::vector<box>& places)
{
    std::vector<std::size_t> under;
    for (const box& place : places) {
        tiles.for_each_under(place, [&](int column, int row) { under.push_back(tiles.index(column, row)); });
    }
    // unique drops equal neighbours only, hence the sort. A tile under several places is then
    // listed once: 4, 5, 5 becomes 4, 5.
    std::sort(under.begin(), under.end());
    under.erase(std::unique(under.begin(), under.end()), under.end());
    return under;
}

box part_within(const box& place, const box& tile)
{
    box part = intersection(place, tile);
    if (part.empty()) {
        return {};
    }
    // From the area's coordinates to the tile's own: {105, 10, 5, 5} in a tile at (100, 0) becomes
    // {5, 10, 5, 5}.
    part.x -= tile.x;
    part.y -= tile.y;
    return part;
}

namespace {

// Grows the box to the right and downwards; its top left corner stays where it is.
box with_reach(const box& place, int reach)
{
    return {place.x, place.y, place.width + reach, place.height + reach};
}

// The squares from first up to last into their tiles' parts, oldest first,
// each square taken only if may_take(its tiles) says so; stops at the first
// it does not. Returns where it stopped.
template <typename MayTake>
std::size_t group_by_tile(const record& squares, const grid& tiles, std::size_t first, std::size_t last,
                          int reach, std::map<std::size_t, std::vector<part>>& parts, MayTake may_take)
{
    std::vector<std::size_t> under;
    const std::size_t end = std::min(last, squares.size());
    for (std::size_t i = first; i < end; ++i) {
        const square& s = squares[i];
        if (!squares.is_drawn(s)) {
            continue;
        }
        const box place = with_reach(s.place, reach);
        under.clear();
        tiles.for_each_under(place, [&](int column, int row) { under.push_back(tiles.index(column, row)); });
        // Asked before any part is added, so a refused square leaves nothing behind in parts, and
        // the index returned is where a later call can take up again.
        if (!may_take(under)) {
            return i;
        }
        for (const std::size_t index : under) {
            parts[index].push_back({i, part_within(place, tiles.tile(index))});
        }
    }
    return end;
}

}  // namespace

// Tests every square up to count against this one tile, without a grid. The parts come oldest
// first, so drawing them in order puts newer squares on top.
std::vector<part> parts_within(const record& squares, const box& tile, std::size_t count, int reach)
{
    std::vector<part> parts;
    const std::size_t last = std::min(count, squares.size());
    for (std::size_t i = 0; i < last; ++i) {
        const square& s = squares[i];
        if (!squares.is_drawn(s)) {
            continue;
        }
        const box area = part_within(with_reach(s.place, reach), tile);
        if (!area.empty()) {
            parts.push_back({i, area});
        }
    }
    return parts;
}

std::map<std::size_t, std::vector<part>> parts_by_tile(const record& squares, const grid& tiles,
                                                       std::size_t first, std::size_t last)
{
    std::map<std::size_t, std::vector<part>> parts;
    group_by_tile(squares, tiles, first, last, 0, parts, [](const auto& /*under*/) { return true; });
    return parts;
}

new_squares take_new_squares(const record& squares, const grid& tiles, std::size_t first,
                             const new_tile_limit& limit, int reach)
{
    new_squares taken;
    // The test below reads taken.parts while group_by_tile fills it. That works because a square's
    // parts go in after its own test, so the map then holds the earlier squares' tiles.
    taken.end = group_by_tile(squares, tiles, first, squares.size(), reach, taken.parts,
                              [&](const std::vector<std::size_t>& under) {
                                  // Those of the tick's earlier squares are counted already.
                                  const auto missing = static_cast<int>(
                                      std::count_if(under.begin(), under.end(), [&](std::size_t index) {
                                          return !limit.made(index) && !taken.parts.contains(index);
                                      }));
                                  const int waiting = limit.waiting + taken.new_tiles;
                                  // With a limit of 4 and 3 waiting, a square that needs 2 new
                                  // tiles would make 5 and is refused. One that needs no new tile
                                  // passes, and so does any square while nothing waits, even if it
                                  // needs more than the limit; otherwise it could never be taken.
                                  if (missing > 0 && waiting > 0 && waiting + missing > limit.most) {
                                      return false;
                                  }
                                  taken.new_tiles += missing;
                                  return true;
                              });
    return taken;
}

}  // namespace windowing::tiling
