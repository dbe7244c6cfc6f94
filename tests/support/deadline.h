// SPDX-License-Identifier: MIT
// Deadlines for the tests: every wait on a child, a pipe or a server ends at
// a point in time given up front, never after a fixed sleep.
#pragma once

#include <chrono>
#include <string>

namespace test_support {

using Clock = std::chrono::steady_clock;

// How long any test waits for what the program or a server should do at
// once: far beyond the normal case, as the machine may be busy with builds.
inline constexpr Clock::duration patience = std::chrono::seconds{10};

inline Clock::time_point deadline_in(Clock::duration duration)
{
    return Clock::now() + duration;
}

// Milliseconds left for poll(), rounded up so that a wait never ends early;
// 0 once the deadline has passed.
int poll_timeout(Clock::time_point deadline);

// Waits until fd is readable (or at end of file, or hung up) or the deadline
// passes; tells whether it is. Throws std::system_error when poll fails.
bool wait_readable(int fd, Clock::time_point deadline);

// Throws std::system_error for errno, with what in its message.
[[noreturn]] void throw_errno(const std::string& what);

}  // namespace test_support
