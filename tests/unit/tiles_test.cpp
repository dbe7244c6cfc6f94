// SPDX-License-Identifier: MIT
// The tiling core alone: the handles that name squares, the record's side of
// the layer's operations on them and where a change must be drawn again,
// which tiles of a grid a square touches and its part in each, the tiles a
// backend made, a tick's new squares tile by tile (and as many as may wait
// for new tiles), the tiles to draw again after a change, a tile's union of
// squares, and which square a press lands on. Every backend (X11, Wayland's
// outputs, Windows) keeps and draws and hit-tests its squares by these, so a
// fault here is a change to the wrong square or one left on the screen, a
// square drawn in the wrong tile or cut short at a tile's edge, a tick that
// floods a compositor with new surfaces or never draws a square, or a click
// that stops nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "windowing/tiles.h"

namespace windowing::tiling {

void PrintTo(const box& b, std::ostream* out)
{
    *out << b.width << "x" << b.height << "+" << b.x << "+" << b.y;
}

void PrintTo(const part& p, std::ostream* out)
{
    *out << "square " << p.square << " at ";
    PrintTo(p.area, out);
}

}  // namespace windowing::tiling

namespace {

using windowing::colour;
using windowing::window;
using windowing::tiling::box;
using windowing::tiling::grid;
using windowing::tiling::made_tiles;
using windowing::tiling::main_handle;
using windowing::tiling::new_squares;
using windowing::tiling::new_tile_limit;
using windowing::tiling::part;
using windowing::tiling::part_within;
using windowing::tiling::parts_by_tile;
using windowing::tiling::parts_within;
using windowing::tiling::record;
using windowing::tiling::square_handle;
using windowing::tiling::take_new_squares;
using windowing::tiling::tile_range;
using windowing::tiling::tiles_under;

constexpr int side = 256;

// A record whose squares are all painted alike, at these places, none of
// them shown yet.
record squares_at(const std::vector<box>& places)
{
    record squares;
    for (const box& place : places) {
        const window w = squares.add();
        squares.set_geometry(w, place, 0);
        squares.set_background(w, windowing::black, 0);
    }
    return squares;
}

struct UnderCase {
    const char* name;
    box area;  // the grid's, as an output or the screen lies
    box square;
    tile_range expected;
};

class GridUnderTest : public ::testing::TestWithParam<UnderCase> {};

TEST_P(GridUnderTest, TouchesExactlyTheTilesUnderTheSquare)
{
    const UnderCase& c = GetParam();
    const tile_range got = grid{c.area, side}.under(c.square);
    if (c.expected.empty()) {
        EXPECT_TRUE(got.empty()) << "columns " << got.first_column << "-" << got.last_column << ", rows "
                                 << got.first_row << "-" << got.last_row;
        return;
    }
    EXPECT_EQ(got.first_column, c.expected.first_column);
    EXPECT_EQ(got.last_column, c.expected.last_column);
    EXPECT_EQ(got.first_row, c.expected.first_row);
    EXPECT_EQ(got.last_row, c.expected.last_row);
}

const box full_hd{0, 0, 1920, 1080};
// A second monitor right of the first: its grid starts at its own corner.
const box right_monitor{1920, 0, 1280, 1024};

INSTANTIATE_TEST_SUITE_P(
    Squares, GridUnderTest,
    ::testing::Values(UnderCase{"InsideOneTile", full_hd, {10, 10, 9, 9}, {0, 0, 0, 0}},
                      UnderCase{"EndingOnATilesLastPixel", full_hd, {250, 250, 6, 6}, {0, 0, 0, 0}},
                      UnderCase{"StartingOnATilesFirstPixel", full_hd, {256, 512, 3, 3}, {1, 1, 2, 2}},
                      UnderCase{"AcrossAVerticalEdge", full_hd, {250, 10, 15, 15}, {0, 1, 0, 0}},
                      UnderCase{"AcrossACorner", full_hd, {508, 252, 9, 9}, {1, 2, 0, 1}},
                      UnderCase{"OverTheRightEdge", full_hd, {1915, 1075, 15, 15}, {7, 7, 4, 4}},
                      UnderCase{"WhollyOffTheRight", full_hd, {1920, 40, 9, 9}, {}},
                      UnderCase{"WhollyOffTheBottom", full_hd, {40, 1080, 9, 9}, {}},
                      UnderCase{
                          "OnAMonitorRightOfTheFirst", right_monitor, {1920 + 300, 5, 9, 9}, {1, 1, 0, 0}},
                      UnderCase{"OverTheEdgeOfTwoMonitors", right_monitor, {1915, 5, 9, 9}, {0, 0, 0, 0}},
                      UnderCase{"LeftOfAMonitor", right_monitor, {1900, 5, 9, 9}, {}},
                      UnderCase{"OnAnEmptyArea", box{0, 0, 0, 0}, {0, 0, 9, 9}, {}}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(GridTest, TilesOfTheLastColumnAndRowAreCutAtTheAreasEdge)
{
    const grid tiles{full_hd, side};
    EXPECT_EQ(tiles.columns(), 8);  // 7.5 tiles
    EXPECT_EQ(tiles.rows(), 5);     // 4.2 tiles
    EXPECT_EQ(tiles.size(), 40U);
    EXPECT_EQ(tiles.tile(0, 0), (box{0, 0, 256, 256}));
    EXPECT_EQ(tiles.tile(7, 4), (box{1792, 1024, 128, 56}));
    EXPECT_EQ(grid(right_monitor, side).tile(4, 3), (box{1920 + 1024, 768, 256, 256}));
    // Every tile has its own index, row by row.
    EXPECT_EQ(tiles.index(7, 0), 7U);
    EXPECT_EQ(tiles.index(0, 1), 8U);
    EXPECT_EQ(tiles.index(7, 4), 39U);
    // And is found again by it.
    EXPECT_EQ(tiles.tile(std::size_t{9}), tiles.tile(1, 1));
    EXPECT_EQ(tiles.tile(std::size_t{39}), tiles.tile(7, 4));
}

TEST(PartWithinTest, IsTheSquaresShareOfTheTileFromTheTilesCorner)
{
    const box tile{256, 256, 256, 256};
    EXPECT_EQ(part_within({250, 300, 15, 15}, tile), (box{0, 44, 9, 15}));
    EXPECT_EQ(part_within({505, 505, 15, 15}, tile), (box{249, 249, 7, 7}));
    EXPECT_EQ(part_within({300, 300, 9, 9}, tile), (box{44, 44, 9, 9}));
    EXPECT_TRUE(part_within({512, 300, 9, 9}, tile).empty());
}

TEST(PartsWithinTest, AreTheDrawnSquaresOverTheTileOldestFirst)
{
    // Over tile (0, 0) of a grid: one inside, one across its right edge,
    // one in the next tile alone.
    record squares = squares_at({{10, 10, 9, 9}, {250, 20, 10, 10}, {300, 20, 9, 9}});
    const box tile{0, 0, 256, 256};
    EXPECT_EQ(parts_within(squares, tile, squares.size()),
              (std::vector<part>{{0, {10, 10, 9, 9}}, {1, {250, 20, 6, 10}}}));
    // Only the squares shown so far count.
    EXPECT_EQ(parts_within(squares, tile, 1), (std::vector<part>{{0, {10, 10, 9, 9}}}));
    // A hidden square and one never painted are not part of it.
    squares.hide(square_handle(0), 0);
    squares.set_geometry(squares.add(), {40, 40, 9, 9}, 0);
    EXPECT_EQ(parts_within(squares, tile, squares.size()), (std::vector<part>{{1, {250, 20, 6, 10}}}));
}

struct ByTileCase {
    const char* name;
    std::vector<box> places;  // of the record's squares, oldest first
    std::size_t first;        // the squares of the tick: first up to last
    std::size_t last;
    std::map<std::size_t, std::vector<part>> expected;
};

class PartsByTileTest : public ::testing::TestWithParam<ByTileCase> {};

TEST_P(PartsByTileTest, GroupsTheTicksSquaresByTheTilesTheyTouch)
{
    const ByTileCase& c = GetParam();
    const record squares = squares_at(c.places);
    EXPECT_EQ(parts_by_tile(squares, grid{full_hd, side}, c.first, c.last), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ticks, PartsByTileTest,
    ::testing::Values(ByTileCase{"OneSquareInOneTile", {{10, 10, 9, 9}}, 0, 1, {{0, {{0, {10, 10, 9, 9}}}}}},
                      // Tiles 1, 2 of the first row and 9, 10 of the second, by index.
                      ByTileCase{"OneSquareAcrossACorner",
                                 {{508, 252, 9, 9}},
                                 0,
                                 1,
                                 {{1, {{0, {252, 252, 4, 4}}}},
                                  {2, {{0, {0, 252, 5, 4}}}},
                                  {9, {{0, {252, 0, 4, 5}}}},
                                  {10, {{0, {0, 0, 5, 5}}}}}},
                      ByTileCase{"TwoInOneTileOldestFirst",
                                 {{50, 50, 9, 9}, {20, 20, 3, 3}},
                                 0,
                                 2,
                                 {{0, {{0, {50, 50, 9, 9}}, {1, {20, 20, 3, 3}}}}}},
                      ByTileCase{"OnlyTheTicksOwnSquares",
                                 {{10, 10, 9, 9}, {300, 10, 9, 9}, {600, 10, 9, 9}},
                                 1,
                                 2,
                                 {{1, {{1, {44, 10, 9, 9}}}}}},
                      ByTileCase{
                          "CutAtTheAreasEdge", {{1915, 1075, 15, 15}}, 0, 1, {{39, {{0, {123, 51, 5, 5}}}}}},
                      ByTileCase{"OffTheAreaTouchingNone", {{1920, 40, 9, 9}}, 0, 1, {}},
                      ByTileCase{"UpToMoreThanMade", {{10, 10, 9, 9}}, 0, 5, {{0, {{0, {10, 10, 9, 9}}}}}},
                      ByTileCase{"NoNewSquares", {{10, 10, 9, 9}}, 1, 1, {}}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(PartsByTileTest, LeavesOutHiddenAndUnpaintedSquares)
{
    record squares = squares_at({{10, 10, 9, 9}, {20, 20, 9, 9}});
    squares.hide(square_handle(0), 0);
    squares.set_geometry(squares.add(), {30, 30, 9, 9}, 0);  // never painted
    EXPECT_EQ(parts_by_tile(squares, grid{full_hd, side}, 0, squares.size()),
              (std::map<std::size_t, std::vector<part>>{{0, {{1, {20, 20, 9, 9}}}}}));
}

// --- A tick's new squares when new tiles must wait ---------------------------

struct TakeCase {
    const char* name;
    std::vector<box> places;        // of the record's squares, oldest first
    std::size_t first;              // the tick's squares: from it on
    std::vector<std::size_t> made;  // tiles there already, by index
    int waiting;                    // of them, not ready yet
    int reach;
    std::size_t expected_end;
    std::vector<std::size_t> expected_tiles;  // that the parts lie over
    int expected_new_tiles;
};

class TakeNewSquaresTest : public ::testing::TestWithParam<TakeCase> {};

// Tiles 0, 1 of the first row and 8 of the second, by index, 1920 by 1080
// being 8 tiles wide; at most two tiles may wait at once.
TEST_P(TakeNewSquaresTest, TakesTheSquaresWhoseNewTilesMayWaitAndStopsAtTheFirstThatMayNot)
{
    const TakeCase& c = GetParam();
    const record squares = squares_at(c.places);
    const new_tile_limit limit{
        [&c](std::size_t index) { return std::find(c.made.begin(), c.made.end(), index) != c.made.end(); },
        c.waiting, 2};
    const new_squares taken = take_new_squares(squares, grid{full_hd, side}, c.first, limit, c.reach);
    EXPECT_EQ(taken.end, c.expected_end);
    std::vector<std::size_t> tiles;
    for (const auto& [index, parts] : taken.parts) {
        tiles.push_back(index);
        for (const part& p : parts) {
            EXPECT_GE(p.square, c.first);
            EXPECT_LT(p.square, taken.end) << "a square past the end drawn in tile " << index;
        }
    }
    EXPECT_EQ(tiles, c.expected_tiles);
    EXPECT_EQ(taken.new_tiles, c.expected_new_tiles);
}

INSTANTIATE_TEST_SUITE_P(
    Ticks, TakeNewSquaresTest,
    ::testing::Values(
        TakeCase{"NoneInTheTick", {{10, 10, 9, 9}}, 1, {}, 0, 0, 1, {}, 0},
        TakeCase{
            "IntoMadeTilesWhateverWaits", {{10, 10, 9, 9}, {300, 10, 9, 9}}, 0, {0, 1}, 2, 0, 2, {0, 1}, 0},
        TakeCase{"NewTilesUpToTheMost", {{10, 10, 9, 9}, {300, 10, 9, 9}}, 0, {}, 0, 0, 2, {0, 1}, 2},
        // The third square's tile would make three wait: it waits itself.
        TakeCase{"StopsAtTheSquareThatWouldMakeTooManyWait",
                 {{10, 10, 9, 9}, {300, 10, 9, 9}, {600, 10, 9, 9}, {20, 20, 9, 9}},
                 0,
                 {},
                 0,
                 0,
                 2,
                 {0, 1},
                 2},
        // Four tiles at once, as none waits: a square across a corner is
        // never kept waiting for ever.
        TakeCase{"AcrossACornerWhenNoneWaits", {{508, 252, 9, 9}}, 0, {}, 0, 0, 1, {1, 2, 9, 10}, 4},
        TakeCase{"AcrossACornerWaitsBehindAnotherTile", {{508, 252, 9, 9}}, 0, {}, 1, 0, 0, {}, 0},
        // Tiles the tick's earlier squares make count once.
        TakeCase{"TwoSquaresInOneNewTile", {{10, 10, 9, 9}, {40, 40, 9, 9}}, 0, {}, 1, 0, 2, {0}, 1},
        // Its last column reaches one pixel further, into the next tile.
        TakeCase{"ReachIntoTheNextTile", {{247, 10, 9, 9}}, 0, {}, 0, 1, 1, {0, 1}, 2},
        TakeCase{"WithoutReachOneTile", {{247, 10, 9, 9}}, 0, {}, 0, 0, 1, {0}, 1},
        // The grid's last tile, cut at the screen's corner.
        TakeCase{"AtTheScreensCorner", {{1915, 1075, 15, 15}}, 0, {}, 0, 1, 1, {39}, 1},
        TakeCase{"OffTheScreenTakenWithNoTile", {{1920, 1080, 9, 9}, {10, 10, 9, 9}}, 0, {}, 1, 0, 2, {0}, 1},
        TakeCase{"AnEmptyRecord", {}, 0, {}, 0, 0, 0, {}, 0}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(TakeNewSquaresTest, PassesUnpaintedSquaresWithoutATile)
{
    record squares = squares_at({{10, 10, 9, 9}});
    squares.set_geometry(squares.add(), {300, 10, 9, 9}, 0);  // never painted
    squares.hide(square_handle(0), 0);
    const new_squares taken =
        take_new_squares(squares, grid{full_hd, side}, 0, {[](std::size_t) { return false; }, 1, 2});
    EXPECT_EQ(taken.end, 2U);
    EXPECT_TRUE(taken.parts.empty());
}

// --- The tiles to draw again after a change -----------------------------------

TEST(TilesUnderTest, AreEveryTileUnderThePlacesOnceInOrder)
{
    const grid tiles{full_hd, side};
    // Where a square was, over the corner of four tiles, and where it is,
    // in one of them; then one off the screen.
    EXPECT_EQ(tiles_under(tiles, {{508, 252, 9, 9}, {520, 260, 9, 9}, {2000, 10, 9, 9}}),
              (std::vector<std::size_t>{1, 2, 9, 10}));
    EXPECT_EQ(tiles_under(tiles, {}), std::vector<std::size_t>{});
}

// --- The tiles a backend made --------------------------------------------------

struct counted_tile {
    int id = 0;
    std::vector<int>* gone = nullptr;
    counted_tile(int made_id, std::vector<int>* gone_ids) : id{made_id}, gone{gone_ids} {}
    ~counted_tile() { gone->push_back(id); }
    counted_tile(const counted_tile&) = delete;
    counted_tile& operator=(const counted_tile&) = delete;
};

TEST(MadeTilesTest, FindsEachByItsIndexAndGoesOldestFirst)
{
    std::vector<int> gone;
    made_tiles<counted_tile> tiles;
    tiles.add(39, std::make_unique<counted_tile>(1, &gone));
    tiles.add(0, std::make_unique<counted_tile>(2, &gone));
    tiles.add(7, std::make_unique<counted_tile>(3, &gone));
    ASSERT_NE(tiles.find(0), nullptr);
    EXPECT_EQ(tiles.find(0)->id, 2);
    EXPECT_EQ(tiles.find(39)->id, 1);
    EXPECT_EQ(tiles.find(8), nullptr);
    EXPECT_EQ(tiles.find_if([](const counted_tile& t) { return t.id == 3; }), tiles.find(7));
    EXPECT_EQ(tiles.find_if([](const counted_tile& t) { return t.id == 4; }), nullptr);
    std::vector<int> order;
    for (const auto& t : tiles) {
        order.push_back(t->id);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    tiles.clear();
    EXPECT_EQ(gone, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(tiles.empty());
    EXPECT_EQ(tiles.find(0), nullptr);
}

struct PressCase {
    const char* name;
    int x;
    int y;
    std::size_t shown;  // squares of the record drawn so far
    std::optional<std::size_t> expected;
};

class NewestAtTest : public ::testing::TestWithParam<PressCase> {};

// Three squares: 1 lies over part of 0, 2 apart.
const std::vector<box> overlapping{{100, 100, 10, 10}, {105, 105, 10, 10}, {300, 300, 3, 3}};

TEST_P(NewestAtTest, FindsTheSquareOnTopUnderThePoint)
{
    const PressCase& c = GetParam();
    const record squares = squares_at(overlapping);
    EXPECT_EQ(squares.newest_at(c.x, c.y, c.shown), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Presses, NewestAtTest,
                         ::testing::Values(PressCase{"OnTheOldestAlone", 101, 101, 3, 0},
                                           PressCase{"WhereTwoOverlapTheNewest", 107, 107, 3, 1},
                                           PressCase{"OnTheNewestAlone", 113, 113, 3, 1},
                                           PressCase{"WhereTwoOverlapButOneIsNotShownYet", 107, 107, 1, 0},
                                           PressCase{"OnTheLastPixel", 302, 302, 3, 2},
                                           PressCase{"JustRightOfTheLastPixel", 303, 302, 3, std::nullopt},
                                           PressCase{"JustBelowTheLastPixel", 302, 303, 3, std::nullopt},
                                           PressCase{"BesideEverySquare", 200, 200, 3, std::nullopt},
                                           PressCase{"WithMoreShownThanMade", 301, 301, 99, 2}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(NewestAtTest, SkipsAHiddenSquareForTheOneBelowIt)
{
    record squares = squares_at(overlapping);
    squares.hide(square_handle(1), 0);
    EXPECT_EQ(squares.newest_at(107, 107, squares.size()), std::optional<std::size_t>{0});
}

TEST(PressAtTest, NamesTheSquareOnTopAndItsHandlerOrNothingWithoutOne)
{
    record squares = squares_at(overlapping);
    const windowing::handler stop = [](const windowing::event&) {};
    squares.bind_primary_button(square_handle(1), stop);
    const auto on_top = squares.press_at(107, 107, squares.size());
    ASSERT_TRUE(on_top.has_value());
    EXPECT_EQ(on_top->square, square_handle(1));
    EXPECT_EQ(on_top->on_press, &stop);
    // Square 0 has no handler, and 2 is not shown yet.
    EXPECT_FALSE(squares.press_at(101, 101, squares.size()).has_value());
    EXPECT_FALSE(squares.press_at(107, 107, 1).has_value());
    EXPECT_FALSE(squares.press_at(200, 200, squares.size()).has_value());
}

TEST(RecordTest, SquaresStyledAlikeShareOneLookAndKeepTheirOwnPlaces)
{
    // An hour of squares must not grow a look each.
    const record squares = squares_at({{1, 2, 3, 3}, {4, 5, 6, 6}});
    EXPECT_EQ(squares[0].look_index, squares[1].look_index);
    EXPECT_TRUE(squares.look_of(squares[1]).painted);
    EXPECT_EQ(squares[1].place, (box{4, 5, 6, 6}));
}

TEST(RecordTest, AShareOfALookChangedForOneSquareLeavesTheOthersAlone)
{
    record squares = squares_at({{1, 2, 3, 3}, {4, 5, 6, 6}});
    const windowing::handler stop = [](const windowing::event&) {};
    squares.bind_primary_button(square_handle(1), stop);
    squares.set_background(square_handle(0), colour{200, 0, 0}, 0);
    EXPECT_EQ(squares.look_of(squares[0]).on_press, nullptr);
    EXPECT_EQ(squares.look_of(squares[0]).background.red, 200);
    EXPECT_EQ(squares.look_of(squares[1]).on_press, &stop);
    EXPECT_EQ(squares.look_of(squares[1]).background.red, 0);
    // The main window has no look to bind.
    squares.bind_primary_button(main_handle, stop);
    EXPECT_THROW(squares.bind_primary_button(square_handle(2), stop), windowing::failure);
}

struct HandleCase {
    const char* name;
    window handle;
    std::optional<std::size_t> expected;  // none: the main window
    bool refused;
};

class IndexOfTest : public ::testing::TestWithParam<HandleCase> {};

// Over a record of three squares.
TEST_P(IndexOfTest, NamesTheSquareOrTheMainWindowOrNothing)
{
    const HandleCase& c = GetParam();
    const record squares = squares_at({{0, 0, 3, 3}, {5, 5, 3, 3}, {9, 9, 3, 3}});
    if (c.refused) {
        EXPECT_THROW((void)squares.index_of(c.handle), windowing::failure);
        return;
    }
    EXPECT_EQ(squares.index_of(c.handle), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Handles, IndexOfTest,
    ::testing::Values(HandleCase{"TheFirstSquare", square_handle(0), 0, false},
                      HandleCase{"TheLastSquare", square_handle(2), 2, false},
                      HandleCase{"TheMainWindow", main_handle, std::nullopt, false},
                      HandleCase{"OnePastTheLastSquare", square_handle(3), std::nullopt, true},
                      HandleCase{"Zero", window{0}, std::nullopt, true},
                      HandleCase{"AWindowIdOfAnotherKind", window{0x00400005}, std::nullopt, true}),
    [](const auto& info) { return std::string{info.param.name}; });

// A change to square 1 of two, made through the layer's operations.
using change_to = std::function<std::vector<box>(record&, window, std::size_t shown)>;

const box first_place{10, 10, 9, 9};
const box was{100, 100, 9, 9};
const box moved{400, 300, 15, 15};

const change_to move = [](record& r, window w, std::size_t shown) { return r.set_geometry(w, moved, shown); };
const change_to hide = [](record& r, window w, std::size_t shown) { return r.hide(w, shown); };
const change_to repaint = [](record& r, window w, std::size_t shown) {
    return r.set_background(w, colour{0, 0, 255}, shown);
};

struct ChangeCase {
    const char* name;
    change_to apply;
    window target;
    std::size_t shown;  // squares of the record on the screen already
    std::vector<box> redrawn;
    box place;  // square 1's afterwards
    bool hidden;
    std::uint8_t blue;
};

class ChangeTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangeTest, KeepsItAndRedrawsWhereTheSquareWasAndIsIfItShows)
{
    const ChangeCase& c = GetParam();
    record squares = squares_at({first_place, was});
    EXPECT_EQ(c.apply(squares, c.target, c.shown), c.redrawn);
    const auto& changed = squares[1];
    EXPECT_EQ(changed.place, c.place);
    EXPECT_EQ(changed.hidden, c.hidden);
    EXPECT_EQ(squares.look_of(changed).background.blue, c.blue);
    // The other square is never touched.
    EXPECT_EQ(squares[0].place, first_place);
    EXPECT_FALSE(squares[0].hidden);
    EXPECT_EQ(squares.look_of(squares[0]).background.blue, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeTest,
    ::testing::Values(
        ChangeCase{"MovedBeforeItShows", move, square_handle(1), 1, {}, moved, false, 0},
        ChangeCase{"MovedWhileItShows", move, square_handle(1), 2, {was, moved}, moved, false, 0},
        ChangeCase{"HiddenBeforeItShows", hide, square_handle(1), 1, {}, was, true, 0},
        ChangeCase{"HiddenWhileItShows", hide, square_handle(1), 2, {was, was}, was, true, 0},
        ChangeCase{"RepaintedBeforeItShows", repaint, square_handle(1), 0, {}, was, false, 255},
        ChangeCase{"RepaintedWhileItShows", repaint, square_handle(1), 2, {was, was}, was, false, 255},
        ChangeCase{"TheMainWindowMoved", move, main_handle, 2, {}, was, false, 0},
        ChangeCase{"TheMainWindowHidden", hide, main_handle, 2, {}, was, false, 0}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(ChangeTest, OfAWindowThatIsNoneChangesNothing)
{
    for (const change_to& apply : {move, hide, repaint}) {
        record squares = squares_at({first_place, was});
        EXPECT_THROW(apply(squares, square_handle(2), 2), windowing::failure);
        EXPECT_EQ(squares[1].place, was);
        EXPECT_FALSE(squares[1].hidden);
        EXPECT_EQ(squares.size(), 2U);
    }
}

}  // namespace
