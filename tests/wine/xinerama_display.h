// SPDX-License-Identifier: MIT
// A display of several monitors for the Wine test: an Xephyr of the test's
// own, one X screen per monitor joined by Xinerama into one root, shown on
// an Xvfb of its own. Wine learns the monitors from Xinerama; RandR, which
// Xephyr also offers, tells it of the first one only.
//
// XTEST's pointer stays on the first screen: Xephyr moves its pointer to
// another screen only when the host's pointer enters that screen's window,
// and then places it as if on the first. A test clicks on the first screen.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "screen_image.h"
#include "xvfb_server.h"

namespace wine_test {

// A monitor's place on the X root, in pixels.
using monitor = test_support::Rect;

class xinerama_display {
public:
    // The monitors are Xinerama's heads in this order; the first must lie
    // at (0, 0), where Xinerama puts the origin of XTEST's coordinates.
    // Throws std::runtime_error when a server does not come up; log_path
    // gets the messages of both.
    xinerama_display(const std::vector<monitor>& monitors, const std::string& log_path);
    ~xinerama_display();
    xinerama_display(const xinerama_display&) = delete;
    xinerama_display& operator=(const xinerama_display&) = delete;

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }

private:
    xinerama_display(const std::vector<monitor>& monitors, const std::string& log_path,
                     test_support::Pipe display_pipe);

    test_support::XvfbServer host_;
    std::unique_ptr<test_support::ChildProcess> xephyr_;
    std::string display_;
};

}  // namespace wine_test
