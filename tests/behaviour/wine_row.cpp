// SPDX-License-Identifier: MIT
// The table's Wine row, alone in behaviour_wine_tests (built where
// tests/wine is, and left out of a sanitized build with it): the Windows
// program under Wine on one monitor, an Xvfb with a Wine prefix of its own
// (tests/wine's wine_harness.h), over a window of the test's own in one
// colour. The screen is read from the X root, input goes through XTEST,
// and the program's windows are those whose _NET_WM_PID is its process's.
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desk.h"
#include "wine_harness.h"

namespace behaviour {
namespace {

class WineDesk : public Desk {
public:
    explicit WineDesk(wine_test::wine_desktop& desktop) : desktop_(desktop)
    {
        desktop_.screen->open_backdrop(wine_test::backdrop_rgb);
    }
    ~WineDesk() override
    {
        if (desktop_.screen) {
            desktop_.screen->close_backdrop();
        }
    }
    WineDesk(const WineDesk&) = delete;
    WineDesk& operator=(const WineDesk&) = delete;

    // As tests/wine runs it: in a process group of its own, so that
    // whatever Wine forks for it goes with it, its standard error (Wine's
    // messages with the program's) appended to a file.
    ProgramRun start_program() override
    {
        ProgramRun run{{.argv = {WINE_PATH, DEAD_PIXELS_WINDOWS_EXE},
                        .environment_changes = desktop_.wine_environment,
                        .error_file = (desktop_.directory / "behaviour.stderr").string(),
                        .own_process_group = true,
                        .windows_line_ends = true}};
        pid_ = static_cast<std::uint32_t>(run.process.pid());
        return run;
    }

    Scene look() override { return analyse(screen().capture(), wine_test::backdrop_colour, {}); }

    void click(Point at, std::uint8_t button) override { screen().click(at.x, at.y, button, {}); }

    void park_pointer() override { screen().move_pointer(screen().width() - 1, screen().height() - 1); }

    // Few, whatever the number of squares, and every one out of window
    // management (no window manager would decorate it).
    std::optional<std::string> fault_of_windows() override
    {
        const std::vector<wine_test::x_window> windows = viewable();
        std::ostringstream what;
        if (windows.size() > wine_test::most_windows(screen().width(), screen().height())) {
            what << windows.size() << " windows:" << wine_test::describe(windows);
        }
        for (const wine_test::x_window& w : windows) {
            if (!w.override_redirect) {
                what << "managed:" << wine_test::describe({w});
            }
        }
        return what.str().empty() ? std::nullopt : std::optional<std::string>{what.str()};
    }

    std::optional<std::string> program_windows_left() override
    {
        const std::vector<wine_test::x_window> left = screen().windows_of(pid_);
        return left.empty() ? std::nullopt : std::optional<std::string>{wine_test::describe(left)};
    }

private:
    wine_test::x_screen& screen() { return *desktop_.screen; }

    std::vector<wine_test::x_window> viewable()
    {
        std::vector<wine_test::x_window> shown;
        for (const wine_test::x_window& w : screen().windows_of(pid_)) {
            if (w.viewable) {
                shown.push_back(w);
            }
        }
        return shown;
    }

    wine_test::wine_desktop& desktop_;
    std::uint32_t pid_ = 0;
};

}  // namespace

const std::vector<Row>& rows()
{
    static const std::vector<Row> all = {Row{
        .name = "wine",
        .start =
            [] {
                wine_test::wine_desktop& desktop = *wine_test::one_monitor;
                if (!desktop.setup_error.empty()) {
                    throw std::runtime_error(desktop.setup_error);
                }
                return std::make_unique<WineDesk>(desktop);
            },
        // Made here, once for the run (a prefix takes seconds); the tools
        // missing skip the row.
        .missing =
            [] {
                wine_test::one_monitor->make_ready();
                const std::string& why = wine_test::one_monitor->skip_reason;
                return why.empty() ? std::nullopt : std::optional<std::string>{why};
            },
        // Tried: the X focus put on one of its tiles from outside and Escape
        // pressed there, no closing line came in 10 s.
        .no_keys = "Wine gives keys to the Windows window it made active itself, and the program's tiles "
                   "are never made active: Escape on one, focused from outside, does not reach the program",
        .no_display_going = "under Wine the X connection is Wine's, not the program's: when the server goes, "
                            "Wine ends the process its own way, which tells nothing of the program",
        .error_stream_read = false,
        // The wheel, too: Wine hands it on as a wheel message.
        .other_buttons = {middle_button, right_button, wheel_up},
        // Wine turns SIGINT into a CTRL_C_EVENT for the Windows process,
        // whose default handling ends it (status 0 under Wine;
        // STATUS_CONTROL_C_EXIT on Windows).
        .interrupted = [](const ProcessEnd& end) { return end.kind == ProcessEnd::Kind::exited; },
        .interrupted_means = "an exit",
        // Wine's processes take about a core (tests/CMakeLists.txt says why
        // it matters).
        .processors = 2,
    }};
    return all;
}

}  // namespace behaviour
