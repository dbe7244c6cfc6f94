// SPDX-License-Identifier: MIT
// Harness for the integration tests: processes, pipes, Xvfb and the XCB
// observer (see harness.h).
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace harness {

namespace {

using namespace std::chrono_literals;

[[noreturn]] void throw_errno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Milliseconds left for poll(), rounded up so that a wait never ends early.
int poll_timeout(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(milliseconds, std::numeric_limits<int>::max()));
}

// Waits until fd is readable or the deadline passes; tells whether it is.
bool wait_readable(int fd, Clock::time_point deadline)
{
    for (;;) {
        pollfd poll_fd{fd, POLLIN, 0};
        const int ready = ::poll(&poll_fd, 1, poll_timeout(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            if (Clock::now() >= deadline) {
                return false;
            }
            continue;
        }
        if (errno != EINTR) {
            throw_errno("poll");
        }
    }
}

ProcessEnd decode_wait_status(int status)
{
    if (WIFEXITED(status)) {
        return exited_with(WEXITSTATUS(status));
    }
    ProcessEnd end = killed_by(WTERMSIG(status));
    end.core_dumped = WCOREDUMP(status);
    return end;
}

std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable{*entry};
        const std::string name = variable.substr(0, variable.find('='));
        if (!changes.contains(name)) {
            environment.push_back(variable);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            environment.push_back(name + "=" + *value);
        }
    }
    return environment;
}

std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& string : strings) {
        pointers.push_back(string.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Reply of a request, with any error dropped (the reply is then null).
template <class Reply, class Cookie>
XcbPtr<Reply> reply_of(xcb_connection_t* connection, Cookie cookie,
                       Reply* (*get_reply)(xcb_connection_t*, Cookie, xcb_generic_error_t**))
{
    xcb_generic_error_t* error = nullptr;
    XcbPtr<Reply> reply{get_reply(connection, cookie, &error)};
    std::free(error);
    return reply;
}

Rect intersection(Rect a, Rect b)
{
    const int left = std::max(a.x, b.x);
    const int top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width);
    const int bottom = std::min(a.y + a.height, b.y + b.height);
    return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

}  // namespace

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        if (newline == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, newline - start));
        start = newline + 1;
    }
    return lines;
}

// ---------------------------------------------------------------------------
// File descriptors and child processes

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    reset(std::exchange(other.fd_, -1));
    return *this;
}

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

Pipe make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_errno("pipe2");
    }
    return {UniqueFd{fds[0]}, UniqueFd{fds[1]}};
}

PipeReader::PipeReader(UniqueFd read_end) : fd_(std::move(read_end)), eof_(false)
{
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        throw_errno("fcntl");
    }
}

bool PipeReader::fill(Clock::time_point deadline)
{
    for (;;) {
        char buffer[4096];
        const ssize_t count = ::read(fd_.get(), buffer, sizeof buffer);
        if (count > 0) {
            pending_.append(buffer, static_cast<std::size_t>(count));
            return true;
        }
        if (count == 0) {
            eof_ = true;
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            throw_errno("read");
        }
        if (!wait_readable(fd_.get(), deadline)) {
            return false;
        }
    }
}

std::optional<std::string> PipeReader::read_line(Clock::time_point deadline)
{
    for (;;) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        if (eof_ || !fill(deadline)) {
            return std::nullopt;
        }
    }
}

std::string PipeReader::read_available()
{
    // A deadline already passed: read what is there, wait for nothing.
    while (!eof_ && fill(Clock::time_point{})) {
    }
    return std::exchange(pending_, {});
}

std::string PipeReader::read_to_eof(Clock::time_point deadline)
{
    while (!eof_ && fill(deadline)) {
    }
    return std::exchange(pending_, {});
}

void PipeReader::close()
{
    fd_.reset();
    pending_.clear();
    eof_ = true;
}

ProcessEnd exited_with(int status)
{
    return {ProcessEnd::Kind::exited, status, false};
}

ProcessEnd killed_by(int signal)
{
    return {ProcessEnd::Kind::killed, signal, false};
}

std::ostream& operator<<(std::ostream& out, const ProcessEnd& end)
{
    switch (end.kind) {
    case ProcessEnd::Kind::still_running:
        return out << "still running";
    case ProcessEnd::Kind::exited:
        return out << "exited with status " << end.number;
    case ProcessEnd::Kind::killed:
        out << "killed by signal " << end.number << " (" << ::strsignal(end.number) << ")";
        return end.core_dumped ? out << ", core dumped" : out;
    }
    return out;
}

ChildProcess::ChildProcess(const SpawnRequest& request)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const auto& [child_fd, our_fd] : request.descriptors) {
        if (our_fd == closed_descriptor) {
            posix_spawn_file_actions_addclose(&actions, child_fd);
        } else if (our_fd == dev_null_descriptor) {
            posix_spawn_file_actions_addopen(&actions, child_fd, "/dev/null", O_RDWR, 0);
        } else {
            // The same number on both sides keeps ours and clears close-on-exec.
            posix_spawn_file_actions_adddup2(&actions, our_fd, child_fd);
        }
    }

    // The test runner may ignore or block signals; the program gets the
    // defaults a terminal would give it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t nothing_blocked;
    sigemptyset(&nothing_blocked);
    posix_spawnattr_setsigmask(&attributes, &nothing_blocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv = request.argv;
    std::vector<std::string> environment = child_environment(request.environment_changes);
    const int error = ::posix_spawn(&pid_, argv.front().c_str(), &actions, &attributes,
                                    c_strings(argv).data(), c_strings(environment).data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        pid_ = -1;
        throw std::system_error(error, std::generic_category(), "posix_spawn " + argv.front());
    }
    // Through syscall(): this glibc's <sys/pidfd.h> cannot be used from C++.
    pidfd_ = UniqueFd{static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0))};
    if (!pidfd_) {
        throw_errno("pidfd_open");
    }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), end_(other.end_)
{
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !end_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void ChildProcess::send_signal(int signal) const
{
    if (!end_ && ::kill(pid_, signal) != 0) {
        throw_errno("kill");
    }
}

ProcessEnd ChildProcess::wait_for_exit(Clock::time_point deadline)
{
    if (end_) {
        return *end_;
    }
    // The pidfd turns readable once the child has ended.
    if (!wait_readable(pidfd_.get(), deadline)) {
        return {};
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            throw_errno("waitpid");
        }
    }
    end_ = decode_wait_status(status);
    return *end_;
}

// ---------------------------------------------------------------------------
// The programs under test and the server they run on

XvfbServer::XvfbServer() : XvfbServer(make_pipe()) {}

XvfbServer::XvfbServer(Pipe display_pipe)
    : process_(SpawnRequest{
          .argv = {XVFB_PATH, "-displayfd", std::to_string(display_pipe.write_end.get()), "-screen", "0",
                   "640x480x24", "-nolisten", "tcp", "-noreset"},
          .environment_changes = {},
          .descriptors = {{0, dev_null_descriptor},
                          {1, dev_null_descriptor},
                          {2, dev_null_descriptor},
                          {display_pipe.write_end.get(), display_pipe.write_end.get()}},
      })
{
    display_pipe.write_end.reset();
    // Xvfb writes the display number once it accepts connections.
    PipeReader display_number{std::move(display_pipe.read_end)};
    const auto line = display_number.read_line(deadline_in(30s));
    if (!line || line->empty()) {
        std::ostringstream message;
        message << "Xvfb did not start: " << process_.wait_for_exit(deadline_in(5s));
        throw std::runtime_error(message.str());
    }
    display_ = ":" + *line;
}

XvfbServer::~XvfbServer()
{
    try {
        terminate();
    } catch (...) {
        // The ChildProcess still kills and reaps it.
    }
}

void XvfbServer::terminate()
{
    if (process_.wait_for_exit(Clock::time_point{}) == ProcessEnd{}) {
        process_.send_signal(SIGTERM);
        // If it will not go, the ChildProcess kills it.
        process_.wait_for_exit(deadline_in(10s));
    }
}

DeadPixelsRun start_dead_pixels(const std::optional<std::string>& display, StandardOutput standard_output)
{
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    const bool piped = standard_output == StandardOutput::piped;
    ChildProcess process{SpawnRequest{
        .argv = {DEAD_PIXELS_PATH},
        .environment_changes = {{"DISPLAY", display}},
        .descriptors = {{0, dev_null_descriptor},
                        {1, piped ? out.write_end.get() : closed_descriptor},
                        {2, err.write_end.get()}},
    }};
    return {std::move(process), piped ? PipeReader{std::move(out.read_end)} : PipeReader{},
            PipeReader{std::move(err.read_end)}};
}

// ---------------------------------------------------------------------------
// XCB

std::ostream& operator<<(std::ostream& out, const Geometry& geometry)
{
    return out << geometry.width << "x" << geometry.height << "+" << geometry.x << "+" << geometry.y
               << " border " << geometry.border;
}

Observer::Observer(const std::string& display)
{
    int screen_number = 0;
    connection_.reset(xcb_connect(display.c_str(), &screen_number));
    if (xcb_connection_has_error(connection_.get()) != 0) {
        throw std::runtime_error("cannot connect to X display " + display);
    }
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection_.get()));
    for (int i = 0; i < screen_number; ++i) {
        xcb_screen_next(&roots);
    }
    screen_ = roots.data;

    // Before the program starts, so that not one of its windows goes unseen.
    const std::uint32_t event_mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    XcbPtr<xcb_generic_error_t> error{xcb_request_check(
        connection(),
        xcb_change_window_attributes_checked(connection(), root(), XCB_CW_EVENT_MASK, &event_mask))};
    if (error) {
        throw std::runtime_error("cannot listen on the root window of " + display);
    }
}

bool Observer::is_own(xcb_window_t window) const
{
    const xcb_setup_t* setup = xcb_get_setup(connection());
    return (window & ~setup->resource_id_mask) == setup->resource_id_base;
}

void Observer::handle(const xcb_generic_event_t& event)
{
    const auto now = Clock::now();
    const auto known = [this](xcb_window_t window) -> WindowHistory* {
        const auto found = windows_.find(window);
        return found == windows_.end() ? nullptr : &found->second;
    };
    switch (event.response_type & ~0x80) {
    case XCB_CREATE_NOTIFY: {
        const auto& create = reinterpret_cast<const xcb_create_notify_event_t&>(event);
        if (is_own(create.window)) {
            break;
        }
        WindowHistory& window = windows_[create.window];
        window.id = create.window;
        window.created_at = now;
        window.geometry = {create.x, create.y, create.width, create.height, create.border_width};
        creation_order_.push_back(create.window);
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        if (WindowHistory* window = known(configure.window)) {
            window->geometry = {configure.x, configure.y, configure.width, configure.height,
                                configure.border_width};
        }
        break;
    }
    case XCB_MAP_NOTIFY: {
        const auto& map = reinterpret_cast<const xcb_map_notify_event_t&>(event);
        WindowHistory* window = known(map.window);
        if (window == nullptr || window->first_mapped_at) {
            break;
        }
        window->first_mapped_at = now;
        window->geometry_when_first_mapped = window->geometry;
        window->override_redirect_when_first_mapped = map.override_redirect != 0;
        map_order_.push_back(map.window);
        if (removal_began_) {
            ++maps_after_removal_;
        }
        break;
    }
    case XCB_UNMAP_NOTIFY: {
        const auto& unmap = reinterpret_cast<const xcb_unmap_notify_event_t&>(event);
        if (WindowHistory* window = known(unmap.window)) {
            window->unmapped_or_destroyed = true;
            removal_began_ = true;
        }
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto& destroy = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
        if (WindowHistory* window = known(destroy.window)) {
            window->unmapped_or_destroyed = true;
            window->destroyed = true;
            removal_began_ = true;
        }
        break;
    }
    case XCB_FOCUS_OUT: {
        const auto& focus_out = reinterpret_cast<const xcb_focus_out_event_t&>(event);
        if (is_own(focus_out.event)) {
            ++focus_outs_;
        }
        break;
    }
    default:
        // Errors of requests on windows that have gone meanwhile, and
        // events of no interest.
        break;
    }
}

void Observer::read_queued_events()
{
    while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_queued_event(connection())}) {
        handle(*event);
    }
}

bool Observer::wait_until(const std::function<bool()>& done, Clock::time_point deadline)
{
    for (;;) {
        // An endless stream of events (two clients raising themselves in
        // turn) must not keep this past its deadline.
        while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(connection())}) {
            handle(*event);
            if (Clock::now() >= deadline) {
                return done();
            }
        }
        if (done()) {
            return true;
        }
        if (xcb_connection_has_error(connection()) != 0 ||
            !wait_readable(xcb_get_file_descriptor(connection()), deadline)) {
            return false;
        }
    }
}

bool Observer::wait_for_squares(std::size_t count, Clock::time_point deadline)
{
    return wait_until([&] { return map_order_.size() >= count; }, deadline);
}

bool Observer::wait_for_program_windows_destroyed(Clock::time_point deadline)
{
    return wait_until(
        [&] {
            return std::all_of(windows_.begin(), windows_.end(),
                               [](const auto& entry) { return entry.second.destroyed; });
        },
        deadline);
}

std::vector<const WindowHistory*> Observer::program_windows() const
{
    std::vector<const WindowHistory*> windows;
    for (const xcb_window_t id : creation_order_) {
        windows.push_back(&windows_.at(id));
    }
    return windows;
}

std::vector<const WindowHistory*> Observer::squares() const
{
    std::vector<const WindowHistory*> windows;
    for (const xcb_window_t id : map_order_) {
        windows.push_back(&windows_.at(id));
    }
    return windows;
}

std::vector<xcb_window_t> Observer::stacking_order()
{
    const auto tree = reply_of(connection(), xcb_query_tree(connection(), root()), xcb_query_tree_reply);
    std::vector<xcb_window_t> children;
    if (tree) {
        const xcb_window_t* first = xcb_query_tree_children(tree.get());
        children.assign(first, first + xcb_query_tree_children_length(tree.get()));
    }
    // The events that came before the reply, so that squares() matches.
    read_queued_events();
    return children;
}

std::vector<xcb_window_t> Observer::live_program_windows()
{
    std::vector<xcb_window_t> windows = stacking_order();
    std::erase_if(windows, [this](xcb_window_t window) { return is_own(window); });
    return windows;
}

XcbPtr<xcb_get_window_attributes_reply_t> Observer::attributes(xcb_window_t window) const
{
    return reply_of(connection(), xcb_get_window_attributes(connection(), window),
                    xcb_get_window_attributes_reply);
}

std::optional<Geometry> Observer::geometry(xcb_window_t window) const
{
    const auto reply = reply_of(connection(), xcb_get_geometry(connection(), window), xcb_get_geometry_reply);
    if (!reply) {
        return std::nullopt;
    }
    return Geometry{reply->x, reply->y, reply->width, reply->height, reply->border_width};
}

std::vector<std::uint32_t> Observer::pixels(Rect area) const
{
    const auto image = reply_of(
        connection(),
        xcb_get_image(connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, root(), static_cast<std::int16_t>(area.x),
                      static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height), std::numeric_limits<std::uint32_t>::max()),
        xcb_get_image_reply);
    if (!image) {
        throw std::runtime_error("GetImage failed");
    }
    // The test server runs at depth 24, which Xvfb stores in 32-bit pixels,
    // in the byte order of this machine.
    const std::size_t count = static_cast<std::size_t>(area.width) * area.height;
    if (image->depth != 24 || xcb_get_image_data_length(image.get()) != static_cast<int>(count * 4)) {
        throw std::runtime_error("unexpected image format");
    }
    std::vector<std::uint32_t> values(count);
    std::memcpy(values.data(), xcb_get_image_data(image.get()), count * 4);
    for (std::uint32_t& value : values) {
        value &= 0xffffffu;
    }
    return values;
}

xcb_window_t Observer::input_focus() const
{
    const auto focus = reply_of(connection(), xcb_get_input_focus(connection()), xcb_get_input_focus_reply);
    return focus ? focus->focus : xcb_window_t{XCB_WINDOW_NONE};
}

xcb_window_t Observer::top_level_under_pointer() const
{
    const auto pointer =
        reply_of(connection(), xcb_query_pointer(connection(), root()), xcb_query_pointer_reply);
    return pointer ? pointer->child : xcb_window_t{XCB_WINDOW_NONE};
}

std::optional<Point> Observer::uncovered_point_of(xcb_window_t window)
{
    const std::vector<xcb_window_t> order = stacking_order();
    const auto position = std::find(order.begin(), order.end(), window);
    const auto own_geometry = geometry(window);
    if (position == order.end() || !own_geometry) {
        return std::nullopt;
    }
    std::vector<Rect> covers;
    for (auto above = std::next(position); above != order.end(); ++above) {
        const auto above_attributes = attributes(*above);
        const auto above_geometry = geometry(*above);
        if (above_attributes && above_attributes->map_state == XCB_MAP_STATE_VIEWABLE && above_geometry) {
            covers.push_back(above_geometry->outer());
        }
    }
    const Rect area = own_geometry->outer();
    const Rect visible = intersection(area, screen_rect());
    // Twice the coordinates, so that the centre of an even-sized area is exact.
    const int centre_x2 = 2 * area.x + area.width - 1;
    const int centre_y2 = 2 * area.y + area.height - 1;
    std::optional<Point> best;
    int best_distance = std::numeric_limits<int>::max();
    for (int y = visible.y; y < visible.y + visible.height; ++y) {
        for (int x = visible.x; x < visible.x + visible.width; ++x) {
            const Point point{x, y};
            if (std::any_of(covers.begin(), covers.end(),
                            [&](const Rect& cover) { return cover.contains(point); })) {
                continue;
            }
            const int dx = 2 * x - centre_x2;
            const int dy = 2 * y - centre_y2;
            if (dx * dx + dy * dy < best_distance) {
                best_distance = dx * dx + dy * dy;
                best = point;
            }
        }
    }
    return best;
}

xcb_window_t Observer::create_ordinary_window(Rect area)
{
    const xcb_window_t window = xcb_generate_id(connection());
    const std::uint32_t values[] = {screen_->white_pixel, XCB_EVENT_MASK_FOCUS_CHANGE};
    xcb_create_window(connection(), XCB_COPY_FROM_PARENT, window, root(), static_cast<std::int16_t>(area.x),
                      static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_map_window(connection(), window);
    sync();
    return window;
}

void Observer::set_input_focus(xcb_window_t window)
{
    xcb_set_input_focus(connection(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    sync();
}

bool Observer::grab_pointer()
{
    const auto grab = reply_of(
        connection(),
        xcb_grab_pointer(connection(), 0, root(), XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_WINDOW_NONE, XCB_CURSOR_NONE,
                         XCB_CURRENT_TIME),
        xcb_grab_pointer_reply);
    return grab && grab->status == XCB_GRAB_STATUS_SUCCESS;
}

bool Observer::grab_keyboard()
{
    const auto grab = reply_of(connection(),
                               xcb_grab_keyboard(connection(), 0, root(), XCB_CURRENT_TIME,
                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                               xcb_grab_keyboard_reply);
    return grab && grab->status == XCB_GRAB_STATUS_SUCCESS;
}

void Observer::ungrab_all()
{
    xcb_ungrab_pointer(connection(), XCB_CURRENT_TIME);
    xcb_ungrab_keyboard(connection(), XCB_CURRENT_TIME);
    sync();
}

void Observer::sync()
{
    // Any request with a reply will do: its reply comes after all earlier ones.
    reply_of(connection(), xcb_get_input_focus(connection()), xcb_get_input_focus_reply);
    read_queued_events();
}

FakeInput::FakeInput(Observer& observer) : observer_(observer)
{
    xcb_connection_t* connection = observer_.connection();
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
    if (xtest == nullptr || xtest->present == 0) {
        throw std::runtime_error("the X server has no XTEST");
    }
    const xcb_setup_t* setup = xcb_get_setup(connection);
    min_keycode_ = setup->min_keycode;
    const auto mapping = reply_of(
        connection,
        xcb_get_keyboard_mapping(connection, setup->min_keycode,
                                 static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        xcb_get_keyboard_mapping_reply);
    if (!mapping || mapping->keysyms_per_keycode == 0) {
        throw std::runtime_error("GetKeyboardMapping failed");
    }
    keysyms_per_keycode_ = mapping->keysyms_per_keycode;
    const xcb_keysym_t* first = xcb_get_keyboard_mapping_keysyms(mapping.get());
    keysyms_.assign(first, first + xcb_get_keyboard_mapping_keysyms_length(mapping.get()));
}

xcb_keycode_t FakeInput::keycode_of(xcb_keysym_t keysym) const
{
    // Column by column: a key that gives the keysym unshifted comes first.
    const std::size_t per_keycode = static_cast<std::size_t>(keysyms_per_keycode_);
    const std::size_t keycode_count = keysyms_.size() / per_keycode;
    for (std::size_t column = 0; column < per_keycode; ++column) {
        for (std::size_t index = 0; index < keycode_count; ++index) {
            if (keysyms_[index * per_keycode + column] == keysym) {
                return static_cast<xcb_keycode_t>(min_keycode_ + index);
            }
        }
    }
    throw std::runtime_error("no key gives keysym " + std::to_string(keysym));
}

void FakeInput::send(std::uint8_t type, std::uint8_t detail, Point point)
{
    xcb_test_fake_input(observer_.connection(), type, detail, XCB_CURRENT_TIME, observer_.root(),
                        static_cast<std::int16_t>(point.x), static_cast<std::int16_t>(point.y), 0);
}

void FakeInput::press_keys(const std::vector<xcb_keysym_t>& keys)
{
    for (const xcb_keysym_t key : keys) {
        send(XCB_KEY_PRESS, keycode_of(key));
    }
}

void FakeInput::release_keys(const std::vector<xcb_keysym_t>& keys)
{
    // Last pressed, first released.
    std::for_each(keys.rbegin(), keys.rend(),
                  [this](xcb_keysym_t key) { send(XCB_KEY_RELEASE, keycode_of(key)); });
}

void FakeInput::move_pointer_to(Point point)
{
    send(XCB_MOTION_NOTIFY, 0, point);  // detail 0: absolute
    observer_.sync();
}

void FakeInput::click(std::uint8_t button, const std::vector<xcb_keysym_t>& held)
{
    press_keys(held);
    send(XCB_BUTTON_PRESS, button);
    send(XCB_BUTTON_RELEASE, button);
    release_keys(held);
    observer_.sync();
}

void FakeInput::double_click(std::uint8_t button)
{
    for (int click = 0; click < 2; ++click) {
        send(XCB_BUTTON_PRESS, button);
        send(XCB_BUTTON_RELEASE, button);
    }
    observer_.sync();
}

void FakeInput::tap_key(xcb_keysym_t key, const std::vector<xcb_keysym_t>& held)
{
    press_keys(held);
    send(XCB_KEY_PRESS, keycode_of(key));
    send(XCB_KEY_RELEASE, keycode_of(key));
    release_keys(held);
    observer_.sync();
}

}  // namespace harness
