// SPDX-License-Identifier: MIT
// What a bench client measures of itself, and how it hands it to bench_measure.
//
// Both clients (the floor and the program driver) use it: a reading is the
// time, the process's CPU time, its resident set and its voluntary context
// switches (its wake-ups). Readings go to standard output one per line:
//   start                  before the first square
//   filled  (per mark)     after the mark's count of squares; then the client
//                          waits for a line on standard input, so that the
//                          bench can read the X server's CPU time meanwhile
//   begin, end (per mark)  around the timed stretch of K squares after it;
//                          then the client waits for a line again, so that
//                          the bench can time another client meanwhile
// It is plain C underneath so that the floor links no C++ runtime.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

namespace probe {

inline std::int64_t nanoseconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// A number field of a /proc/self file ("Rss:", "voluntary_ctxt_switches:").
inline long proc_field(const char* file, const char* name)
{
    std::FILE* status = std::fopen(file, "r");
    if (status == nullptr) {
        return -1;
    }
    long value = -1;
    char line[256];
    const std::size_t length = std::strlen(name);
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, name, length) == 0) {
            value = std::strtol(line + length, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return value;
}

struct reading {
    std::int64_t time_ns = 0;  // CLOCK_MONOTONIC, the bench's clock too
    std::int64_t cpu_ns = 0;
    long rss_kib = 0;
    long anonymous_kib = 0;  // the part of rss_kib that is not file pages (code)
    long wakeups = 0;
};

inline reading take()
{
    // The clocks last, so that reading /proc is not inside a timed stretch.
    reading r;
    // smaps_rollup counts the pages themselves; VmRSS in status is kept
    // per CPU and may be off by more than the growth looked for.
    r.rss_kib = proc_field("/proc/self/smaps_rollup", "Rss:");
    r.anonymous_kib = proc_field("/proc/self/smaps_rollup", "Anonymous:");
    r.wakeups = proc_field("/proc/self/status", "voluntary_ctxt_switches:");
    r.cpu_ns = nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
    r.time_ns = nanoseconds(CLOCK_MONOTONIC);
    return r;
}

inline void report(const char* label, const reading& r)
{
    std::printf("%s %lld %lld %ld %ld %ld\n", label, static_cast<long long>(r.time_ns),
                static_cast<long long>(r.cpu_ns), r.rss_kib, r.anonymous_kib, r.wakeups);
    std::fflush(stdout);
}

// Blocks until the bench says go; false if it went away.
inline bool wait_for_go()
{
    char line[16];
    return std::fgets(line, sizeof line, stdin) != nullptr;
}

// The squares' sizes and places, drawn in the order the prank's tick draws
// them (side, then x, then y) from a fixed seed: the floor and the program
// make the very same squares, so the server does the same work for both.
class square_drawer {
public:
    int side() { return draw(3, 15); }
    int coordinate(int screen_extent) { return draw(0, screen_extent); }

private:
    int draw(int lowest, int highest) { return std::uniform_int_distribution<int>{lowest, highest}(random_); }

    std::mt19937 random_{20240611};
};

// Parses a count from the command line; -1 if it is not one.
inline long count_argument(const char* text)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return (end == text || *end != '\0' || value < 0) ? -1 : value;
}

// The square counts at which timed stretches begin ("0,1000,5000"), in
// ascending order; the stop follows the last one.
struct marks {
    static constexpr int most = 16;
    long at[most] = {};
    int count = 0;

    // False unless text is a list of ascending counts.
    bool parse(const char* text)
    {
        count = 0;
        while (*text != '\0' && count < most) {
            char* end = nullptr;
            const long value = std::strtol(text, &end, 10);
            if (end == text || value < 0 || (count > 0 && value <= at[count - 1])) {
                return false;
            }
            at[count++] = value;
            text = *end == ',' ? end + 1 : end;
            if (*end != ',' && *end != '\0') {
                return false;
            }
        }
        return count > 0 && *text == '\0';
    }

    // Whether each timed stretch of window squares ends before the next mark.
    bool spaced_by(long window) const
    {
        for (int m = 1; m < count; ++m) {
            if (at[m] < at[m - 1] + window) {
                return false;
            }
        }
        return true;
    }
};

}  // namespace probe
