// SPDX-License-Identifier: MIT
// The table's Wayland rows, each a compositor the test starts headless:
// sway (tests/wayland's sway.h: grim's screenshots, a virtual pointer), and
// phoc, kwin and mutter, the program on mutter's XWayland (tests/desktops'
// desktops.h says how each is seen and clicked).
#include <linux/input-event-codes.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk.h"
#include "desktops.h"
#include "program.h"
#include "sway.h"

namespace behaviour {
namespace {

// On Wayland the squares take no keyboard focus (their layer surfaces ask
// for none, and mutter's XWayland windows are override-redirect), and the
// headless seats have no keyboard: no key reaches the program.
const std::string no_keyboard =
    "the squares take no keyboard focus on Wayland and the headless seat has no keyboard";

std::uint32_t linux_button(std::uint8_t button)
{
    switch (button) {
    case left_button:
        return BTN_LEFT;
    case middle_button:
        return BTN_MIDDLE;
    case right_button:
        return BTN_RIGHT;
    default:
        throw std::runtime_error("no Linux code for button " + std::to_string(button));
    }
}

class SwayDesk : public Desk {
public:
    ProgramRun start_program() override { return wayland_test::start_program(sway_, DEAD_PIXELS_PATH); }
    Scene look() override { return sway_.scene(); }
    void click(Point at, std::uint8_t button) override { sway_.click(at.x, at.y, linux_button(button)); }
    void park_pointer() override { sway_.park_pointer(); }
    void take_display_away() override { sway_.kill(); }

private:
    wayland_test::HeadlessSway sway_;
};

class CompositorDesk : public Desk {
public:
    explicit CompositorDesk(desktop_test::Kind kind) : desktop_(desktop_test::start_desktop(kind)) {}

    ProgramRun start_program() override { return desktop_->start_program(DEAD_PIXELS_PATH); }
    Scene look() override { return desktop_->look(); }
    void click(Point at, std::uint8_t button) override
    {
        if (button == left_button) {
            desktop_->click(at.x, at.y);
        } else if (!desktop_->click_button(at.x, at.y, button)) {
            throw std::runtime_error("no button but the left one here");
        }
    }
    void park_pointer() override { desktop_->park_pointer(); }
    void take_display_away() override { desktop_->crash(); }
    std::optional<std::string> program_windows_left() override
    {
        const auto areas = desktop_->program_window_areas();
        if (!areas || areas->empty()) {
            return std::nullopt;
        }
        return std::to_string(areas->size()) + " windows";
    }

private:
    std::unique_ptr<desktop_test::Desktop> desktop_;
};

Row compositor_row(desktop_test::Kind kind, int processors)
{
    // mutter's input is XTEST on its XWayland, which presses any button;
    // phoc's and kwin's go through the tests' own client, which presses the
    // left one only.
    std::optional<std::string> no_other_buttons;
    if (kind != desktop_test::Kind::mutter) {
        no_other_buttons = "its input here (desktops.h' own client) presses the left button only";
    }
    return {.name = desktop_test::name_of(kind),
            .start = [kind] { return std::make_unique<CompositorDesk>(kind); },
            .no_keys = no_keyboard,
            .no_other_buttons = no_other_buttons,
            .display_gone_within = 2 * patience,
            // What these desktops' own tests required of six squares.
            .pace_least_ms = 180,
            .pace_most_ms = 300,
            .processors = processors};
}

}  // namespace

std::vector<Row> wayland_rows()
{
    return {
        Row{.name = "sway",
            .start = [] { return std::make_unique<SwayDesk>(); },
            .no_keys = no_keyboard,
            .display_gone_says = "Wayland compositor at wayland-1",
            .display_gone_within = patience},
        compositor_row(desktop_test::Kind::phoc, 1),
        // kwin drawing in software, and mutter with its XWayland, take more
        // than half a core (tests/CMakeLists.txt says why it matters).
        compositor_row(desktop_test::Kind::kwin, 2),
        compositor_row(desktop_test::Kind::mutter, 2),
    };
}

}  // namespace behaviour
