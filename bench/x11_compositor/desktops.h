// SPDX-License-Identifier: MIT
// The desktops the X11 compositor benchmark measures on: an X server with a
// compositing manager over it, started for one side of one run and gone
// with it.
//   picom   Xvfb 1920x1080 (white root) with picom, xrender backend, either
//           an empty configuration or Debian's sample one; pointer motion
//           through XTEST
//   bare    the same Xvfb with no compositor nor window manager: the X
//           server draws the screen itself
//   mutter  headless mutter (--wayland, a 1920x1080 virtual monitor) with its
//           Xwayland; pointer motion put in at mutter through its remote
//           desktop interface, as a mouse's would come (remote_desktop.h)
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "compositor.h"
#include "process.h"

namespace bench_x11 {

inline constexpr int screen_width = 1920;
inline constexpr int screen_height = 1080;

class desktop {
public:
    desktop() = default;
    desktop(const desktop&) = delete;
    desktop& operator=(const desktop&) = delete;
    virtual ~desktop() = default;

    virtual const std::string& display() const = 0;
    // The X authority file a client needs; empty when none does.
    virtual const std::string& xauthority() const = 0;
    virtual pid_t server_pid() const = 0;
    virtual pid_t compositor_pid() const = 0;
    // A path to the program that the clients' user can run.
    virtual std::string runnable(const std::string& program, const std::string& name) = 0;
    // A client of the desktop, with its display (and nothing of a Wayland
    // session: the program must take X11).
    virtual test_support::ChildProcess start_client(test_support::SpawnRequest request) = 0;
    // `motions` pointer motions over the whole screen, back and forth in
    // rows, as this desktop takes a mouse's, pace_ms apart (0: flat out);
    // returns once they are in.
    virtual void sweep_pointer(int motions, int pace_ms) = 0;
    // How sweep_pointer puts them in, for the report.
    virtual std::string pointer_path() const = 0;
    // Both the X server and the compositor still running.
    virtual bool alive() = 0;
    virtual std::string name() const = 0;
    // The last lines the compositor wrote, for a failure's report.
    virtual std::string log_tail() const = 0;
};

// picom on a fresh Xvfb; configuration: a file, or empty for an empty one.
std::unique_ptr<desktop> start_picom(const std::string& configuration);

// A fresh Xvfb with nothing over it.
std::unique_ptr<desktop> start_bare();

// Headless mutter with Xwayland; self is this benchmark's binary, run as the
// pointer injector.
std::unique_ptr<desktop> start_mutter(const std::string& self);

// Debian's sample configuration of picom, if it is installed; else empty.
std::string picom_sample_configuration();

}  // namespace bench_x11
