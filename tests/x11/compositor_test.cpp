// SPDX-License-Identifier: MIT
// dead-pixels beside a compositing manager: with none, a square is a window
// that carries no property at all; with one (a client owning
// _NET_WM_CM_S0), every window the program shows asks for no shadow
// (_COMPTON_SHADOW = 0) and names its class, including those that show the
// squares already up when the compositor starts, however the squares are
// made (a window each, or tiles they are drawn in). Against a real picom
// with the sample configuration Debian ships, a screenshot shows every
// square solid black, and every pixel where the program's windows hold no
// square the white background: no shadow, no box.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compositors.h"
#include "harness.h"
#include "request_log.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
using ::testing::Each;

constexpr auto patience = 10s;
constexpr auto tick = 200ms;

const std::string window_class{"dead-pixels\0dead-pixels\0", 24};

std::string describe(const std::map<std::string, Property>& properties)
{
    std::ostringstream out;
    for (const auto& [name, property] : properties) {
        out << "\n  " << name << ": " << property;
    }
    return properties.empty() ? "none" : out.str();
}

class CompositorTest : public ::testing::Test {
public:
    XvfbServer server;
    Observer observer{server.display()};
    std::optional<DeadPixelsRun> program;

    void start() { program.emplace(start_dead_pixels(server.display())); }

    // Squares drawn by the program's windows, however it makes them.
    void wait_for_squares_drawn(std::size_t count, const FakeCompositor& compositor)
    {
        ASSERT_TRUE(harness::wait_for_squares_drawn(observer, {compositor.client()}, count,
                                                    deadline_in(patience + static_cast<int>(count) * tick)))
            << "fewer than " << count << " squares drawn; the program is "
            << program->process.wait_for_exit(Clock::now())
            << ", its errors: " << program->err.read_available();
        // The windows' events that came meanwhile, for squares().
        observer.sync();
    }

    // Windows of the program mapped, one a square without a compositor.
    void wait_for_squares(std::size_t count)
    {
        ASSERT_TRUE(observer.wait_for_squares(count, deadline_in(patience + static_cast<int>(count) * tick)))
            << observer.squares().size() << " squares mapped; the program is "
            << program->process.wait_for_exit(Clock::now())
            << ", its errors: " << program->err.read_available();
    }

    // What a square asks of a compositor, and nothing else.
    std::map<std::string, Property> no_shadow_properties() const
    {
        return {{"_COMPTON_SHADOW", Property{XCB_ATOM_CARDINAL, 32, std::string(4, '\0')}},
                {"WM_CLASS", Property{XCB_ATOM_STRING, 8, window_class}}};
    }

    // The program's windows shown so far and shown still whose properties
    // are not `expected`.
    std::vector<std::string> squares_without(const std::map<std::string, Property>& expected,
                                             std::size_t from = 0)
    {
        std::vector<std::string> wrong;
        const std::vector<const WindowHistory*> squares = observer.squares();
        for (std::size_t i = from; i < squares.size(); ++i) {
            const auto attributes = observer.attributes(squares[i]->id);
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
                continue;
            }
            const auto properties = observer.properties(squares[i]->id);
            if (properties != expected && !squares[i]->destroyed) {
                std::ostringstream line;
                line << "square " << i << " (0x" << std::hex << squares[i]->id << std::dec
                     << "): " << describe(properties);
                wrong.push_back(line.str());
            }
        }
        return wrong;
    }

    // The depth of every window of the program shown so far and still there,
    // in the order they were shown.
    std::vector<int> depths_of_squares()
    {
        std::vector<int> depths;
        for (const WindowHistory* square : observer.squares()) {
            const XcbPtr<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(
                observer.connection(), xcb_get_geometry(observer.connection(), square->id), nullptr)};
            if (geometry) {
                depths.push_back(geometry->depth);
            }
        }
        return depths;
    }

    // Reads the property changes of every window of the program shown so
    // far, so that a wait for them wakes when they come.
    void watch_properties_of_squares()
    {
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        for (const WindowHistory* square : observer.squares()) {
            xcb_change_window_attributes(observer.connection(), square->id, XCB_CW_EVENT_MASK, &mask);
        }
        observer.sync();
    }
};

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += "\n" + line;
    }
    return text;
}

TEST_F(CompositorTest, WithoutACompositorSquaresCarryNoProperty)
{
    start();
    ASSERT_NO_FATAL_FAILURE(wait_for_squares(10));
    EXPECT_TRUE(squares_without({}).empty()) << joined(squares_without({}));
    // The root's visual: nothing for a compositor to blend.
    EXPECT_THAT(depths_of_squares(), Each(24));
}

TEST_F(CompositorTest, UnderACompositorEverySquareAsksForNoShadowBeforeItIsFirstShown)
{
    const FakeCompositor compositor{server.display()};
    // The program's requests as the server carries them out, through a
    // go-between: a compositor decides on a shadow when a window is mapped.
    const RequestLog log{server.display()};
    program.emplace(start_dead_pixels(log.display()));
    ASSERT_NO_FATAL_FAILURE(wait_for_squares_drawn(10, compositor));
    const auto wrong = squares_without(no_shadow_properties());
    EXPECT_TRUE(wrong.empty()) << joined(wrong);
    // Opaque in a 32-bit visual, which compositors that ignore the property
    // draw without a shadow too.
    EXPECT_THAT(depths_of_squares(), Each(32));

    const xcb_atom_t shadow = observer.atom("_COMPTON_SHADOW");
    const std::vector<LoggedRequest> requests = log.requests();
    for (const WindowHistory* square : observer.squares()) {
        const auto first = [&](auto matches) {
            return std::find_if(requests.begin(), requests.end(), matches) - requests.begin();
        };
        const auto mapped = first(
            [&](const LoggedRequest& r) { return r.opcode == XCB_MAP_WINDOW && r.window == square->id; });
        ASSERT_LT(mapped, static_cast<std::ptrdiff_t>(requests.size())) << "no MapWindow of a window mapped";
        for (const xcb_atom_t property : {shadow, xcb_atom_t{XCB_ATOM_WM_CLASS}}) {
            const auto set = first([&](const LoggedRequest& r) {
                return r.opcode == XCB_CHANGE_PROPERTY && r.window == square->id && r.property == property;
            });
            EXPECT_LT(set, mapped) << observer.atom_name(property) << " of window 0x" << std::hex
                                   << square->id << " not set before it was first mapped";
        }
    }
}

TEST_F(CompositorTest, ACompositorThatStartsLaterIsNoticedAndOneThatGoesIsToo)
{
    start();
    ASSERT_NO_FATAL_FAILURE(wait_for_squares(5));
    ASSERT_TRUE(squares_without({}).empty()) << joined(squares_without({}));

    // What shows the squares already up (their windows, or the tiles they
    // are laid out in anew) gets the properties soon after it starts.
    watch_properties_of_squares();
    auto compositor = std::make_optional<FakeCompositor>(server.display());
    const bool all_marked = observer.wait_until(
        [&] { return squares_without(no_shadow_properties()).empty(); }, deadline_in(patience));
    EXPECT_TRUE(all_marked) << joined(squares_without(no_shadow_properties()));
    // And every window shown since has them too.
    ASSERT_NO_FATAL_FAILURE(wait_for_squares_drawn(5, *compositor));
    EXPECT_TRUE(squares_without(no_shadow_properties()).empty())
        << joined(squares_without(no_shadow_properties()));

    // Once it has gone, the squares stay in their tiles, cut to their
    // squares (nothing would draw their transparency), and new ones keep
    // coming there, not in windows of their own.
    const std::uint32_t compositor_client = compositor->client();
    compositor.reset();
    observer.sync();
    ASSERT_TRUE(
        harness::wait_for_squares_drawn(observer, {compositor_client}, 6, deadline_in(patience + 6 * tick)))
        << "no new squares once the compositor went; the program is "
        << program->process.wait_for_exit(Clock::now()) << ", its errors: " << program->err.read_available();
    const Rect screen = observer.screen_rect();
    const auto tiles = static_cast<std::size_t>((screen.width + 255) / 256) *
                       static_cast<std::size_t>((screen.height + 255) / 256);
    // The tiles and the main window.
    EXPECT_LE(observer.live_program_windows().size(), tiles + 1);
}

// --- A real compositor -----------------------------------------------------

// picom on a white desk (compositors.h): what is not a square is white.
class PicomTest : public ::testing::Test {
public:
    WhiteDesk desk;
    Observer& observer = desk.observer;
    std::optional<Picom> picom;
    std::optional<DeadPixelsRun> program;

    void start_picom()
    {
        try {
            picom.emplace(observer, desk.server.display());
        } catch (const std::exception& error) {
            FAIL() << error.what();
        }
    }

    bool wait_for_squares_drawn(std::size_t count)
    {
        return harness::wait_for_squares_drawn(observer, {picom ? picom->client() : 0U}, count,
                                               deadline_in(patience + static_cast<int>(count) * tick));
    }
};

// The program started before picom or after it.
enum class Order { picom_first, program_first };

void PrintTo(Order order, std::ostream* out)
{
    *out << (order == Order::picom_first ? "picom first" : "program first");
}

struct PixelAt {
    int x = 0;
    int y = 0;
    Rgb value;
};

std::string describe(const std::vector<PixelAt>& pixels)
{
    std::ostringstream out;
    for (std::size_t i = 0; i < std::min<std::size_t>(pixels.size(), 10); ++i) {
        out << "\n  (" << pixels[i].x << ", " << pixels[i].y << ") = " << pixels[i].value;
    }
    return out.str();
}

class PicomOrderTest : public PicomTest, public ::testing::WithParamInterface<Order> {};

TEST_P(PicomOrderTest, SquaresShowSolidBlackWithNoShadowAroundThem)
{
    constexpr std::size_t wanted = 12;
    if (GetParam() == Order::picom_first) {
        ASSERT_NO_FATAL_FAILURE(start_picom());
        program.emplace(start_dead_pixels(desk.server.display()));
        ASSERT_TRUE(wait_for_squares_drawn(wanted)) << "fewer than " << wanted << " squares drawn";
    } else {
        // Half of the squares are up before picom starts.
        program.emplace(start_dead_pixels(desk.server.display()));
        ASSERT_TRUE(wait_for_squares_drawn(wanted / 2)) << "fewer than " << wanted / 2 << " squares drawn";
        ASSERT_NO_FATAL_FAILURE(start_picom());
        ASSERT_TRUE(wait_for_squares_drawn(wanted / 2)) << "no more squares drawn once picom started";
    }
    ASSERT_EQ(program->process.wait_for_exit(Clock::now()), ProcessEnd{}) << program->err.read_available();

    // The squares the program's windows hold now: each is to show solid
    // black, however newer ones come over it.
    const Image first = program_picture(observer, {picom->client()}, white);
    ASSERT_GT(black_pixels(first), 0);

    // picom fades windows in (a third of a second with the sample
    // configuration), windows up before it started get their properties
    // soon after, and X tells no one when a compositor has painted: the
    // screen is looked at again until it shows what it should, or the
    // deadline passes. What the program's windows hold is read after each
    // screenshot: squares that come meanwhile are let be, whatever they
    // show, which can only spare a pixel.
    std::vector<PixelAt> not_drawn;
    std::vector<PixelAt> not_background;
    const auto settled_by = deadline_in(2 * patience);
    for (;;) {
        const Image shot = desk.screenshot();
        const Image held = program_picture(observer, {picom->client()}, white);
        not_drawn.clear();
        not_background.clear();
        // The screenshot shows the pointer's corner white, squares or not.
        const Rect pointer_corner = desk.pointer_corner();
        for (int y = 0; y < shot.height; ++y) {
            for (int x = 0; x < shot.width; ++x) {
                const Rgb value = shot.at(x, y);
                if (pointer_corner.contains(x, y)) {
                    continue;
                }
                if (first.at(x, y) == black && value != black) {
                    not_drawn.push_back({x, y, value});
                } else if (held.at(x, y) != black && value != white) {
                    not_background.push_back({x, y, value});
                }
            }
        }
        if ((not_drawn.empty() && not_background.empty()) || Clock::now() >= settled_by) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(picom->end(), ProcessEnd{}) << picom->messages();
    EXPECT_TRUE(not_drawn.empty()) << not_drawn.size() << " of " << black_pixels(first)
                                   << " pixels of squares not black, the first:" << describe(not_drawn);
    EXPECT_TRUE(not_background.empty())
        << not_background.size()
        << " pixels where the program's windows hold no square are not the white background (a shadow, "
           "or a window's box), the first:"
        << describe(not_background);
}

INSTANTIATE_TEST_SUITE_P(Orders, PicomOrderTest, ::testing::Values(Order::picom_first, Order::program_first),
                         [](const auto& info) {
                             return std::string{info.param == Order::picom_first ? "PicomFirst"
                                                                                 : "ProgramFirst"};
                         });

}  // namespace
