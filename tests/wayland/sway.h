// SPDX-License-Identifier: MIT
// Harness for the Wayland tests: a headless sway of the test's own, started,
// stopped and given its clients by the shared compositor harness
// (compositor.h: its user, runtime directory, readiness and leftovers);
// here what is sway's alone: its configuration, its outputs, added, resized
// and unplugged through its IPC; XWayland beside it when a test asks; a
// virtual pointer on its seat; screenshots taken with grim. The program
// under test: program.h; what a screenshot shows: the support library's
// screen_image.h.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compositor.h"
#include "compositor_starts.h"
#include "deadline.h"
#include "fd.h"
#include "process.h"
#include "program.h"
#include "screen_image.h"
#include "virtual_pointer.h"

namespace wayland_test {

using namespace test_support;

// swaymsg's replies, read by field (not searched as text), so that a field's
// order or spacing in sway's reply cannot change an answer.
using Json = nlohmann::json;

struct SwayOptions {
    int width = 640;  // the first output's mode
    int height = 480;
    Rgb background{0x33, 0x66, 0x99};
    // XWayland as a user's sway has it (`xwayland enable`: started at the
    // first X client); x_display() then names its display.
    bool xwayland = false;
    // The outputs are windows on a host compositor of the harness's own
    // (sway's Wayland backend: WL-1, WL-2, ...), so that one can be
    // unplugged; otherwise headless (HEADLESS-1, ...), which sway 1.7 can
    // neither disable nor remove.
    bool nested = false;
    // More lines of sway's configuration.
    std::vector<std::string> config_lines{};
};

// An output as sway reports it: its place in the layout in logical pixels,
// its whole scale and its mode in physical pixels.
struct Output {
    std::string name;
    Rect logical;
    int scale = 1;
    int width = 0;
    int height = 0;
};

// A window of the XWayland display, as xwininfo lists it.
struct XWindow {
    std::string id;
    std::string line;
};

// A sway with one output (the first, at 0,0) of a solid background (every
// output has it), ready for clients and showing its background when the
// constructor returns. Throws std::runtime_error, saying what failed, when
// it cannot be started.
class HeadlessSway {
public:
    explicit HeadlessSway(const SwayOptions& options = {});
    ~HeadlessSway();
    HeadlessSway(const HeadlessSway&) = delete;
    HeadlessSway& operator=(const HeadlessSway&) = delete;

    const SwayOptions& options() const { return options_; }
    const std::string& runtime_dir() const { return compositor_.runtime_dir().path(); }
    pid_t pid() const { return compositor_.pid(); }
    const std::string& log_path() const { return compositor_.log_path(); }
    // For a client started on it as the compositor's user.
    const HeadlessCompositor& compositor() const { return compositor_; }

    // For a client of this compositor, run as the compositor's user: Wayland
    // only (no DISPLAY).
    Environment client_environment() const;
    // With XWayland: its DISPLAY (and XAUTHORITY, if sway gives one) for
    // a client that gets both, as sway's own children do.
    Environment x_environment() const;
    const std::string& x_display() const { return compositor_.displays().x_display; }
    // Every window on the XWayland display (xwininfo -root -tree), the root
    // left out; throws when it cannot be listed.
    std::vector<XWindow> x_windows();

    // Runs swaymsg with these arguments; throws when it fails.
    std::string swaymsg(const std::vector<std::string>& arguments);
    // swaymsg -t type, its reply read; throws when it is not JSON.
    Json query(const std::string& type);
    // The window tree's node of the window with this app_id; null if none.
    Json window(const std::string& app_id);
    // A foot window of one colour all over (text, cursor and background),
    // running until the test ends; returns once sway has it in its tree.
    ChildProcess open_window(const std::string& app_id, Rgb colour);

    // The outputs, and the box in logical pixels that holds them all.
    const std::string& first_output() const { return first_output_; }
    std::vector<Output> outputs();
    Output output(const std::string& name);
    const Rect& layout() const { return layout_; }

    // Sets the first output's scale and waits until the compositor has
    // applied it.
    void set_scale(int scale);
    int scale() const { return scale_; }
    // Gives an output another mode (`output NAME mode WxH`) and waits until
    // its screenshots have that size.
    void set_mode(const std::string& name, int width, int height);
    // A new output (create_output) at x,y in the layout, with this mode and
    // scale; its name once it shows the background.
    std::string add_output(int x, int y, int width, int height, int scale = 1);
    // Takes an output away as unplugging its monitor would (nested only: its
    // window on the host closed), and waits until sway has let it go.
    void unplug_output(const std::string& name);

    // The whole layout, or one output.
    Image screenshot(const std::string& output_name = "");
    // A screenshot analysed with the pointer's image left out; the
    // background is the outputs' unless another one covers them.
    Scene scene(std::optional<Rgb> background = std::nullopt);
    Scene output_scene(const std::string& output_name, std::optional<Rgb> background = std::nullopt);
    // The pointer's image on that output (physical pixels), for a test that
    // reads screenshots itself.
    std::vector<Rect> pointer_image(const std::string& output_name);
    // Screenshots until one shows this many solid blobs at least, or throws
    // at the deadline.
    Scene wait_for_blobs(std::size_t count, Clock::time_point deadline);
    Scene wait_for_output_blobs(const std::string& output_name, std::size_t count,
                                Clock::time_point deadline);

    // The virtual pointer, made once and kept (sway 1.7 has crashed here
    // after virtual pointers came and went). Positions in logical pixels of
    // the layout.
    void move_pointer(int x, int y);
    void click(int x, int y, std::uint32_t button = BTN_LEFT);
    // Out of the way in the bottom-right corner of the first output, or of
    // another one.
    void park_pointer();
    void park_pointer_on(const std::string& output_name);

    // Kills the compositor, as a crash would.
    void kill();

private:
    // Refreshes layout_ from sway's outputs.
    void read_layout();
    // Waits until an output's screenshots have its mode's size and show the
    // background in their middle.
    void wait_for_background(const std::string& name, int width, int height);

    SwayOptions options_;
    std::string first_output_;
    // Nested: the host compositor. Before the nested one, so that it goes
    // after it, also when the constructor fails.
    std::optional<HeadlessCompositor> host_;
    HeadlessCompositor compositor_{"sway"};
    std::unique_ptr<VirtualPointer> pointer_;
    Rect layout_{};
    int scale_ = 1;
    int pointer_x_ = 0;
    int pointer_y_ = 0;
};

// A tool's path, or a failure saying that it is missing.
std::string tool(const char* configured_path, const char* name);

}  // namespace wayland_test
