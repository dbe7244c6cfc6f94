// SPDX-License-Identifier: MIT
// The test's X desktops (see x_desktop.h).
#include "x_desktop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fd.h"
#include "frame_watch.h"
#include "x_picture.h"
#include "x_reply.h"

namespace x_desktops {
namespace {

using namespace std::chrono_literals;
using test_support::Clock;
using test_support::deadline_in;
using test_support::SpawnRequest;

// Software OpenGL and a cold start on a loaded machine.
constexpr auto start_limit = 60s;

}  // namespace

// mkdtemp replaces the six X's inside pattern itself, so path_ is set only afterwards, from the
// name that was really created. When it fails, the constructor throws and the destructor never
// runs, so nothing is removed.
TemporaryDirectory::TemporaryDirectory(const std::string& prefix)
{
    std::string pattern = ::testing::TempDir() + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        test_support::throw_errno("mkdtemp " + pattern);
    }
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory()
{
    // Given an error code, remove_all reports a failure there instead of throwing, which in a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Directories are tried in PATH order and the first match wins. An unset PATH falls back to the
// three usual directories, while one set to nothing finds nothing. Empty entries are skipped,
// though a shell would take them for the current directory.
std::optional<std::string> find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs{path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"};
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = dir;
        candidate += '/';
        candidate += name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// The log and bus paths are built from home_, so home_ must stay declared before them. process_ is
// declared last and so is destroyed first, before the directory it works in is removed. If this
// constructor throws, the destructor's body does not run, which is why the readiness errors carry
// the log's end themselves.
Manager::Manager(const ManagerKind& kind, const std::string& display, XClient& client, bool ready)
    : kind_(kind),
      display_(display),
      client_(client),
      home_("x11-desktops-" + kind.name),
      log_path_(home_.path() + "/log"),
      bus_file_(home_.path() + "/bus")
{
    const std::optional<std::string> program = find_program(kind.program);
    if (!program) {
        throw std::runtime_error(kind.program + " is not installed (package " + kind.package + ")");
    }
    std::vector<std::string> argv;
    // The shell takes the argument after its script as $0, here bus_file_, and the rest as "$@",
    // here the manager and its arguments. It writes the address without a newline, so that call()
    // can use the file's contents as they are, then exec puts the manager in the shell's place.
    if (kind.session_bus) {
        const std::optional<std::string> session = find_program("dbus-run-session");
        if (!session) {
            throw std::runtime_error("dbus-run-session is not installed (package dbus-daemon)");
        }
        // The session's address, for calls to the manager on its bus.
        argv = {*session, "--", "/bin/sh", "-c", R"(printf %s "$DBUS_SESSION_BUS_ADDRESS" > "$0"; exec "$@")",
                bus_file_};
    }
    argv.push_back(*program);
    argv.insert(argv.end(), kind.arguments.begin(), kind.arguments.end());
    Environment environment{
        {"DISPLAY", display},
        {"HOME", home_.path()},
        {"XDG_RUNTIME_DIR", home_.path()},
        {"XDG_CONFIG_HOME", home_.path() + "/config"},
        {"XDG_CACHE_HOME", home_.path() + "/cache"},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},
        {"QT_QPA_PLATFORM", "xcb"},
        // No accessibility bus to outlive the session.
        {"NO_AT_BRIDGE", "1"},
        {"GTK_A11Y", "none"},
    };
    // Applied after the defaults, so a kind's own value replaces one of the same name.
    for (const auto& [name, value] : kind.environment) {
        environment[name] = value;
    }
    // Both output streams append to one log, so neither overwrites the other. On a session bus the
    // child started here is dbus-run-session and the manager runs beneath it, hence a process
    // group that takes in both.
    process_.emplace(SpawnRequest{
        .argv = argv,
        .environment_changes = environment,
        .descriptors = {{0, test_support::dev_null_descriptor},
                        {1, test_support::ChildDescriptor::appended_file(log_path_)},
                        {2, test_support::ChildDescriptor::appended_file(log_path_)}},
        .own_process_group = true,
        .dies_with_parent = true,
        .run_as = std::nullopt,
        .working_directory = home_.path(),
    });
    if (ready) {
        wait_until_ready();
    }
}

Manager::~Manager()
{
    // The log has to be read here: home_, which holds it, is removed once this body is done.
    if (::testing::Test::HasFailure()) {
        std::cout << kind_.name << "'s last messages:\n" << log_tail() << std::endl;
    }
}

// The steps share one deadline, and each applies only to kinds that promise it: openbox waits for
// its check window and the bus address, picom for the selection and a blended window.
void Manager::wait_until_ready()
{
    const auto deadline = deadline_in(start_limit);
    // Always throws, so no step after a failed one is reached. The message includes end() because
    // wait_for gives up both on a timeout and on a manager that has exited.
    const auto fail = [&](const std::string& what) {
        std::ostringstream message;
        message << kind_.name << " " << what << " within " << start_limit.count() << " s; it is " << end()
                << ", its last messages:\n"
                << log_tail();
        throw std::runtime_error(message.str());
    };
    // The condition is tested before the deadline, so one that already holds passes however late
    // it is. A manager that has exited ends the wait at once instead of using up the minute.
    const auto wait_for = [&](const std::function<bool()>& done) {
        while (!done()) {
            if (Clock::now() > deadline || !running()) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    };
    if (kind_.manages_windows &&
        !wait_for([&] { return client_.window_manager_check() != XCB_WINDOW_NONE; })) {
        fail("named no window manager's check window (_NET_SUPPORTING_WM_CHECK)");
    }
    if (kind_.compositing != Compositing::none &&
        !wait_for([&] { return client_.selection_owner("_NET_WM_CM_S0") != XCB_WINDOW_NONE; })) {
        fail("did not take the compositor selection _NET_WM_CM_S0");
    }
    // Owning the selection does not prove that anything is drawn, so a pixel is checked as well.
    // Half red over white keeps red at 255 and brings green and blue to half of 255, about 128,
    // hence #ff8080.
    if (kind_.compositing == Compositing::draws && !client_.composites(deadline)) {
        std::ostringstream what;
        what << "never drew a half-transparent window blended (it showed "
             << test_support::rgb_of(client_.last_probe_pixel()) << " where half red over white is #ff8080)";
        fail(what.str());
    }
    // The shell's redirection creates the file before printf fills it, so the wait is for
    // contents, not for the file to exist.
    if (kind_.session_bus && !wait_for([&] { return !test_support::file_contents(bus_file_).empty(); })) {
        fail("'s session bus said no address");
    }
}

void Manager::send_signal(int signal) const
{
    // Without a session bus, the manager itself; with one, dbus-run-session.
    process_->send_signal(signal);
}

// end() waits only until the present moment, so this does not block; a default ProcessEnd means
// that the process has not ended.
bool Manager::running()
{
    return end() == ProcessEnd{};
}

// Walks back from the end until it has passed one newline more than lines, since the log's last
// line normally ends in one. With lines = 1, "a\nb\nc\n" gives "\nc\n", the newline before the
// line included. A shorter log is returned whole.
std::string Manager::log_tail(std::size_t lines) const
{
    const std::string text = test_support::file_contents(log_path_);
    std::size_t start = text.size();
    for (std::size_t seen = 0; start > 0 && seen <= lines;) {
        --start;
        if (text[start] == '\n') {
            ++seen;
        }
    }
    return text.substr(start);
}

// Needs the address in bus_file_, so the kind must have a session bus and the manager must have
// been waited for. With --print-reply, dbus-send waits for the answer and exits with a failure on
// an error reply; its output joins the manager's log, so log_tail() shows it in the exception.
void Manager::call(const std::string& destination, const std::string& object, const std::string& method)
{
    const std::optional<std::string> send = find_program("dbus-send");
    if (!send) {
        throw std::runtime_error("dbus-send is not installed (package dbus-bin)");
    }
    const ProcessEnd end = test_support::run_to_end(
        SpawnRequest{
            .argv = {*send, "--session", "--print-reply", "--dest=" + destination, object, method},
            .environment_changes = {{"DBUS_SESSION_BUS_ADDRESS", test_support::file_contents(bus_file_)}},
            .descriptors = {{0, test_support::dev_null_descriptor},
                            {1, test_support::ChildDescriptor::appended_file(log_path_)},
                            {2, test_support::ChildDescriptor::appended_file(log_path_)}},
        },
        30s);
    if (end != test_support::exited_with(0)) {
        std::ostringstream message;
        message << "dbus-send " << method << " to " << destination << " " << end << ":\n" << log_tail();
        throw std::runtime_error(message.str());
    }
}

const std::vector<ManagerKind>& desktop_managers()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The entries leave the window, compositing and bus fields at their defaults, so each
    // manager goes through all four readiness steps.
    static const std::vector<ManagerKind> managers = {
        {.name = "xfwm4",
         .program = "xfwm4",
         .arguments = {"--compositor=on", "--replace", "--sm-client-disable"},
         .package = "xfwm4"},
        {.name = "kwin_x11", .program = "kwin_x11", .arguments = {"--replace"}, .package = "kwin-x11"},
        {.name = "mutter", .program = "mutter", .arguments = {"--x11", "--replace"}, .package = "mutter"},
        // Its compositor is off unless its settings or its command line say so.
        {.name = "marco", .program = "marco", .arguments = {"--replace", "--composite"}, .package = "marco"},
        {.name = "muffin", .program = "muffin", .arguments = {"--replace"}, .package = "muffin"},
        {.name = "compiz",
         .program = "compiz",
         .arguments = {"--replace", "move", "resize", "place"},
         .package = "compiz-core"},
    };
    return managers;
}

// With no session bus, picom is the started process itself and send_signal reaches it directly. It
// names no check window, so readiness starts at the compositor selection.
ManagerKind picom_manager(const std::vector<std::string>& more)
{
    std::vector<std::string> arguments{"--backend", "xrender", "--no-vsync", "--config", "/dev/null"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return {.name = "picom",
            .program = "picom",
            .arguments = arguments,
            .package = "picom",
            .manages_windows = false,
            .session_bus = false};
}

ManagerKind openbox_manager()
{
    return {.name = "openbox", .program = "openbox", .package = "openbox", .compositing = Compositing::none};
}

// The root's size is asked for each time, so a screen resized between two pictures is still taken
// whole.
test_support::Image XSession::screenshot() const
{
    xcb_connection_t* connection = client.connection();
    const test_support::XReply<xcb_get_geometry_reply_t> root{
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, client.root()), nullptr)};
    if (!root) {
        throw std::runtime_error("lost the connection to the X server");
    }
    return test_support::root_image(connection, client.root(), {0, 0, root->width, root->height});
}

// The members' order matters: the directory must exist before the server is told to put its
// framebuffer there, and the framebuffer and client need the running server. The -wr option makes
// the root window white.
XSession::XSession(const std::string& screen)
    : server(test_support::XvfbOptions{
          .screen = screen, .log_path = {}, .extra_arguments = {"-fbdir", framebuffer_dir.path(), "-wr"}})
{
}

xcb_window_t XSession::show_fullscreen_window()
{
    const xcb_window_t window = client.create_fullscreen_window(false);
    client.map(window);
    const auto deadline = deadline_in(30s);
    // openbox names its check window a moment before it maps what it is
    // asked to, and a request that comes in between stays unanswered: asked
    // again while the window is not shown.
    auto ask_again = deadline_in(2s);
    for (;;) {
        if (Clock::now() > ask_again && !client.viewable(window)) {
            client.unmap(window);
            client.map(window);
            ask_again = deadline_in(2s);
        }
        const test_support::Image frame = screenshot();
        // White pixels alone prove nothing, as the bare root is white too, and a window that
        // covers the screen may not be drawn yet. Both must hold: on a 1024x768 screen, all 786432
        // pixels white and the window covering it.
        const auto whites = std::count(frame.pixels.begin(), frame.pixels.end(), test_support::white);
        const bool covers = client.covers_screen(window);
        if (covers && whites == static_cast<long>(frame.pixels.size())) {
            break;
        }
        // Checked after the picture, so at least one is always judged, and the one saved for the
        // message is the one that failed.
        if (Clock::now() > deadline) {
            std::ostringstream what;
            what << "the fullscreen window (" << client.describe_window(window) << ") "
                 << (covers ? "covers" : "does not cover") << " the screen, and "
                 << frame.pixels.size() - static_cast<std::size_t>(whites)
                 << " pixels of the screen are not white (" << save_ppm(frame, "no-fullscreen-window") << ")";
            throw std::runtime_error(what.str());
        }
        std::this_thread::sleep_for(10ms);
    }
    // The X server refuses focus to a window that is not viewable, so this waits until the window
    // has been seen on the screen.
    client.focus(window);
    return window;
}

// DISPLAY is set last, so it wins over one given by the caller.
test_support::ProgramRun XSession::start_program(const Environment& environment) const
{
    Environment changes = environment;
    changes["DISPLAY"] = server.display();
    return test_support::ProgramRun{{.argv = {DEAD_PIXELS_PATH}, .environment_changes = changes}};
}

}  // namespace x_desktops
