// SPDX-License-Identifier: MIT
// A go-between for one X client and the test's Xvfb: it passes every byte on
// unchanged and notes the core requests the client sends, in the order the
// server carries them out. What a second client cannot see, such as whether
// a property was set before a window was first mapped, shows in that order.
// It can also hold the client's requests back from a given one on, while
// the server's replies and events still reach the client: the client is
// then caught waiting for that request's reply for as long as a test needs.
#pragma once

#include <xcb/xcb.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "fd.h"

namespace harness {

struct LoggedRequest {
    std::uint8_t opcode = 0;
    // CreateWindow, MapWindow, ChangeProperty; and an extension's request's
    // second word (the window of SHAPE's requests).
    xcb_window_t window = XCB_WINDOW_NONE;
    xcb_atom_t property = XCB_ATOM_NONE;  // ChangeProperty
    // An extension's request: its minor opcode, and the second byte of its
    // data (the kind of shape of SHAPE's Rectangles).
    std::uint8_t minor = 0;
    std::uint8_t kind = 0;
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

    // Holds back the next request with this major opcode that the client
    // sends from now on, and every request after it, until release().
    void hold_next(std::uint8_t opcode);
    // Tells whether such a request has come and is held, everything before
    // it passed on to the server, waiting for that until the deadline.
    bool wait_until_holding(test_support::Clock::time_point deadline);
    // Passes the held requests on, and those that come later.
    void release();
    // Has the server refuse the next request with this major opcode that
    // the client sends from now on: it goes on as one of no such opcode, of
    // the same length, which the server answers with BadRequest.
    void refuse_next(std::uint8_t opcode);

private:
    void relay(int server_number);
    void note(const std::string& stream);
    // How far into the client's stream the server may have it now.
    std::size_t forward_limit() const;
    // Once the server has all of the stream up to sent: whether a held
    // request is now the next it would get.
    void passed_on(std::size_t sent);

    std::string display_;
    test_support::UniqueFd listener_;
    test_support::Pipe stop_;
    test_support::Pipe released_;  // wakes the relay to send what it held
    mutable std::mutex mutex_;
    std::condition_variable holding_;
    std::vector<LoggedRequest> requests_;
    // The client's stream from unparsed_offset_ on, not yet read as requests.
    std::string unparsed_;
    std::size_t unparsed_offset_ = 0;
    bool setup_done_ = false;
    bool little_endian_ = true;
    // The opcode to hold at, then where in the stream the held request
    // starts, and whether everything before it has been passed on.
    std::optional<std::uint8_t> hold_opcode_;
    std::optional<std::size_t> held_at_;
    bool holding_now_ = false;
    // The opcode to refuse, then where in the stream such requests start.
    std::optional<std::uint8_t> refuse_opcode_;
    std::vector<std::size_t> refused_at_;
    std::thread thread_;
};

}  // namespace harness
