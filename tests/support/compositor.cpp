// SPDX-License-Identifier: MIT
// A compositor of the test's own (see compositor.h).
#include "compositor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fd.h"

namespace test_support {

namespace {

using namespace std::chrono_literals;

void give_to_compositor_user(const std::string& path, mode_t mode)
{
    if (::chown(path.c_str(), compositor_user.uid, compositor_user.gid) != 0 ||
        ::chmod(path.c_str(), mode) != 0) {
        throw_errno("chown/chmod " + path);
    }
}

// Single quotes for sh, around any text.
std::string shell_quoted(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string{"'\\''"} : std::string(1, c);
    }
    return quoted + "'";
}

// The X servers' socket directory, which any of them may have to make: an
// XWayland run as the compositor's user first would make it its own, and
// every later one run as another user could not listen there. As root (as
// CI runs), the directory is made or mended as it should be: shared, sticky.
void share_x11_socket_directory()
{
    const char* const path = "/tmp/.X11-unix";
    if (::geteuid() != 0) {
        return;
    }
    if (::mkdir(path, 01777) != 0 && errno != EEXIST) {
        throw_errno(std::string{"mkdir "} + path);
    }
    if (::chown(path, 0, 0) != 0 || ::chmod(path, 01777) != 0) {
        throw_errno(std::string{"chown/chmod "} + path);
    }
}

// What the compositor and its clients alike start from: the runtime
// directory as their home, and nothing of the test's own session.
Environment own_session(const std::string& runtime_dir)
{
    return {
        {"XDG_RUNTIME_DIR", runtime_dir},
        {"HOME", runtime_dir},
        {"XDG_SESSION_TYPE", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"DISPLAY", std::nullopt},
        {"XAUTHORITY", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"LANG", "C.UTF-8"},
    };
}

}  // namespace

RuntimeDirectory::RuntimeDirectory(const std::string& prefix)
    : path_((std::filesystem::temp_directory_path() / ("dead-pixels-" + prefix + "-XXXXXX")).string())
{
    if (::mkdtemp(path_.data()) == nullptr) {
        throw_errno("mkdtemp");
    }
    give_to_compositor_user(path_, 0700);
}

RuntimeDirectory::~RuntimeDirectory()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string RuntimeDirectory::write_file(const std::string& name, const std::string& text) const
{
    const std::filesystem::path path = std::filesystem::path{path_} / name;
    std::filesystem::create_directories(path.parent_path());
    // Every directory between, too, so that the user can reach the file.
    for (std::filesystem::path dir = path.parent_path(); dir.string().size() > path_.size();
         dir = dir.parent_path()) {
        give_to_compositor_user(dir.string(), 0755);
    }
    std::ofstream{path} << text;
    give_to_compositor_user(path.string(), 0644);
    return path.string();
}

std::string RuntimeDirectory::copy_program(const std::string& program, const std::string& name) const
{
    const std::filesystem::path copy = std::filesystem::path{path_} / name;
    // A plain copy: without the original's file capabilities.
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    give_to_compositor_user(copy.string(), 0755);
    return copy.string();
}

namespace {

SpawnRequest bus_request(const std::string& dir, int address_fd)
{
    return SpawnRequest{
        .argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                 "--address=unix:path=" + dir + "/bus", "--print-address=" + std::to_string(address_fd)},
        .environment_changes = {},
        .descriptors = {{0, dev_null_descriptor},
                        {1, dev_null_descriptor},
                        {2, ChildDescriptor::appended_file(dir + "/bus.log")},
                        {address_fd, address_fd}},
        .own_process_group = true,
        .dies_with_parent = true,
        .run_as = compositor_user,
        .working_directory = dir,
    };
}

}  // namespace

SessionBus::SessionBus(const std::string& dir) : address_("unix:path=" + dir + "/bus")
{
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
        throw std::runtime_error("dbus-daemon is not installed (package dbus-daemon)");
    }
    Pipe printed = make_pipe();
    process_.emplace(bus_request(dir, printed.write_end.get()));
    printed.write_end.reset();
    // It prints its address once it listens.
    PipeReader reader{std::move(printed.read_end)};
    const auto line = reader.read_line(deadline_in(20s));
    if (!line || line->find(address_) != 0) {
        throw std::runtime_error("dbus-daemon --session did not start in " + dir);
    }
}

std::string ready_script(const std::string& ready_path)
{
    // Its own process id first, so that it can be ended and reaped however
    // the compositor started it (kwin starts it in a session of its own).
    // It stays: phoc and mutter end when their start-up command ends.
    return "printf '%s\\t%s\\t%s\\t%s\\n' \"$$\" \"$WAYLAND_DISPLAY\" \"$DISPLAY\" \"$XAUTHORITY\" > " +
           shell_quoted(ready_path) + "; exec sleep 2147483647";
}

HeadlessCompositor::HeadlessCompositor(const std::string& name)
    : name_(name),
      runtime_dir_(name),
      log_path_(runtime_dir_.path() + "/" + name + ".log"),
      ready_path_(runtime_dir_.path() + "/ready")
{
    // Whatever the compositor forks and leaves behind (a child of its own
    // session or group, say) becomes ours to reap rather than init's.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

HeadlessCompositor::~HeadlessCompositor()
{
    try {
        stop();
    } catch (...) {
        // The ChildProcess still kills and reaps it.
    }
}

std::string HeadlessCompositor::write_ready_script() const
{
    return runtime_dir_.write_file("ready.sh", ready_script(ready_path_) + "\n");
}

void HeadlessCompositor::start(const CompositorStart& how)
{
    share_x11_socket_directory();
    if (::mkfifo(ready_path_.c_str(), 0600) != 0) {
        throw_errno("mkfifo " + ready_path_);
    }
    give_to_compositor_user(ready_path_, 0600);
    // Read and write: the open does not wait for a writer, and the pipe
    // never reaches end of file, whatever the start-up command does.
    PipeReader ready{UniqueFd{::open(ready_path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)}};

    Environment environment = own_session(runtime_dir_.path());
    environment["XDG_CONFIG_HOME"] = runtime_dir_.path() + "/.config";
    environment["XDG_CACHE_HOME"] = runtime_dir_.path() + "/.cache";
    if (how.session_bus) {
        bus_.emplace(runtime_dir_.path());
        bus_address_ = bus_->address();
        environment["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    }
    for (const auto& [variable, value] : how.environment) {
        environment[variable] = value;
    }
    SpawnRequest request;
    for (const std::string& argument : how.argv) {
        const std::string script = ready_script(ready_path_);
        if (argument == "@READY@") {
            request.argv.push_back("/bin/sh -c " + shell_quoted(script));
        } else if (argument == "@READY_SCRIPT@") {
            request.argv.push_back(script);
        } else {
            request.argv.push_back(argument);
        }
    }
    request.environment_changes = environment;
    request.descriptors = {{0, dev_null_descriptor},
                           {1, ChildDescriptor::appended_file(log_path_)},
                           {2, ChildDescriptor::appended_file(log_path_)}};
    request.own_process_group = true;
    request.dies_with_parent = true;
    request.run_as = compositor_user;
    request.working_directory = runtime_dir_.path();
    try {
        process_.emplace(request);
    } catch (const std::exception& error) {
        throw std::runtime_error(how.name + " could not be started: " + error.what());
    }
    group_ = process_->pid();

    // In slices, so that a compositor that ends at once says so at once.
    const auto deadline = deadline_in(how.start_limit);
    std::optional<std::string> line;
    while (!line && Clock::now() < deadline) {
        line = ready.read_line(std::min(deadline, deadline_in(250ms)));
        if (!line && !running()) {
            std::ostringstream why;
            why << how.name << " ended while starting (" << process_->wait_for_exit(deadline_in(0s))
                << "); the end of its log:\n"
                << log_tail();
            throw std::runtime_error(why.str());
        }
    }
    if (!line) {
        throw std::runtime_error(
            how.name + " gave no sign of readiness in " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(how.start_limit).count()) +
            " s; the end of its log:\n" + log_tail());
    }
    std::istringstream fields{*line};
    std::string pid;
    std::getline(fields, pid, '\t');
    ready_pid_ = static_cast<pid_t>(std::stol(pid));
    std::getline(fields, displays_.wayland_display, '\t');
    std::getline(fields, displays_.x_display, '\t');
    std::getline(fields, displays_.xauthority, '\t');
}

std::string HeadlessCompositor::log_tail(std::size_t lines) const
{
    std::ifstream log{log_path_};
    std::deque<std::string> last;
    for (std::string line; std::getline(log, line);) {
        last.push_back(line);
        if (last.size() > lines) {
            last.pop_front();
        }
    }
    std::string text;
    for (const std::string& line : last) {
        text += "  " + line + "\n";
    }
    return text.empty() ? "  (empty)\n" : text;
}

Environment HeadlessCompositor::client_environment() const
{
    Environment environment = own_session(runtime_dir_.path());
    if (!displays_.wayland_display.empty()) {
        environment["WAYLAND_DISPLAY"] = displays_.wayland_display;
    }
    if (!displays_.x_display.empty()) {
        environment["DISPLAY"] = displays_.x_display;
    }
    if (!displays_.xauthority.empty()) {
        environment["XAUTHORITY"] = displays_.xauthority;
    }
    if (!bus_address_.empty()) {
        environment["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    }
    return environment;
}

ChildProcess HeadlessCompositor::start_client(SpawnRequest request) const
{
    Environment environment = client_environment();
    for (const auto& [variable, value] : request.environment_changes) {
        environment[variable] = value;
    }
    request.environment_changes = environment;
    request.run_as = compositor_user;
    request.dies_with_parent = true;
    if (request.working_directory.empty()) {
        request.working_directory = runtime_dir_.path();
    }
    return ChildProcess{request};
}

bool HeadlessCompositor::running()
{
    return process_ && process_->wait_for_exit(Clock::time_point{}) == ProcessEnd{};
}

namespace {

// Every process below pid now, from /proc: what a compositor has started,
// whatever group or session it moved them to.
std::vector<pid_t> descendants_of(pid_t pid)
{
    std::map<pid_t, std::vector<pid_t>> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator{"/proc", error}) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream file{entry.path() / "stat"};
        std::string stat;
        std::getline(file, stat);
        // The parent is the second field after the command's closing
        // parenthesis (the command may hold spaces and parentheses).
        const auto name_end = stat.rfind(')');
        if (name_end == std::string::npos) {
            continue;
        }
        std::istringstream fields{stat.substr(name_end + 1)};
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent) {
            children[parent].push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending{pid};
    while (!pending.empty()) {
        const pid_t next = pending.back();
        pending.pop_back();
        for (const pid_t child : children[next]) {
            found.push_back(child);
            pending.push_back(child);
        }
    }
    return found;
}

}  // namespace

void HeadlessCompositor::note_descendants()
{
    if (running()) {
        for (const pid_t pid : descendants_of(process_->pid())) {
            leftovers_.insert(pid);
        }
    }
    if (ready_pid_ > 0) {
        leftovers_.insert(ready_pid_);
    }
}

void HeadlessCompositor::crash()
{
    note_descendants();
    if (running()) {
        ::kill(process_->pid(), SIGKILL);
        process_->wait_for_exit(deadline_in(10s));
    }
}

void HeadlessCompositor::stop()
{
    if (!process_) {
        return;
    }
    note_descendants();
    if (running()) {
        process_->send_signal(SIGTERM);
        process_->wait_for_exit(deadline_in(10s));
    }
    kill_group_and_reap();
    process_.reset();
    bus_.reset();
    // What it started outside its group (kwin starts its command in a
    // session of its own): killed, and reaped once it is ours (the
    // subreaper's, its parent gone); one that is not ours, or is gone,
    // answers ECHILD.
    for (const pid_t pid : leftovers_) {
        ::kill(pid, SIGKILL);
        const auto deadline = deadline_in(5s);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
    }
    leftovers_.clear();
    ready_pid_ = -1;
}

void HeadlessCompositor::kill_group_and_reap()
{
    process_->kill();
    // The rest of the group: the start-up command, XWayland, helpers; those
    // orphaned come to us (the subreaper) and are reaped here.
    const auto deadline = deadline_in(10s);
    while (Clock::now() < deadline) {
        ::kill(-group_, SIGKILL);
        int status = 0;
        const pid_t reaped = ::waitpid(-group_, &status, WNOHANG);
        if (reaped < 0 && errno == ECHILD && ::kill(-group_, 0) != 0) {
            return;
        }
        if (reaped <= 0) {
            std::this_thread::sleep_for(10ms);
        }
    }
}

}  // namespace test_support
