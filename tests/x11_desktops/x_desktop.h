// SPDX-License-Identifier: MIT
// An X desktop of the test's own: an Xvfb whose screen is read from its
// framebuffer file (framebuffer.h), the test's client on it (wm_client.h),
// and the window or compositing manager a test runs there, each started as
// a session starts it: inside a D-Bus session of its own (dbus-run-session),
// in a home of its own, OpenGL in software. Ready once the server shows
// what the manager is: its check window named on the root, the compositor
// selection owned, a half-transparent window drawn blended.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "framebuffer.h"
#include "process.h"
#include "program_run.h"
#include "wm_client.h"
#include "xvfb_server.h"

namespace x_desktops {

using test_support::ChildProcess;
using test_support::ProcessEnd;

using Environment = std::map<std::string, std::optional<std::string>>;

// A directory of the test's own, removed with what it holds when this goes.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& prefix);
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The program's path on PATH, or nothing.
std::optional<std::string> find_program(const std::string& name);

// What a manager is, as far as the screen can tell.
enum class Compositing {
    none,            // the server draws every window
    selection_only,  // owns _NET_WM_CM_S0, yet the server draws every window
    draws,           // draws the windows itself, blended
};

struct ManagerKind {
    std::string name;     // for messages and test names
    std::string program;  // looked up on PATH
    std::vector<std::string> arguments{};
    Environment environment{};
    // Where it comes from, for the message that skips a test without it.
    std::string package{};
    bool manages_windows = true;  // names a check window on the root
    Compositing compositing = Compositing::draws;
    bool session_bus = true;
};

// For the names of cases: the manager's name.
inline void PrintTo(const ManagerKind& kind, std::ostream* out)
{
    *out << kind.name;
}

// The window and compositing managers people run on X, as each is started:
// xfwm4, kwin_x11, mutter, marco, muffin and compiz. Shared by this
// folder's table and the behaviour table (tests/behaviour).
const std::vector<ManagerKind>& desktop_managers();
// Debian's picom without a configuration (no shadows, no fading), with
// these arguments more.
ManagerKind picom_manager(const std::vector<std::string>& more = {});
// openbox: a window manager that composites nothing.
ManagerKind openbox_manager();

// A manager started on a display, ready, its messages in a log file of its
// own; its process group killed when this goes.
class Manager {
public:
    // Throws std::runtime_error, its log's end included, when it does not
    // become ready in time (a minute: software OpenGL on a loaded machine).
    // Not waited for with ready = false.
    Manager(const ManagerKind& kind, const std::string& display, XClient& client, bool ready = true);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    const ManagerKind& kind() const { return kind_; }
    // To the manager itself when it runs without a session bus (with one,
    // to dbus-run-session).
    void send_signal(int signal) const;
    // Still running?
    bool running();
    ProcessEnd end() { return process_->wait_for_exit(test_support::Clock::now()); }
    std::string log_tail(std::size_t lines = 12) const;
    // A method call on its session bus (dbus-send); throws
    // std::runtime_error when it fails.
    void call(const std::string& destination, const std::string& object, const std::string& method);

private:
    void wait_until_ready();

    ManagerKind kind_;
    std::string display_;
    XClient& client_;
    TemporaryDirectory home_;
    std::string log_path_;
    std::string bus_file_;
    std::optional<ChildProcess> process_;
};

// An Xvfb of the test's own with its framebuffer in a file, and the test's
// client on it.
struct XSession {
    explicit XSession(const std::string& screen = "1024x768x24");

    // The screen as it is now, in one request, so of one moment (the
    // framebuffer's file is read while the server goes on drawing into it).
    test_support::Image screenshot() const;
    // Another program's white window over the whole screen (a window
    // manager asked to make it fullscreen), focused: returns once the
    // screen shows it and nothing else. Throws std::runtime_error, saying
    // what the screen shows instead, when it does not in time.
    xcb_window_t show_fullscreen_window();

    // The program, straight on this server, with these variables more.
    test_support::ProgramRun start_program(const Environment& environment = {}) const;

    TemporaryDirectory framebuffer_dir{"x11-desktops-fb"};
    test_support::XvfbServer server;
    Framebuffer framebuffer{framebuffer_dir.path()};
    XClient client{server.display()};
};

}  // namespace x_desktops
