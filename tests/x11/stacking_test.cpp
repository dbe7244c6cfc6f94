// SPDX-License-Identifier: MIT
// dead-pixels among other clients' windows on a server with no window
// manager: an ordinary window that comes over the squares ends below them
// again, the windows that show them in their order, the screen showing
// every square it showed before and a click on one stopping it; windows
// that keep themselves on top by override-redirect are left above, and
// nobody ends up in a raise loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

Connection connect_to(const std::string& display)
{
    Connection connection{xcb_connect(display.c_str(), nullptr)};
    if (xcb_connection_has_error(connection.get()) != 0) {
        throw std::runtime_error("cannot connect to X display " + display);
    }
    return connection;
}

// Like Observer::wait_until, but a flood of events (a raise loop) cannot
// keep it past the deadline: each round reads only up to one round trip.
bool wait_for(Observer& observer, const std::function<bool()>& done, Clock::time_point deadline)
{
    for (;;) {
        observer.sync();
        if (done()) {
            return true;
        }
        if (Clock::now() >= deadline || xcb_connection_has_error(observer.connection()) != 0) {
            return false;
        }
        // Asked again at least this often: the screen changes without events.
        wait_readable(xcb_get_file_descriptor(observer.connection()), std::min(deadline, deadline_in(20ms)));
    }
}

xcb_window_t root_of(xcb_connection_t* connection)
{
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

void select_events(xcb_connection_t* connection, xcb_window_t window, std::uint32_t mask)
{
    XReply<xcb_generic_error_t> error{xcb_request_check(
        connection, xcb_change_window_attributes_checked(connection, window, XCB_CW_EVENT_MASK, &mask))};
    if (error) {
        throw std::runtime_error("cannot select events on a window");
    }
}

void restack(Observer& observer, xcb_window_t window, std::uint32_t stack_mode,
             xcb_window_t sibling = XCB_WINDOW_NONE)
{
    if (sibling == XCB_WINDOW_NONE) {
        xcb_configure_window(observer.connection(), window, XCB_CONFIG_WINDOW_STACK_MODE, &stack_mode);
    } else {
        const std::uint32_t values[] = {sibling, stack_mode};
        xcb_configure_window(observer.connection(), window,
                             XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
    }
    observer.sync();
}

// A mapped override-redirect window of the observer's, as menus and screen
// lockers are.
xcb_window_t create_override_redirect_window(Observer& observer, Rect area)
{
    xcb_connection_t* connection = observer.connection();
    const xcb_window_t window = xcb_generate_id(connection);
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const std::uint32_t values[] = {screen->white_pixel, 1};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, observer.root(),
                      static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                      static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(area.height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection, window);
    observer.sync();
    return window;
}

// Counts, on a connection of its own that makes no windows, what happens to
// the top-level windows of every client but the observer: how many each
// client maps, and how often one of them is restacked once shown (the
// program never moves a shown square, so that is a restack).
class StackingWatcher {
public:
    StackingWatcher(const std::string& display, const Observer& observer)
        : connection_(connect_to(display)),
          observer_base_(xcb_get_setup(observer.connection())->resource_id_base)
    {
        select_events(connection_.get(), root_of(connection_.get()), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
    }

    // Reads every event the server has sent so far.
    void sync()
    {
        reply_of(connection_.get(), xcb_get_input_focus(connection_.get()), xcb_get_input_focus_reply);
        read_queued();
    }

    // Reads events as they come for that long.
    void watch_for(Clock::duration duration)
    {
        const auto deadline = deadline_in(duration);
        while (Clock::now() < deadline) {
            wait_readable(xcb_get_file_descriptor(connection_.get()), deadline);
            sync();
        }
    }

    std::size_t maps() const { return maps_; }
    std::size_t restacks_of_shown_windows() const { return restacks_; }
    std::size_t configures_of(xcb_window_t window) const
    {
        const auto found = configures_.find(window);
        return found == configures_.end() ? 0 : found->second;
    }
    // The clients that have mapped windows, by resource-id base, and how many.
    const std::map<std::uint32_t, std::size_t>& maps_by_client() const { return maps_by_client_; }

private:
    std::uint32_t client_of(xcb_window_t window) const
    {
        return window & ~xcb_get_setup(connection_.get())->resource_id_mask;
    }

    void read_queued()
    {
        while (XReply<xcb_generic_event_t> event{xcb_poll_for_queued_event(connection_.get())}) {
            handle(*event);
        }
    }

    void handle(const xcb_generic_event_t& event)
    {
        switch (event.response_type & ~0x80) {
        case XCB_MAP_NOTIFY: {
            const auto window = reinterpret_cast<const xcb_map_notify_event_t&>(event).window;
            if (client_of(window) != observer_base_ && shown_.insert(window).second) {
                ++maps_;
                ++maps_by_client_[client_of(window)];
            }
            break;
        }
        case XCB_UNMAP_NOTIFY:
            shown_.erase(reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window);
            break;
        case XCB_DESTROY_NOTIFY:
            shown_.erase(reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window);
            break;
        case XCB_CONFIGURE_NOTIFY: {
            const auto window = reinterpret_cast<const xcb_configure_notify_event_t&>(event).window;
            ++configures_[window];
            if (shown_.contains(window)) {
                ++restacks_;
            }
            break;
        }
        default:
            break;
        }
    }

    Connection connection_;
    std::uint32_t observer_base_;
    std::set<xcb_window_t> shown_;
    std::size_t maps_ = 0;
    std::size_t restacks_ = 0;
    std::map<std::uint32_t, std::size_t> maps_by_client_;
    std::map<xcb_window_t, std::size_t> configures_;
};

// How a self-raising window learns that it may be covered.
enum class RaiseTrigger {
    visibility,  // VisibilityNotify on itself saying it is obscured
    stacking,    // a window mapped or configured above it, seen on the root
};

// Another program that keeps a window on top by raising it whenever it is
// covered, from a thread and a connection of its own.
void PrintTo(RaiseTrigger trigger, std::ostream* out)
{
    *out << (trigger == RaiseTrigger::visibility ? "visibility" : "stacking");
}

class SelfRaiser {
public:
    SelfRaiser(const std::string& display, xcb_window_t window, RaiseTrigger trigger)
        : connection_(connect_to(display)), window_(window), trigger_(trigger), stop_(make_pipe())
    {
        if (trigger_ == RaiseTrigger::visibility) {
            select_events(connection_.get(), window_, XCB_EVENT_MASK_VISIBILITY_CHANGE);
        } else {
            select_events(connection_.get(), root_of(connection_.get()), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
        }
        thread_ = std::thread{[this] { run(); }};
    }
    ~SelfRaiser()
    {
        stopping_ = true;
        const char stop = 0;
        (void)!::write(stop_.write_end.get(), &stop, 1);
        thread_.join();
    }
    SelfRaiser(const SelfRaiser&) = delete;
    SelfRaiser& operator=(const SelfRaiser&) = delete;

    std::size_t raises() const { return raises_; }

private:
    void run()
    {
        xcb_connection_t* connection = connection_.get();
        for (;;) {
            while (!stopping_) {
                const XReply<xcb_generic_event_t> event{xcb_poll_for_event(connection)};
                if (!event) {
                    break;
                }
                if (wants_to_raise(*event)) {
                    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
                    xcb_configure_window(connection, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
                    xcb_flush(connection);
                    ++raises_;
                }
            }
            if (stopping_ || xcb_connection_has_error(connection) != 0) {
                return;
            }
            pollfd fds[] = {{xcb_get_file_descriptor(connection), POLLIN, 0},
                            {stop_.read_end.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
        }
    }

    bool wants_to_raise(const xcb_generic_event_t& event)
    {
        switch (event.response_type & ~0x80) {
        case XCB_VISIBILITY_NOTIFY:
            return reinterpret_cast<const xcb_visibility_notify_event_t&>(event).state !=
                   XCB_VISIBILITY_UNOBSCURED;
        case XCB_MAP_NOTIFY:
            return reinterpret_cast<const xcb_map_notify_event_t&>(event).window != window_ && covered();
        case XCB_CONFIGURE_NOTIFY:
            return reinterpret_cast<const xcb_configure_notify_event_t&>(event).window != window_ &&
                   covered();
        default:
            return false;
        }
    }

    // Whether a shown window is above it.
    bool covered()
    {
        xcb_connection_t* connection = connection_.get();
        const auto tree =
            reply_of(connection, xcb_query_tree(connection, root_of(connection)), xcb_query_tree_reply);
        if (!tree) {
            return false;
        }
        const xcb_window_t* const children = xcb_query_tree_children(tree.get());
        const xcb_window_t* const end = children + xcb_query_tree_children_length(tree.get());
        const xcb_window_t* const own = std::find(children, end, window_);
        if (own == end) {
            return false;
        }
        return std::any_of(own + 1, end, [&](xcb_window_t w) {
            const auto attributes = reply_of(connection, xcb_get_window_attributes(connection, w),
                                             xcb_get_window_attributes_reply);
            return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        });
    }

    Connection connection_;
    xcb_window_t window_;
    RaiseTrigger trigger_;
    Pipe stop_;
    std::atomic<std::size_t> raises_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

std::vector<xcb_window_t> ids_of(const std::vector<const WindowHistory*>& windows)
{
    std::vector<xcb_window_t> ids(windows.size());
    std::transform(windows.begin(), windows.end(), ids.begin(), [](const WindowHistory* w) { return w->id; });
    return ids;
}

class StackingTest : public ::testing::Test {
public:
    XvfbServer server;
    Observer observer{server.display()};
    FakeInput input{observer};
    StackingWatcher watcher{server.display(), observer};
    // An ordinary application's white window over the whole screen, there
    // before the program starts, so at first below all of its squares.
    const xcb_window_t early_window = observer.create_ordinary_window(observer.screen_rect());
    std::vector<DeadPixelsRun> programs;

    DeadPixelsRun& start_program()
    {
        programs.push_back(start_dead_pixels(server.display()));
        return programs.back();
    }

    // At least count squares on the screen, and windows of the program.
    AssertionResult squares_appear(std::size_t count, std::size_t windows = 1)
    {
        std::size_t shown = 0;
        const bool appeared = wait_for(
            observer,
            [&] {
                shown = analyse(observer.screenshot(), white, {}).patches.size();
                return shown >= count && observer.mapped_windows().size() >= windows;
            },
            deadline_in(patience + static_cast<int>(count) * tick));
        if (appeared) {
            return AssertionSuccess();
        }
        return AssertionFailure() << shown << " squares shown and " << observer.mapped_windows().size()
                                  << " windows of the program mapped in time";
    }

    // The screen shows every black pixel of before again.
    AssertionResult shows_again(const Image& before)
    {
        std::optional<Rect> lost;
        if (wait_for(
                observer, [&] { return !(lost = first_black_lost(before, observer.screenshot())); },
                deadline_in(patience))) {
            return AssertionSuccess();
        }
        return AssertionFailure() << "a square's pixel at " << lost->x << "," << lost->y << " stays hidden";
    }

    std::uint32_t client_of(xcb_window_t window) const
    {
        return window & ~xcb_get_setup(observer.connection())->resource_id_mask;
    }

    // Every one of these windows of the program is above the window, and
    // each run's windows on the server are stacked in the order they were
    // mapped.
    AssertionResult stacked_above(xcb_window_t window, const std::vector<xcb_window_t>& squares)
    {
        const std::vector<xcb_window_t> stacking = observer.stacking_order();
        const auto position = [&](xcb_window_t w) { return std::find(stacking.begin(), stacking.end(), w); };
        if (position(window) == stacking.end()) {
            return AssertionFailure() << "window 0x" << std::hex << window << " is not on the server";
        }
        for (const xcb_window_t square : squares) {
            if (position(square) < position(window)) {
                return AssertionFailure()
                       << "window 0x" << std::hex << square << " of the program is below window 0x" << window;
            }
        }
        std::map<std::uint32_t, std::vector<xcb_window_t>> in_map_order;
        for (const WindowHistory* square : observer.mapped_windows()) {
            if (position(square->id) != stacking.end()) {
                in_map_order[client_of(square->id)].push_back(square->id);
            }
        }
        for (const auto& client : in_map_order) {
            const std::vector<xcb_window_t>& mapped = client.second;
            std::vector<xcb_window_t> stacked = stacking;
            std::erase_if(stacked, [&](xcb_window_t w) {
                return std::find(mapped.begin(), mapped.end(), w) == mapped.end();
            });
            if (stacked != mapped) {
                return AssertionFailure() << "the windows of client 0x" << std::hex << client.first
                                          << " are no longer stacked in the order they came";
            }
        }
        return AssertionSuccess();
    }

    AssertionResult comes_back_above(xcb_window_t window, const std::vector<xcb_window_t>& squares)
    {
        AssertionResult last = AssertionFailure();
        if (wait_for(
                observer, [&] { return bool(last = stacked_above(window, squares)); },
                deadline_in(patience))) {
            return AssertionSuccess();
        }
        return last;
    }
};

// --- An ordinary window comes over the squares -------------------------------

struct IntruderCase {
    const char* name;
    // Brings an ordinary window over the squares and tells which it is.
    xcb_window_t (*come_over)(StackingTest& test);
    // How many of the oldest squares it goes over; 0: all of them.
    std::size_t squares_covered;
};

void PrintTo(const IntruderCase& intruder_case, std::ostream* out)
{
    *out << intruder_case.name;
}

class IntruderTest : public StackingTest, public ::testing::WithParamInterface<IntruderCase> {};

TEST_P(IntruderTest, SquaresEndAboveItInTheirOrderShowingAndClickable)
{
    DeadPixelsRun& program = start_program();
    // Three windows at least, for one to come between them.
    ASSERT_TRUE(squares_appear(4, 3));
    const std::vector<const WindowHistory*> before = observer.mapped_windows();
    const Image shown_before = observer.screenshot();
    const xcb_window_t intruder = GetParam().come_over(*this);

    // Not hidden for good: every square shows again, its window above.
    ASSERT_TRUE(shows_again(shown_before));
    ASSERT_TRUE(comes_back_above(intruder, ids_of(before)));
    // Only the windows it went over moved, each once, in one pass; the
    // main window, never shown, stays where it is.
    watcher.sync();
    const std::size_t covered = GetParam().squares_covered;
    EXPECT_LE(watcher.restacks_of_shown_windows(), covered == 0 ? observer.mapped_windows().size() : covered);
    const auto windows = observer.program_windows();
    const auto main_window = std::find_if(windows.begin(), windows.end(),
                                          [](const WindowHistory* w) { return !w->first_mapped_at; });
    ASSERT_NE(main_window, windows.end());
    EXPECT_EQ(watcher.configures_of((*main_window)->id), 0u);

    // Where a square is, a click is the square's.
    const std::optional<Point> point = point_on_a_square(shown_before);
    ASSERT_TRUE(point);
    input.move_pointer_to(*point);
    const xcb_window_t under = observer.top_level_under_pointer();
    ASSERT_TRUE(under != XCB_WINDOW_NONE && observer.is_programs(under))
        << "the pointer on a square is over window 0x" << std::hex << under;
    input.click(primary_button);
    EXPECT_EQ(program.out.read_to_eof(deadline_in(patience)), banner_output + closing_output);
    EXPECT_EQ(program.process.wait_for_exit(deadline_in(patience)), exited_with(0));
}

INSTANTIATE_TEST_SUITE_P(
    Moves, IntruderTest,
    ::testing::Values(IntruderCase{"MappedOverThem",
                                   [](StackingTest& test) {
                                       return test.observer.create_ordinary_window(
                                           test.observer.screen_rect());
                                   },
                                   0},
                      IntruderCase{"RaisedToTheTop",
                                   [](StackingTest& test) {
                                       restack(test.observer, test.early_window, XCB_STACK_MODE_ABOVE);
                                       return test.early_window;
                                   },
                                   0},
                      IntruderCase{"RaisedToTheTopTwentyTimesInARow",
                                   [](StackingTest& test) {
                                       // One burst however busy the machine: unheld, a
                                       // loaded server may serve the program between
                                       // the raises, and then it answers each part.
                                       {
                                           const test_support::ServerGrab burst{test.observer.connection()};
                                           for (int raise = 0; raise < 20; ++raise) {
                                               const std::uint32_t above = XCB_STACK_MODE_ABOVE;
                                               xcb_configure_window(test.observer.connection(),
                                                                    test.early_window,
                                                                    XCB_CONFIG_WINDOW_STACK_MODE, &above);
                                           }
                                       }
                                       test.observer.sync();
                                       return test.early_window;
                                   },
                                   0},
                      IntruderCase{"CirculatedToTheTop",
                                   [](StackingTest& test) {
                                       // The lowest covered window is the early one: the
                                       // program's main window is never mapped.
                                       xcb_circulate_window(test.observer.connection(),
                                                            XCB_CIRCULATE_RAISE_LOWEST, test.observer.root());
                                       test.observer.sync();
                                       return test.early_window;
                                   },
                                   0},
                      IntruderCase{"RaisedAboveTheTwoOldest",
                                   [](StackingTest& test) {
                                       restack(test.observer, test.early_window, XCB_STACK_MODE_ABOVE,
                                               test.observer.mapped_windows()[1]->id);
                                       return test.early_window;
                                   },
                                   2}),
    [](const auto& info) { return std::string{info.param.name}; });

// --- Override-redirect windows of others ------------------------------------

TEST_F(StackingTest, SquaresLiftedOverAnOrdinaryWindowStayBelowAMenuAboveIt)
{
    start_program();
    ASSERT_TRUE(squares_appear(4));
    const std::vector<xcb_window_t> before = ids_of(observer.mapped_windows());
    const xcb_window_t menu = create_override_redirect_window(observer, {0, 0, 40, 40});
    restack(observer, early_window, XCB_STACK_MODE_BELOW, menu);

    ASSERT_TRUE(comes_back_above(early_window, before));
    const std::vector<xcb_window_t> stacking = observer.stacking_order();
    const auto position = [&](xcb_window_t w) {
        return std::distance(stacking.begin(), std::find(stacking.begin(), stacking.end(), w));
    };
    for (const xcb_window_t square : before) {
        EXPECT_LT(position(square), position(menu))
            << "square 0x" << std::hex << square << " went over the menu";
    }
}

// --- Others that keep themselves on top -------------------------------------

class SelfRaiserTest : public StackingTest, public ::testing::WithParamInterface<RaiseTrigger> {};

TEST_P(SelfRaiserTest, OverrideRedirectWindowIsLeftOnTopWithoutARaiseLoop)
{
    const xcb_window_t locker = create_override_redirect_window(observer, observer.screen_rect());
    SelfRaiser raiser{server.display(), locker, GetParam()};
    start_program();

    watcher.watch_for(3s);
    const std::size_t mapped = watcher.maps();
    ASSERT_GE(mapped, 1u);
    // Squares kept coming below it, in the program's windows.
    const Image held =
        observer.shape_picture(observer.shown_program_windows(), ShapeKind::bounding, observer.screen_rect());
    ASSERT_GE(analyse(held, white, {}).patches.size(), 5u);
    // It answers each new window once; the program never answers it.
    ASSERT_LE(raiser.raises(), mapped);
    ASSERT_EQ(watcher.restacks_of_shown_windows(), 0u);

    // An ordinary window raised meanwhile goes below the squares again, and
    // they stay below the self-raiser.
    restack(observer, early_window, XCB_STACK_MODE_ABOVE);
    ASSERT_TRUE(comes_back_above(early_window, ids_of(observer.mapped_windows())));
    EXPECT_TRUE(wait_for(
        observer, [&] { return observer.stacking_order().back() == locker; }, deadline_in(patience)));
    const std::size_t squares_at_raise = observer.mapped_windows().size();
    watcher.watch_for(2s);
    EXPECT_LE(watcher.restacks_of_shown_windows(), squares_at_raise);
    // Besides the program's new windows: once for the ordinary window, once
    // for the windows lifted over it if that came first.
    EXPECT_LE(raiser.raises(), watcher.maps() + 2);
}

INSTANTIATE_TEST_SUITE_P(Triggers, SelfRaiserTest,
                         ::testing::Values(RaiseTrigger::visibility, RaiseTrigger::stacking),
                         [](const auto& info) {
                             return info.param == RaiseTrigger::visibility ? "Visibility" : "Stacking";
                         });

TEST_F(StackingTest, TwoRunsOverOneOrdinaryWindowSettleWithoutARaiseLoop)
{
    start_program();
    start_program();
    ASSERT_TRUE(wait_for(
        observer,
        [&] {
            watcher.sync();
            const auto& clients = watcher.maps_by_client();
            return clients.size() == 2;
        },
        deadline_in(patience)));
    ASSERT_TRUE(squares_appear(6));

    restack(observer, early_window, XCB_STACK_MODE_ABOVE);
    ASSERT_TRUE(comes_back_above(early_window, ids_of(observer.mapped_windows())));
    watcher.sync();
    // Each run lifts its own windows once; neither answers the other's.
    EXPECT_LE(watcher.restacks_of_shown_windows(), observer.mapped_windows().size());
    const std::size_t restacks_when_settled = watcher.restacks_of_shown_windows();
    watcher.watch_for(2s);
    EXPECT_EQ(watcher.restacks_of_shown_windows(), restacks_when_settled);
    for (DeadPixelsRun& program : programs) {
        EXPECT_EQ(program.process.wait_for_exit(Clock::now()), ProcessEnd{});
    }
}

}  // namespace
