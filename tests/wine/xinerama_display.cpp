// SPDX-License-Identifier: MIT
// An Xephyr of several monitors on an Xvfb (see xinerama_display.h).
#include "xinerama_display.h"

#include <signal.h>

#include <sstream>
#include <stdexcept>

namespace wine_test {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

SpawnRequest xephyr_request(const std::vector<monitor>& monitors, const std::string& host_display,
                            const std::string& log_path, int display_fd)
{
    if (std::string{XEPHYR_PATH}.empty()) {
        throw std::runtime_error(
            "Xephyr was not found when the build was configured (package xserver-xephyr)");
    }
    if (monitors.empty() || monitors.front().x != 0 || monitors.front().y != 0) {
        throw std::runtime_error("the first monitor must lie at (0, 0)");
    }
    // -displayfd picks the first free display and writes its number once
    // the server accepts connections; -noreset keeps it up when its last
    // client goes.
    SpawnRequest request{
        .argv = {XEPHYR_PATH, "-displayfd", std::to_string(display_fd), "-nolisten", "tcp", "-noreset",
                 "+xinerama"},
        .environment_changes = {{"DISPLAY", host_display}},
        .descriptors = {{0, dev_null_descriptor},
                        {1, dev_null_descriptor},
                        {2, ChildDescriptor::appended_file(log_path)},
                        {display_fd, display_fd}},
        .own_process_group = false,
        .dies_with_parent = true,
        .run_as = std::nullopt,
        .working_directory = {},
    };
    // Each -origin places the screen that follows it on the joint root.
    for (const monitor& m : monitors) {
        request.argv.insert(request.argv.end(),
                            {"-origin", std::to_string(m.x) + "," + std::to_string(m.y), "-screen",
                             std::to_string(m.width) + "x" + std::to_string(m.height)});
    }
    return request;
}

}  // namespace

xinerama_display::xinerama_display(const std::vector<monitor>& monitors, const std::string& log_path)
    : xinerama_display(monitors, log_path, make_pipe())
{
}

xinerama_display::xinerama_display(const std::vector<monitor>& monitors, const std::string& log_path,
                                   Pipe display_pipe)
    // Only a window for each screen to live in: its size does not matter.
    : host_(XvfbOptions{.screen = "1024x768x24", .log_path = log_path})
{
    xephyr_ = std::make_unique<ChildProcess>(
        xephyr_request(monitors, host_.display(), log_path, display_pipe.write_end.get()));
    display_pipe.write_end.reset();
    PipeReader display_number{std::move(display_pipe.read_end)};
    const auto line = display_number.read_line(deadline_in(30s));
    if (!line || line->empty()) {
        std::ostringstream message;
        message << "Xephyr did not start: " << xephyr_->wait_for_exit(deadline_in(5s))
                << " (its messages are in " << log_path << ")";
        throw std::runtime_error(message.str());
    }
    display_ = ":" + *line;
}

xinerama_display::~xinerama_display()
{
    // Before its host, which it would otherwise see go as a crash.
    if (xephyr_->wait_for_exit(Clock::time_point{}) == ProcessEnd{}) {
        xephyr_->send_signal(SIGTERM);
        // If it will not go, the ChildProcess kills it.
        xephyr_->wait_for_exit(deadline_in(patience));
    }
}

}  // namespace wine_test
