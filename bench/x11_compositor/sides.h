// SPDX-License-Identifier: MIT
// The sides the X11 compositor benchmark sets against each other, each run
// as a client of a desktop (desktops.h):
//   program      the real dead-pixels binary (program-before: another build
//                of it, given by path; any other name given a build with
//                --program-as NAME=PATH), its clock sped up (libfaketime)
//                so that it reaches N squares in a twentieth of the time; it
//                is held (SIGSTOP) between the stretches it is measured over
//   windows      the window-per-square design (bench_x11_client windows)
//   tiles:SIZE   the tiled design with SIZE px tiles (bench_x11_client tiles)
//   tiles-box:SIZE  the same, each tile taking the pointer over its whole box
//                (bench_x11_client tiles SIZE box)
// The two designs make squares on command, flat out or paced; the program
// at its own pace, one square every 200 ms of its clock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "desktops.h"
#include "fd.h"
#include "harness.h"
#include "process.h"

namespace bench_x11 {

inline constexpr int program_speedup = 20;

struct side_paths {
    std::string program;         // dead-pixels
    std::string program_before;  // another build of it, the side "program-before"
    std::string client;          // bench_x11_client
    std::string faketime;        // libfaketime.so.1
    // More builds of the program, by the name of their side.
    std::map<std::string, std::string> programs{};
};

class side {
public:
    side() = default;
    side(const side&) = delete;
    side& operator=(const side&) = delete;
    virtual ~side() = default;

    virtual pid_t pid() const = 0;
    // Makes (or lets it make) squares until at least n are up, flat out;
    // how many are up then.
    virtual long fill_to(long n) = 0;
    // Whether it can be paced at will (the designs can, the program not).
    virtual bool pacable() const = 0;
    // k squares, one every pace_ms ms of real time: the designs on command;
    // the program runs for k of its ticks at its sped-up pace (pace_ms
    // ignored). How many it made. made is called as soon as they are made
    // (and the program held), before they are counted: counting them costs
    // the X server too.
    virtual long make(long k, int pace_ms, const std::function<void()>& made) = 0;
    // Its heap as malloc counts it, if it can tell.
    virtual std::optional<std::size_t> heap_bytes() = 0;
    // Before the stopping click: it must be able to answer it.
    virtual void wake() = 0;
    // Waits for its exit after the stop; its exit status, or nothing if it
    // did not exit in time or was killed.
    virtual std::optional<int> wait_for_exit(std::chrono::seconds patience) = 0;
    // For the report: how much faster than real time its clock ran, as far
    // as the squares made tell (the program's only; 1 for the designs).
    virtual double clock_speedup() const { return 1.0; }
};

// Starts one side on the desktop; observer is the bench's own connection
// to its X server and not_theirs the clients already on it.
std::unique_ptr<side> start_side(const std::string& name, desktop& on, const side_paths& paths,
                                 bench_harness::observer& observer,
                                 const std::set<std::uint32_t>& not_theirs);

}  // namespace bench_x11
