// SPDX-License-Identifier: MIT
// What the benchmarks read of a process from /proc, and of the machine: CPU
// time to the nanosecond (schedstat, unlike /proc/PID/stat's ticks),
// wake-ups, and the load average.
// Used by bench_measure (harness.h), the X11 compositor benchmark and the
// Wayland benchmark.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace bench_stats {

// CPU time of a process, all threads, in ns: precise, unlike /proc/PID/stat.
inline std::int64_t cpu_ns_of(pid_t pid)
{
    std::int64_t total = 0;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream schedstat{task.path() / "schedstat"};
        std::int64_t on_cpu = 0;
        if (schedstat >> on_cpu) {
            total += on_cpu;
        }
    }
    return total;
}

// A number field of /proc/PID/status ("voluntary_ctxt_switches"); -1 if
// the process is gone or has no such field.
inline long status_field(pid_t pid, const std::string& name)
{
    std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::stol(line.substr(name.size() + 1));
        }
    }
    return -1;
}

// The process's voluntary context switches so far (its wake-ups); -1 if it
// is gone.
inline long wakeups_of(pid_t pid)
{
    return status_field(pid, "voluntary_ctxt_switches");
}

// "1 5 15": the machine's load averages over 1, 5 and 15 minutes.
inline std::string load_average()
{
    std::ifstream file{"/proc/loadavg"};
    std::string one;
    std::string five;
    std::string fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace bench_stats
