// SPDX-License-Identifier: MIT
// The table's X rows: an Xvfb of the row's own (tests/x11_desktops'
// x_desktop.h), bare or under a window or compositing manager (openbox,
// picom, and the managers people run), a white window of another program's
// over the whole screen below the squares. The screen is read from the
// root (what a compositor draws, or the server where nothing composites);
// input goes through XTEST (tests/support's x_client.h); the program's
// windows are told from the rest by their client: every client on the
// root before the program starts is not the program.
#include <optional>
#include <string>
#include <vector>

#include "desk.h"
#include "x_desktop.h"

namespace behaviour {

using x_desktops::ManagerKind;

namespace {

class XDesk : public Desk {
public:
    explicit XDesk(const std::optional<ManagerKind>& manager)
    {
        session_.client.hide_pointer();
        if (manager) {
            manager_.emplace(*manager, session_.server.display(), session_.client);
        }
        session_.show_fullscreen_window();
        for (const xcb_window_t window : observer_.stacking_order()) {
            observer_.not_the_programs(observer_.client_of(window));
        }
    }

    ProgramRun start_program() override { return session_.start_program(); }

    Scene look() override { return analyse(session_.screenshot(), white, {}); }

    void click(Point at, std::uint8_t button) override { input_.click_at(at, button); }

    void park_pointer() override
    {
        const Rect screen = observer_.screen_rect();
        input_.move_pointer_to({screen.width - 1, screen.height - 1});
    }

    // On one of the program's windows, the keyboard's focus put there first
    // (a user's click would give it one; the program takes no focus).
    void press_escape() override
    {
        const std::vector<xcb_window_t> shown = observer_.shown_program_windows();
        if (shown.empty()) {
            throw std::runtime_error("no window of the program is shown");
        }
        observer_.set_input_focus(shown.back());
        input_.tap_key(keysym_escape);
    }

    void take_display_away() override { session_.server.terminate(); }

    std::optional<std::string> program_windows_left() override
    {
        const std::vector<xcb_window_t> left = observer_.live_program_windows();
        if (left.empty()) {
            return std::nullopt;
        }
        return std::to_string(left.size()) + " windows";
    }

private:
    x_desktops::XSession session_;
    // Before the program and the manager, so that none of their windows
    // goes unseen.
    Observer observer_{session_.server.display()};
    FakeInput input_{observer_};
    std::optional<x_desktops::Manager> manager_;
};

std::optional<std::string> missing(const ManagerKind& kind)
{
    if (!x_desktops::find_program(kind.program)) {
        return kind.program + " is not installed (package " + kind.package + ")";
    }
    return std::nullopt;
}

Row x_row(const std::string& name, const std::optional<ManagerKind>& manager)
{
    Row row{.name = name,
            .start = [manager] { return std::make_unique<XDesk>(manager); },
            .missing = [manager] { return manager ? missing(*manager) : std::nullopt; }};
    // A software-rendering compositor takes about a core of its own under
    // the program's pace (tests/CMakeLists.txt says why it matters).
    row.processors = manager && manager->compositing == x_desktops::Compositing::draws ? 2 : 1;
    if (manager && manager->compositing == x_desktops::Compositing::draws) {
        row.partial_stop_grace = std::chrono::milliseconds{100};
    }
    // The wheel, too: X sends it as buttons 4 and 5.
    row.other_buttons.push_back(wheel_up);
    // mutter and muffin shadow every opaque override-redirect window, the
    // program's tiles too (tests/x11_desktops/desktops_test.cpp says how).
    row.draws_round_squares = manager && (manager->name == "mutter" || manager->name == "muffin");
    if (manager && manager->name == "marco") {
        // Measured at a load of 16 to 20 on 8 cores: the program reshaped a
        // tile for a square every 200 ms, as the server told, while marco's
        // screen showed one every 430 to 700 ms, further behind the more
        // it had to draw.
        // Seen twice, at loads of 5 and 20: a square across a tile's edge
        // (5x1 at y = 256) still showed in one tile only 5 s on, where
        // every other desktop shows it whole within a second.
        row.cut_at_tile_edges =
            "under marco a square over two tiles can show in one of them only, for good (seen: 5x1 at a "
            "tile's edge, 5 s on)";
        row.no_pace_on_screen =
            "marco's compositor falls behind the squares on a loaded machine (one shown every 430 to 700 ms "
            "while the program made one every 200 ms): its screen does not show the program's pace";
    }
    return row;
}

}  // namespace

std::vector<Row> x_rows()
{
    std::vector<Row> found{x_row("xvfb", std::nullopt), x_row("openbox", x_desktops::openbox_manager()),
                           x_row("picom", x_desktops::picom_manager())};
    for (const ManagerKind& kind : x_desktops::desktop_managers()) {
        // Told from their Wayland rows: kwin's is kwin_x11 already.
        found.push_back(x_row(kind.name.ends_with("_x11") ? kind.name : kind.name + "_x11", kind));
    }
    return found;
}

}  // namespace behaviour
