// SPDX-License-Identifier: MIT
// Child processes for the tests: the program under test, the servers it runs
// on and the tools a test calls. One way of starting them, with what each
// needs as options: its own process group (so that whatever it forks is
// stopped with it), death with the test process (so that nothing outlives a
// run killed at a time-out), another user, descriptors of ours, /dev/null or
// a log file. Every wait has a deadline; a child is killed and reaped at the
// latest when its handle goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "deadline.h"
#include "fd.h"

namespace test_support {

// How a child process ended, or that it has not ended yet.
struct ProcessEnd {
    enum class Kind { still_running, exited, killed };
    Kind kind = Kind::still_running;
    int number = 0;  // the exit status or the signal
    bool core_dumped = false;

    bool operator==(const ProcessEnd&) const = default;
};

ProcessEnd exited_with(int status);
ProcessEnd killed_by(int signal);
std::ostream& operator<<(std::ostream& out, const ProcessEnd& end);

// What one descriptor of the child is: a descriptor of ours (which may have
// the same number), closed, /dev/null, or a file that it appends to.
class ChildDescriptor {
public:
    enum class Kind { ours, closed, dev_null, appended_file };

    // Implicit, so that {1, pipe.write_end.get()} reads as it means.
    ChildDescriptor(int our_fd) : kind_(Kind::ours), fd_(our_fd) {}
    static ChildDescriptor closed() { return ChildDescriptor{Kind::closed, {}}; }
    static ChildDescriptor dev_null() { return ChildDescriptor{Kind::dev_null, {}}; }
    // Created if need be (mode 0644), written at its end.
    static ChildDescriptor appended_file(std::string path) { return {Kind::appended_file, std::move(path)}; }

    Kind kind() const { return kind_; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    ChildDescriptor(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) {}

    Kind kind_;
    int fd_ = -1;
    std::string path_;
};

inline const ChildDescriptor closed_descriptor = ChildDescriptor::closed();
inline const ChildDescriptor dev_null_descriptor = ChildDescriptor::dev_null();

// The user and group a child runs as (for a server that refuses root).
struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
};

struct SpawnRequest {
    // argv[0] is the program's path: PATH is not searched.
    std::vector<std::string> argv{};
    // Variables to set in the child's environment; nullopt removes one.
    std::map<std::string, std::optional<std::string>> environment_changes{};
    // {child's descriptor, what it gets}. Every other descriptor of ours is
    // close-on-exec, so the child gets only these and none of ours by chance.
    std::vector<std::pair<int, ChildDescriptor>> descriptors{};
    // A process group of its own, led by the child: signals and the final
    // kill reach whatever it forks, too.
    bool own_process_group = false;
    // SIGKILL when the test process ends, however it ends.
    bool dies_with_parent = false;
    // Run as this user with this group and no supplementary groups.
    std::optional<Credentials> run_as{};
    // Where it starts; empty: where the test runs.
    std::string working_directory{};
};

// A child process, killed (its whole group, if it has one) and reaped at the
// latest when this goes away.
class ChildProcess {
public:
    // Throws std::system_error when the program cannot be started (the
    // error of execve included).
    explicit ChildProcess(const SpawnRequest& request);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // To the child alone, even when it leads a group; nothing once reaped.
    void send_signal(int signal) const;

    // Waits for the end until the deadline; still_running if it passes first.
    ProcessEnd wait_for_exit(Clock::time_point deadline);

    // SIGKILL (to the group, if it has one), then reaps it.
    void kill();

private:
    pid_t pid_ = -1;
    bool own_process_group_ = false;
    UniqueFd pidfd_;
    std::optional<ProcessEnd> end_;
};

// Runs a command to its end, standard input and output on /dev/null unless
// the request says otherwise. Kills it and throws std::runtime_error when it
// takes longer than limit.
ProcessEnd run_to_end(const SpawnRequest& request, Clock::duration limit);

// CPU time the process has used so far, user and system, from /proc; throws
// std::runtime_error when it cannot be read (the process has been reaped).
std::chrono::nanoseconds cpu_time_of(pid_t pid);

}  // namespace test_support
