// SPDX-License-Identifier: MIT
// Preloaded ahead of libfaketime by faster_clock() (faketime.h). libfaketime
// divides a wait's timeout in milliseconds by the speed-up and drops the
// remainder, so at x20 a wait of 19 ms or less becomes a wait of 0 ms, and a
// process whose next timer is that near calls it again and again until the
// timer is due: Wine's wineserver spun so on a whole core. Here such a
// timeout is first rounded up to whole real milliseconds' worth, so the
// process sleeps at least 1 ms and wakes at most one real millisecond late.
// The speed-up is FAKETIME's ("+0 x20"), or, for a clock kept in a file
// (FAKETIME_TIMESTAMP_FILE, which SharedFasterClock rewrites to speed up),
// that file's, read again at most once a real second as libfaketime does.
// Built without the sanitizers, exceptions or guarded statics: it is loaded
// into every process of a sped-up run, Wine's included.
// No fortified poll(): it would be an inline definition of the name defined here.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The factor of a clock's description ("+0 x20"), or 1.
int factor_of(const char* description)
{
    const char* const x = description != nullptr ? std::strchr(description, 'x') : nullptr;
    const long value = x != nullptr ? std::strtol(x + 1, nullptr, 10) : 1;
    return value > 1 && value < 10000 ? static_cast<int>(value) : 1;
}

// The real CLOCK_MONOTONIC in nanoseconds, past libfaketime.
long long real_now()
{
    timespec now{};
    ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The clock file's factor as last read, and when to read it again: shared
// by the process's threads, any of which may read it.
std::atomic<int> file_factor{1};
std::atomic<long long> file_read_again{0};

int factor_of_file(const char* path)
{
    const long long now = real_now();
    long long due = file_read_again.load(std::memory_order_relaxed);
    if (now >= due && file_read_again.compare_exchange_strong(due, now + 1000000000LL)) {
        char text[64] = {};
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            const ssize_t got = ::read(fd, text, sizeof text - 1);
            ::close(fd);
            if (got > 0) {
                file_factor.store(factor_of(text), std::memory_order_relaxed);
            }
        }
    }
    return file_factor.load(std::memory_order_relaxed);
}

// The speed-up in force, or 1.
int speed_up()
{
    static const int fixed = factor_of(std::getenv("FAKETIME"));
    if (fixed > 1) {
        return fixed;
    }
    static const char* const file = std::getenv("FAKETIME_TIMESTAMP_FILE");
    return file != nullptr ? factor_of_file(file) : 1;
}

int rounded_up(int timeout_ms)
{
    const int factor = speed_up();
    if (timeout_ms <= 0 || factor == 1 || timeout_ms > INT_MAX - factor) {
        return timeout_ms;
    }
    return (timeout_ms + factor - 1) / factor * factor;
}

// The next definition of a function: libfaketime's, or the C library's.
template <typename Function>
Function next_definition(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// The parameters are not named as the C library's headers name them (names
// reserved to it).
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int poll(pollfd* fds, nfds_t count, int timeout_ms)
{
    static const auto next = next_definition<int (*)(pollfd*, nfds_t, int)>("poll");
    return next(fds, count, rounded_up(timeout_ms));
}

int epoll_wait(int epoll_fd, epoll_event* events, int most, int timeout_ms)
{
    static const auto next = next_definition<int (*)(int, epoll_event*, int, int)>("epoll_wait");
    return next(epoll_fd, events, most, rounded_up(timeout_ms));
}

int epoll_pwait(int epoll_fd, epoll_event* events, int most, int timeout_ms, const sigset_t* mask)
{
    static const auto next =
        next_definition<int (*)(int, epoll_event*, int, int, const sigset_t*)>("epoll_pwait");
    return next(epoll_fd, events, most, rounded_up(timeout_ms), mask);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
