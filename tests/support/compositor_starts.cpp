// SPDX-License-Identifier: MIT
// The starts of sway and mutter (see compositor_starts.h).
#include "compositor_starts.h"

#include <stdexcept>

namespace test_support {

void start_sway(HeadlessCompositor& sway, const std::string& program, const std::string& configuration,
                const Environment& environment)
{
    // The exec line is appended straight after the caller's text, so a non-empty configuration
    // must end in a newline or the two run together on one line.
    const std::string config = sway.runtime_dir().write_file(
        "config", configuration + "exec /bin/sh " + sway.write_ready_script() + "\n");
    CompositorStart how{.name = "sway", .argv = {program, "--config", config}};
    how.environment = {{"WLR_RENDERER", "pixman"}, {"WLR_LIBINPUT_NO_DEVICES", "1"}};
    // Assigned rather than inserted, so a caller's WLR_RENDERER replaces pixman.
    for (const auto& [name, value] : environment) {
        how.environment[name] = value;
    }
    sway.start(how);
}

void start_mutter(HeadlessCompositor& mutter, const std::string& program, int width, int height)
{
    // start() swaps the last argument for the bare script, unquoted, since sh -c takes it whole;
    // 1280 and 720 give the monitor "1280x720".
    mutter.start({
        .name = "mutter",
        .argv = {program, "--headless", "--wayland", "--virtual-monitor",
                 std::to_string(width) + "x" + std::to_string(height), "--", "/bin/sh", "-c",
                 "@READY_SCRIPT@"},
        .environment = {{"GSETTINGS_BACKEND", "memory"}},
        .session_bus = true,
    });
    // start() accepts an empty DISPLAY, so it is checked here; after this throw mutter keeps
    // running until stop() or the destructor.
    if (mutter.displays().x_display.empty()) {
        throw std::runtime_error("mutter started no XWayland (its command saw no DISPLAY)");
    }
}

}  // namespace test_support
