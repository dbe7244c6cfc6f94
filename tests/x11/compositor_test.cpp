// SPDX-License-Identifier: MIT
// dead-pixels beside a compositing manager, or none. Whether a client owns
// _NET_WM_CM_S0 or not, every window the program shows is set up before it
// is first shown: it asks for no shadow (_COMPTON_SHADOW = 0), names its
// class, is of the root's depth and shaped, where it shows and where it
// takes the pointer, to its squares; and the screen shows exactly the
// squares. A compositor that comes and goes changes nothing of that. Against
// a real picom with the sample configuration Debian ships, started before
// the program or after it, the screen settles on the squares and nothing
// else: no shadow, no box.
#include <xcb/shape.h>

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

const std::string window_class{"dead-pixels\0dead-pixels\0", 24};

std::string describe(const std::map<std::string, Property>& properties)
{
    std::ostringstream out;
    for (const auto& [name, property] : properties) {
        out << "\n  " << name << ": " << property;
    }
    return properties.empty() ? "none" : out.str();
}

// What a window of the program asks of a compositor, and nothing else.
const std::map<std::string, Property>& no_shadow_properties()
{
    static const std::map<std::string, Property> properties{
        {"_COMPTON_SHADOW", Property{XCB_ATOM_CARDINAL, 32, std::string(4, '\0')}},
        {"WM_CLASS", Property{XCB_ATOM_STRING, 8, window_class}}};
    return properties;
}

// The program's shown windows whose properties or depth are not those of a
// window that shows squares.
std::vector<std::string> wrongly_set_up(Observer& observer)
{
    std::vector<std::string> wrong;
    for (const xcb_window_t window : observer.shown_program_windows()) {
        const auto properties = observer.properties(window);
        const XReply<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(
            observer.connection(), xcb_get_geometry(observer.connection(), window), nullptr)};
        if (properties != no_shadow_properties() || !geometry || geometry->depth != 24) {
            std::ostringstream line;
            line << "window 0x" << std::hex << window << std::dec << " of depth "
                 << (geometry ? geometry->depth : 0) << ": " << describe(properties);
            wrong.push_back(line.str());
        }
    }
    return wrong;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += "\n" + line;
    }
    return text;
}

enum class Selection { unowned, owned };

class SetUpBeforeShownTest : public ::testing::TestWithParam<Selection> {
public:
    XvfbServer server;
    Observer observer{server.display()};
    const xcb_window_t desktop_window = observer.create_ordinary_window(observer.screen_rect());
};

TEST_P(SetUpBeforeShownTest, EveryWindowAsksForNoShadowAndIsShapedToItsSquaresBeforeItIsFirstShown)
{
    std::optional<FakeCompositor> compositor;
    if (GetParam() == Selection::owned) {
        compositor.emplace(server.display());
        observer.not_the_programs(compositor->client());
    }
    // The program's requests as the server carries them out, through a
    // go-between: a compositor decides on a shadow when a window is mapped.
    const RequestLog log{server.display()};
    DeadPixelsRun program = start_dead_pixels(log.display());
    ASSERT_TRUE(observer.wait_for_squares(10, deadline_in(patience + 10 * tick)))
        << "the program is " << program.process.wait_for_exit(Clock::now())
        << ", its errors: " << program.err.read_available();
    const auto wrong = wrongly_set_up(observer);
    EXPECT_TRUE(wrong.empty()) << joined(wrong);
    const std::optional<std::string> fault = fault_of(observer.moment());
    EXPECT_FALSE(fault) << *fault;

    const std::uint8_t shape = xcb_get_extension_data(observer.connection(), &xcb_shape_id)->major_opcode;
    const xcb_atom_t shadow = observer.atom("_COMPTON_SHADOW");
    const std::vector<LoggedRequest> requests = log.requests();
    for (const WindowHistory* window : observer.mapped_windows()) {
        SCOPED_TRACE(::testing::Message() << "window 0x" << std::hex << window->id);
        const auto first = [&](auto matches) {
            return std::find_if(requests.begin(), requests.end(), matches) - requests.begin();
        };
        const auto mapped = first(
            [&](const LoggedRequest& r) { return r.opcode == XCB_MAP_WINDOW && r.window == window->id; });
        ASSERT_LT(mapped, static_cast<std::ptrdiff_t>(requests.size())) << "no MapWindow of a window mapped";
        for (const xcb_atom_t property : {shadow, xcb_atom_t{XCB_ATOM_WM_CLASS}}) {
            const auto set = first([&](const LoggedRequest& r) {
                return r.opcode == XCB_CHANGE_PROPERTY && r.window == window->id && r.property == property;
            });
            EXPECT_LT(set, mapped) << observer.atom_name(property) << " not set before it was first mapped";
        }
        for (const auto kind : {XCB_SHAPE_SK_BOUNDING, XCB_SHAPE_SK_INPUT}) {
            const auto shaped = first([&](const LoggedRequest& r) {
                return r.opcode == shape && r.minor == XCB_SHAPE_RECTANGLES && r.kind == kind &&
                       r.window == window->id;
            });
            EXPECT_LT(shaped, mapped) << (kind == XCB_SHAPE_SK_BOUNDING ? "bounding" : "input")
                                      << " shape not set before it was first mapped";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Compositors, SetUpBeforeShownTest,
                         ::testing::Values(Selection::unowned, Selection::owned), [](const auto& info) {
                             return std::string{info.param == Selection::owned ? "SelectionOwned"
                                                                               : "NoCompositor"};
                         });

TEST(CompositorChangeTest, ACompositorThatComesAndGoesChangesNothingOnTheScreen)
{
    XvfbServer server;
    Observer observer{server.display()};
    observer.create_ordinary_window(observer.screen_rect());
    DeadPixelsRun program = start_dead_pixels(server.display());
    ASSERT_TRUE(observer.wait_for_squares(5, deadline_in(patience + 5 * tick)));

    // Each step is looked at once a few squares have come since: by then
    // the program has heard of the change, if it listens for one.
    const auto step = [&](const std::string& what, Image& before) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(wait_for_squares_drawn(observer, 5, deadline_in(patience + 5 * tick)))
            << "no new squares; the program is " << program.process.wait_for_exit(Clock::now())
            << ", its errors: " << program.err.read_available();
        const Moment now = observer.moment();
        const std::optional<std::string> fault = fault_of(now);
        EXPECT_FALSE(fault) << *fault;
        const std::optional<Rect> lost = first_black_lost(before, now.screen);
        EXPECT_FALSE(lost) << "a square's pixel at " << lost->x << "," << lost->y << " is gone";
        const auto wrong = wrongly_set_up(observer);
        EXPECT_TRUE(wrong.empty()) << joined(wrong);
        before = now.screen;
    };
    Image before = observer.screenshot();
    auto compositor = std::make_optional<FakeCompositor>(server.display());
    observer.not_the_programs(compositor->client());
    ASSERT_NO_FATAL_FAILURE(step("a compositor came", before));
    compositor.reset();
    observer.sync();
    ASSERT_NO_FATAL_FAILURE(step("the compositor went", before));
    EXPECT_EQ(program.process.wait_for_exit(Clock::now()), ProcessEnd{});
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
        return harness::wait_for_squares_drawn(observer, count,
                                               deadline_in(patience + static_cast<int>(count) * tick));
    }
};

// The program started before picom or after it.
enum class Order { picom_first, program_first };

void PrintTo(Order order, std::ostream* out)
{
    *out << (order == Order::picom_first ? "picom first" : "program first");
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

    // picom fades new windows in (a third of a second with the sample
    // configuration), and X tells no one when a compositor has painted: the
    // screen is looked at again until it shows what it should, or the
    // deadline passes. Squares that come meanwhile make the next look.
    std::optional<std::string> fault;
    const auto settled_by = deadline_in(2 * patience);
    do {
        fault = fault_of(observer.moment(), desk.ignored());
        if (fault) {
            std::this_thread::sleep_for(20ms);
        }
    } while (fault && Clock::now() < settled_by);
    ASSERT_EQ(picom->end(), ProcessEnd{}) << picom->messages();
    EXPECT_FALSE(fault) << "the screen never settled: " << *fault;
}

INSTANTIATE_TEST_SUITE_P(Orders, PicomOrderTest, ::testing::Values(Order::picom_first, Order::program_first),
                         [](const auto& info) {
                             return std::string{info.param == Order::picom_first ? "PicomFirst"
                                                                                 : "ProgramFirst"};
                         });

}  // namespace
