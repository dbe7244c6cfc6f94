// SPDX-License-Identifier: MIT
// End to end under Wine: the cross-built dead-pixels.exe runs in Wine on an
// X server of the test's own, watched from an X client of the test's own and
// clicked with XTEST.
//
// Two desktops serve the whole run, each an X server with a fresh Wine
// prefix of its own (a prefix takes seconds to create): one monitor on an
// Xvfb, and two monitors side by side on an Xephyr; each test starts the
// program anew on one of them. Every Wine command runs under a deadline, and
// each prefix's wineserver with everything it started is stopped at the end.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

#include "process.h"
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

const std::vector<std::string> banner = {
    "--- Dead Pixels Started ---",
    "Press ESC to clear screen and exit.",
    "Or press Ctrl+C in this terminal window.",
};
const std::string closing_line = "Prank stopped by user.";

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

std::string read_file(const fs::path& path)
{
    std::ifstream in{path};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An X server, a Wine prefix and the observer, shared by every test of the
// run that uses them.
class wine_desktop : public ::testing::Environment {
public:
    // One monitor: a plain Xvfb screen. More: an Xephyr screen for each,
    // joined by Xinerama in this order, and Wine told which of them is the
    // primary monitor.
    explicit wine_desktop(std::vector<monitor> monitors, std::size_t primary = 0)
        : monitors(std::move(monitors)), primary(primary)
    {
    }

    // Where each monitor lies on the X root.
    const std::vector<monitor> monitors;
    const std::size_t primary;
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

    void SetUp() override
    {
        for (const std::string tool : {DEAD_PIXELS_WINDOWS_EXE, WINE_PATH, WINESERVER_PATH, XVFB_PATH}) {
            if (access(tool.c_str(), F_OK) != 0) {
                skip_reason =
                    tool + " is not there: the Wine test needs Wine, Xvfb and a cross-built program";
                return;
            }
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
                    << read_file(directory / "wine-setup.log");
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
            throw std::runtime_error(error.what() + (":\n" + read_file(server_log)));
        }
        screen = std::make_unique<x_screen>(display);

        wine_environment = {
            {"WINEPREFIX", (directory / "prefix").string()},
            {"WINEDEBUG", "-all"},
            // No offer to install Mono or Gecko: nothing here needs them.
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"DISPLAY", display},
        };
        // A server that stays between the tests, so that every test's program
        // starts warm: until -k, or half a minute without a program should
        // the run be killed. It needs the prefix's directory; wineboot then
        // fills it.
        fs::create_directory(directory / "prefix");
        const ProcessEnd server = run_to_end(wine_command({WINESERVER_PATH, "-p30"}, "wineserver.log"), 30s);
        if (server != exited_with(0)) {
            std::ostringstream message;
            message << "wineserver -p30 " << server;
            throw std::runtime_error(message.str());
        }
        wine({"wineboot", "--init"});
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
            for (const char* option : {"-k", "-w", "-p30"}) {
                const ProcessEnd end =
                    run_to_end(wine_command({WINESERVER_PATH, option}, "wineserver.log"), 30s);
                if (end != exited_with(0) && option != std::string{"-k"}) {  // -k with nothing to end fails
                    std::ostringstream message;
                    message << "wineserver " << option << " " << end;
                    throw std::runtime_error(message.str());
                }
            }
        }
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
        std::cout << "[   WINE   ] " << (xephyr_ ? "Xephyr " : "Xvfb ") << display << " of "
                  << monitors.size() << " monitor(s) and a new Wine prefix ready in " << took.count() << " s"
                  << std::endl;
    }

    std::unique_ptr<XvfbServer> xvfb_;
    std::unique_ptr<xinerama_display> xephyr_;
};

wine_desktop* add_desktop(std::vector<monitor> monitors, std::size_t primary = 0)
{
    return static_cast<wine_desktop*>(
        ::testing::AddGlobalTestEnvironment(new wine_desktop{std::move(monitors), primary}));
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

bool is_square(const x_window& w)
{
    return w.width == w.height && w.width >= smallest_side && w.width <= largest_side;
}

bool is_wholly_on(const x_window& w, const monitor& m)
{
    return w.x >= m.x && w.y >= m.y && w.x + w.width <= m.x + m.width && w.y + w.height <= m.y + m.height;
}

std::string describe(const std::vector<x_window>& windows)
{
    std::ostringstream text;
    for (const x_window& w : windows) {
        text << "\n  " << w.width << "x" << w.height << "+" << w.x << "+" << w.y
             << (w.viewable ? " viewable" : " unmapped") << (w.override_redirect ? " override-redirect" : "");
    }
    return text.str();
}

// A Windows program under Wine, in a process group of its own so that
// whatever Wine forks for it goes with it; its standard output on a pipe.
class wine_program {
public:
    wine_program(const wine_desktop& where, const std::string& windows_program,
                 const std::string& stderr_path)
        : wine_program(where, windows_program, stderr_path, make_pipe())
    {
    }

    pid_t pid() const { return process_.pid(); }

    // The next line without its line end (\n or \r\n); nullopt at end of
    // file or when the deadline passes first (then timed_out() says so).
    std::optional<std::string> read_line(deadline until)
    {
        auto line = out_.read_line(until);
        timed_out_ = !line && !out_.at_eof();
        if (line && !line->empty() && line->back() == '\r') {
            line->pop_back();
        }
        return line;
    }
    // The rest of the output, up to end of file; nullopt if the deadline
    // passes first.
    std::optional<std::string> read_to_end(deadline until)
    {
        std::string rest = out_.read_to_eof(until);
        timed_out_ = !out_.at_eof();
        return timed_out_ ? std::nullopt : std::optional<std::string>{rest};
    }
    bool timed_out() const { return timed_out_; }

    ProcessEnd wait(deadline until) { return process_.wait_for_exit(until); }
    void send(int signal) const { process_.send_signal(signal); }
    void kill() { process_.kill(); }

private:
    wine_program(const wine_desktop& where, const std::string& windows_program,
                 const std::string& stderr_path, Pipe out)
        : process_(SpawnRequest{
              .argv = {WINE_PATH, windows_program},
              .environment_changes = where.wine_environment,
              .descriptors = {{0, dev_null_descriptor},
                              {1, out.write_end.get()},
                              {2, ChildDescriptor::appended_file(stderr_path)}},
              .own_process_group = true,
              .dies_with_parent = true,
          }),
          out_(std::move(out.read_end))
    {
    }

    ChildProcess process_;
    PipeReader out_;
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
        if (!desk().skip_reason.empty()) {
            GTEST_SKIP() << desk().skip_reason;
        }
        ASSERT_TRUE(desk().setup_error.empty()) << desk().setup_error;
    }

    void start(const std::string& windows_program)
    {
        const auto* const test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string{test->test_suite_name()} + "." + test->name();
        // A parameterised test's names have slashes in them.
        std::replace(name.begin(), name.end(), '/', '.');
        stderr_path_ = (desk().directory / (name + ".stderr")).string();
        program_ = std::make_unique<wine_program>(desk(), windows_program, stderr_path_);
    }

    void TearDown() override
    {
        if (program_) {
            program_->kill();
        }
        if (HasFailure() && !stderr_path_.empty()) {
            std::cerr << "standard error of the program:\n" << read_file(stderr_path_) << '\n';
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

    // Waits until `ready` holds for the program's viewable windows; a test
    // failure when it does not in time.
    std::vector<x_window> wait_until(const std::function<bool(const std::vector<x_window>&)>& ready,
                                     const std::string& what)
    {
        const deadline until = after(reaction_limit);
        for (;;) {
            std::vector<x_window> viewable = viewable_program_windows();
            if (ready(viewable)) {
                return viewable;
            }
            if (std::chrono::steady_clock::now() >= until) {
                ADD_FAILURE() << "wanted " << what << ", the program shows:" << describe(viewable);
                return {};
            }
            std::this_thread::sleep_for(recheck_interval);
        }
    }

    void click_centre(const x_window& w, std::uint8_t button,
                      const std::vector<std::uint32_t>& modifiers = {}, int presses = 1)
    {
        screen().click(w.x + w.width / 2, w.y + w.height / 2, button, modifiers, presses);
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
    }

private:
    std::string stderr_path_;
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
        for (const std::string& expected : banner) {
            const auto line = program().read_line(after(start_limit));
            ASSERT_TRUE(line) << (program().timed_out() ? "no banner in time"
                                                        : "output ended before the banner");
            EXPECT_EQ(*line, expected);
        }
    }

    // Waits until at least `count` of the program's windows show black on
    // the screen. Not all of them: on a loaded machine the newest may not be
    // painted yet whenever the screen is looked at.
    std::vector<x_window> wait_for_black_windows(std::size_t count)
    {
        return wait_until(
            [this, count](const std::vector<x_window>& shown) {
                return static_cast<std::size_t>(
                           std::count_if(shown.begin(), shown.end(), [this](const x_window& w) {
                               return screen().shows_colour(w, 0x000000).value_or(false);
                           })) >= count;
            },
            std::to_string(count) + " black windows");
    }

    bool is_black_square_on(const x_window& w, const monitor& area)
    {
        return is_square(w) && is_wholly_on(w, area) && screen().shows_colour(w, 0x000000).value_or(false);
    }

    // A black square wholly on the area, so that its centre can be clicked.
    x_window wait_for_clickable_square(const std::optional<monitor>& on = std::nullopt)
    {
        const monitor area = on.value_or(whole_screen());
        const auto is_clickable = [this, &area](const x_window& w) { return is_black_square_on(w, area); };
        const auto shown = wait_until(
            [&is_clickable](const std::vector<x_window>& shown) {
                return std::any_of(shown.begin(), shown.end(), is_clickable);
            },
            "a black square wholly on " + describe_area(area));
        const auto found = std::find_if(shown.begin(), shown.end(), is_clickable);
        return found != shown.end() ? *found : x_window{};
    }

    static std::string describe_area(const monitor& area)
    {
        return std::to_string(area.width) + "x" + std::to_string(area.height) + "+" + std::to_string(area.x) +
               "+" + std::to_string(area.y);
    }
};

TEST_F(WinePrank, ShowsTheBannerThenKeepsAddingBlackSquares)
{
    ASSERT_NO_FATAL_FAILURE(expect_banner());
    // Several: the first comes at once, the others from the timer, one per
    // 200 ms at most.
    wait_for_black_windows(1);
    const auto first_seen = std::chrono::steady_clock::now();
    const std::vector<x_window> shown = wait_for_black_windows(5);
    ASSERT_FALSE(HasFailure());
    // Seeing the first square late shortens this; 100 ms allows for that.
    EXPECT_GE(std::chrono::steady_clock::now() - first_seen, 4 * 200ms - 100ms);
    for (const x_window& w : shown) {
        // Every window shown is a square: the main window never is.
        EXPECT_TRUE(is_square(w)) << describe({w});
        // Out of window management: no window manager would decorate it.
        EXPECT_TRUE(w.override_redirect) << describe({w});
        // Placed by the screen's real size: it may hang over the right or
        // bottom edge, but starts on the screen or just past it.
        EXPECT_TRUE(w.x >= 0 && w.x <= screen().width() && w.y >= 0 && w.y <= screen().height())
            << describe({w});
    }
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
    const x_window square = wait_for_clickable_square();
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
    const x_window square = wait_for_clickable_square();
    ASSERT_FALSE(HasFailure());

    click_centre(square, 2);  // middle
    click_centre(square, 3);  // secondary
    click_centre(square, 4);  // wheel
    // Two more ticks of the spawner: the clicks, which came long before, had
    // their chance to stop it.
    const std::size_t before = viewable_program_windows().size();
    wait_until([before](const std::vector<x_window>& shown) { return shown.size() >= before + 2; },
               "two more windows");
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
    wait_for_black_windows(1);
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
    x_window where;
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

bool same_place(const x_window& a, const x_window& b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The Win32 backend alone, through probe/backend_probe.cpp: what the prank
// cannot show, such as exact places, colours other than black, timers'
// order, the DPI awareness and what happens once the main window is gone.
class WineBackend : public WineTest {
protected:
    void SetUp() override
    {
        WineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (std::string{BACKEND_PROBE_EXE}.empty()) {
            GTEST_SKIP() << "no backend probe: it needs x86_64-w64-mingw32-g++-posix";
        }
        start(BACKEND_PROBE_EXE);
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

    // Waits until exactly the windows asked for are on the screen, in their
    // places and colours.
    void wait_for_shown_windows()
    {
        wait_until(
            [this](const std::vector<x_window>& viewable) {
                return viewable.size() == shown_.size() &&
                       std::all_of(
                           shown_.begin(), shown_.end(), [this, &viewable](const asked_window& asked) {
                               return std::any_of(
                                   viewable.begin(), viewable.end(), [this, &asked](const x_window& w) {
                                       return same_place(w, asked.where) &&
                                              screen().shows_colour(w, asked.rgb).value_or(false);
                                   });
                           });
            },
            "the windows asked for" +
                [this] {
                    std::vector<x_window> asked;
                    for (const asked_window& a : shown_) {
                        asked.push_back(a.where);
                    }
                    return describe(asked);
                }());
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
    for (const x_window& w : viewable_program_windows()) {
        // Neither the main window nor the hidden one.
        EXPECT_FALSE(same_place(w, hidden_.front().where)) << describe({w});
        EXPECT_TRUE(w.override_redirect) << describe({w});
    }

    click_centre(shown_.at(1).where, 1);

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
    const std::vector<x_window> shown = wait_until(
        [this](const std::vector<x_window>& shown) {
            return std::all_of(
                desk().monitors.begin(), desk().monitors.end(), [this, &shown](const monitor& m) {
                    return std::any_of(shown.begin(), shown.end(),
                                       [this, &m](const x_window& w) { return is_black_square_on(w, m); });
                });
        },
        "a black square wholly on each monitor, " + describe_area(primary_monitor) + " and " +
            describe_area(left_monitor));
    ASSERT_FALSE(HasFailure());
    for (const x_window& w : shown) {
        // Placed on the screen that holds both, counted from its top-left
        // corner: none starts left of or above it, or past it.
        EXPECT_TRUE(w.x >= 0 && w.x <= screen().width() && w.y >= 0 && w.y <= screen().height())
            << describe({w});
    }
}

TEST_F(WinePrankOnTwoMonitors, AClickOnASquareOnTheOtherMonitorStopsIt)
{
    ASSERT_NO_FATAL_FAILURE(expect_banner());
    const x_window square = wait_for_clickable_square(left_monitor);
    ASSERT_FALSE(HasFailure());

    click_centre(square, 1);

    EXPECT_EQ(next_line(), closing_line);
    EXPECT_EQ(program().read_to_end(after(reaction_limit)), std::optional<std::string>{""});
    expect_exit_without_windows(exited_with_0, "exit status 0");
}

}  // namespace
}  // namespace wine_test
