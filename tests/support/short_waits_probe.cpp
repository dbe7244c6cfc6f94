// SPDX-License-Identifier: MIT
// Waits 10 ms at a time with the call its argument names (poll, epoll_wait,
// epoll_pwait) until two seconds of its clock have passed, then prints how
// many waits that took, and how long they took by its clock and by the real
// one (read by the system call itself, which the preloaded faker leaves
// alone), in nanoseconds: run on a faster clock by faketime_test.cpp.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// CLOCK_MONOTONIC as the kernel has it, not as the preloaded library makes
// it.
long long real_nanoseconds()
{
    timespec now{};
    ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: short_waits_probe poll|epoll_wait|epoll_pwait\n", stderr);
        return 2;
    }
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) {
        std::perror("epoll_create1");
        return 1;
    }
    const auto wait = [&]() {
        epoll_event event{};
        if (std::strcmp(argv[1], "poll") == 0) {
            return ::poll(nullptr, 0, 10);
        }
        if (std::strcmp(argv[1], "epoll_wait") == 0) {
            return ::epoll_wait(epoll_fd, &event, 1, 10);
        }
        return ::epoll_pwait(epoll_fd, &event, 1, 10, nullptr);
    };
    const auto start = std::chrono::steady_clock::now();
    const long long real_start = real_nanoseconds();
    long waits = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds{2}) {
        if (wait() < 0) {
            std::perror(argv[1]);
            return 1;
        }
        ++waits;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    const long long real_took = real_nanoseconds() - real_start;
    std::printf("%ld %lld %lld\n", waits,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()),
                real_took);
    ::close(epoll_fd);
    return 0;
}
