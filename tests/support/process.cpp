// SPDX-License-Identifier: MIT
// Child processes for the tests (see process.h).
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace test_support {

namespace {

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

// One descriptor the child is to get: its number there, the descriptor of
// ours that it copies (-1: closed), and room for the child's spare copy.
struct Placement {
    int child_fd = -1;
    int source_fd = -1;
    int copy_fd = -1;
};

// Everything the child needs, made before fork: between fork and exec only
// async-signal-safe calls are made, and nothing is allocated.
struct ChildPlan {
    const SpawnRequest* request = nullptr;
    std::vector<Placement> placements;
    int highest_child_fd = 2;
    pid_t parent = -1;
    int report_fd = -1;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
};

// Reports errno to the parent through the report pipe and ends the child.
[[noreturn]] void fail_in_child(int report_fd)
{
    const int error = errno;
    // Nothing more can be done if the report cannot be written.
    [[maybe_unused]] const ssize_t written = ::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

[[noreturn]] void become_child(ChildPlan& plan)
{
    const SpawnRequest& request = *plan.request;
    if (request.own_process_group && ::setpgid(0, 0) != 0) {
        fail_in_child(plan.report_fd);
    }
    if (request.dies_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            fail_in_child(plan.report_fd);
        }
        // The parent may have gone before the request took effect.
        if (::getppid() != plan.parent) {
            ::_exit(127);
        }
    }
    // The test runner may ignore or block signals; the child gets the
    // defaults a terminal would give it.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (const int signal : {SIGINT, SIGPIPE, SIGTERM, SIGQUIT, SIGHUP}) {
        ::sigaction(signal, &default_action, nullptr);
    }
    sigset_t nothing_blocked;
    sigemptyset(&nothing_blocked);
    ::sigprocmask(SIG_SETMASK, &nothing_blocked, nullptr);

    // Each source first out of the way of every number the child gets, then
    // into place, so that no placement overwrites the source of a later one.
    // The spare copies are close-on-exec; dup2 clears the flag on the placed.
    for (Placement& placement : plan.placements) {
        if (placement.source_fd >= 0) {
            placement.copy_fd = ::fcntl(placement.source_fd, F_DUPFD_CLOEXEC, plan.highest_child_fd + 1);
            if (placement.copy_fd < 0) {
                fail_in_child(plan.report_fd);
            }
        }
    }
    for (const Placement& placement : plan.placements) {
        if (placement.copy_fd < 0) {
            ::close(placement.child_fd);
        } else if (::dup2(placement.copy_fd, placement.child_fd) < 0) {
            fail_in_child(plan.report_fd);
        }
    }

    if (request.run_as) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(request.run_as->gid) != 0 ||
            ::setuid(request.run_as->uid) != 0) {
            fail_in_child(plan.report_fd);
        }
    }
    if (!request.working_directory.empty() && ::chdir(request.working_directory.c_str()) != 0) {
        fail_in_child(plan.report_fd);
    }
    ::execve(plan.argv[0], plan.argv, plan.envp);
    fail_in_child(plan.report_fd);
}

// Opens what the child's descriptors need that is not ours already.
std::vector<UniqueFd> open_child_files(const SpawnRequest& request, std::vector<Placement>& placements)
{
    std::vector<UniqueFd> opened;
    for (const auto& [child_fd, what] : request.descriptors) {
        Placement placement{child_fd, -1, -1};
        switch (what.kind()) {
        case ChildDescriptor::Kind::ours:
            placement.source_fd = what.fd();
            break;
        case ChildDescriptor::Kind::closed:
            break;
        case ChildDescriptor::Kind::dev_null:
            opened.emplace_back(::open("/dev/null", O_RDWR | O_CLOEXEC));
            if (!opened.back()) {
                throw_errno("open /dev/null");
            }
            placement.source_fd = opened.back().get();
            break;
        case ChildDescriptor::Kind::appended_file:
            opened.emplace_back(::open(what.path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
            if (!opened.back()) {
                throw_errno("open " + what.path());
            }
            placement.source_fd = opened.back().get();
            break;
        }
        placements.push_back(placement);
    }
    return opened;
}

}  // namespace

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

ChildProcess::ChildProcess(const SpawnRequest& request) : own_process_group_(request.own_process_group)
{
    if (request.argv.empty()) {
        throw std::invalid_argument("a child process needs a program");
    }
    ChildPlan plan;
    plan.request = &request;
    const std::vector<UniqueFd> opened = open_child_files(request, plan.placements);
    for (const Placement& placement : plan.placements) {
        plan.highest_child_fd = std::max(plan.highest_child_fd, placement.child_fd);
    }
    std::vector<std::string> argv = request.argv;
    std::vector<std::string> environment = child_environment(request.environment_changes);
    const std::vector<char*> argv_pointers = c_strings(argv);
    const std::vector<char*> environment_pointers = c_strings(environment);
    plan.argv = argv_pointers.data();
    plan.envp = environment_pointers.data();
    // Close-on-exec: it reaches end of file with no report once exec worked.
    // Above every number the child gets, so that no placement covers it.
    Pipe report = make_pipe();
    report.write_end = UniqueFd{::fcntl(report.write_end.get(), F_DUPFD_CLOEXEC, plan.highest_child_fd + 1)};
    if (!report.write_end) {
        throw_errno("fcntl");
    }
    plan.report_fd = report.write_end.get();
    plan.parent = ::getpid();

    pid_ = ::fork();
    if (pid_ == 0) {
        become_child(plan);
    }
    if (pid_ < 0) {
        throw_errno("fork");
    }
    if (own_process_group_) {
        // Also from here, so that the group exists before anyone signals it
        // (EACCES once the child has exec'd, when it has made it itself).
        ::setpgid(pid_, pid_);
    }
    report.write_end.reset();
    int child_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report.read_end.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        throw std::system_error(child_error, std::generic_category(), "cannot start " + request.argv.front());
    }
    // Through syscall(): this glibc's <sys/pidfd.h> cannot be used from C++.
    pidfd_ = UniqueFd{static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0))};
    if (!pidfd_) {
        const int error = errno;
        kill();
        errno = error;
        throw_errno("pidfd_open");
    }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_process_group_(other.own_process_group_),
      pidfd_(std::move(other.pidfd_)),
      end_(other.end_)
{
}

ChildProcess::~ChildProcess()
{
    kill();
}

void ChildProcess::kill()
{
    if (pid_ <= 0 || end_) {
        return;
    }
    ::kill(own_process_group_ ? -pid_ : pid_, SIGKILL);
    int status = 0;
    pid_t reaped = 0;
    do {
        reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid_) {
        end_ = decode_wait_status(status);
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

ProcessEnd run_to_end(const SpawnRequest& request, Clock::duration limit)
{
    SpawnRequest with_defaults = request;
    for (const int standard : {0, 1}) {
        if (std::none_of(request.descriptors.begin(), request.descriptors.end(),
                         [standard](const auto& entry) { return entry.first == standard; })) {
            with_defaults.descriptors.emplace_back(standard, dev_null_descriptor);
        }
    }
    ChildProcess child{with_defaults};
    const ProcessEnd end = child.wait_for_exit(deadline_in(limit));
    if (end == ProcessEnd{}) {
        child.kill();
        throw std::runtime_error(
            request.argv.front() + " took longer than " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) + " ms");
    }
    return end;
}

std::chrono::nanoseconds cpu_time_of(pid_t pid)
{
    std::ifstream file{"/proc/" + std::to_string(pid) + "/stat"};
    std::string stat;
    std::getline(file, stat);
    // The command name, in parentheses, may hold spaces: the fields that
    // matter come after its closing parenthesis. utime and stime are fields
    // 14 and 15, the 12th and 13th after the name.
    const auto name_end = stat.rfind(')');
    if (!file || name_end == std::string::npos) {
        throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
    }
    std::istringstream fields{stat.substr(name_end + 1)};
    std::string skipped;
    for (int field = 3; field < 14; ++field) {
        fields >> skipped;
    }
    unsigned long long user_ticks = 0;
    unsigned long long system_ticks = 0;
    fields >> user_ticks >> system_ticks;
    if (!fields) {
        throw std::runtime_error("unexpected /proc/" + std::to_string(pid) + "/stat: " + stat);
    }
    const auto ticks_per_second = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    return std::chrono::nanoseconds{(user_ticks + system_ticks) * 1'000'000'000ULL / ticks_per_second};
}

}  // namespace test_support
