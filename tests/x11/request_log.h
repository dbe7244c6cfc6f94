// SPDX-License-Identifier: MIT
// A go-between for one X client and the test's Xvfb: it passes every byte on
// unchanged and notes the core requests the client sends, in the order the
// server carries them out. What a second client cannot see, such as whether
// a property was set before a window was first mapped, shows in that order.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fd.h"

namespace harness {

struct LoggedRequest {
    std::uint8_t opcode = 0;
    xcb_window_t window = XCB_WINDOW_NONE;  // CreateWindow, MapWindow, ChangeProperty
    xcb_atom_t property = XCB_ATOM_NONE;    // ChangeProperty
};

class RequestLog {
public:
    // Listens on a display of its own for one client, which it connects to
    // server_display (":N" of a local server).
    explicit RequestLog(const std::string& server_display);
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // ":M", for the client's DISPLAY.
    const std::string& display() const { return display_; }

    // The requests seen so far, in order.
    std::vector<LoggedRequest> requests() const;

private:
    void relay(int server_number);
    void note(const std::string& stream);

    std::string display_;
    test_support::UniqueFd listener_;
    test_support::Pipe stop_;
    mutable std::mutex mutex_;
    std::vector<LoggedRequest> requests_;
    std::string unparsed_;
    bool setup_done_ = false;
    bool little_endian_ = true;
    std::thread thread_;
};

}  // namespace harness
