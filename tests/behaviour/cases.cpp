// SPDX-License-Identifier: MIT
// The program's user-visible cases, the same on every row of the table
// (desk.h): the banner first, one square at once and then one every 200 ms,
// a left click on a square (the oldest, the newest) stopping it, other
// buttons and Escape, Ctrl+C, and the display going away, last, as it ends
// the row's desktop. Each row's cases run in one process (CTest's
// behaviour.<row>, --gtest_filter=*/<row>) on one desktop, started by the
// first case; each case starts the program anew. --rows lists the rows for
// CMake (CMakeLists.txt), one a line: the name, then its test slots.
//
// Every verdict waits for the state it checks, with a deadline far beyond
// the normal case (and says how long it took), or looks at one moment of
// the screen, or judges one stretch of time against bounds wide enough for
// a loaded machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desk.h"

namespace behaviour {
namespace {

using namespace std::chrono_literals;

struct Started {
    std::unique_ptr<Desk> desk;
    std::string error;
};

std::map<std::string, Started>& desks()
{
    static std::map<std::string, Started> started;
    return started;
}

long long ms(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// What the program wrote so far, \r\n taken as \n (a Windows program's).
std::string without_returns(std::string text)
{
    std::erase(text, '\r');
    return text;
}

std::string stray_message(const Scene& scene)
{
    return std::to_string(scene.stray_pixels) + " pixels of neither black nor the background, the first " +
           hex(scene.first_stray) + " at " + describe(scene.first_stray_at);
}

// A look that showed count patches at least, and when: they came after the
// start of the last look that showed fewer and before the end of this one.
struct Seen {
    Scene scene;
    std::size_t count = 0;
    Clock::time_point fewer_until;
    Clock::time_point shown_by;
};

class Behaviour : public ::testing::TestWithParam<const Row*> {
protected:
    const Row& row() const { return *GetParam(); }
    Desk& desk() { return *desk_; }

    void SetUp() override
    {
        if (const auto why = row().missing()) {
            GTEST_SKIP() << *why;
        }
        try {
            desk_ = &desk_of(row());
        } catch (const std::exception& error) {
            // Never a skip: a machine where the desktop cannot run fails.
            FAIL() << row().name << " could not be started here: " << error.what();
        }
        // The last case's program is gone, and its squares with it.
        expect_clear_screen("before the case");
    }

    void TearDown() override
    {
        if (desk_ != nullptr) {
            desk_->park_pointer();
        }
    }

    ProgramRun start() { return desk().start_program(); }

    // After the display went: the row's desktop is not used again.
    void drop_desk()
    {
        desk_ = nullptr;
        forget_desk(row());
    }

    void expect_banner(ProgramRun& run)
    {
        EXPECT_EQ(run.await_banner(deadline_in(2 * patience)), banner_lines);
    }

    // Looks until one shows count patches (squares that overlap make one,
    // which only makes the wait longer).
    std::optional<Seen> wait_until_seen(std::size_t count, Clock::duration within = 2 * patience)
    {
        const auto deadline = deadline_in(within);
        Clock::time_point fewer_until = Clock::now();
        for (;;) {
            const auto start = Clock::now();
            Scene now = desk().look();
            if (now.patches.size() >= count) {
                const std::size_t shown = now.patches.size();
                return Seen{std::move(now), shown, fewer_until, Clock::now()};
            }
            fewer_until = start;
            if (Clock::now() > deadline) {
                ADD_FAILURE() << row().name << " showed " << now.patches.size() << " squares, not " << count
                              << ", in " << ms(within) << " ms";
                return std::nullopt;
            }
        }
    }

    // Two looks the row's settling time apart, and of the second the
    // patches that the first showed the same: a square whose tiles the
    // desktop has not all shown yet is left out until it is whole (a
    // compositor drawing in software on a loaded machine shows a new tile
    // a few frames late).
    Scene look_settled()
    {
        const Scene first = desk().look();
        std::this_thread::sleep_for(row().settle);
        Scene second = desk().look();
        std::erase_if(second.patches, [&first](const Patch& p) {
            return std::none_of(first.patches.begin(), first.patches.end(), [&p](const Patch& q) {
                return q.bounds == p.bounds && q.pixels == p.pixels;
            });
        });
        return second;
    }

    // Whole squares (not cut off by the right or bottom edge of the screen,
    // where a square may lie past it, not merged with another into a
    // rectangle) are 3 to 15 px a side, and no patch is thinner than the
    // smallest; nothing else shows but what the row's desktop draws round
    // them.
    void expect_black_squares_of_3_to_15(const Scene& scene)
    {
        if (!row().draws_round_squares) {
            EXPECT_EQ(scene.stray_pixels, 0) << stray_message(scene);
        }
        for (const Patch& patch : scene.patches) {
            const Rect& r = patch.bounds;
            bool cut = r.x + r.width >= scene.width || r.y + r.height >= scene.height;
            constexpr int tile = 256;
            if (row().cut_at_tile_edges && (r.x % tile == 0 || r.y % tile == 0 ||
                                            (r.x + r.width) % tile == 0 || (r.y + r.height) % tile == 0)) {
                std::cout << "[  NOTE    ] " << describe(patch) << " left out: " << *row().cut_at_tile_edges
                          << std::endl;
                cut = true;
            }
            EXPECT_TRUE(cut || (r.width >= 3 && r.height >= 3)) << describe(patch);
            if (!patch.solid() || cut) {
                continue;
            }
            EXPECT_EQ(r.width, r.height) << describe(r) << " is not square";
            EXPECT_GE(r.width, 3) << describe(r);
            EXPECT_LE(r.width, 15) << describe(r);
        }
    }

    void expect_running(ProgramRun& run)
    {
        EXPECT_EQ(run.process.wait_for_exit(deadline_in(0s)), ProcessEnd{}) << "it ended on its own";
        EXPECT_EQ(without_returns(run.out.read_available()), "") << "it printed after the banner";
        if (row().error_stream_read) {
            EXPECT_EQ(run.err.read_available(), "");
        }
    }

    // No square on the screen by the deadline, and no window of the
    // program left where the desktop can tell.
    void expect_clear_screen(const std::string& when)
    {
        const auto started = Clock::now();
        const auto deadline = started + patience;
        std::size_t left = 0;
        while ((left = desk().look().patches.size()) > 0 && Clock::now() < deadline) {
        }
        EXPECT_EQ(left, 0U) << left << " squares still on the screen " << when << " after "
                            << ms(Clock::now() - started) << " ms";
        const Scene now = desk().look();
        EXPECT_EQ(now.stray_pixels, 0) << stray_message(now) << " " << when;
        std::optional<std::string> windows;
        while ((windows = desk().program_windows_left()) && Clock::now() < deadline) {
        }
        EXPECT_EQ(windows, std::nullopt) << "windows of the program left " << when;
    }

    // The black pixels a look shows: they only grow while the program runs
    // (a new square may cover black, and join two patches in one, but
    // takes none away).
    static long black_of(const Scene& scene)
    {
        long pixels = 0;
        for (const Patch& p : scene.patches) {
            pixels += p.pixels;
        }
        return pixels;
    }

    // The closing line once, exit status 0, and the squares gone all at
    // once: no look shows less black than before the stop but some.
    void expect_stops_cleanly(ProgramRun& run, long black_before)
    {
        const auto clicked = Clock::now();
        const ProgramEnding ending = run.await_ending();
        EXPECT_EQ(ending, clean_stop()) << "after " << ms(Clock::now() - clicked) << " ms";
        desk().park_pointer();
        const auto deadline = deadline_in(patience);
        std::optional<Clock::time_point> partial_since;
        for (;;) {
            const Scene after = desk().look();
            if (after.patches.empty()) {
                break;
            }
            if (black_of(after) < black_before && !partial_since) {
                partial_since = Clock::now();
            }
            ASSERT_TRUE(black_of(after) >= black_before ||
                        Clock::now() - *partial_since < row().partial_stop_grace)
                << "some squares left, some gone: " << black_of(after) << " black pixels of " << black_before;
            ASSERT_TRUE(Clock::now() < deadline) << after.patches.size() << " squares still there";
        }
        expect_clear_screen("after the stop");
    }

    static std::optional<Patch> first_solid(const Scene& scene)
    {
        const auto found = std::find_if(scene.patches.begin(), scene.patches.end(),
                                        [](const Patch& p) { return p.solid(); });
        if (found == scene.patches.end()) {
            return std::nullopt;
        }
        return *found;
    }

    static Point middle_of(const Patch& patch)
    {
        return {patch.bounds.x + patch.bounds.width / 2, patch.bounds.y + patch.bounds.height / 2};
    }

    // The first solid patch of a look that the look before did not show:
    // the newest square.
    std::optional<Patch> wait_for_new_square(Scene& now)
    {
        const auto deadline = deadline_in(2 * patience);
        while (Clock::now() < deadline) {
            const Scene next = desk().look();
            for (const Patch& p : next.patches) {
                const bool is_new = std::none_of(now.patches.begin(), now.patches.end(),
                                                 [&p](const Patch& old) { return old.bounds == p.bounds; });
                if (p.solid() && is_new) {
                    now = next;
                    return p;
                }
            }
            now = next;
        }
        ADD_FAILURE() << "no new square came in " << ms(2 * patience) << " ms";
        return std::nullopt;
    }

private:
    Desk* desk_ = nullptr;
};

TEST_P(Behaviour, BannerComesBeforeTheFirstSquareAndSquaresAreBlackAnd3To15)
{
    ProgramRun run = start();
    ASSERT_TRUE(wait_until_seen(1));
    // Not a moment's wait: already in the pipe when the first square shows.
    EXPECT_EQ(without_returns(run.out.read_available()), banner_output);
    ASSERT_TRUE(wait_until_seen(6));
    expect_black_squares_of_3_to_15(look_settled());
    EXPECT_EQ(desk().fault_of_windows(), std::nullopt);
    expect_running(run);
}

TEST_P(Behaviour, OneSquareComesAtOnceThenOneEvery200ms)
{
    if (row().no_pace_on_screen) {
        GTEST_SKIP() << *row().no_pace_on_screen;
    }
    ProgramRun run = start();
    expect_banner(run);
    const auto banner_seen = Clock::now();
    const std::optional<Seen> first = wait_until_seen(1);
    ASSERT_TRUE(first);
    // At once: a look takes up to a few hundred ms on a loaded machine (a
    // compositor's screenshot), and the program's second tick is 200 ms
    // after the first; 2 s is far beyond either.
    EXPECT_LT(first->shown_by - banner_seen, 2s)
        << "the first square shown " << ms(first->shown_by - banner_seen) << " ms after the banner";
    // Ten ticks more. Between the first look that showed the first count and
    // the first that showed ten more, at least `least` and at most `most`
    // went by, however long a look takes; judged over ten ticks, one that
    // a loaded machine makes late moves the mean by a tenth. Mean gaps from
    // 175 ms to 600 ms pass: squares that overlap count once, which only
    // lengthens it, and a compositor drawing in software on a loaded
    // machine shows them late; three times the pace is no lag of a
    // compositor that keeps up (marco does not: its row says so).
    constexpr std::size_t ticks = 10;
    const std::optional<Seen> later = wait_until_seen(first->count + ticks);
    ASSERT_TRUE(later);
    const auto gaps = static_cast<long long>(later->count - first->count);
    const auto least = ms(later->fewer_until - first->shown_by) / gaps;
    const auto most = ms(later->shown_by - first->fewer_until) / gaps;
    std::cout << "[  PACE    ] " << row().name << ": " << gaps << " squares more in " << least * gaps
              << " to " << most * gaps << " ms, a square every " << least << " to " << most << " ms"
              << std::endl;
    EXPECT_GE(most, row().pace_least_ms) << "a square every " << most << " ms at most";
    EXPECT_LE(least, row().pace_most_ms) << "a square every " << least << " ms at least";
    expect_running(run);
}

TEST_P(Behaviour, LeftClickOnTheOldestSquareStopsAndClearsTheScreen)
{
    ProgramRun run = start();
    expect_banner(run);
    const std::optional<Seen> first = wait_until_seen(1);
    ASSERT_TRUE(first);
    const std::optional<Patch> oldest = first_solid(first->scene);
    ASSERT_TRUE(oldest) << "no whole square among the first";
    const std::optional<Seen> now = wait_until_seen(4);
    ASSERT_TRUE(now);
    // A newer square may have landed beside it or on a corner of it, the two
    // making one patch: still there, whole.
    const Rect& b = oldest->bounds;
    ASSERT_TRUE(std::any_of(now->scene.patches.begin(), now->scene.patches.end(),
                            [&b](const Patch& p) {
                                const Rect& a = p.bounds;
                                return a.x <= b.x && a.y <= b.y && a.x + a.width >= b.x + b.width &&
                                       a.y + a.height >= b.y + b.height;
                            }))
        << "the oldest square " << describe(oldest->bounds) << " is gone";
    expect_running(run);
    desk().click(middle_of(*oldest), left_button);
    expect_stops_cleanly(run, black_of(now->scene));
}

TEST_P(Behaviour, LeftClickOnTheNewestSquareStopsAndClearsTheScreen)
{
    ProgramRun run = start();
    expect_banner(run);
    std::optional<Seen> seen = wait_until_seen(4);
    ASSERT_TRUE(seen);
    const std::optional<Patch> newest = wait_for_new_square(seen->scene);
    ASSERT_TRUE(newest);
    expect_running(run);
    desk().click(middle_of(*newest), left_button);
    expect_stops_cleanly(run, black_of(seen->scene));
}

TEST_P(Behaviour, OtherButtonsOnASquareLeaveItRunningThenTheLeftOneStops)
{
    if (row().no_other_buttons) {
        GTEST_SKIP() << *row().no_other_buttons;
    }
    ProgramRun run = start();
    expect_banner(run);
    const std::optional<Seen> before = wait_until_seen(3);
    ASSERT_TRUE(before);
    const std::optional<Patch> target = first_solid(before->scene);
    ASSERT_TRUE(target) << "no whole square to click";
    for (const std::uint8_t button : row().other_buttons) {
        desk().click(middle_of(*target), button);
    }
    // Three more ticks of the program: the clicks, which came long before,
    // had their chance to stop it.
    const std::size_t clicked_at = desk().look().patches.size();
    const std::optional<Seen> after = wait_until_seen(clicked_at + 3);
    ASSERT_TRUE(after);
    expect_running(run);
    // The same square still stops it.
    desk().click(middle_of(*target), left_button);
    expect_stops_cleanly(run, black_of(after->scene));
}

TEST_P(Behaviour, EscapeOnItsWindowStopsAndClearsTheScreen)
{
    if (row().no_keys) {
        GTEST_SKIP() << *row().no_keys;
    }
    ProgramRun run = start();
    expect_banner(run);
    const std::optional<Seen> seen = wait_until_seen(3);
    ASSERT_TRUE(seen);
    expect_running(run);
    desk().press_escape();
    expect_stops_cleanly(run, black_of(seen->scene));
}

TEST_P(Behaviour, InterruptEndsItWithoutTheClosingLine)
{
    ProgramRun run = start();
    expect_banner(run);
    ASSERT_TRUE(wait_until_seen(2));
    // A terminal's Ctrl+C.
    run.process.send_signal(SIGINT);
    const ProcessEnd end = run.process.wait_for_exit(deadline_in(patience));
    ASSERT_NE(end, ProcessEnd{}) << "still running " << ms(patience) << " ms after SIGINT";
    EXPECT_TRUE(row().interrupted(end)) << "wanted " << row().interrupted_means << ", it " << end;
    EXPECT_EQ(without_returns(run.out.read_to_eof(deadline_in(patience))), "") << "no closing line";
    if (row().error_stream_read) {
        EXPECT_EQ(run.err.read_to_eof(deadline_in(patience)), "");
    }
    // The squares go with the process.
    expect_clear_screen("after the interrupt");
}

// Last of a row's cases: it ends the row's desktop.
TEST_P(Behaviour, ZDisplayGoingEndsItWithStatus1AndOneLineOnTheErrorStream)
{
    if (row().no_display_going) {
        GTEST_SKIP() << *row().no_display_going;
    }
    ProgramRun run = start();
    expect_banner(run);
    ASSERT_TRUE(wait_until_seen(2));
    desk().take_display_away();
    const auto gone = Clock::now();
    const ProcessEnd end = run.process.wait_for_exit(gone + row().display_gone_within);
    drop_desk();
    EXPECT_EQ(end, exited_with(1)) << ms(Clock::now() - gone) << " ms after the display went";
    EXPECT_EQ(without_returns(run.out.read_to_eof(deadline_in(patience))), "") << "no closing line";
    if (row().error_stream_read) {
        // One whole line, the program's, saying what went.
        const std::string text = run.err.read_to_eof(deadline_in(patience));
        const std::vector<std::string> report = lines_of(text);
        ASSERT_EQ(report.size(), 1U) << ::testing::PrintToString(report);
        EXPECT_TRUE(text.ends_with('\n')) << text;
        EXPECT_TRUE(report.front().starts_with("dead-pixels: ")) << report.front();
        EXPECT_NE(report.front().find(row().display_gone_says), std::string::npos) << report.front();
    }
}

std::vector<const Row*> every_row()
{
    std::vector<const Row*> all;
    for (const Row& r : rows()) {
        all.push_back(&r);
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(On, Behaviour, ::testing::ValuesIn(every_row()),
                         [](const ::testing::TestParamInfo<const Row*>& info) { return info.param->name; });

}  // namespace

Desk& desk_of(const Row& row)
{
    Started& started = desks()[row.name];
    if (!started.desk && started.error.empty()) {
        const auto began = Clock::now();
        try {
            started.desk = row.start();
            std::cout << "[  DESKTOP ] " << row.name << " ready in " << ms(Clock::now() - began) << " ms"
                      << std::endl;
        } catch (const std::exception& error) {
            started.error = error.what();
        }
    }
    if (!started.desk) {
        throw std::runtime_error(started.error.empty() ? "it is gone" : started.error);
    }
    return *started.desk;
}

void forget_desk(const Row& row)
{
    desks()[row.name] = Started{nullptr, "its display was taken away"};
}

}  // namespace behaviour

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--rows") == 0) {
        for (const behaviour::Row& row : behaviour::rows()) {
            std::cout << row.name << ' ' << row.processors << '\n';
        }
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
