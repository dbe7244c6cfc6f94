// SPDX-License-Identifier: MIT
// An Xvfb of the test's own, on the first free display, ready for clients
// when the constructor returns.
#pragma once

#include <string>
#include <vector>

#include "process.h"

namespace test_support {

struct XvfbOptions {
    // WIDTHxHEIGHTxDEPTH of screen 0.
    std::string screen = "640x480x24";
    // Where the server's messages go; empty: nowhere.
    std::string log_path{};
    // More arguments, after the usual ones.
    std::vector<std::string> extra_arguments{};
};

class XvfbServer {
public:
    // Throws std::runtime_error when the server does not come up in time.
    explicit XvfbServer(const XvfbOptions& options = {});
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }
    pid_t pid() const { return process_.pid(); }

    // Stops the server the way a crash or logout would for its clients.
    void terminate();

private:
    XvfbServer(const XvfbOptions& options, Pipe display_pipe);

    ChildProcess process_;
    std::string display_;
};

}  // namespace test_support
