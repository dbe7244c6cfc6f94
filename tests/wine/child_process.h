// SPDX-License-Identifier: MIT
// Child processes for the Wine test: started in a process group of their own
// (so that whatever they fork is stopped with them), read line by line with
// deadlines, waited for with deadlines, and killed when dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace wine_test {

using deadline = std::chrono::steady_clock::time_point;

inline deadline after(std::chrono::milliseconds delay)
{
    return std::chrono::steady_clock::now() + delay;
}

struct launch {
    // argv[0] is the program's path: there is no search of PATH.
    std::vector<std::string> argv;
    // NAME=value entries that are added to this process's environment or
    // replace its entries of the same name.
    std::vector<std::string> environment;
    // Standard error is appended to this file; standard input is /dev/null.
    std::string stderr_path = "/dev/null";
    bool capture_stdout = true;  // otherwise /dev/null
};

class child_process {
public:
    // Throws std::runtime_error when the process cannot be started.
    explicit child_process(const launch& how);
    // Kills the process group if the process is still running.
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of standard output without its line end (\n or \r\n);
    // nullopt at end of file or when the deadline passes first (then
    // timed_out() says so).
    std::optional<std::string> read_line(deadline until);
    // The rest of standard output, up to end of file; nullopt if the
    // deadline passes first.
    std::optional<std::string> read_to_end(deadline until);
    bool timed_out() const { return timed_out_; }

    // The wait status once the process has ended; nullopt if the deadline
    // passes first.
    std::optional<int> wait(deadline until);
    void send(int signal) const;
    // SIGKILL to the whole process group, then reaps the process.
    void kill();

private:
    bool fill(deadline until);

    pid_t pid_ = -1;
    int stdout_ = -1;
    std::string unread_;
    bool end_of_file_ = false;
    bool timed_out_ = false;
    std::optional<int> status_;
};

// Runs a command to its end and returns its wait status; kills it and throws
// std::runtime_error if it takes longer than limit.
int run(const launch& how, std::chrono::milliseconds limit);

// "exited with 3", "killed by signal 9": for messages.
std::string describe_status(int status);

}  // namespace wine_test
