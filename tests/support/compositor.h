// SPDX-License-Identifier: MIT
// A compositor of the test's own, whichever it is: run as an unprivileged
// user in a runtime directory of its own, its process group killed and its
// leftover children reaped when it goes, ready once the command it runs at
// start-up has reported, and the environment its clients need. A D-Bus
// session bus of its own beside it when it needs one. What each compositor
// takes (its arguments, its configuration files) is its test's business
// (compositor_starts.h has those of sway and mutter, which more than one
// folder starts): this is only the part that every one of them shares.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "deadline.h"
#include "process.h"

namespace test_support {

using Environment = std::map<std::string, std::optional<std::string>>;

// The user every compositor and its clients run as (compositors refuse root).
inline constexpr Credentials compositor_user{65534, 65534};

// A directory only compositor_user may enter, as XDG_RUNTIME_DIR must be;
// removed with everything in it when this goes.
class RuntimeDirectory {
public:
    explicit RuntimeDirectory(const std::string& prefix);
    ~RuntimeDirectory();
    RuntimeDirectory(const RuntimeDirectory&) = delete;
    RuntimeDirectory& operator=(const RuntimeDirectory&) = delete;

    const std::string& path() const { return path_; }
    // A file of compositor_user's in it, with this text.
    std::string write_file(const std::string& name, const std::string& text) const;
    // A copy of a program (the build tree may lie where that user cannot
    // reach it, and a file capability may keep a sandbox from running the
    // original), executable by that user.
    std::string copy_program(const std::string& program, const std::string& name) const;

private:
    std::string path_;
};

// A dbus-daemon --session of the test's own, listening in dir.
class SessionBus {
public:
    explicit SessionBus(const std::string& dir);
    const std::string& address() const { return address_; }

private:
    std::string address_;
    std::optional<ChildProcess> process_;
};

// What the compositor's start-up command reports: what its clients are told.
struct ClientDisplays {
    std::string wayland_display;
    std::string x_display;  // empty without XWayland
    std::string xauthority;
};

struct CompositorStart {
    std::string name;  // for messages: "kwin", "phoc"
    // argv[0] is a path. The command the compositor runs once it is ready:
    // an argument "@READY@" becomes it as one shell command line,
    // "@READY_SCRIPT@" its script alone (for sh -c as arguments of their own).
    std::vector<std::string> argv;
    Environment environment{};
    // A session bus of its own, in DBUS_SESSION_BUS_ADDRESS.
    bool session_bus = false;
    Clock::duration start_limit = std::chrono::seconds{40};
};

class HeadlessCompositor {
public:
    // The runtime directory only: files the compositor needs go in there
    // before start().
    explicit HeadlessCompositor(const std::string& name);
    ~HeadlessCompositor();
    HeadlessCompositor(const HeadlessCompositor&) = delete;
    HeadlessCompositor& operator=(const HeadlessCompositor&) = delete;

    const RuntimeDirectory& runtime_dir() const { return runtime_dir_; }
    // For a compositor that names its start-up command in a configuration
    // file rather than on its command line (sway's exec): what
    // "@READY_SCRIPT@" stands for, as a file of the runtime directory; its
    // path, for "/bin/sh PATH". Before start(), which waits for it as for
    // the command-line forms.
    std::string write_ready_script() const;

    // Starts it and waits until its start-up command has reported. Throws
    // std::runtime_error, saying plainly what failed (the end of its log
    // included), when it cannot be started.
    void start(const CompositorStart& how);

    pid_t pid() const { return process_->pid(); }
    const ClientDisplays& displays() const { return displays_; }
    const std::string& bus_address() const { return bus_address_; }
    const std::string& log_path() const { return log_path_; }
    // The last lines of its log, for a failure's message.
    std::string log_tail(std::size_t lines = 8) const;

    // For a client, run as compositor_user: its runtime directory, its
    // displays, its bus; nothing of the test's own session.
    Environment client_environment() const;
    // A client of this compositor as compositor_user, with its own extra
    // variables; descriptors as the request says.
    ChildProcess start_client(SpawnRequest request) const;

    // Still running?
    bool running();
    // SIGKILL to the compositor alone, as a crash would.
    void crash();
    // SIGTERM to the compositor itself (not to whatever wraps it), then
    // its whole group killed, and whatever it started elsewhere (another
    // group or session) too; every one of them reaped.
    void stop();

private:
    // Remembers what the compositor has started, before it goes.
    void note_descendants();
    void kill_group_and_reap();

    std::string name_;
    RuntimeDirectory runtime_dir_;
    std::optional<SessionBus> bus_;
    std::optional<ChildProcess> process_;
    pid_t group_ = -1;
    pid_t ready_pid_ = -1;
    std::set<pid_t> leftovers_;
    ClientDisplays displays_;
    std::string bus_address_;
    std::string log_path_;
    std::string ready_path_;
};

// The shell script a compositor runs at start-up to say it is ready: it
// writes its process id, WAYLAND_DISPLAY, DISPLAY and XAUTHORITY to
// ready_path, then stays asleep until stop() ends it.
std::string ready_script(const std::string& ready_path);

}  // namespace test_support
