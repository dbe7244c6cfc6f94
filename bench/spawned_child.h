// SPDX-License-Identifier: MIT
// A child started with posix_spawn, for bench_measure's runs timed from
// before a child's start to its first square or its exit (measure_runs.cpp).
// The tests' ChildProcess (tests/support/process.h) forks, for the options
// the tests need (another user, a death signal, exec's error reported); a
// fork costs the parent a copy of its page tables, 0.3 ms here and more as
// the bench grows, and that would enter figures of a few milliseconds.
// posix_spawn's child shares the bench's memory until its exec, as before.
// Only what those runs need: the request's program, environment and
// /dev/null or our descriptors; killed and reaped at the latest when this
// goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "deadline.h"
#include "fd.h"
#include "process.h"

extern char** environ;

namespace bench_spawn {

class spawned_child {
public:
    explicit spawned_child(const test_support::SpawnRequest& request)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (const auto& [child_fd, what] : request.descriptors) {
            if (what.kind() == test_support::ChildDescriptor::Kind::dev_null) {
                posix_spawn_file_actions_addopen(&actions, child_fd, "/dev/null", O_RDWR, 0);
            } else if (what.kind() == test_support::ChildDescriptor::Kind::ours) {
                posix_spawn_file_actions_adddup2(&actions, what.fd(), child_fd);
            } else {
                posix_spawn_file_actions_destroy(&actions);
                throw std::invalid_argument("a spawned child's descriptors are /dev/null or ours");
            }
        }
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string variable{*entry};
            if (!request.environment_changes.contains(variable.substr(0, variable.find('=')))) {
                environment.push_back(variable);
            }
        }
        for (const auto& [name, value] : request.environment_changes) {
            if (value) {
                environment.push_back(name + "=" + *value);
            }
        }
        std::vector<std::string> argv = request.argv;
        const auto pointers = [](std::vector<std::string>& strings) {
            std::vector<char*> result;
            result.reserve(strings.size() + 1);
            for (auto& s : strings) {
                result.push_back(s.data());
            }
            result.push_back(nullptr);
            return result;
        };
        auto argv_pointers = pointers(argv);
        auto environment_pointers = pointers(environment);
        const int error = ::posix_spawn(&pid_, argv.front().c_str(), &actions, nullptr, argv_pointers.data(),
                                        environment_pointers.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), "posix_spawn " + argv.front());
        }
        pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
        if (!pidfd_) {
            const int pidfd_error = errno;
            kill();
            errno = pidfd_error;
            test_support::throw_errno("pidfd_open");
        }
    }
    spawned_child(const spawned_child&) = delete;
    spawned_child& operator=(const spawned_child&) = delete;
    ~spawned_child() { kill(); }

    pid_t pid() const { return pid_; }

    // Whether it has ended by the deadline; cpu_ns() is its CPU time then.
    bool wait(test_support::Clock::time_point deadline)
    {
        if (!ended_ && test_support::wait_readable(pidfd_.get(), deadline)) {
            int status = 0;
            rusage usage{};
            while (::wait4(pid_, &status, 0, &usage) < 0) {
                if (errno != EINTR) {
                    test_support::throw_errno("wait4");
                }
            }
            ended_ = true;
            const auto ns = [](const timeval& t) {
                return std::int64_t{t.tv_sec} * 1'000'000'000 + std::int64_t{t.tv_usec} * 1'000;
            };
            cpu_ns_ = ns(usage.ru_utime) + ns(usage.ru_stime);
        }
        return ended_;
    }

    // The CPU time it used, user and system, once wait() has seen it end.
    std::int64_t cpu_ns() const { return cpu_ns_; }

    // SIGKILL, then reaps it.
    void kill()
    {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            ended_ = true;
        }
    }

private:
    pid_t pid_ = -1;
    test_support::UniqueFd pidfd_;
    bool ended_ = false;
    std::int64_t cpu_ns_ = 0;
};

}  // namespace bench_spawn
