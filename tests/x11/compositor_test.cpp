// SPDX-License-Identifier: MIT
// dead-pixels beside a compositing manager: with none, a square carries no
// property at all; with one (a client owning _NET_WM_CM_S0), every square
// asks for no shadow (_COMPTON_SHADOW = 0) and names its class, including
// the squares already up when the compositor starts. Against a real picom
// with the sample configuration Debian ships, a screenshot shows every
// square solid black with the white background right around it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "request_log.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
using ::testing::Each;

constexpr auto patience = 10s;
constexpr auto tick = 200ms;

const std::string compositor_selection = "_NET_WM_CM_S0";
const std::string window_class{"dead-pixels\0dead-pixels\0", 24};

std::string contents_of(const std::string& path)
{
    std::ifstream file{path};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string describe(const std::map<std::string, Property>& properties)
{
    std::ostringstream out;
    for (const auto& [name, property] : properties) {
        out << "\n  " << name << ": " << property;
    }
    return properties.empty() ? "none" : out.str();
}

// A compositing manager as far as its clients can tell: a client of its own
// that owns the compositor selection of screen 0, until it goes.
class FakeCompositor {
public:
    explicit FakeCompositor(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr))
    {
        xcb_connection_t* c = connection_.get();
        if (xcb_connection_has_error(c) != 0) {
            throw std::runtime_error("the fake compositor cannot connect to " + display);
        }
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t owner = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, screen->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        XcbPtr<xcb_intern_atom_reply_t> selection{xcb_intern_atom_reply(
            c,
            xcb_intern_atom(c, 0, static_cast<std::uint16_t>(compositor_selection.size()),
                            compositor_selection.c_str()),
            nullptr)};
        if (!selection) {
            throw std::runtime_error("InternAtom failed");
        }
        xcb_set_selection_owner(c, owner, selection->atom, XCB_CURRENT_TIME);
        XcbPtr<xcb_get_selection_owner_reply_t> reply{
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection->atom), nullptr)};
        if (!reply || reply->owner != owner) {
            throw std::runtime_error("the fake compositor could not take " + compositor_selection);
        }
    }

private:
    Connection connection_;
};

class CompositorTest : public ::testing::Test {
public:
    XvfbServer server;
    Observer observer{server.display()};
    std::optional<DeadPixelsRun> program;

    void start() { program.emplace(start_dead_pixels(server.display())); }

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

    // The squares shown so far whose properties are not `expected`.
    std::vector<std::string> squares_without(const std::map<std::string, Property>& expected,
                                             std::size_t from = 0)
    {
        std::vector<std::string> wrong;
        const std::vector<const WindowHistory*> squares = observer.squares();
        for (std::size_t i = from; i < squares.size(); ++i) {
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

    // The depth of every square shown so far and still there, in the order
    // they were shown.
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

    // Reads the property changes of every square shown so far, so that a
    // wait for them wakes when they come.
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
    ASSERT_NO_FATAL_FAILURE(wait_for_squares(10));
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
        ASSERT_LT(mapped, static_cast<std::ptrdiff_t>(requests.size())) << "no MapWindow of a square mapped";
        for (const xcb_atom_t property : {shadow, xcb_atom_t{XCB_ATOM_WM_CLASS}}) {
            const auto set = first([&](const LoggedRequest& r) {
                return r.opcode == XCB_CHANGE_PROPERTY && r.window == square->id && r.property == property;
            });
            EXPECT_LT(set, mapped) << observer.atom_name(property) << " of square 0x" << std::hex
                                   << square->id << " not set before it was first mapped";
        }
    }
}

TEST_F(CompositorTest, ACompositorThatStartsLaterIsNoticedAndOneThatGoesIsToo)
{
    start();
    ASSERT_NO_FATAL_FAILURE(wait_for_squares(5));
    ASSERT_TRUE(squares_without({}).empty()) << joined(squares_without({}));

    // The squares already up get the properties soon after it starts.
    watch_properties_of_squares();
    auto compositor = std::make_optional<FakeCompositor>(server.display());
    const std::size_t up_when_it_started = observer.squares().size();
    const bool all_marked = observer.wait_until(
        [&] { return squares_without(no_shadow_properties()).empty(); }, deadline_in(patience));
    EXPECT_TRUE(all_marked) << joined(squares_without(no_shadow_properties()));
    // And every square made since has them too.
    ASSERT_NO_FATAL_FAILURE(wait_for_squares(up_when_it_started + 5));
    EXPECT_TRUE(squares_without(no_shadow_properties()).empty())
        << joined(squares_without(no_shadow_properties()));

    // Once it has gone, new squares carry nothing again. The square of the
    // tick under way may still have them.
    compositor.reset();
    observer.sync();
    const std::size_t up_when_it_went = observer.squares().size();
    ASSERT_NO_FATAL_FAILURE(wait_for_squares(up_when_it_went + 6));
    const auto wrong = squares_without({}, up_when_it_went + 1);
    EXPECT_TRUE(wrong.empty()) << joined(wrong);
}

// --- A real compositor -----------------------------------------------------

// The owner of a selection, as the server has it now.
xcb_window_t selection_owner(Observer& observer, xcb_atom_t selection)
{
    XcbPtr<xcb_get_selection_owner_reply_t> reply{xcb_get_selection_owner_reply(
        observer.connection(), xcb_get_selection_owner(observer.connection(), selection), nullptr)};
    return reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
}

// picom with Debian's sample configuration (shadows on, fading on, inactive
// windows at 80 %) on an Xvfb with a white root, under a focused white
// ordinary window over the whole screen: what is not a square is white.
class PicomTest : public ::testing::Test {
public:
    const std::string log_directory = ::testing::TempDir();
    XvfbServer server{XvfbOptions{.screen = "640x480x24", .log_path = {}, .extra_arguments = {"-wr"}}};
    Observer observer{server.display()};
    FakeInput input{observer};
    std::optional<ChildProcess> picom;
    std::string picom_log;
    std::optional<DeadPixelsRun> program;
    // The id bases of picom's windows and of the server's own, the overlay
    // picom draws on: the windows that are not the program's.
    std::uint32_t picom_client = 0;

    std::uint32_t client_of(xcb_window_t window) const
    {
        return window & ~xcb_get_setup(observer.connection())->resource_id_mask;
    }
    bool is_the_programs(xcb_window_t window) const
    {
        const std::uint32_t server_client = 0;
        return client_of(window) != picom_client && client_of(window) != server_client;
    }

    std::vector<const WindowHistory*> program_squares() const
    {
        std::vector<const WindowHistory*> squares = observer.squares();
        std::erase_if(squares, [this](const WindowHistory* w) { return !is_the_programs(w->id); });
        return squares;
    }

    void SetUp() override
    {
        ASSERT_STRNE(PICOM_PATH, "") << "picom was not found when the build was configured: install it "
                                        "(scripts/install-packages picom) and configure again";
        const xcb_window_t desktop = observer.create_ordinary_window(observer.screen_rect());
        observer.set_input_focus(desktop);
        // The pointer, drawn on the screen, out of the way in a corner.
        input.move_pointer_to({observer.screen_rect().width - 1, observer.screen_rect().height - 1});
    }

    void TearDown() override
    {
        // Kept for a look when the test failed.
        if (!HasFailure() && !picom_log.empty()) {
            std::remove(picom_log.c_str());
        }
    }

    void start_picom()
    {
        picom_log = log_directory + "picom-" + server.display().substr(1) + ".log";
        std::remove(picom_log.c_str());
        // picom owns the selection once it composites: wait for the change.
        const xcb_atom_t selection = observer.atom(compositor_selection);
        xcb_connection_t* c = observer.connection();
        XcbPtr<xcb_xfixes_query_version_reply_t> version{
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr)};
        ASSERT_TRUE(version) << "the X server has no XFIXES";
        xcb_xfixes_select_selection_input(c, observer.root(), selection,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
        picom.emplace(SpawnRequest{
            // Xvfb has no vsync, which picom would otherwise give up for.
            .argv = {PICOM_PATH, "--config", PICOM_SAMPLE_CONFIGURATION, "--no-vsync"},
            .environment_changes = {{"DISPLAY", server.display()}},
            .descriptors = {{0, dev_null_descriptor},
                            {1, ChildDescriptor::appended_file(picom_log)},
                            {2, ChildDescriptor::appended_file(picom_log)}},
            .own_process_group = false,
            .dies_with_parent = true,
        });
        ASSERT_TRUE(observer.wait_until(
            [&] { return selection_owner(observer, selection) != XCB_WINDOW_NONE; }, deadline_in(patience)))
            << "picom did not take " << compositor_selection << "; it is "
            << picom->wait_for_exit(Clock::now()) << ", its messages:\n"
            << contents_of(picom_log);
        picom_client = client_of(selection_owner(observer, selection));
    }
};

// The whole screen at one moment.
struct Screenshot {
    Rect screen;
    std::vector<std::uint32_t> values;

    std::uint32_t at(int x, int y) const
    {
        return values[static_cast<std::size_t>(y) * static_cast<std::size_t>(screen.width) +
                      static_cast<std::size_t>(x)];
    }
    bool solid_black(const Rect& area) const
    {
        for (int y = area.y; y < area.y + area.height; ++y) {
            for (int x = area.x; x < area.x + area.width; ++x) {
                if (at(x, y) != 0) {
                    return false;
                }
            }
        }
        return true;
    }
};

// The program started before picom or after it.
enum class Order { picom_first, program_first };

void PrintTo(Order order, std::ostream* out)
{
    *out << (order == Order::picom_first ? "picom first" : "program first");
}

std::vector<Rect> wholly_on(const Rect& screen, const std::vector<const WindowHistory*>& squares)
{
    std::vector<Rect> areas;
    for (const WindowHistory* square : squares) {
        const Rect area = square->geometry_when_first_mapped.outer();
        if (area.x >= 0 && area.y >= 0 && area.x + area.width <= screen.width &&
            area.y + area.height <= screen.height) {
            areas.push_back(area);
        }
    }
    return areas;
}

class PicomOrderTest : public PicomTest, public ::testing::WithParamInterface<Order> {};

TEST_P(PicomOrderTest, SquaresShowSolidBlackWithNoShadowAroundThem)
{
    constexpr std::size_t wanted = 12;
    const auto wait_for_squares = [&](std::size_t count) {
        return observer.wait_until([&] { return program_squares().size() >= count; },
                                   deadline_in(patience + static_cast<int>(count) * tick));
    };
    if (GetParam() == Order::picom_first) {
        ASSERT_NO_FATAL_FAILURE(start_picom());
        program.emplace(start_dead_pixels(server.display()));
    } else {
        // Half of the squares are up before picom starts.
        program.emplace(start_dead_pixels(server.display()));
        ASSERT_TRUE(wait_for_squares(wanted / 2)) << program_squares().size() << " squares";
        ASSERT_NO_FATAL_FAILURE(start_picom());
    }
    ASSERT_TRUE(wait_for_squares(wanted))
        << program_squares().size() << " squares; the program is "
        << program->process.wait_for_exit(Clock::now()) << ", its errors: " << program->err.read_available();

    // The first squares wholly on the screen, which newer ones may overlap.
    const Rect screen = observer.screen_rect();
    std::vector<const WindowHistory*> first = program_squares();
    first.resize(wanted);
    const std::vector<Rect> squares = wholly_on(screen, first);
    ASSERT_FALSE(squares.empty()) << "none of the first squares lies wholly on the screen";

    // Around each square, as far as a shadow of the sample configuration
    // reaches (radius 7, offset -7), the pixels that no window of the
    // program covers, all to show the white background.
    const auto background_around = [&] {
        std::vector<Rect> program_areas;
        for (const xcb_window_t window : observer.live_program_windows()) {
            if (const auto geometry = observer.geometry(window); geometry && is_the_programs(window)) {
                program_areas.push_back(geometry->outer());
            }
        }
        constexpr int reach = 15;
        const Rect pointer_corner{screen.width - 24, screen.height - 24, 24, 24};
        std::vector<Point> points;
        for (const Rect& r : squares) {
            for (int y = std::max(0, r.y - reach); y < std::min(screen.height, r.y + r.height + reach); ++y) {
                for (int x = std::max(0, r.x - reach); x < std::min(screen.width, r.x + r.width + reach);
                     ++x) {
                    const Point point{x, y};
                    if (!pointer_corner.contains(point) &&
                        std::none_of(program_areas.begin(), program_areas.end(),
                                     [&](const Rect& w) { return w.contains(point); })) {
                        points.push_back(point);
                    }
                }
            }
        }
        return points;
    };

    // picom fades windows in (a third of a second with the sample
    // configuration), squares up before it started get their properties
    // soon after, and X tells no one when a compositor has painted: the
    // screen is looked at again until it shows what it should, or the
    // deadline passes. Squares mapped after a screenshot count as covering
    // it, which can only spare a pixel.
    Screenshot shot{screen, {}};
    std::vector<Rect> not_drawn;
    std::vector<Point> not_background;
    const auto settled_by = deadline_in(2 * patience);
    for (;;) {
        shot.values = observer.pixels(screen);
        not_drawn.clear();
        std::copy_if(squares.begin(), squares.end(), std::back_inserter(not_drawn),
                     [&](const Rect& r) { return !shot.solid_black(r); });
        not_background = background_around();
        std::erase_if(not_background, [&](const Point& p) { return shot.at(p.x, p.y) == 0xffffffU; });
        if ((not_drawn.empty() && not_background.empty()) || Clock::now() >= settled_by) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(picom->wait_for_exit(Clock::now()), ProcessEnd{}) << contents_of(picom_log);

    std::ostringstream not_black;
    for (const Rect& r : not_drawn) {
        not_black << "\n  " << r.width << "x" << r.height << "+" << r.x << "+" << r.y << ", top left 0x"
                  << std::hex << shot.at(r.x, r.y) << std::dec;
    }
    EXPECT_TRUE(not_drawn.empty()) << not_drawn.size() << " of " << squares.size()
                                   << " squares not solid black:" << not_black.str();
    std::ostringstream first_wrong;
    for (std::size_t i = 0; i < std::min<std::size_t>(not_background.size(), 10); ++i) {
        const Point& p = not_background[i];
        first_wrong << "\n  (" << p.x << ", " << p.y << ") = 0x" << std::hex << shot.at(p.x, p.y) << std::dec;
    }
    EXPECT_TRUE(not_background.empty())
        << not_background.size() << " pixels around " << squares.size()
        << " squares are not the white background (a shadow), the first:" << first_wrong.str();
}

INSTANTIATE_TEST_SUITE_P(Orders, PicomOrderTest, ::testing::Values(Order::picom_first, Order::program_first),
                         [](const auto& info) {
                             return std::string{info.param == Order::picom_first ? "PicomFirst"
                                                                                 : "ProgramFirst"};
                         });

}  // namespace
