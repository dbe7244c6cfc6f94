// SPDX-License-Identifier: MIT
// End to end under Wine: the cross-built dead-pixels.exe runs in Wine on an
// X server of the test's own, watched from an X client of the test's own and
// clicked with XTEST.
//
// Three desktops serve the whole run, each an X server with a fresh Wine
// prefix of its own (a prefix takes seconds to create), made when the first
// test that uses it runs: one monitor on an Xvfb, two monitors side by side
// on an Xephyr, and one monitor on a clock twenty times as fast; each test
// starts the program anew on one of them, over a window of the test's own
// that stands for whatever the user has open. Every Wine command runs under
// a deadline, and each prefix's wineserver with everything it started is
// stopped at the end.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "faketime.h"
#include "process.h"
#include "program_run.h"
#include "square_count.h"
#include "x_screen.h"
#include "xinerama_display.h"
#include "xvfb_server.h"

namespace wine_test {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
namespace fs = std::filesystem;

using deadline = Clock::time_point;

inline deadline after(Clock::duration delay)
{
    return deadline_in(delay);
}

constexpr int smallest_side = 3;
constexpr int largest_side = 15;

// Generous: Wine on a loaded two-core machine is slow, and a deadline that
// passes fails the test, which is all it is for.
constexpr auto start_limit = 60s;
constexpr auto reaction_limit = 30s;
constexpr auto wine_command_limit = 120s;

// Re-checks of the screen while waiting for squares: X sends no event when a
// window's pixels change, so the screen is asked again at this interval,
// until the deadline.
constexpr auto recheck_interval = 20ms;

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
    void make_ready()
    {
        if (made_) {
            return;
        }
        made_ = true;
        for (const std::string tool : {DEAD_PIXELS_WINDOWS_EXE, WINE_PATH, WINESERVER_PATH, XVFB_PATH}) {
            if (access(tool.c_str(), F_OK) != 0) {
                skip_reason =
                    tool + " is not there: the Wine test needs Wine, Xvfb and a cross-built program";
                return;
            }
        }
        if (speed_up > 1 && std::string{BACKEND_PROBE_EXE}.empty()) {
            skip_reason = "a sped-up clock needs the backend probe, to keep Wine's desktop up";
            return;
        }
        try {
            prepare();
        } catch (const std::exception& error) {
            setup_error = error.what();
        }
    }

    void TearDown() override
    {
        if (!wine_environment.empty()) {
            // Ends every Windows process of the prefix, then the server itself.
            for (const char* option : {"-k", "-w"}) {
                try {
                    run_to_end(wine_command({WINESERVER_PATH, option}, "wineserver.log"), 30s);
                } catch (const std::exception& error) {
                    std::cerr << "wineserver " << option << ": " << error.what() << '\n';
                }
            }
        }
        desktop_keeper_.reset();
        clock_.reset();
        screen.reset();
        xvfb_.reset();
        if (!directory.empty()) {
            std::error_code ignored;
            fs::remove_all(directory, ignored);
        }
    }

    // Runs a Wine command to its end; throws if it fails or hangs.
    void wine(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv{WINE_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const ProcessEnd end = run_to_end(wine_command(argv, "wine-setup.log"), wine_command_limit);
        if (end != exited_with(0)) {
            std::ostringstream message;
            message << "wine " << arguments.at(0) << " " << end << ":\n"
                    << file_contents(directory / "wine-setup.log");
            throw std::runtime_error(message.str());
        }
    }

private:
    void prepare()
    {
        const auto started = std::chrono::steady_clock::now();
        std::string pattern = (fs::path{WORK_DIRECTORY} / "run-XXXXXX").string();
        fs::create_directories(WORK_DIRECTORY);
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a directory in " + std::string{WORK_DIRECTORY});
        }
        directory = pattern;

        const fs::path server_log = directory / "x-server.log";
        std::string display;
        try {
            if (monitors.size() == 1) {
                const monitor& only = monitors.front();
                xvfb_ = std::make_unique<XvfbServer>(XvfbOptions{
                    .screen = std::to_string(only.width) + "x" + std::to_string(only.height) + "x24",
                    .log_path = server_log.string()});
                display = xvfb_->display();
            } else {
                xephyr_ = std::make_unique<xinerama_display>(monitors, server_log.string());
                display = xephyr_->display();
            }
        } catch (const std::runtime_error& error) {
            throw std::runtime_error(error.what() + (":\n" + file_contents(server_log)));
        }
        screen = std::make_unique<x_screen>(display);

        wine_environment = {
            {"WINEDEBUG", "-all"},
            // No offer to install Mono or Gecko: nothing here needs them.
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"DISPLAY", display},
        };
        make_prefix();
        // A crash then fails the test at once instead of waiting on a dialog.
        wine({"reg", "add", R"(HKCU\Software\Wine\WineDbg)", "/v", "ShowCrashDialog", "/t", "REG_DWORD", "/d",
              "0", "/f"});
        if (monitors.size() > 1) {
            // Monitors from Xinerama rather than from RandR, which knows of
            // the first screen only, and the primary one by its place among
            // them. Wine reads these when its desktop starts: the server and
            // all it runs start again.
            const std::string x11_driver = R"(HKCU\Software\Wine\X11 Driver)";
            wine({"reg", "add", x11_driver, "/v", "UseXRandR", "/t", "REG_SZ", "/d", "N", "/f"});
            wine({"reg", "add", x11_driver, "/v", "PrimaryMonitor", "/t", "REG_SZ", "/d",
                  std::to_string(primary), "/f"});
            restart_server();
        }
        if (speed_up > 1) {
            // The prefix is made at the real pace; from here on the server,
            // whose timers the programs wait on, and every program runs on
            // one clock, the same in every process (each one's own would set
            // them apart, and a timeout one sets would be past for another).
            // It goes at the real pace while Wine's desktop and services come
            // up, whose own timeouts a loaded machine misses on a clock
            // twenty times as fast, and faster once they are up.
            clock_ = std::make_unique<SharedFasterClock>(speed_up);
            for (auto& [name, value] : clock_->environment()) {
                wine_environment[name] = value;
            }
            restart_server();
            keep_desktop();
            clock_->speed_up();
        }
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
        std::cout << "[   WINE   ] " << (xephyr_ ? "Xephyr " : "Xvfb ") << display << " of "
                  << monitors.size() << " monitor(s) and a new Wine prefix ready in " << took.count() << " s"
                  << (speed_up > 1 ? ", its clock sped up " + std::to_string(speed_up) + " times" : "")
                  << std::endl;
    }

    // A new prefix, and a server for it that stays between the tests, so
    // that every test's program starts warm: until -k, or half a minute
    // without a program should the run be killed. The server needs the
    // prefix's directory; wineboot then fills it. Under a heavy load
    // wineboot now and then ends with status 53, "could not load
    // kernel32.dll", in a prefix it has only begun: then the server is
    // ended and the prefix made anew in a directory of its own, a few times.
    void make_prefix()
    {
        constexpr int tries = 3;
        for (int attempt = 1;; ++attempt) {
            const fs::path prefix = directory / ("prefix-" + std::to_string(attempt));
            wine_environment["WINEPREFIX"] = prefix.string();
            fs::create_directory(prefix);
            try {
                const ProcessEnd server =
                    run_to_end(wine_command({WINESERVER_PATH, "-p30"}, "wineserver.log"), 30s);
                if (server != exited_with(0)) {
                    std::ostringstream message;
                    message << "wineserver -p30 " << server;
                    throw std::runtime_error(message.str());
                }
                wine({"wineboot", "--init"});
            } catch (const std::runtime_error& error) {
                if (attempt == tries) {
                    throw;
                }
                std::cout << "[   WINE   ] a new prefix at try " << attempt << ": " << error.what()
                          << std::endl;
                for (const char* option : {"-k", "-w"}) {
                    run_to_end(wine_command({WINESERVER_PATH, option}, "wineserver.log"), 30s);
                }
                continue;
            }
            if (attempt > 1) {
                std::cout << "[   WINE   ] a new prefix made at try " << attempt << std::endl;
            }
            return;
        }
    }

    // Wine's desktop process, which the first program of a prefix starts, is
    // kept for the run by an idle program, once it is up and sees the X
    // screen whole: a program that found it coming up could find a screen
    // of 1024 by 768, Wine's stand-in for monitors it has not learnt of yet.
    // It comes up at the real pace; a few tries all the same.
    void keep_desktop()
    {
        constexpr int tries = 3;
        const std::string log = (directory / "desktop-keeper.log").string();
        for (int attempt = 1; attempt <= tries; ++attempt) {
            Pipe keeper_out = make_pipe();
            auto keeper = std::make_unique<ChildProcess>(SpawnRequest{
                .argv = {WINE_PATH, BACKEND_PROBE_EXE, "idle"},
                .environment_changes = wine_environment,
                .descriptors = {{0, dev_null_descriptor},
                                {1, keeper_out.write_end.get()},
                                {2, ChildDescriptor::appended_file(log)}},
                .own_process_group = true,
                .dies_with_parent = true,
            });
            keeper_out.write_end.reset();
            PipeReader out{std::move(keeper_out.read_end)};
            std::optional<std::string> seen = out.read_line(deadline_in(start_limit));
            if (seen && !seen->empty() && seen->back() == '\r') {
                seen->pop_back();
            }
            const std::string whole =
                "screen " + std::to_string(screen->width()) + " " + std::to_string(screen->height());
            if (seen == std::optional<std::string>{whole}) {
                if (attempt > 1) {
                    std::cout << "[   WINE   ] Wine's desktop up at try " << attempt << std::endl;
                }
                desktop_keeper_ = std::move(keeper);
                return;
            }
            keeper->kill();
            std::cout << "[   WINE   ] Wine's desktop at try " << attempt << ": "
                      << seen.value_or("no screen") << std::endl;
            restart_server();
        }
        throw std::runtime_error("Wine's desktop did not come up in " + std::to_string(tries) +
                                 " tries: " + file_contents(log));
    }

    // Ends the prefix's server and everything it runs, then starts it again
    // with the environment as it is now.
    void restart_server()
    {
        for (const char* option : {"-k", "-w", "-p30"}) {
            const ProcessEnd end = run_to_end(wine_command({WINESERVER_PATH, option}, "wineserver.log"), 30s);
            if (end != exited_with(0) && option != std::string{"-k"}) {  // -k with nothing to end fails
                std::ostringstream message;
                message << "wineserver " << option << " " << end;
                throw std::runtime_error(message.str());
            }
        }
    }

    std::unique_ptr<XvfbServer> xvfb_;
    std::unique_ptr<xinerama_display> xephyr_;
    std::unique_ptr<ChildProcess> desktop_keeper_;  // ended with the prefix's server
    std::unique_ptr<SharedFasterClock> clock_;
    bool made_ = false;
};

wine_desktop* add_desktop(std::vector<monitor> monitors, std::size_t primary = 0, int speed_up = 1)
{
    return static_cast<wine_desktop*>(
        ::testing::AddGlobalTestEnvironment(new wine_desktop{std::move(monitors), primary, speed_up}));
}

wine_desktop* const one_monitor = add_desktop({{0, 0, 1024, 768}});

// The primary monitor on the right; the other one left of it and 200 pixels
// higher, so that Windows places it at (-1024, -200). Both coordinates of the
// screen's top-left corner are then negative, and the primary's top-left
// corner is not the X root's. The left one is Xinerama's first head, the
// only one XTEST's clicks reach (see xinerama_display.h).
constexpr monitor left_monitor{0, 0, 1024, 768};
constexpr monitor primary_monitor{1024, 200, 1024, 768};
wine_desktop* const two_monitors = add_desktop({left_monitor, primary_monitor}, 1);

// For hours of the prank in minutes: a large screen, so that at 20,000
// squares a third of it is still clear, and a clock twenty times as fast.
// Not faster: at fifty times Wine's desktop process does not start in the
// time Wine gives it, which the sped-up clock shortens.
constexpr int long_run_speed_up = 20;
wine_desktop* const fast_clock = add_desktop({{0, 0, 1600, 1200}}, 0, long_run_speed_up);

// The colour of the test's own window below the program's: what the screen
// shows wherever no square is.
constexpr std::uint32_t backdrop_rgb = 0xc0c0c0;
constexpr Rgb backdrop_colour = rgb_of(backdrop_rgb);

// The program draws its squares in tiles of this side, from the screen's
// top-left corner: a window each, at most.
constexpr int tile_side = 256;

bool is_square(const Patch& p)
{
    return p.solid() && p.bounds.width == p.bounds.height && p.bounds.width >= smallest_side &&
           p.bounds.width <= largest_side;
}

bool is_wholly_on(const Rect& r, const monitor& m)
{
    return r.x > m.x && r.y > m.y && r.x + r.width < m.x + m.width && r.y + r.height < m.y + m.height;
}

std::string describe(const Scene& scene)
{
    std::ostringstream text;
    text << scene.patches.size() << " black patches";
    for (std::size_t i = 0; i < scene.patches.size() && i < 20; ++i) {
        text << "\n  " << describe(scene.patches[i]);
    }
    if (scene.stray_pixels > 0) {
        text << "\n  and " << scene.stray_pixels << " pixels neither black nor the backdrop's colour, "
             << hex(scene.first_stray) << " at " << describe(scene.first_stray_at);
    }
    return text.str();
}

std::string describe(const std::vector<x_window>& windows)
{
    std::ostringstream text;
    for (const x_window& w : windows) {
        text << "\n  " << describe(w.area) << (w.viewable ? " viewable" : " unmapped")
             << (w.override_redirect ? " override-redirect" : "");
    }
    return text.str();
}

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
    std::size_t most_windows()
    {
        const auto across = static_cast<std::size_t>((screen().width() + tile_side - 1) / tile_side);
        const auto down = static_cast<std::size_t>((screen().height() + tile_side - 1) / tile_side);
        return across * down + 2;
    }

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

bool exited_with_0(const ProcessEnd& end)
{
    return end == exited_with(0);
}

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

TEST_F(WinePrank, ShowsTheBannerThenKeepsAddingBlackSquares)
{
    ASSERT_NO_FATAL_FAILURE(expect_banner());
    // Several: the first comes at once, the others from the timer, one per
    // 200 ms at most.
    wait_for_squares(1);
    const auto first_seen = std::chrono::steady_clock::now();
    const Scene shown = wait_for_squares(5);
    ASSERT_FALSE(HasFailure());
    // Seeing the first square late shortens this; 100 ms allows for that.
    EXPECT_GE(std::chrono::steady_clock::now() - first_seen, 4 * 200ms - 100ms);
    // Black squares with sharp edges and nothing else: the rest of the
    // program's tiles shows the window below them.
    EXPECT_EQ(shown.stray_pixels, 0) << describe(shown);
    for (const Patch& p : shown.patches) {
        // None smaller than the smallest square, but where the screen's
        // right or bottom edge cuts it.
        const bool cut = p.bounds.x + p.bounds.width == screen().width() ||
                         p.bounds.y + p.bounds.height == screen().height();
        EXPECT_TRUE(cut || (p.bounds.width >= smallest_side && p.bounds.height >= smallest_side))
            << describe(p);
    }
    expect_few_unmanaged_windows();
}

struct click_case {
    const char* name;
    std::vector<std::uint32_t> modifiers;
    int presses;
};

void PrintTo(const click_case& c, std::ostream* out)
{
    *out << c.name;
}

class WinePrankClick : public WinePrank, public ::testing::WithParamInterface<click_case> {};

TEST_P(WinePrankClick, PrimaryButtonOnASquareStopsItOnce)
{
    ASSERT_NO_FATAL_FAILURE(expect_banner());
    const Rect square = wait_for_clickable_square();
    ASSERT_FALSE(HasFailure());

    click_centre(square, 1, GetParam().modifiers, GetParam().presses);

    EXPECT_EQ(next_line(), closing_line);
    // Nothing after it: in particular no second closing line.
    EXPECT_EQ(program().read_to_end(after(reaction_limit)), std::optional<std::string>{""});
    expect_exit_without_windows(exited_with_0, "exit status 0");
}

INSTANTIATE_TEST_SUITE_P(Clicks, WinePrankClick,
                         ::testing::Values(click_case{"plain", {}, 1}, click_case{"shift", {XK_Shift_L}, 1},
                                           click_case{"control_alt", {XK_Control_L, XK_Alt_L}, 1},
                                           click_case{"double", {}, 2}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(WinePrank, OtherButtonsLeaveItRunning)
{
    ASSERT_NO_FATAL_FAILURE(expect_banner());
    const Rect square = wait_for_clickable_square();
    ASSERT_FALSE(HasFailure());

    click_centre(square, 2);  // middle
    click_centre(square, 3);  // secondary
    click_centre(square, 4);  // wheel
    // Two more ticks of the spawner: the clicks, which came long before, had
    // their chance to stop it.
    const std::size_t before = look().patches.size();
    wait_for_scene([before](const Scene& seen) { return seen.patches.size() >= before + 2; },
                   "two more black patches than " + std::to_string(before));
    ASSERT_FALSE(HasFailure());
    EXPECT_FALSE(program().read_line(std::chrono::steady_clock::now())) << "the program said something";

    // The same square still stops it.
    click_centre(square, 1);
    EXPECT_EQ(next_line(), closing_line);
}

// A terminal's Ctrl+C is a SIGINT to its foreground processes. Wine turns it
// into a CTRL_C_EVENT for the Windows process, whose default handling ends
// the process (exit status 0 under Wine; STATUS_CONTROL_C_EXIT on Windows).
TEST_F(WinePrank, CtrlCEndsItWithoutTheClosingLine)
{
    ASSERT_NO_FATAL_FAILURE(expect_banner());
    wait_for_squares(1);
    ASSERT_FALSE(HasFailure());

    program().send(SIGINT);

    // Ended by Wine's console handling, not by the signal's default action.
    expect_exit_without_windows([](const ProcessEnd& end) { return end.kind == ProcessEnd::Kind::exited; },
                                "an exit");
    const auto rest = program().read_to_end(after(reaction_limit));
    ASSERT_TRUE(rest) << "standard output stayed open";
    EXPECT_EQ(rest->find(closing_line), std::string::npos) << *rest;
}

// What the probe says it asked for: "window|hidden <index> x y w h r g b".
struct asked_window {
    Rect where;
    std::uint32_t rgb = 0;
};

asked_window parse_window(const std::string& line)
{
    std::istringstream in{line};
    std::string kind;
    int index = 0;
    int red = 0, green = 0, blue = 0;
    asked_window asked;
    in >> kind >> index >> asked.where.x >> asked.where.y >> asked.where.width >> asked.where.height >> red >>
        green >> blue;
    EXPECT_FALSE(in.fail()) << "not a window: " << line;
    asked.rgb = static_cast<std::uint32_t>(red << 16 | green << 8 | blue);
    return asked;
}

// The Win32 backend alone, through probe/backend_probe.cpp: what the prank
// cannot show, such as exact places, colours other than black, timers'
// order, the DPI awareness and what happens once the main window is gone.
class WineBackend : public WineTest {
protected:
    void SetUp() override
    {
        set_up_probe();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Everything it says before "ready". The screen holds every monitor:
        // Wine's X root.
        const std::string size = program().read_line(after(start_limit)).value_or("no line in time");
        EXPECT_EQ(size,
                  "screen " + std::to_string(screen().width()) + " " + std::to_string(screen().height()));
        // Per monitor: a pixel asked for is a pixel of the screen.
        EXPECT_EQ(next_line(), "dpi awareness 2");
        std::vector<std::string> monitors;
        for (std::string line = next_line(); !HasFailure() && line != "ready"; line = next_line()) {
            if (line.rfind("monitor", 0) == 0) {
                monitors.push_back(line);
            } else {
                (line.rfind("hidden", 0) == 0 ? hidden_ : shown_).push_back(parse_window(line));
            }
        }
        ASSERT_FALSE(HasFailure());
        // What the rest stands on: Windows sees the monitors as laid out on
        // the X root, with the primary's top-left corner at (0, 0).
        std::vector<std::string> expected = monitors_as_windows_sees_them();
        std::sort(monitors.begin(), monitors.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(monitors, expected);
        ASSERT_EQ(shown_.size(), 3U);
        ASSERT_EQ(hidden_.size(), 1U);
    }

    // Whether the screen shows the colour all over the box, and the backdrop
    // all round it, one pixel wide: a window asked for there, exactly.
    bool shows_just(const Rect& box, std::uint32_t rgb)
    {
        const Rect ring[] = {
            {.x = box.x - 1, .y = box.y - 1, .width = box.width + 2, .height = 1},
            {.x = box.x - 1, .y = box.y + box.height, .width = box.width + 2, .height = 1},
            {.x = box.x - 1, .y = box.y, .width = 1, .height = box.height},
            {.x = box.x + box.width, .y = box.y, .width = 1, .height = box.height},
        };
        return screen().shows_colour(box, rgb).value_or(false) &&
               std::all_of(std::begin(ring), std::end(ring), [this](const Rect& edge) {
                   return screen().shows_colour(edge, backdrop_rgb).value_or(false);
               });
    }

    // Waits until the screen shows the windows asked for, in their places and
    // colours, and the window kept hidden nowhere.
    void wait_for_shown_windows()
    {
        const deadline until = after(reaction_limit);
        const auto shown_as_asked = [this] {
            return std::all_of(
                       shown_.begin(), shown_.end(),
                       [this](const asked_window& asked) { return shows_just(asked.where, asked.rgb); }) &&
                   screen().shows_colour(hidden_.front().where, backdrop_rgb).value_or(false);
        };
        while (!shown_as_asked()) {
            if (std::chrono::steady_clock::now() >= until) {
                std::ostringstream asked;
                for (const asked_window& a : shown_) {
                    asked << "\n  " << describe(a.where);
                }
                ADD_FAILURE() << "wanted the windows asked for" << asked.str() << ", the screen shows "
                              << describe(look());
                return;
            }
            std::this_thread::sleep_for(recheck_interval);
        }
    }

    // The probe's lines for the desktop's monitors: "monitor left top right
    // bottom", then "primary" for the first.
    std::vector<std::string> monitors_as_windows_sees_them()
    {
        const monitor& primary = desk().monitors.at(desk().primary);
        std::vector<std::string> lines;
        for (const monitor& m : desk().monitors) {
            const int left = m.x - primary.x;
            const int top = m.y - primary.y;
            lines.push_back("monitor " + std::to_string(left) + " " + std::to_string(top) + " " +
                            std::to_string(left + m.width) + " " + std::to_string(top + m.height) +
                            (&m == &primary ? " primary" : ""));
        }
        return lines;
    }

    void expect_windows_as_asked_then_a_click_ends_the_loop();

    std::vector<asked_window> shown_;
    std::vector<asked_window> hidden_;
};

TEST_F(WineBackend, ShowsWindowsAsAskedAndAClickEndsTheLoop)
{
    expect_windows_as_asked_then_a_click_ends_the_loop();
}

void WineBackend::expect_windows_as_asked_then_a_click_ends_the_loop()
{
    wait_for_shown_windows();
    ASSERT_FALSE(HasFailure());
    expect_few_unmanaged_windows();

    // Beside a window, where the program's tile under it is transparent: the
    // press goes to the window below, and the program sees none.
    const Rect& target = shown_.at(1).where;
    screen().click(target.x + target.width + 3, target.y + target.height / 2, 1, {});
    EXPECT_EQ(screen().backdrop_presses(after(reaction_limit)), 1) << "the window below got no press";

    click_centre(target, 1);

    // Its handler learnt which window it was.
    for (std::string line = next_line(); !HasFailure() && line != "pressed 1"; line = next_line()) {
        EXPECT_EQ(line.rfind("timer ", 0), 0U) << line;
    }
    // The loop returns once the main window is gone, though a timer of a
    // minute is pending.
    EXPECT_EQ(next_line(), "loop ended");
    EXPECT_EQ(next_line(), "destroy again: failure");
    EXPECT_EQ(next_line(), "create after destroy: failure");
    EXPECT_EQ(next_line(), "geometry after destroy: failure");
    // One application at a time, but another once the first is over.
    EXPECT_EQ(next_line(), "open again: ok");
    EXPECT_EQ(program().read_to_end(after(reaction_limit)), std::optional<std::string>{""});
    expect_exit_without_windows(exited_with_0, "exit status 0");
}

TEST_F(WineBackend, TimersRunInTheirOrderNoSoonerThanAsked)
{
    // "timer <name> <milliseconds since they were scheduled>"
    const std::vector<std::pair<std::string, int>> expected = {
        {"100", 100}, {"twice", 150}, {"twice", 200}, {"300", 300}};
    for (const auto& [name, delay] : expected) {
        std::istringstream line{next_line()};
        std::string word, got_name;
        int elapsed = -1;
        line >> word >> got_name >> elapsed;
        EXPECT_EQ(word, "timer");
        EXPECT_EQ(got_name, name);
        EXPECT_GE(elapsed, delay) << "timer " << name;
    }
    ASSERT_FALSE(HasFailure());

    wait_for_shown_windows();
    click_centre(shown_.at(0).where, 1);
    EXPECT_EQ(next_line(), "pressed 0");
}

// The probe's windows lie on the monitor left of the primary: asked for at
// (x, y) from the screen's top-left corner, which is Windows' (-1024, -200)
// and X's (0, 0), each must show at (x, y) on the X root.
class WineBackendOnTwoMonitors : public WineBackend {
protected:
    wine_desktop& desk() override { return *two_monitors; }
};

TEST_F(WineBackendOnTwoMonitors, ShowsWindowsAsAskedAndAClickEndsTheLoop)
{
    expect_windows_as_asked_then_a_click_ends_the_loop();
}

// The prank on two monitors: the screen it sprinkles holds both.
class WinePrankOnTwoMonitors : public WinePrank {
protected:
    wine_desktop& desk() override { return *two_monitors; }
};

TEST_F(WinePrankOnTwoMonitors, BothMonitorsGetSquares)
{
    ASSERT_NO_FATAL_FAILURE(expect_banner());
    // About two squares in five lie wholly on each monitor: a few seconds
    // of squares give both some.
    const Scene shown = wait_for_scene(
        [this](const Scene& seen) {
            return std::all_of(desk().monitors.begin(), desk().monitors.end(), [&seen](const monitor& m) {
                return std::any_of(seen.patches.begin(), seen.patches.end(), [&m](const Patch& p) {
                    return is_square(p) && is_wholly_on(p.bounds, m);
                });
            });
        },
        "a black square wholly on each monitor, " + describe(primary_monitor) + " and " +
            describe(left_monitor));
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(shown.stray_pixels, 0) << describe(shown);
    expect_few_unmanaged_windows();
}

TEST_F(WinePrankOnTwoMonitors, AClickOnASquareOnTheOtherMonitorStopsIt)
{
    ASSERT_NO_FATAL_FAILURE(expect_banner());
    const Rect square = wait_for_clickable_square(left_monitor);
    ASSERT_FALSE(HasFailure());

    click_centre(square, 1);

    EXPECT_EQ(next_line(), closing_line);
    EXPECT_EQ(program().read_to_end(after(reaction_limit)), std::optional<std::string>{""});
    expect_exit_without_windows(exited_with_0, "exit status 0");
}

// Hours of the prank, on a clock twenty times as fast: 20,000 squares (an
// hour and seven minutes at one per 200 ms) stay in a few windows, and a
// click on one of them still stops it. Too many to tell apart, the squares
// are counted by the screen's black pixels.
class WinePrankLongRun : public WinePrank {
protected:
    wine_desktop& desk() override { return *fast_clock; }
};

// A pixel in the middle of black ones, 3 by 3, in the lower half of the
// screen: on a square for sure.
std::optional<Rect> black_spot(const Image& image)
{
    const std::optional<Rect> block =
        black_block(image, 3, {0, image.height / 2 - 1, image.width, image.height - image.height / 2 + 1});
    return block ? std::optional<Rect>{Rect{block->x + 1, block->y + 1, 1, 1}} : std::nullopt;
}

TEST_F(WinePrankLongRun, TwentyThousandSquaresInFewWindowsThenAClickStopsIt)
{
    constexpr double wanted = 20000;
    ASSERT_NO_FATAL_FAILURE(expect_banner());
    wait_for_squares(1);
    ASSERT_FALSE(HasFailure());
    const auto first_seen = std::chrono::steady_clock::now();
    const long pixels = static_cast<long>(screen().width()) * screen().height();

    // The pace sped up twenty times is 100 squares a second. Wine does not
    // keep it up: each square reshapes the X window of its tile, at a cost
    // that grows with the squares in it (50 to 60 a second on an idle
    // machine, under 30 at 10,000 on two loaded cores). How fast is this
    // machine's business, not the program's: the squares are awaited as
    // long as they keep coming, up to the time that twice the real pace
    // takes (past it, the speed-up below could not be proved anyway).
    const auto longest = std::chrono::seconds{static_cast<long>(wanted / (2 * real_pace_per_second))};
    const deadline until = after(longest);
    constexpr auto longest_stall = 60s;
    double made = 0;
    double made_before = 0;
    auto grew = std::chrono::steady_clock::now();
    std::size_t most_seen = 0;
    auto reported = std::chrono::steady_clock::now();
    bool reported_10000 = false;
    while (made < wanted) {
        ASSERT_EQ(program().wait(after(0s)), ProcessEnd{})
            << "it ended after about " << std::lround(made) << " squares";
        const std::size_t windows = viewable_program_windows().size();
        most_seen = std::max(most_seen, windows);
        ASSERT_LE(windows, most_windows()) << "after about " << std::lround(made) << " squares";
        const Image image = screen().capture();
        made = squares_from_black(black_pixels(image), pixels);
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_seen);
        // No more than the sped-up clock allows since the program started
        // (not since its first square was seen, which a loaded machine
        // shows late), and a little: a tile that showed black where it has
        // no square would count as many.
        const auto running =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - program_started());
        ASSERT_LE(made, 1.1 * running.count() * real_pace_per_second * long_run_speed_up + 100.0)
            << "more black than squares could make in the " << running.count() << " s it has run";
        if (made >= 10000 && !reported_10000) {
            reported_10000 = true;
            std::cout << "[   WINE   ] about " << std::lround(made) << " squares in " << windows
                      << " windows of the program" << std::endl;
        }
        if (std::chrono::steady_clock::now() - reported > 20s) {
            reported = std::chrono::steady_clock::now();
            std::cout << "[   WINE   ] about " << std::lround(made) << " squares after "
                      << std::lround(elapsed.count()) << " s, in " << windows << " windows" << std::endl;
        }
        if (made > made_before) {
            made_before = made;
            grew = std::chrono::steady_clock::now();
        }
        ASSERT_LT(std::chrono::steady_clock::now() - grew, longest_stall)
            << "no more squares for a minute, at about " << std::lround(made) << ", after "
            << std::lround(elapsed.count()) << " s";
        ASSERT_LT(std::chrono::steady_clock::now(), until)
            << "about " << std::lround(made) << " squares in " << longest.count() << " s";
        // Not more often: reading the whole screen is work for the X server,
        // which draws the squares too.
        std::this_thread::sleep_for(2s);
    }
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_seen);
    const double per_second = made / elapsed.count();
    std::cout << "[   WINE   ] about " << std::lround(made) << " squares in " << std::lround(elapsed.count())
              << " s (" << std::lround(per_second) << " a second; 5 at the real pace), at most " << most_seen
              << " windows of the program (" << most_windows() - 2 << " tiles cover the screen)" << std::endl;
    EXPECT_TRUE(proves_speed_up(per_second)) << "time did not speed up";

    const Scene full = look();
    EXPECT_EQ(full.stray_pixels, 0) << describe(full);
    const std::optional<Rect> spot = black_spot(screen().capture());
    ASSERT_TRUE(spot) << "no black pixel in the middle of black ones";
    click_centre(*spot, 1);

    EXPECT_EQ(next_line(), closing_line);
    EXPECT_EQ(program().read_to_end(after(reaction_limit)), std::optional<std::string>{""});
    expect_exit_without_windows(exited_with_0, "exit status 0");
}

// The Win32 backend with 20,000 squares made at once, through the probe:
// what they cost the process, as Windows counts it from inside.
class WineBackendManySquares : public WineTest {
protected:
    void SetUp() override { set_up_probe({"many", "20000"}); }
};

struct object_counts {
    long windows = -1;
    long user = -1;
    long gdi = -1;
};

object_counts parse_objects(const std::string& line)
{
    std::istringstream in{line};
    std::string word;
    object_counts counts;
    in >> word >> counts.windows >> counts.user >> counts.gdi;
    EXPECT_TRUE(!in.fail() && word == "objects") << "not a count of objects: " << line;
    return counts;
}

TEST_F(WineBackendManySquares, AWindowPerTileAndFewObjectsWhateverTheSquares)
{
    const object_counts before = parse_objects(program().read_line(after(start_limit)).value_or(""));
    const object_counts made = parse_objects(next_line(60s));
    EXPECT_EQ(next_line(), "ready");
    ASSERT_FALSE(HasFailure());
    const long tiles = static_cast<long>(most_windows()) - 2;
    std::cout << "[   WINE   ] 20,000 squares: " << made.windows << " windows (" << before.windows
              << " before), USER objects " << made.user << " (" << before.user << "), GDI objects "
              << made.gdi << " (" << before.gdi << "), " << tiles << " tiles cover the screen" << std::endl;
    EXPECT_LE(made.windows, tiles + 2);
    // Wine counts no USER or GDI objects (it says 0): only Windows itself
    // holds the program to these.
    if (made.user > 0) {
        EXPECT_LE(made.user - before.user, tiles + 2);
    }
    if (made.gdi > 0) {
        // A bitmap per tile, and the device context that shows them.
        EXPECT_LE(made.gdi - before.gdi, tiles + 2);
    }
    expect_few_unmanaged_windows();

    const Scene shown = wait_for_scene([](const Scene& seen) { return !seen.patches.empty(); }, "squares");
    EXPECT_EQ(shown.stray_pixels, 0) << describe(shown);
    const std::optional<Rect> spot = black_spot(screen().capture());
    ASSERT_TRUE(spot) << "no black pixel in the middle of black ones";
    click_centre(*spot, 1);
    EXPECT_EQ(next_line(), "loop ended");
    expect_exit_without_windows(exited_with_0, "exit status 0");
}

}  // namespace
}  // namespace wine_test
