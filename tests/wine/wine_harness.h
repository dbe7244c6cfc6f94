// SPDX-License-Identifier: MIT
// The Wine harness: the cross-built dead-pixels.exe (or the backend probe)
// in Wine on an X server of the test's own, watched from an X client of the
// test's own (x_screen.h) and clicked with XTEST.
//
// Three desktops serve the whole run, each an X server with a fresh Wine
// prefix of its own (a prefix takes seconds to create), made when the first
// test that uses it runs: one monitor on an Xvfb, two monitors side by side
// on an Xephyr, and one monitor on a clock twenty times as fast; each test
// starts the program anew on one of them, over a window of the test's own
// that stands for whatever the user has open. Every Wine command runs under
// a deadline, and each prefix's wineserver with everything it started is
// stopped at the end. The cases are in prank_test.cpp (the program) and
// backend_test.cpp (the Win32 backend alone, through probe/).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "faketime.h"
#include "process.h"
#include "program_run.h"
#include "screen_image.h"
#include "x_screen.h"
#include "xinerama_display.h"
#include "xvfb_server.h"

namespace wine_test {

using namespace std::chrono_literals;
using namespace test_support;
namespace fs = std::filesystem;

using deadline = Clock::time_point;

inline deadline after(Clock::duration delay)
{
    return deadline_in(delay);
}

inline constexpr int smallest_side = 3;
inline constexpr int largest_side = 15;

// Generous: Wine on a loaded two-core machine is slow, and a deadline that
// passes fails the test, which is all it is for.
inline constexpr auto start_limit = 60s;
inline constexpr auto reaction_limit = 30s;
inline constexpr auto wine_command_limit = 120s;

// Re-checks of the screen while waiting for squares: X sends no event when a
// window's pixels change, so the screen is asked again at this interval,
// until the deadline.
inline constexpr auto recheck_interval = 20ms;

// An X server, a Wine prefix and the observer, shared by every test of the
// run that uses them.
class wine_desktop : public ::testing::Environment {
public:
    // One monitor: a plain Xvfb screen. More: an Xephyr screen for each,
    // joined by Xinerama in this order, and Wine told which of them is the
    // primary monitor.
    // With a speed-up, every Windows program there (the wineserver and
    // Wine's own included) has its clock going that many times as fast.
    explicit wine_desktop(std::vector<monitor> monitors, std::size_t primary = 0, int speed_up = 1)
        : monitors(std::move(monitors)), primary(primary), speed_up(speed_up)
    {
    }

    // Where each monitor lies on the X root.
    const std::vector<monitor> monitors;
    const std::size_t primary;
    const int speed_up;
    // Set when the tools are missing: the tests skip.
    std::string skip_reason;
    // Set when the desktop could not be made ready: the tests fail.
    std::string setup_error;
    fs::path directory;
    std::map<std::string, std::optional<std::string>> wine_environment;
    std::unique_ptr<x_screen> screen;

    // A Wine tool run to its end, its messages appended to a log of the run.
    SpawnRequest wine_command(std::vector<std::string> argv, const std::string& log_name) const
    {
        return {.argv = std::move(argv),
                .environment_changes = wine_environment,
                .descriptors = {{2, ChildDescriptor::appended_file((directory / log_name).string())}},
                .own_process_group = true,
                .dies_with_parent = true};
    }

    // Made when the first test that uses it runs, so that a run of some
    // tests makes only the desktops they use; then kept for the run.
    void make_ready();

    void TearDown() override;

    // Runs a Wine command to its end; throws if it fails or hangs.
    void wine(const std::vector<std::string>& arguments);

private:
    void prepare();

    // A new prefix, and a server for it that stays between the tests, so
    // that every test's program starts warm: until -k, or half a minute
    // without a program should the run be killed. The server needs the
    // prefix's directory; wineboot then fills it. Under a heavy load
    // wineboot now and then ends with status 53, "could not load
    // kernel32.dll", in a prefix it has only begun: then the server is
    // ended and the prefix made anew in a directory of its own, a few times.
    void make_prefix();

    // Wine's desktop process, which the first program of a prefix starts, is
    // kept for the run by an idle program, once it is up and sees the X
    // screen whole: a program that found it coming up could find a screen
    // of 1024 by 768, Wine's stand-in for monitors it has not learnt of yet.
    // It comes up at the real pace; a few tries all the same.
    void keep_desktop();

    // Ends the prefix's server and everything it runs, then starts it again
    // with the environment as it is now.
    void restart_server();

    std::unique_ptr<XvfbServer> xvfb_;
    std::unique_ptr<xinerama_display> xephyr_;
    std::unique_ptr<ChildProcess> desktop_keeper_;  // ended with the prefix's server
    std::unique_ptr<SharedFasterClock> clock_;
    bool made_ = false;
};

// One monitor on an Xvfb, of 1024 by 768.
extern wine_desktop* const one_monitor;

// The primary monitor on the right; the other one left of it and 200 pixels
// higher, so that Windows places it at (-1024, -200). Both coordinates of the
// screen's top-left corner are then negative, and the primary's top-left
// corner is not the X root's. The left one is Xinerama's first head, the
// only one XTEST's clicks reach (see xinerama_display.h).
inline constexpr monitor left_monitor{0, 0, 1024, 768};
inline constexpr monitor primary_monitor{1024, 200, 1024, 768};
extern wine_desktop* const two_monitors;

// For hours of the prank in minutes: a large screen, so that at 20,000
// squares a third of it is still clear, and a clock twenty times as fast.
// Not faster: at fifty times Wine's desktop process does not start in the
// time Wine gives it, which the sped-up clock shortens.
inline constexpr int long_run_speed_up = 20;
extern wine_desktop* const fast_clock;

// The colour of the test's own window below the program's: what the screen
// shows wherever no square is.
inline constexpr std::uint32_t backdrop_rgb = 0xc0c0c0;
inline constexpr Rgb backdrop_colour = rgb_of(backdrop_rgb);

// The program draws its squares in tiles of this side, from the screen's
// top-left corner: a window each, at most.
inline constexpr int tile_side = 256;

// The most windows the program may have up on a screen of this size: a
// tile for every part of it, and two more.
std::size_t most_windows(int width, int height);

bool is_square(const Patch& p);
bool is_wholly_on(const Rect& r, const monitor& m);
std::string describe(const Scene& scene);
std::string describe(const std::vector<x_window>& windows);
// A pixel in the middle of black ones, 3 by 3, in the lower half of the
// screen: on a square for sure.
std::optional<Rect> black_spot(const Image& image);
bool exited_with_0(const ProcessEnd& end);

// A Windows program under Wine: the support library's run (program_run.h),
// in a process group of its own so that whatever Wine forks for it goes
// with it; its standard output on a pipe, its standard error (Wine's
// messages with the program's) appended to a file.
class wine_program {
public:
    wine_program(const wine_desktop& where, const std::string& windows_program,
                 const std::vector<std::string>& arguments, const std::string& stderr_path)
        : run_({.argv = command(windows_program, arguments),
                .environment_changes = where.wine_environment,
                .error_file = stderr_path,
                .own_process_group = true,
                .windows_line_ends = true})
    {
    }

    pid_t pid() const { return run_.process.pid(); }

    // The next line without its line end (\n or \r\n); nullopt at end of
    // file or when the deadline passes first (then timed_out() says so).
    std::optional<std::string> read_line(deadline until)
    {
        auto line = run_.read_line(until);
        timed_out_ = !line && !run_.out.at_eof();
        return line;
    }
    // The banner's lines as they come; fewer when the output ends or the
    // deadline passes first (then timed_out() says so).
    std::vector<std::string> await_banner(deadline until)
    {
        std::vector<std::string> lines = run_.await_banner(until);
        timed_out_ = lines.size() < banner_lines.size() && !run_.out.at_eof();
        return lines;
    }
    // The rest of the output, up to end of file; nullopt if the deadline
    // passes first.
    std::optional<std::string> read_to_end(deadline until)
    {
        std::string rest = run_.out.read_to_eof(until);
        timed_out_ = !run_.out.at_eof();
        return timed_out_ ? std::nullopt : std::optional<std::string>{rest};
    }
    bool timed_out() const { return timed_out_; }

    ProcessEnd wait(deadline until) { return run_.process.wait_for_exit(until); }
    void send(int signal) const { run_.process.send_signal(signal); }
    void kill() { run_.process.kill(); }

private:
    static std::vector<std::string> command(const std::string& windows_program,
                                            const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv{WINE_PATH, windows_program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    ProgramRun run_;
    bool timed_out_ = false;
};

// Runs one Windows program under Wine for one test, on one monitor unless
// a fixture says otherwise.
class WineTest : public ::testing::Test {
protected:
    virtual wine_desktop& desk() { return *one_monitor; }
    x_screen& screen() { return *desk().screen; }
    // The X root as a whole, every monitor on it.
    monitor whole_screen() { return {0, 0, screen().width(), screen().height()}; }

    void SetUp() override
    {
        desk().make_ready();
        if (!desk().skip_reason.empty()) {
            GTEST_SKIP() << desk().skip_reason;
        }
        ASSERT_TRUE(desk().setup_error.empty()) << desk().setup_error;
        screen().open_backdrop(backdrop_rgb);
    }

    // What the screen shows: the black patches on the backdrop, and any
    // pixel of another colour.
    Scene look() { return analyse(screen().capture(), backdrop_colour, unseen()); }

    // The parts of the X root that no monitor shows, where monitors of
    // different sizes leave a corner of it uncovered: whatever lies there is
    // never seen.
    std::vector<Rect> unseen()
    {
        std::vector<int> edges{0, screen().height()};
        for (const monitor& m : desk().monitors) {
            edges.push_back(m.y);
            edges.push_back(m.y + m.height);
        }
        std::sort(edges.begin(), edges.end());
        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
        std::vector<Rect> parts;
        // Band by band between the monitors' top and bottom edges, the
        // stretches of it that no monitor covers.
        for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
            const int top = edges[i];
            const int bottom = edges[i + 1];
            std::vector<std::pair<int, int>> covered;
            for (const monitor& m : desk().monitors) {
                if (m.y <= top && m.y + m.height >= bottom) {
                    covered.emplace_back(m.x, m.x + m.width);
                }
            }
            std::sort(covered.begin(), covered.end());
            int x = 0;
            for (const auto& [left, right] : covered) {
                if (left > x) {
                    parts.push_back({x, top, left - x, bottom - top});
                }
                x = std::max(x, right);
            }
            if (x < screen().width()) {
                parts.push_back({x, top, screen().width() - x, bottom - top});
            }
        }
        return parts;
    }

    // The most windows the program may have up: a tile for every part of the
    // screen, and two more.
    std::size_t most_windows() { return wine_test::most_windows(screen().width(), screen().height()); }

    // The program's windows: few, whatever the number of squares, and every
    // one out of window management (no window manager would decorate it).
    void expect_few_unmanaged_windows()
    {
        const std::vector<x_window> windows = viewable_program_windows();
        EXPECT_LE(windows.size(), most_windows()) << describe(windows);
        for (const x_window& w : windows) {
            EXPECT_TRUE(w.override_redirect) << describe({w});
        }
    }

    void start(const std::string& windows_program, const std::vector<std::string>& arguments = {})
    {
        const auto* const test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string{test->test_suite_name()} + "." + test->name();
        // A parameterised test's names have slashes in them.
        std::replace(name.begin(), name.end(), '/', '.');
        stderr_path_ = (desk().directory / (name + ".stderr")).string();
        program_started_ = std::chrono::steady_clock::now();
        program_ = std::make_unique<wine_program>(desk(), windows_program, arguments, stderr_path_);
    }

    // When start() started the program: nothing it made can be older.
    std::chrono::steady_clock::time_point program_started() const { return program_started_; }

    // The fixture's set-up, then the backend probe (probe/backend_probe.cpp)
    // with these arguments; the test skipped where it was not built.
    void set_up_probe(const std::vector<std::string>& arguments = {})
    {
        WineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (std::string{BACKEND_PROBE_EXE}.empty()) {
            GTEST_SKIP() << "no backend probe: it needs x86_64-w64-mingw32-g++-posix";
        }
        start(BACKEND_PROBE_EXE, arguments);
    }

    void TearDown() override
    {
        if (program_) {
            program_->kill();
        }
        if (desk().screen) {
            screen().close_backdrop();
        }
        if (HasFailure() && !stderr_path_.empty()) {
            std::cerr << "standard error of the program:\n" << file_contents(stderr_path_) << '\n';
        }
    }

    wine_program& program() { return *program_; }

    std::vector<x_window> program_windows() { return screen().windows_of(program_->pid()); }

    std::vector<x_window> viewable_program_windows()
    {
        std::vector<x_window> viewable;
        for (const x_window& w : program_windows()) {
            if (w.viewable) {
                viewable.push_back(w);
            }
        }
        return viewable;
    }

    // The next line of output; a test failure when there is none in time.
    std::string next_line(std::chrono::milliseconds limit = reaction_limit)
    {
        const auto line = program_->read_line(after(limit));
        if (!line) {
            ADD_FAILURE() << (program_->timed_out() ? "no line in time" : "output ended");
        }
        return line.value_or("");
    }

    // Waits until `ready` holds for what the screen shows; a test failure
    // when it does not in time.
    Scene wait_for_scene(const std::function<bool(const Scene&)>& ready, const std::string& what)
    {
        const deadline until = after(reaction_limit);
        for (;;) {
            Scene seen = look();
            if (ready(seen)) {
                return seen;
            }
            if (std::chrono::steady_clock::now() >= until) {
                ADD_FAILURE() << "wanted " << what << ", the screen shows " << describe(seen);
                return {};
            }
            std::this_thread::sleep_for(recheck_interval);
        }
    }

    void click_centre(const Rect& r, std::uint8_t button, const std::vector<std::uint32_t>& modifiers = {},
                      int presses = 1)
    {
        screen().click(r.x + r.width / 2, r.y + r.height / 2, button, modifiers, presses);
    }

    // Once the program has ended, nothing of it may be left on the screen.
    void expect_exit_without_windows(const std::function<bool(const ProcessEnd&)>& expected_end,
                                     const char* expected)
    {
        const ProcessEnd end = program_->wait(after(reaction_limit));
        ASSERT_NE(end, ProcessEnd{}) << "the program did not end";
        EXPECT_TRUE(expected_end(end)) << "wanted " << expected << ", the program " << end;
        // The X server may answer before it has seen the program's
        // connection close, which takes away whatever windows were left.
        const deadline until = after(reaction_limit);
        std::vector<x_window> left = program_windows();
        while (!left.empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(recheck_interval);
            left = program_windows();
        }
        EXPECT_TRUE(left.empty()) << describe(left);
        const Scene after_end = look();
        EXPECT_TRUE(after_end.patches.empty() && after_end.stray_pixels == 0)
            << "the screen shows " << describe(after_end);
    }

private:
    std::string stderr_path_;
    std::chrono::steady_clock::time_point program_started_{};
    std::unique_ptr<wine_program> program_;
};

class WinePrank : public WineTest {
protected:
    void SetUp() override
    {
        WineTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) {
            start(DEAD_PIXELS_WINDOWS_EXE);
        }
    }

    void expect_banner()
    {
        const std::vector<std::string> lines = program().await_banner(after(start_limit));
        EXPECT_EQ(lines, banner_lines);
        ASSERT_EQ(lines.size(), banner_lines.size())
            << (program().timed_out() ? "no banner in time" : "output ended before the banner");
    }

    // Waits until the screen shows at least `count` black patches: squares,
    // or squares that overlap.
    Scene wait_for_squares(std::size_t count)
    {
        return wait_for_scene([count](const Scene& seen) { return seen.patches.size() >= count; },
                              std::to_string(count) + " black patches");
    }

    // A lone black square wholly on the area, so that its centre can be
    // clicked.
    Rect wait_for_clickable_square(const std::optional<monitor>& on = std::nullopt)
    {
        const monitor area = on.value_or(whole_screen());
        const auto is_clickable = [&area](const Patch& p) {
            return is_square(p) && is_wholly_on(p.bounds, area);
        };
        const Scene seen = wait_for_scene(
            [&is_clickable](const Scene& seen) {
                return std::any_of(seen.patches.begin(), seen.patches.end(), is_clickable);
            },
            "a black square wholly on " + describe(area));
        const auto found = std::find_if(seen.patches.begin(), seen.patches.end(), is_clickable);
        return found != seen.patches.end() ? found->bounds : Rect{};
    }
};

}  // namespace wine_test
