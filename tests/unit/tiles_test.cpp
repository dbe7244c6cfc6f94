// SPDX-License-Identifier: MIT
// The tiling core alone: which tiles of a grid a square touches, its part in
// each, a tile's union of squares, and which square a press lands on. Every
// tiled backend (Wayland's outputs, X11 under a compositor) draws and
// hit-tests its squares by these, so a fault here is a square drawn in the
// wrong tile, cut short at a tile's edge, or a click that stops nothing.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "windowing/tiles.h"

namespace windowing::tiling {

void PrintTo(const box& b, std::ostream* out)
{
    *out << b.width << "x" << b.height << "+" << b.x << "+" << b.y;
}

}  // namespace windowing::tiling

namespace {

using windowing::tiling::box;
using windowing::tiling::grid;
using windowing::tiling::part_within;
using windowing::tiling::parts_within;
using windowing::tiling::record;
using windowing::tiling::tile_range;

constexpr int side = 256;

// A record whose squares are all painted and bound alike, at these places.
record squares_at(const std::vector<box>& places)
{
    record squares;
    for (const box& place : places) {
        const std::size_t index = squares.add();
        squares.place(index, place);
        squares.restyle(index, [](windowing::tiling::look& look) { look.painted = true; });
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
              (std::vector<box>{{10, 10, 9, 9}, {250, 20, 6, 10}}));
    // Only the squares shown so far count.
    EXPECT_EQ(parts_within(squares, tile, 1), (std::vector<box>{{10, 10, 9, 9}}));
    // A hidden square and one never painted are not part of it.
    squares.hide(0);
    const std::size_t unpainted = squares.add();
    squares.place(unpainted, {40, 40, 9, 9});
    EXPECT_EQ(parts_within(squares, tile, squares.size()), (std::vector<box>{{250, 20, 6, 10}}));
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
    squares.hide(1);
    EXPECT_EQ(squares.newest_at(107, 107, squares.size()), std::optional<std::size_t>{0});
}

TEST(RecordTest, SquaresStyledAlikeShareOneLookAndKeepTheirOwnPlaces)
{
    // An hour of squares must not grow a look each.
    const record squares = squares_at({{1, 2, 3, 3}, {4, 5, 6, 6}});
    EXPECT_EQ(squares[0].look, squares[1].look);
    EXPECT_TRUE(squares.look_of(squares[1]).painted);
    EXPECT_EQ(squares[1].place, (box{4, 5, 6, 6}));
}

}  // namespace
