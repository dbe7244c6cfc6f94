// SPDX-License-Identifier: MIT
// The X11 compositor benchmark's desktops (desktops.h): picom on Xvfb and
// headless mutter with Xwayland, each with the way it takes pointer motion;
// and a bare Xvfb, with no compositor.
#include "desktops.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "compositor_starts.h"
#include "harness.h"
#include "x_probe.h"
#include "xvfb_server.h"

namespace bench_x11 {

using namespace std::chrono_literals;
using test_support::ChildDescriptor;
using test_support::ChildProcess;
using test_support::Clock;
using test_support::deadline_in;
using test_support::SpawnRequest;

namespace {

// Until the predicate holds, or throws saying what did not happen in time.
template <typename Predicate>
void wait_until(Predicate holds, Clock::duration patience, const std::string& what)
{
    // The deadline is fixed once, before the first try. The predicate is tested ahead of the
    // clock, so a state that already holds passes even with no patience left, and one reached
    // between tries is noticed after the 50 ms sleep.
    const auto deadline = deadline_in(patience);
    while (!holds()) {
        if (Clock::now() > deadline) {
            throw std::runtime_error(what);
        }
        std::this_thread::sleep_for(50ms);
    }
}

// Running, not gone and not a zombie waiting to be reaped.
bool process_runs(pid_t pid)
{
    // The stat line opens with the pid, the name in parentheses and a one-letter state. For a pid
    // that is gone, or for -1, there is no such file, so the extraction fails and the answer is
    // false. A child that has ended but was not waited for still has its entry, in state Z, hence
    // the test of the letter.
    std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
    pid_t number = 0;
    std::string name;
    char state = 0;
    return static_cast<bool>(stat >> number >> name >> state) && state != 'Z' && state != 'X';
}

// A client of the benchmark's own Xvfb, on X alone, ending with the benchmark.
ChildProcess start_x_client(const test_support::XvfbServer& server, SpawnRequest request)
{
    // The request is taken by value, so these settings replace whatever the caller chose for the
    // same variables without touching the caller's copy. WAYLAND_DISPLAY gets no value, so that a
    // client able to use both does not pick a Wayland session the benchmark was started from.
    request.environment_changes["DISPLAY"] = server.display();
    request.environment_changes["WAYLAND_DISPLAY"] = std::nullopt;
    request.dies_with_parent = true;
    return ChildProcess{request};
}

// Starts the X server, connects the observer to it, maps the backdrop and only then runs picom.
// The constructor returns once picom owns the compositing manager's selection, so a caller never
// measures a desktop that is not yet composited.
class picom_desktop final : public desktop {
public:
    explicit picom_desktop(const std::string& configuration)
        : server_(test_support::XvfbOptions{
              .screen = std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24",
              .log_path = {},
              .extra_arguments = {"-wr"}}),
          observer_(server_.display())
    {
        // Mapped before picom starts, so the backdrop is already there when picom takes over the
        // screen.
        map_white_backdrop(observer_.c());
        // With no configuration given, picom still gets a file of its own, because without
        // --config it would read the settings of whoever runs the benchmark. Opening the stream
        // creates the file, or truncates one left by an earlier run.
        std::string path = configuration;
        if (path.empty()) {
            path = (std::filesystem::temp_directory_path() / "bench-x11-picom-empty.conf").string();
            std::ofstream{path}.flush();
        }
        // The display number without its colon goes into the name, so display ":99" logs to
        // bench-x11-picom99.log and servers on different displays do not share a log.
        const std::string log = (std::filesystem::temp_directory_path() /
                                 ("bench-x11-picom" + server_.display().substr(1) + ".log"))
                                    .string();
        picom_.emplace(SpawnRequest{
            // Xvfb has no vsync, which picom would otherwise give up for.
            .argv = {PICOM_PATH, "--backend", "xrender", "--config", path, "--no-vsync"},
            .environment_changes = {{"DISPLAY", server_.display()}, {"WAYLAND_DISPLAY", std::nullopt}},
            .descriptors = {{0, test_support::dev_null_descriptor},
                            {1, ChildDescriptor::appended_file(log)},
                            {2, ChildDescriptor::appended_file(log)}},
            .dies_with_parent = true,
        });
        // A compositing manager announces itself by owning _NET_WM_CM_Sn, n being the screen
        // number; the spawn alone says nothing about whether windows are being redirected yet.
        wait_until([this] { return selection_owner(observer_.c(), "_NET_WM_CM_S0") != XCB_NONE; }, 30s,
                   "picom did not take _NET_WM_CM_S0 (its log: " + log + ")");
    }

    const std::string& display() const override { return server_.display(); }
    const std::string& xauthority() const override { return no_authority_; }
    pid_t server_pid() const override { return server_.pid(); }
    pid_t compositor_pid() const override { return picom_->pid(); }
    std::string runnable(const std::string& program, const std::string& /*name*/) override { return program; }
    ChildProcess start_client(SpawnRequest request) override
    {
        return start_x_client(server_, std::move(request));
    }
    // The server takes each motion as it comes: no need to pace them.
    void sweep_pointer(int motions, int /*pace_ms*/) override { observer_.sweep_pointer(motions); }
    std::string pointer_path() const override { return "XTEST"; }
    bool alive() override { return process_runs(server_.pid()) && process_runs(picom_->pid()); }
    std::string name() const override { return "picom"; }
    std::string log_tail() const override
    {
        std::ifstream in{log_};
        std::string all{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
        std::ostringstream end;
        // How it ended: a crash leaves no word in its log.
        end << "(picom: " << picom_->wait_for_exit(Clock::time_point{}) << ")";
        return (all.size() > 2000 ? all.substr(all.size() - 2000) : all) + end.str();
    }

private:
    // The order of these members matters: observer_ connects to server_'s display in the
    // initializer list, and destruction in reverse ends picom and the connection before the server
    // they use.
    test_support::XvfbServer server_;
    bench_harness::observer observer_;
    // Optional because picom can start only in the constructor's body, after the backdrop; mutable
    // because log_tail() is const and still asks the child how it ended.
    mutable std::optional<ChildProcess> picom_;
    std::string log_;
    // A member and not a temporary, since xauthority() returns a reference.
    std::string no_authority_;
};

// Xvfb alone, as picom's but with no compositing manager (nor any window
// manager): the X server draws every window itself.
class bare_desktop final : public desktop {
public:
    // The screen and server options are the same as picom_desktop's. Keep the two in step, or the
    // difference between their readings is no longer the compositor's alone.
    bare_desktop()
        : server_(test_support::XvfbOptions{
              .screen = std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24",
              .log_path = {},
              .extra_arguments = {"-wr"}}),
          observer_(server_.display())
    {
        map_white_backdrop(observer_.c());
    }

    const std::string& display() const override { return server_.display(); }
    const std::string& xauthority() const override { return no_authority_; }
    pid_t server_pid() const override { return server_.pid(); }
    // No compositor: its CPU reads 0.
    pid_t compositor_pid() const override { return -1; }
    std::string runnable(const std::string& program, const std::string& /*name*/) override { return program; }
    ChildProcess start_client(SpawnRequest request) override
    {
        return start_x_client(server_, std::move(request));
    }
    void sweep_pointer(int motions, int /*pace_ms*/) override { observer_.sweep_pointer(motions); }
    std::string pointer_path() const override { return "XTEST"; }
    bool alive() override { return process_runs(server_.pid()); }
    std::string name() const override { return "bare"; }
    std::string log_tail() const override { return "(no compositor)"; }

private:
    test_support::XvfbServer server_;
    bench_harness::observer observer_;
    std::string no_authority_;
};

// The Xwayland that mutter started, found among its children.
pid_t xwayland_of(pid_t mutter)
{
    // The fourth field of a stat line is the parent's pid: with mutter at 790, "812 (Xwayland) S
    // 790" gives 812. Entries of /proc that are not processes fail the extraction and are passed
    // over. Only a direct child matches.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat{entry.path() / "stat"};
        pid_t pid = 0;
        std::string name;
        char state = 0;
        pid_t parent = 0;
        if (stat >> pid >> name >> state >> parent && parent == mutter && name == "(Xwayland)") {
            return pid;
        }
    }
    // Not found yet; the constructor's wait asks again until the result is positive.
    return -1;
}

// Runs mutter with its Xwayland and watches it through an ordinary X connection, while pointer
// motion goes through a helper process. The helper takes one command a line on its standard input
// and answers one line on its standard output, so a sweep is a write followed by a blocking read.
class mutter_desktop final : public desktop {
public:
    explicit mutter_desktop(const std::string& self) : compositor_("bench-x11-mutter")
    {
        test_support::start_mutter(compositor_, MUTTER_PATH, screen_width, screen_height);
        // xcb reads the authority file's path from the environment.
        ::setenv("XAUTHORITY", compositor_.displays().xauthority.c_str(), 1);
        // Connects only now, because the display's name and the authority file are known once
        // mutter is up; that is why observer_ is an optional.
        observer_.emplace(compositor_.displays().x_display);
        // The predicate also stores the pid it finds, which server_pid() and alive() use from then
        // on.
        wait_until([this] { return (xwayland_ = xwayland_of(compositor_.pid())) > 0; }, 30s,
                   "no Xwayland process under mutter");
        wait_until([this] { return selection_owner(observer_->c(), "_NET_WM_CM_S0") != XCB_NONE; }, 30s,
                   "mutter does not own _NET_WM_CM_S0 on its Xwayland");
        // The injector: this binary, run as the compositor's user.
        test_support::Pipe commands = test_support::make_pipe();
        // Two one-way pipes: commands becomes the injector's standard input and answers its
        // standard output. This side keeps the opposite ends.
        test_support::Pipe answers = test_support::make_pipe();
        injector_.emplace(compositor_.start_client(SpawnRequest{
            .argv = {compositor_.runtime_dir().copy_program(self, "bench_x11_compositor"), "inject"},
            .descriptors = {{0, commands.read_end.get()}, {1, answers.write_end.get()}},
        }));
        to_injector_ = std::move(commands.write_end);
        from_injector_ = test_support::PipeReader{std::move(answers.read_end)};
        // Nothing may be sent before this greeting. A timeout, a closed pipe and any other line
        // all count as failure.
        const auto ready = from_injector_.read_line(deadline_in(30s));
        if (!ready || *ready != "ready") {
            throw std::runtime_error("mutter's remote desktop cannot be used (no RemoteDesktop session)");
        }
    }

    const std::string& display() const override { return compositor_.displays().x_display; }
    const std::string& xauthority() const override { return compositor_.displays().xauthority; }
    pid_t server_pid() const override { return xwayland_; }
    pid_t compositor_pid() const override { return compositor_.pid(); }
    std::string runnable(const std::string& program, const std::string& name) override
    {
        // Clients run as the compositor's user, so they get a copy in its runtime directory, under
        // the name asked for, where the other desktops hand back the program's path unchanged.
        return compositor_.runtime_dir().copy_program(program, name);
    }
    ChildProcess start_client(SpawnRequest request) override
    {
        // X11 through Xwayland: mutter has no layer shell anyway.
        request.environment_changes["WAYLAND_DISPLAY"] = std::nullopt;
        return compositor_.start_client(std::move(request));
    }
    void sweep_pointer(int motions, int pace_ms) override
    {
        // For 200 motions at a pace of 5 the line is "sweep 200 W H 5", with W and H the screen's
        // size.
        const std::string command = "sweep " + std::to_string(motions) + " " + std::to_string(screen_width) +
                                    " " + std::to_string(screen_height) + " " + std::to_string(pace_ms) +
                                    "\n";
        if (::write(to_injector_.get(), command.data(), command.size()) !=
            static_cast<ssize_t>(command.size())) {
            throw std::runtime_error("the pointer injector is gone");
        }
        // Blocks until the whole sweep is done, so readings taken after the call cover all of it.
        // The limit bounds motions times pace: at 5 ms a motion, 60000 motions would use up the
        // 300 s.
        const auto swept = from_injector_.read_line(deadline_in(300s));
        if (!swept || *swept != "swept") {
            throw std::runtime_error("the pointer injector did not finish its sweep");
        }
    }
    std::string pointer_path() const override { return "org.gnome.Mutter.RemoteDesktop NotifyPointerMotion"; }
    // The pid is the one found at construction, so an Xwayland started anew under another pid
    // counts as dead.
    bool alive() override { return compositor_.running() && process_runs(xwayland_); }
    std::string name() const override { return "mutter"; }
    std::string log_tail() const override { return compositor_.log_tail(20); }

private:
    // Declared first, so destroyed last: the pipes, the injector and the observer's connection go
    // before the compositor they depend on.
    test_support::HeadlessCompositor compositor_;
    std::optional<bench_harness::observer> observer_;
    pid_t xwayland_ = -1;
    std::optional<ChildProcess> injector_;
    test_support::UniqueFd to_injector_;
    test_support::PipeReader from_injector_;
};

}  // namespace

// The desktop is ready for clients on return; a start that fails throws from the constructor, as
// in the other two functions.
std::unique_ptr<desktop> start_picom(const std::string& configuration)
{
    return std::make_unique<picom_desktop>(configuration);
}

std::unique_ptr<desktop> start_bare()
{
    return std::make_unique<bare_desktop>();
}

// self is the path of the benchmark's own binary, which is run again with "inject" as the pointer
// injector.
std::unique_ptr<desktop> start_mutter(const std::string& self)
{
    return std::make_unique<mutter_desktop>(self);
}

std::string picom_sample_configuration()
{
    // Where the sample is not installed the result is empty, which start_picom() takes as a
    // request for a blank configuration.
    const std::string sample = "/usr/share/doc/picom/examples/picom.sample.conf";
    return std::filesystem::exists(sample) ? sample : std::string{};
}

}  // namespace bench_x11
