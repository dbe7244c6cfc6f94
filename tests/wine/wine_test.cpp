// End to end under Wine: the cross-built dead-pixels.exe runs in Wine on an
// Xvfb of the test's own, watched from an X client of the test's own and
// clicked with XTEST.
//
// One Xvfb and one fresh Wine prefix serve the whole run (a prefix takes
// seconds to create); each test starts the program anew. Every Wine command
// runs under a deadline, and the prefix's wineserver with everything it
// started is stopped at the end.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "child_process.h"
#include "x_screen.h"

namespace wine_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
constexpr auto reaction_limit = 15s;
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

// Xvfb, the Wine prefix and the observer, shared by every test of the run.
class wine_desktop : public ::testing::Environment {
public:
    // Set when the tools are missing: the tests skip.
    std::string skip_reason;
    // Set when the desktop could not be made ready: the tests fail.
    std::string setup_error;
    fs::path directory;
    std::vector<std::string> wine_environment;
    std::unique_ptr<x_screen> screen;

    void SetUp() override
    {
        for (const std::string tool : {DEAD_PIXELS_WINDOWS_EXE, WINE_PATH, WINESERVER_PATH, XVFB_PATH}) {
            if (access(tool.c_str(), F_OK) != 0) {
                skip_reason = tool + " is not there: the Wine test needs Wine, Xvfb and a cross-built program";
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
                    run({{WINESERVER_PATH, option}, wine_environment, (directory / "wineserver.log").string(), false},
                        30s);
                } catch (const std::exception& error) {
                    std::cerr << "wineserver " << option << ": " << error.what() << '\n';
                }
            }
        }
        screen.reset();
        if (xvfb_) {
            xvfb_->send(SIGTERM);
            xvfb_->wait(after(10s));
            xvfb_.reset();  // kills it if SIGTERM did not
        }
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
        const int status = run({argv, wine_environment, (directory / "wine-setup.log").string(), false},
                               wine_command_limit);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("wine " + arguments.at(0) + " " + describe_status(status) + ":\n" +
                                     read_file(directory / "wine-setup.log"));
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

        // -displayfd picks a free display and writes its number once the
        // server accepts connections.
        xvfb_ = std::make_unique<child_process>(
            launch{{XVFB_PATH, "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                   {},
                   (directory / "xvfb.log").string()});
        const auto number = xvfb_->read_line(after(30s));
        if (!number) {
            throw std::runtime_error("Xvfb did not report a display:\n" + read_file(directory / "xvfb.log"));
        }
        const std::string display = ":" + *number;
        screen = std::make_unique<x_screen>(display);

        wine_environment = {
            "WINEPREFIX=" + (directory / "prefix").string(),
            "WINEDEBUG=-all",
            // No offer to install Mono or Gecko: nothing here needs them.
            "WINEDLLOVERRIDES=mscoree,mshtml=",
            "DISPLAY=" + display,
            "WAYLAND_DISPLAY=",
        };
        // A server that stays until -k, so that every test's program starts
        // warm. It needs the prefix's directory; wineboot then fills it.
        fs::create_directory(directory / "prefix");
        const int server = run({{WINESERVER_PATH, "-p"}, wine_environment, (directory / "wineserver.log").string(),
                                false},
                               30s);
        if (!WIFEXITED(server) || WEXITSTATUS(server) != 0) {
            throw std::runtime_error("wineserver -p " + describe_status(server));
        }
        wine({"wineboot", "--init"});
        // A crash then fails the test at once instead of waiting on a dialog.
        wine({"reg", "add", R"(HKCU\Software\Wine\WineDbg)", "/v", "ShowCrashDialog", "/t", "REG_DWORD", "/d", "0",
              "/f"});
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
        std::cout << "[   WINE   ] Xvfb " << display << " and a new Wine prefix ready in " << took.count() << " s"
                  << std::endl;
    }

    std::unique_ptr<child_process> xvfb_;
};

wine_desktop* const desktop =
    static_cast<wine_desktop*>(::testing::AddGlobalTestEnvironment(new wine_desktop));

bool is_square(const x_window& w)
{
    return w.width == w.height && w.width >= smallest_side && w.width <= largest_side;
}

bool is_wholly_on_screen(const x_window& w)
{
    return w.x >= 0 && w.y >= 0 && w.x + w.width <= desktop->screen->width() &&
           w.y + w.height <= desktop->screen->height();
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

class WinePrank : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!desktop->skip_reason.empty()) {
            GTEST_SKIP() << desktop->skip_reason;
        }
        ASSERT_TRUE(desktop->setup_error.empty()) << desktop->setup_error;
        const auto* const test = ::testing::UnitTest::GetInstance()->current_test_info();
        // A parameterised test's name has a slash in it.
        std::string name = test->name();
        std::replace(name.begin(), name.end(), '/', '.');
        stderr_path_ = (desktop->directory / (name + ".stderr")).string();
        program_ = std::make_unique<child_process>(
            launch{{WINE_PATH, DEAD_PIXELS_WINDOWS_EXE}, desktop->wine_environment, stderr_path_});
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

    child_process& program() { return *program_; }

    std::vector<x_window> program_windows() { return desktop->screen->windows_of(program_->pid()); }

    void expect_banner()
    {
        for (const std::string& expected : banner) {
            const auto line = program_->read_line(after(start_limit));
            ASSERT_TRUE(line) << (program_->timed_out() ? "no banner in time" : "output ended before the banner");
            EXPECT_EQ(*line, expected);
        }
    }

    // Waits until the program shows at least `count` windows and every one
    // of them shows black wherever it is on the screen; returns its
    // viewable windows.
    std::vector<x_window> wait_for_black_windows(std::size_t count)
    {
        const deadline until = after(reaction_limit);
        std::vector<x_window> viewable;
        for (;;) {
            viewable.clear();
            bool all_black = true;
            for (const x_window& w : program_windows()) {
                if (w.viewable) {
                    viewable.push_back(w);
                    all_black = all_black && desktop->screen->shows_black(w).value_or(true);
                }
            }
            if (viewable.size() >= count && all_black) {
                return viewable;
            }
            if (std::chrono::steady_clock::now() >= until) {
                ADD_FAILURE() << "wanted " << count << " black windows, the program shows:" << describe(viewable);
                return {};
            }
            std::this_thread::sleep_for(recheck_interval);
        }
    }

    // A square wholly on the screen, so that its centre can be clicked.
    x_window wait_for_clickable_square()
    {
        const deadline until = after(reaction_limit);
        for (std::size_t count = 1;; ++count) {
            for (const x_window& w : wait_for_black_windows(count)) {
                if (is_square(w) && is_wholly_on_screen(w)) {
                    return w;
                }
            }
            if (HasFailure() || std::chrono::steady_clock::now() >= until) {
                ADD_FAILURE() << "no square wholly on the screen";
                return {};
            }
        }
    }

    void click_centre(const x_window& w, std::uint8_t button, const std::vector<std::uint32_t>& modifiers = {},
                      int presses = 1)
    {
        desktop->screen->click(w.x + w.width / 2, w.y + w.height / 2, button, modifiers, presses);
    }

    // After the program has ended: nothing of it may be left on the screen.
    void expect_no_window_left() { EXPECT_TRUE(program_windows().empty()) << describe(program_windows()); }

private:
    std::string stderr_path_;
    std::unique_ptr<child_process> program_;
};

TEST_F(WinePrank, ShowsTheBannerThenKeepsAddingBlackSquares)
{
    ASSERT_NO_FATAL_FAILURE(expect_banner());
    // Several: the first comes at once, the others from the timer.
    const std::vector<x_window> shown = wait_for_black_windows(5);
    ASSERT_FALSE(HasFailure());
    for (const x_window& w : shown) {
        // Every window shown is a square: the main window never is.
        EXPECT_TRUE(is_square(w)) << describe({w});
        // Out of window management: no window manager would decorate it.
        EXPECT_TRUE(w.override_redirect) << describe({w});
    }
}

struct click_case {
    const char* name;
    std::vector<std::uint32_t> modifiers;
    int presses;
};

void PrintTo(const click_case& c, std::ostream* out) { *out << c.name; }

class WinePrankClick : public WinePrank, public ::testing::WithParamInterface<click_case> {};

TEST_P(WinePrankClick, PrimaryButtonOnASquareStopsItOnce)
{
    ASSERT_NO_FATAL_FAILURE(expect_banner());
    const x_window square = wait_for_clickable_square();
    ASSERT_FALSE(HasFailure());

    click_centre(square, 1, GetParam().modifiers, GetParam().presses);

    const auto line = program().read_line(after(reaction_limit));
    ASSERT_TRUE(line) << "no closing line";
    EXPECT_EQ(*line, closing_line);
    // Nothing after it: in particular no second closing line.
    EXPECT_EQ(program().read_to_end(after(reaction_limit)), std::optional<std::string>{""});
    const auto status = program().wait(after(reaction_limit));
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
    expect_no_window_left();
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
    // Two more ticks of the spawner: the clicks, which came long before, had
    // their chance to stop it.
    const std::size_t before = program_windows().size();
    wait_for_black_windows(before + 2);
    ASSERT_FALSE(HasFailure());
    EXPECT_FALSE(program().read_line(std::chrono::steady_clock::now())) << "the program said something";

    // The same square still stops it.
    click_centre(square, 1);
    EXPECT_EQ(program().read_line(after(reaction_limit)), std::optional<std::string>{closing_line});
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

    const auto status = program().wait(after(reaction_limit));
    ASSERT_TRUE(status) << "the program did not end";
    // Ended by Wine's console handling, not by the signal's default action.
    EXPECT_TRUE(WIFEXITED(*status)) << describe_status(*status);
    const auto rest = program().read_to_end(after(reaction_limit));
    ASSERT_TRUE(rest) << "standard output stayed open";
    EXPECT_EQ(rest->find(closing_line), std::string::npos) << *rest;
    expect_no_window_left();
}

}  // namespace
}  // namespace wine_test
