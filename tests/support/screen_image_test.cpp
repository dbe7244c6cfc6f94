// SPDX-License-Identifier: MIT
// What a screen shows (screen_image.h), on small images drawn by hand: the
// black patches and the stray pixels a screenshot is judged by, the
// ignored areas, the black pixels counted and compared; and the X server's
// image of its root and of a client's windows (x_picture.h), on an Xvfb.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <array>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "screen_image.h"
#include "x_picture.h"
#include "x_reply.h"
#include "xvfb_server.h"

namespace test_support {
namespace {

// Checks the reading of screens at two levels. The first tests draw images from rows of characters
// and compare patches, stray pixels, lost pixels, black blocks and parsed PPM data with results
// worked out by hand. The XImageTest ones start an X server of their own for each test, put
// windows on it with show() and read them back through root_image or picture_of_windows, judging
// most pictures with the same analyse. Both levels share this background, a colour that is neither
// black nor the grey used for stray pixels.
constexpr Rgb background{0x33, 0x66, 0x99};
constexpr Rgb grey{0x80, 0x80, 0x80};

// Rows of '.' (the background), '#' (black) and 'g' (grey).
Image drawn(const std::vector<std::string>& rows)
{
    // The first row sets the width, so there must be at least one row and none may be shorter than
    // the first: the lookup below is unchecked.
    Image image{static_cast<int>(rows.front().size()), static_cast<int>(rows.size()), background};
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const char c = rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
            image.at(x, y) = c == '#' ? black : c == 'g' ? grey : background;
        }
    }
    return image;
}

// A patch as a case writes it down: pixels below width times height means one that is not filled.
struct ExpectedPatch {
    Rect bounds;
    int pixels = 0;
};

// The last members have defaults, so a case without stray pixels can end after its patches.
struct AnalyseCase {
    const char* name;
    std::vector<std::string> rows;
    std::vector<Rect> ignored;
    std::vector<ExpectedPatch> patches;  // in the order their top-left pixels come
    int stray_pixels = 0;
    Rect first_stray_at{};
};

void PrintTo(const AnalyseCase& c, std::ostream* out)
{
    *out << c.name;
}

class AnalyseTest : public ::testing::TestWithParam<AnalyseCase> {};

// Compares the patches by position, so a case also fixes the order in which analyse reports them.
TEST_P(AnalyseTest, FindsEachBlackPatchAndTheStrayPixels)
{
    const AnalyseCase& c = GetParam();
    const Image image = drawn(c.rows);
    const Scene scene = analyse(image, background, c.ignored);
    EXPECT_EQ(scene.width, image.width);
    EXPECT_EQ(scene.height, image.height);
    // Stops the test on a different count, since the loop indexes both lists by the expected one.
    ASSERT_EQ(scene.patches.size(), c.patches.size());
    for (std::size_t i = 0; i < c.patches.size(); ++i) {
        EXPECT_EQ(scene.patches[i].bounds, c.patches[i].bounds) << "patch " << i;
        EXPECT_EQ(scene.patches[i].pixels, c.patches[i].pixels) << "patch " << i;
    }
    EXPECT_EQ(scene.stray_pixels, c.stray_pixels);
    // Without a stray pixel there is no first one to compare. The drawings' only stray colour is
    // grey, so the cases need not name it.
    if (c.stray_pixels > 0) {
        EXPECT_EQ(scene.first_stray, grey);
        EXPECT_EQ(scene.first_stray_at, c.first_stray_at);
    }
}

// The pixel counts tell filled from not filled: the overlapping squares have 3 + 4 + 4 + 3 = 14
// black pixels in bounds of 4 by 4, two short of 16. In the grey edge case 25 pixels less the 9
// black ones leave 16 stray. In the last case the areas are clipped to the pixel at 0,0 and to
// column 3 from row 1 down, which takes away the one black and the one grey pixel.
INSTANTIATE_TEST_SUITE_P(
    Images, AnalyseTest,
    ::testing::Values(
        AnalyseCase{"Empty", {"....", "...."}, {}, {}, 0, {}},
        AnalyseCase{"OneSquare", {"......", ".###..", ".###..", ".###..", "......"}, {}, {{{1, 1, 3, 3}, 9}}},
        AnalyseCase{"TwoSquaresSideBySideAreOneSolidRectangle",
                    {"........", ".######.", ".######.", ".######.", "........"},
                    {},
                    {{{1, 1, 6, 3}, 18}}},
        AnalyseCase{"OverlappingSquaresAreOnePatchNotFilled",
                    {"......", ".###..", ".####.", ".####.", "..###.", "......"},
                    {},
                    {{{1, 1, 4, 4}, 14}}},
        // Reached only through the pixel to its left: a fill that looks
        // one way along a row misses it.
        AnalyseCase{"APatchThatTurnsBackIsFilledWhole",
                    {".....", ".#.#.", ".###.", "....."},
                    {},
                    {{{1, 1, 3, 2}, 5}}},
        AnalyseCase{"SquaresTouchingAtACornerAreTwo",
                    {"......", ".##...", ".##...", "...##.", "...##.", "......"},
                    {},
                    {{{1, 1, 2, 2}, 4}, {{3, 3, 2, 2}, 4}}},
        AnalyseCase{"SquaresCutByTheEdges",
                    {"##...", "##...", ".....", "...##", "...##"},
                    {},
                    {{{0, 0, 2, 2}, 4}, {{3, 3, 2, 2}, 4}}},
        AnalyseCase{"OnePixelInEachCorner",
                    {"#..#", "....", "#..#"},
                    {},
                    {{{0, 0, 1, 1}, 1}, {{3, 0, 1, 1}, 1}, {{0, 2, 1, 1}, 1}, {{3, 2, 1, 1}, 1}}},
        AnalyseCase{"AGreyPixelIsStray",
                    {".....", ".###.", ".###g", ".###.", "....g"},
                    {},
                    {{{1, 1, 3, 3}, 9}},
                    2,
                    {4, 2, 1, 1}},
        AnalyseCase{"AGreyEdgeAroundASquare",
                    {"ggggg", "g###g", "g###g", "g###g", "ggggg"},
                    {},
                    {{{1, 1, 3, 3}, 9}},
                    16,
                    {0, 0, 1, 1}},
        AnalyseCase{"IgnoredPixelsAreNeitherPatchNorStray",
                    {"......", ".##.gg", ".##.#g", "......"},
                    {{3, 1, 3, 2}},
                    {{{1, 1, 2, 2}, 4}}},
        // The part outside stands alone, split where the area cuts it.
        AnalyseCase{"AnIgnoredAreaCutsAPatch",
                    {"......", "#####.", "#####.", "......"},
                    {{2, 0, 1, 4}},
                    {{{0, 1, 2, 2}, 4}, {{3, 1, 2, 2}, 4}}},
        AnalyseCase{
            "IgnoredAreasBeyondTheImage", {"#...", "...g", "...."}, {{-5, -5, 6, 6}, {3, 1, 10, 10}}, {}}),
    [](const auto& info) { return std::string{info.param.name}; });

// One image holds a patch for each reason to be left out: touching an edge, not being filled, or
// not being square. The two by two with a tail has 5 pixels in bounds of 2 by 3, so it alone is
// missing from the solid count.
TEST(SceneTest, WholeSquaresAreTheSolidSquaresClearOfEveryEdge)
{
    const Scene scene = analyse(drawn({
                                    "#.........",
                                    "..........",
                                    "..###.....",
                                    "..###.##..",
                                    "..###.##..",
                                    "......#...",
                                    ".####.....",
                                    ".####...##",
                                    "........##",
                                }),
                                background, {});
    // The corner pixel, the 3x3, the two by two with a tail, the rectangle,
    // the square on the edge.
    ASSERT_EQ(scene.patches.size(), 5U);
    EXPECT_EQ(solid_count(scene), 4U);
    const std::vector<Patch> whole = whole_squares(scene);
    ASSERT_EQ(whole.size(), 1U);
    EXPECT_EQ(whole.front().bounds, (Rect{2, 2, 3, 3}));
    EXPECT_EQ(whole.front().centre_logical(1), (Rect{3, 3, 1, 1}));
    // The middle pixel 3,3 halved and rounded down.
    EXPECT_EQ(whole.front().centre_logical(2), (Rect{1, 1, 1, 1}));
}

// The drawing has 3, 1 and 1 black pixels in its rows. The two overlapping areas cover 0,0, 1,0
// and 1,1, all black, which leaves 2.
TEST(BlackPixelsTest, CountsTheBlackOnesOutsideTheIgnoredAreas)
{
    const Image image = drawn({"##..#", "g#...", "....#"});
    EXPECT_EQ(black_pixels(image), 5);
    // Overlapping areas take each pixel away once.
    EXPECT_EQ(black_pixels(image, {{0, 0, 2, 1}, {1, 0, 1, 2}}), 2);
    // Reaches far past the right and bottom edges; clipped, it is column 4 alone, with two black
    // pixels.
    EXPECT_EQ(black_pixels(image, {{4, 0, 9, 9}}), 3);
}

// Two drawings and the pixel expected to be reported as lost, in before's coordinates whatever the
// scale; nullopt where every compared pixel stayed black.
struct LostCase {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> after;
    std::vector<Rect> ignored;
    int scale = 1;
    std::optional<Rect> lost;
};

void PrintTo(const LostCase& c, std::ostream* out)
{
    *out << c.name;
}

class FirstBlackLostTest : public ::testing::TestWithParam<LostCase> {};

// The two images may differ in size, and after is drawn at scale times before's pixels.
TEST_P(FirstBlackLostTest, FindsTheFirstBlackPixelThatTurnedBack)
{
    const LostCase& c = GetParam();
    EXPECT_EQ(first_black_lost(drawn(c.before), drawn(c.after), c.ignored, c.scale), c.lost);
}

// At scale 2 the pixel 1,1 of before stands for columns 2 and 3 of rows 2 and 3. In the case with
// one of four not black, the pixel at 3,3 is background, and that alone makes 1,1 lost.
INSTANTIATE_TEST_SUITE_P(
    Images, FirstBlackLostTest,
    ::testing::Values(
        LostCase{"NothingLost", {".#.", "##."}, {"##.", "###"}, {}, 1, std::nullopt},
        LostCase{"TheFirstRowByRow", {".#.", "##."}, {"...", "#.."}, {}, 1, Rect{1, 0, 1, 1}},
        LostCase{"TheLastPixel", {"...", "..#"}, {"...", "..g"}, {}, 1, Rect{2, 1, 1, 1}},
        LostCase{"LostInAnIgnoredArea", {".#.", "..#"}, {"...", "..#"}, {{1, 0, 1, 1}}, 1, std::nullopt},
        LostCase{
            "TwiceTheScaleAllFourBlack", {"#.", ".#"}, {"##..", "##..", "..##", "..##"}, {}, 2, std::nullopt},
        LostCase{"TwiceTheScaleOneOfFourNot",
                 {"#.", ".#"},
                 {"##..", "##..", "..##", "..#."},
                 {},
                 2,
                 Rect{1, 1, 1, 1}},
        // After a smaller mode, only what both show is compared.
        LostCase{"ASmallerScreenAfter", {"..#", "..#", "#.."}, {"..", ".."}, {}, 1, std::nullopt},
        LostCase{"ALargerScreenAfter", {"#"}, {".#", "##"}, {}, 1, Rect{0, 0, 1, 1}}),
    [](const auto& info) { return std::string{info.param.name}; });

// The image holds a 2 by 2 block at the top left, a 3 by 3 at 4,1 and another at 0,3, so that the
// side and the area asked for decide which one is found.
TEST(BlackBlockTest, FindsTheFirstAllBlackBlockOfTheSideAskedFor)
{
    const Image image = drawn({
        "##.....",
        "##..###",
        "....###",
        "###.###",
        "###....",
        "###....",
    });
    EXPECT_EQ(black_block(image, 2), (Rect{0, 0, 2, 2}));
    // The block at 4,1 starts two rows above the one at 0,3, so it comes first although it lies
    // further right.
    EXPECT_EQ(black_block(image, 3), (Rect{4, 1, 3, 3}));
    // No block is that large, even though the black areas together have more than 16 pixels.
    EXPECT_EQ(black_block(image, 4), std::nullopt);
    // Only blocks wholly inside within: the lower half here.
    EXPECT_EQ(black_block(image, 3, {0, 2, 7, 4}), (Rect{0, 3, 3, 3}));
    // Rows 2 to 4 hold only two rows of the lower block, and columns 0 to 4 only one column of the
    // upper.
    EXPECT_EQ(black_block(image, 3, {0, 2, 5, 3}), std::nullopt);
    // A side of 0 is answered with no block, not with an empty one at the first pixel.
    EXPECT_EQ(black_block(image, 0), std::nullopt);
    // One pixel short of a block is no block, wherever the gap is.
    EXPECT_EQ(black_block(drawn({"###", "###", "##."}), 3), std::nullopt);
    // The block starts at column 1: the gap at 0,0 rules out only the block that contains it.
    EXPECT_EQ(black_block(drawn({".###", "####", "####"}), 3), (Rect{1, 0, 3, 3}));
}

// valid says whether parse_ppm must read the data or throw.
struct PpmCase {
    const char* name;
    std::string data;
    bool valid;
};

void PrintTo(const PpmCase& c, std::ostream* out)
{
    *out << c.name;
}

class ParsePpmTest : public ::testing::TestWithParam<PpmCase> {};

// The valid cases differ only in the header's white space, so they share one set of expected
// pixels.
TEST_P(ParsePpmTest, ReadsAP6ImageAndRefusesAnythingElse)
{
    const PpmCase& c = GetParam();
    if (!c.valid) {
        EXPECT_THROW(parse_ppm(c.data), std::runtime_error);
        return;
    }
    const Image image = parse_ppm(c.data);
    ASSERT_EQ(image.width, 2);
    ASSERT_EQ(image.height, 2);
    // These bytes are a line feed, a space and 3. Had the parser skipped more than one white space
    // after the header, the pixels would be shifted and too few.
    EXPECT_EQ(image.at(0, 0), (Rgb{'\n', ' ', 3}));
    EXPECT_EQ(image.at(1, 0), black);
    EXPECT_EQ(image.at(0, 1), (Rgb{0xff, 0xfe, 0xfd}));
    EXPECT_EQ(image.at(1, 1), (Rgb{10, 11, 12}));
}

// The first bytes look like white space, which ends the header only once.
const std::string pixels{"\n \x03\x00\x00\x00\xff\xfe\xfd\x0a\x0b\x0c", 12};

// The 16-bit case is refused for its maximum value, since its samples would take two bytes each.
// The one cut short has 11 of the 12 bytes that 2 by 2 pixels need.
INSTANTIATE_TEST_SUITE_P(Data, ParsePpmTest,
                         ::testing::Values(PpmCase{"AsGrimWritesIt", "P6\n2 2\n255\n" + pixels, true},
                                           PpmCase{"SpacesBetween", "P6 2 2 255 " + pixels, true},
                                           PpmCase{"NotP6", "P3\n2 2\n255\n" + pixels, false},
                                           PpmCase{"SixteenBitsAChannel", "P6\n2 2\n65535\n" + pixels, false},
                                           PpmCase{"CutShort", "P6\n2 2\n255\n" + pixels.substr(0, 11),
                                                   false},
                                           PpmCase{"NoHeader", "", false}),
                         [](const auto& info) { return std::string{info.param.name}; });

// --- The X server's image --------------------------------------------------------

class XImageTest : public ::testing::Test {
public:
    // server_ is declared before connection_, so the server object exists by the time its display
    // is asked for.
    XImageTest() : connection_(xcb_connect(server_.display().c_str(), nullptr))
    {
        // xcb_connect returns a connection object even when it fails, so the error has to be asked
        // for and a null check would not do.
        if (xcb_connection_has_error(connection_) != 0) {
            throw std::runtime_error("cannot connect to " + server_.display());
        }
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    }
    // Runs before the members are destroyed, so the connection is closed while server_ still
    // exists.
    ~XImageTest() override { xcb_disconnect(connection_); }
    XImageTest(const XImageTest&) = delete;
    XImageTest& operator=(const XImageTest&) = delete;

    // An override-redirect window of one colour, mapped and painted: of the
    // root's depth, or of 32 bits (the colour premultiplied ARGB).
    xcb_window_t show(const Rect& area, std::uint32_t colour, bool with_alpha = false)
    {
        const xcb_window_t window = xcb_generate_id(connection_);
        std::uint8_t depth = XCB_COPY_FROM_PARENT;
        xcb_visualid_t visual = XCB_COPY_FROM_PARENT;
        // Override-redirect keeps a window manager from moving or framing the window, and the
        // exposure mask asks for the event that the loop below waits for.
        std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
        std::vector<std::uint32_t> values{colour, 1, XCB_EVENT_MASK_EXPOSURE};
        if (with_alpha) {
            depth = 32;
            visual = argb_visual();
            const xcb_colormap_t colormap = xcb_generate_id(connection_);
            xcb_create_colormap(connection_, XCB_COLORMAP_ALLOC_NONE, colormap, screen_->root, visual);
            // A window of another depth than its parent's needs a border
            // pixel and a colormap of its own.
            mask = XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK |
                   XCB_CW_COLORMAP;
            // The values must stand in the order of the mask's bits, lowest first, not in the
            // order the mask is written: background, border, override-redirect, events, colormap.
            values = {colour, 0, 1, XCB_EVENT_MASK_EXPOSURE, colormap};
        }
        xcb_create_window(connection_, depth, window, screen_->root, static_cast<std::int16_t>(area.x),
                          static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                          static_cast<std::uint16_t>(area.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                          mask, values.data());
        xcb_map_window(connection_, window);
        // Requests are buffered on the client's side; without the flush the server might never see
        // the window and the wait below would not end.
        xcb_flush(connection_);
        // Mapped is not yet painted: the first Expose says the server has.
        for (;;) {
            // A null event means that the connection has failed, so no Expose can come any more.
            const XReply<xcb_generic_event_t> event{xcb_wait_for_event(connection_)};
            if (!event) {
                throw std::runtime_error("the X server went away");
            }
            // The top bit only marks events sent by another client, so it is masked off before the
            // type is compared.
            if ((event->response_type & 0x7fU) == XCB_EXPOSE) {
                return window;
            }
        }
    }

    // Finds the first TrueColor visual of depth 32, which a window with an alpha channel is
    // created with.
    xcb_visualid_t argb_visual() const
    {
        for (auto depth = xcb_screen_allowed_depths_iterator(screen_); depth.rem > 0;
             xcb_depth_next(&depth)) {
            // The depth is part of the condition, so the visuals of other depths are passed over
            // without a look.
            for (auto visual = xcb_depth_visuals_iterator(depth.data);
                 visual.rem > 0 && depth.data->depth == 32; xcb_visualtype_next(&visual)) {
                if (visual.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                    return visual.data->visual_id;
                }
            }
        }
        throw std::runtime_error("the X server has no 32-bit visual");
    }

protected:
    // Declared before connection_, which is opened to it. The option -wr gives the root a white
    // background, which the tests count on as the colour around the windows.
    XvfbServer server_{XvfbOptions{.screen = "320x200x24", .log_path = {}, .extra_arguments = {"-wr"}}};
    xcb_connection_t* connection_;
    const xcb_screen_t* screen_ = nullptr;
};

// Reads the whole screen once and then a part of it, to show that a part's pixels are counted from
// its own corner. The black window of one pixel at 319,199 would be missing if the last row or
// column were cut off.
TEST_F(XImageTest, TheRootImageIsWhatTheScreenShowsInTheAreaAskedFor)
{
    // A window inside, and one on the screen's last row and column.
    show({10, 60, 20, 10}, 0x102030U);
    show({319, 199, 1, 1}, 0U);
    const Image image = root_image(connection_, screen_->root, {0, 0, 320, 200});
    ASSERT_EQ(image.width, 320);
    ASSERT_EQ(image.height, 200);
    const Scene scene = analyse(image, white, {});
    ASSERT_EQ(scene.patches.size(), 1U);
    EXPECT_EQ(scene.patches.front().bounds, (Rect{319, 199, 1, 1}));
    // All of the 20 by 10 window, whose colour is neither black nor the white given as background.
    EXPECT_EQ(scene.stray_pixels, 200);
    EXPECT_EQ(scene.first_stray, (Rgb{0x10, 0x20, 0x30}));
    EXPECT_EQ(scene.first_stray_at, (Rect{10, 60, 1, 1}));

    // The part starts at 5,65, so its pixel 5,0 is the screen's 10,65, the window's left column.
    // One to the left is the root, and 5,5 is the screen's row 70, just below the window's last
    // row 69.
    const Image part = root_image(connection_, screen_->root, {5, 65, 30, 70});
    EXPECT_EQ(part.at(5, 0), (Rgb{0x10, 0x20, 0x30}));
    EXPECT_EQ(part.at(4, 0), white);
    EXPECT_EQ(part.at(5, 5), white);
}

// Two black windows are on the screen and the filter accepts one, so a second patch would mean
// that the other was drawn too.
TEST_F(XImageTest, APictureOfWindowsShowsOnlyThoseAskedForOverTheBackground)
{
    // Hangs over the left and bottom edges: columns -5 to 14 and rows 190 to 209, of which 0 to 14
    // and 190 to 199 are on the screen, hence 15 by 10.
    const xcb_window_t shown = show({-5, 190, 20, 20}, 0U);
    show({100, 100, 10, 10}, 0U);
    const Image picture = picture_of_windows(
        connection_, screen_->root, [shown](xcb_window_t window) { return window == shown; }, background);
    const Scene scene = analyse(picture, background, {});
    ASSERT_EQ(scene.patches.size(), 1U);
    // The part on the screen.
    EXPECT_EQ(scene.patches.front().bounds, (Rect{0, 190, 15, 10}));
    EXPECT_EQ(scene.stray_pixels, 0);
}

// The windows are shown from the bottom up, since a newly created one lies on top of its siblings.
// The picture takes its colours from the window below or, where there is none, from the background
// passed in.
TEST_F(XImageTest, A32BitWindowIsBlendedOverWhatLiesBelowByItsAlpha)
{
    // Black below; over it, half-transparent red and a window wholly
    // transparent, both premultiplied, as a compositor takes them.
    const xcb_window_t below = show({0, 0, 40, 40}, 0x000000U);
    // Alpha 0x80 in the top byte, and red already multiplied by it: full red at half strength is
    // 0x80, not 0xff.
    const xcb_window_t red = show({10, 10, 10, 10}, 0x80800000U, true);
    const xcb_window_t clear = show({25, 25, 10, 10}, 0x00000000U, true);
    const Image picture = picture_of_windows(
        connection_, screen_->root,
        [&](xcb_window_t window) { return window == below || window == red || window == clear; }, white);
    // Black adds nothing to the premultiplied red, so 0x80 comes through unchanged.
    EXPECT_EQ(picture.at(15, 15), (Rgb{0x80, 0, 0}));
    // Inside the transparent window, where the black one below must show through.
    EXPECT_EQ(picture.at(30, 30), black);
    EXPECT_EQ(picture.at(50, 50), white);
    // Over the background alone, the same red blends with white.
    const Image alone = picture_of_windows(
        connection_, screen_->root, [&](xcb_window_t window) { return window == red; }, white);
    // White keeps 255 - 128 = 127 of each channel, 0x7f. Red adds its own 128 to that and reaches
    // 255; green and blue add nothing.
    EXPECT_EQ(alone.at(15, 15), (Rgb{0xff, 0x7f, 0x7f}));
    // One pixel up and left of the window's corner, where the background must be untouched.
    EXPECT_EQ(alone.at(9, 9), white);
}

}  // namespace
}  // namespace test_support
