// SPDX-License-Identifier: MIT
// The desktops the program is tested on beside sway, each a real compositor
// the test starts headless (tests/support/compositor.h), each seen and
// clicked as it allows:
//
//   phoc    native Wayland (layer shell); screenshots by grim (screencopy),
//           clicks by a wlroots virtual pointer
//   kwin    native Wayland (layer shell); screenshots by kwin's ScreenShot2
//           on D-Bus, clicks by kwin's fake input, both through the tests'
//           own client (desktop_client.cpp), which a desktop file names
//   mutter  no layer shell, so the program takes XWayland: what it shows is
//           read from the X server (the pixels of its windows, laid over
//           what is under them in stacking order, as the compositor draws
//           them), clicks go in through XTEST there
//
// A square is seen as a patch of black in the output's own pixels, however
// the program makes it (a window of its own, or pixels in a larger one):
// each desktop takes its screenshot here, and the support library's
// screen_image.h reads what it shows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compositor.h"
#include "fd.h"
#include "process.h"
#include "program_run.h"
#include "screen_image.h"

namespace desktop_test {

using namespace test_support;

enum class Kind { phoc, kwin, mutter };
std::string name_of(Kind kind);

struct DesktopOptions {
    int width = 640;  // the output's logical size
    int height = 480;
    double scale = 1;  // kwin's only
};

class Desktop {
public:
    virtual ~Desktop() = default;
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    Kind kind() const { return kind_; }
    const DesktopOptions& options() const { return options_; }
    // The output's pixels to a logical pixel.
    double scale() const { return options_.scale; }
    // What is under the squares: the background, or a fullscreen window.
    Rgb under_squares() const { return under_squares_; }

    // The output as a user sees it now, in its own pixels.
    virtual Image screenshot() = 0;
    // The program's squares as the desktop shows them now, in the output's
    // pixels; anything of neither black nor what is under them is stray.
    virtual Scene look() = 0;
    // A press and release of the left button at (x, y), logical pixels.
    virtual void click(double x, double y) = 0;
    // Of another button (X's numbers: 2 middle, 3 right), where the
    // desktop's input can press it (XTEST); false where it cannot.
    virtual bool click_button(double /*x*/, double /*y*/, std::uint8_t /*button*/) { return false; }
    // The pointer out of the way, in the bottom-right corner.
    virtual void park_pointer() = 0;
    // A window of one colour, fullscreen; returns once it covers the output.
    virtual void show_fullscreen_window(Rgb colour) = 0;
    // Where the desktop knows the stacking (X), what of the squares is not
    // above the fullscreen window; nothing where a screenshot shows it.
    virtual std::optional<std::string> squares_not_above_window() { return std::nullopt; }
    // Where the desktop knows the windows (X): the areas of the program's
    // mapped top-level windows; nothing elsewhere.
    virtual std::optional<std::vector<Rect>> program_window_areas() { return std::nullopt; }
    // Where the desktop can tell (X): the presses of a mouse button that the
    // fullscreen window has had so far; nothing elsewhere.
    virtual std::optional<int> presses_on_fullscreen_window() { return std::nullopt; }

    // The program under test as the compositor's client (program_run.h).
    ProgramRun start_program(const std::string& program, const Environment& environment_changes = {})
    {
        return start_program_on(compositor_, program, environment_changes);
    }
    // The compositor killed, as a crash would.
    void crash() { compositor_.crash(); }
    HeadlessCompositor& compositor() { return compositor_; }

protected:
    Desktop(Kind kind, const DesktopOptions& options);

    Kind kind_;
    DesktopOptions options_;
    HeadlessCompositor compositor_;
    Rgb under_squares_{0x33, 0x66, 0x99};
};

// Started and ready, its background shown; throws std::runtime_error saying
// plainly what failed when it cannot be started here.
std::unique_ptr<Desktop> start_desktop(Kind kind, const DesktopOptions& options = {});

}  // namespace desktop_test
