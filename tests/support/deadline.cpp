// SPDX-License-Identifier: MIT
// Deadlines for the tests (see deadline.h).
#include "deadline.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace test_support {

// Turns a point in time into poll() timeouts and waits on one descriptor with them, starting over
// after signals and early wake-ups; failures leave as exceptions carrying errno.
void throw_errno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

int poll_timeout(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // With 0.3 ms left this gives 1; a 0 would make wait_readable() spin until the deadline.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(milliseconds, std::numeric_limits<int>::max()));
}

bool wait_readable(int fd, Clock::time_point deadline)
{
    for (;;) {
        pollfd poll_fd{fd, POLLIN, 0};
        const int ready = ::poll(&poll_fd, 1, poll_timeout(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            // poll_timeout() caps a far deadline at the largest int, so the clock decides, not
            // poll's 0.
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

}  // namespace test_support
