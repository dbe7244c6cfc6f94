// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

// Starts a program with fork and execve, gathers its standard output through a pipe, and ends and
// reaps it. The constructor leaves a pid and perhaps the pipe's read end. From then on the reading
// calls share one buffer, which fill() tops up until a line or the end of file is there. The wait
// status is stored once the process is reaped, and from then on no signal is sent to that pid.
// Each wait takes an absolute deadline, so several calls can share one time limit.
extern char** environ;

namespace wine_test {
namespace {

[[noreturn]] void fail_errno(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Keyed by the text before '=', so a later entry replaces an earlier one: with A=1 inherited and
// A=2 in changes, only A=2 is left. The inherited entries must therefore go in first.
std::vector<std::string> merged_environment(const std::vector<std::string>& changes)
{
    std::map<std::string, std::string> entries;
    const auto add = [&entries](const std::string& entry) {
        entries[entry.substr(0, entry.find('='))] = entry;
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        add(*entry);
    }
    std::for_each(changes.begin(), changes.end(), add);
    std::vector<std::string> merged;
    merged.reserve(entries.size());
    for (const auto& [name, entry] : entries) {
        merged.push_back(entry);
    }
    return merged;
}

// The pointers lead into the strings themselves, which must stay alive and unchanged until execve
// has read them. The null at the end is how execve finds the end of the list.
std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Milliseconds left, for poll(): rounded up so that a wait never ends early.
int milliseconds_until(deadline until)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // A deadline already past gives 0, so poll() still picks up what is ready. A wait of 90 s is
    // cut to 60 s, and the callers' loops then ask again for the rest.
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

}  // namespace

child_process::child_process(const launch& how)
{
    std::vector<std::string> argv = how.argv;
    std::vector<std::string> environment = merged_environment(how.environment);
    std::vector<char*> argv_pointers = pointers_to(argv);
    std::vector<char*> environment_pointers = pointers_to(environment);

    // -1 marks an end that was never opened, which the clean-up below skips.
    int output[2] = {-1, -1};
    if (how.capture_stdout && pipe2(output, O_CLOEXEC) != 0) {
        fail_errno("pipe");
    }
    // Opened before fork, so the child has nothing to allocate or report.
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int errors = open(how.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int discard = how.capture_stdout ? -1 : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (input < 0 || errors < 0 || (!how.capture_stdout && discard < 0)) {
        const int open_error = errno;
        for (const int fd : {input, errors, discard, output[0], output[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        // close() may overwrite errno, so the reason open() failed is put back for the message.
        errno = open_error;
        fail_errno("cannot open the standard files of " + how.argv.at(0));
    }

    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        // Nothing outlives a test run that is killed, by a time-out say.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl. If it died between fork and
        // prctl, the child has a new parent by now and leaves by itself.
        if (getppid() != parent) {
            _exit(127);
        }
        // The copies dup2 makes lack the close-on-exec flag, so these three stay open in the new
        // program while the originals close.
        dup2(input, STDIN_FILENO);
        dup2(how.capture_stdout ? output[1] : discard, STDOUT_FILENO);
        dup2(errors, STDERR_FILENO);
        // A test runner may ignore SIGINT; the child must see it as a
        // terminal's Ctrl+C would reach it.
        signal(SIGINT, SIG_DFL);
        // Returns only on failure, which the parent then sees as exit status 127.
        execve(argv_pointers[0], argv_pointers.data(), environment_pointers.data());
        _exit(127);
    }
    const int fork_error = errno;
    close(input);
    close(errors);
    if (discard >= 0) {
        close(discard);
    }
    // While the parent held the write end too, read() would never report the end of file.
    if (how.capture_stdout) {
        close(output[1]);
        stdout_ = output[0];
    }
    if (pid_ < 0) {
        errno = fork_error;
        fail_errno("fork");
    }
    // Also from here, so that the group exists before anyone signals it.
    setpgid(pid_, pid_);
}

child_process::~child_process()
{
    kill();
    if (stdout_ >= 0) {
        close(stdout_);
    }
}

void child_process::kill()
{
    // Until it is reaped, the pid cannot pass to another process; after that the number may be
    // reused, so nothing is signalled.
    if (!status_) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_) {
            status_ = status;
        }
    }
}

void child_process::send(int signal) const
{
    if (!status_) {
        ::kill(pid_, signal);
    }
}

// False means that the deadline has passed with nothing to read. True only means that the caller
// should look again: poll() may have been interrupted or cut short, with nothing added.
bool child_process::fill(deadline until)
{
    pollfd ready{stdout_, POLLIN, 0};
    const int polled = poll(&ready, 1, milliseconds_until(until));
    if (polled < 0 && errno != EINTR) {
        fail_errno("poll");
    }
    if (polled <= 0) {
        return std::chrono::steady_clock::now() < until;
    }
    char buffer[4096];
    const ssize_t got = read(stdout_, buffer, sizeof buffer);
    if (got < 0 && errno != EINTR) {
        fail_errno("read");
    }
    if (got == 0) {
        end_of_file_ = true;
    } else if (got > 0) {
        unread_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// Looks in the buffer first, so a line already received is returned even after the deadline.
// Output "a\r\nb" and then end of file gives "a", "b", then nullopt.
std::optional<std::string> child_process::read_line(deadline until)
{
    timed_out_ = false;
    for (;;) {
        if (const auto end = unread_.find('\n'); end != std::string::npos) {
            std::string line = unread_.substr(0, end);
            unread_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        if (end_of_file_) {
            if (unread_.empty()) {
                return std::nullopt;
            }
            return std::exchange(unread_, {});
        }
        if (stdout_ < 0 || !fill(until)) {
            timed_out_ = true;
            return std::nullopt;
        }
    }
}

std::optional<std::string> child_process::read_to_end(deadline until)
{
    timed_out_ = false;
    while (!end_of_file_) {
        if (stdout_ < 0 || !fill(until)) {
            timed_out_ = true;
            // What has arrived so far stays in the buffer for the next call.
            return std::nullopt;
        }
    }
    return std::exchange(unread_, {});
}

std::optional<int> child_process::wait(deadline until)
{
    if (status_) {
        return status_;
    }
    // A pidfd becomes readable when the process ends; without one (an old
    // kernel), waitpid is asked every few milliseconds.
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    for (;;) {
        int status = 0;
        // Asked before the deadline is checked, so a deadline of now still tells whether the
        // process has ended.
        const pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            status_ = status;
            break;
        }
        if (ended < 0 || std::chrono::steady_clock::now() >= until) {
            break;
        }
        if (process >= 0) {
            pollfd ready{process, POLLIN, 0};
            poll(&ready, 1, milliseconds_until(until));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
    }
    if (process >= 0) {
        close(process);
    }
    return status_;
}

int run(const launch& how, std::chrono::milliseconds limit)
{
    child_process child{how};
    if (const auto status = child.wait(after(limit))) {
        return *status;
    }
    child.kill();
    throw std::runtime_error(how.argv.at(0) + " took longer than " + std::to_string(limit.count()) + " ms");
}

// On Linux, 768 (3 shifted left by 8 bits) reads "exited with 3", and 9 reads "killed by signal
// 9".
std::string describe_status(int status)
{
    if (WIFEXITED(status)) {
        return "exited with " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "wait status " + std::to_string(status);
}

}  // namespace wine_test
