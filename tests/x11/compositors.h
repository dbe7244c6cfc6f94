// SPDX-License-Identifier: MIT
// Compositing managers for the tests on Xvfb: a fake one (a client that owns
// the compositor selection, which is all the program can tell), and a real
// picom with the sample configuration Debian ships (shadows on, fading on,
// inactive windows at 80 %), started and stopped by the test. Either one's
// windows are not the program's to the observer once it is there.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "x_client.h"
#include "x_picture.h"
#include "xvfb_server.h"

namespace harness {

// Built once for all of tests/x11's programs (x11_harness), so on the
// support library alone, not on harness.h, which names each program's binary.
using namespace test_support;

inline const std::string compositor_selection = "_NET_WM_CM_S0";

// The owner of a selection, as the server has it now.
xcb_window_t selection_owner(const Observer& observer, xcb_atom_t selection);

// A compositing manager as far as its clients can tell: a client of its own
// that owns the compositor selection of screen 0, until it goes.
class FakeCompositor {
public:
    explicit FakeCompositor(const std::string& display);
    // The id base of its windows.
    std::uint32_t client() const { return client_; }

private:
    Connection connection_;
    std::uint32_t client_ = 0;
};

// picom on the test's server, from its start (once it owns the selection)
// to its end; its messages go to a log file, kept when the test fails.
class Picom {
public:
    // Returns once it owns the selection and draws new windows itself, its
    // windows told from the program's. Throws std::runtime_error, its
    // messages included, when it does not in time.
    Picom(Observer& observer, const std::string& display);
    ~Picom();
    Picom(const Picom&) = delete;
    Picom& operator=(const Picom&) = delete;

    // The id base of its windows (the server's own, the overlay it draws
    // on, are client 0).
    std::uint32_t client() const { return client_; }
    // How it ended, or still_running.
    ProcessEnd end() { return process_->wait_for_exit(Clock::now()); }
    std::string messages() const;
    // SIGTERM, as a user quits it; returns once it has ended and the
    // selection has no owner.
    void stop();

private:
    // On a desk that is not black (WhiteDesk).
    void wait_until_compositing();

    Observer& observer_;
    std::string log_path_;
    std::optional<ChildProcess> process_;
    std::uint32_t client_ = 0;
};

// What the program's shown windows hold, as their bounding shapes over the
// screen: black on white.
Image held_squares(Observer& observer);

// Waits until the program's windows (as held_squares reads them) have shown
// count more squares at least: each time their black pixels grow in number,
// a square or more has come (one that lands wholly on older ones goes
// unseen, which only makes the wait longer). Tells whether they did by the
// deadline. Whatever a compositor does with them on the screen.
bool wait_for_squares_drawn(Observer& observer, std::size_t count, Clock::time_point deadline);

// An Xvfb with a white root under a focused white ordinary window over the
// whole screen, the pointer parked in the bottom-right corner: what is not
// the program's is white, but for the pointer's corner, which is to be left
// out of every look at the screen (ignored()).
struct WhiteDesk {
    explicit WhiteDesk(const std::string& screen_size = "640x480x24");

    // The screen's pixels, the pointer's image included.
    Image screenshot() const;
    Rect pointer_corner() const;
    // What a look at the screen leaves out (screen_image.h).
    std::vector<Rect> ignored() const { return {pointer_corner()}; }
    // After a click elsewhere.
    void park_pointer();

    XvfbServer server;
    Observer observer{server.display()};
    FakeInput input{observer};
};

}  // namespace harness
