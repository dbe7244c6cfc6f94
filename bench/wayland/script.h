// SPDX-License-Identifier: MIT
// How bench_wayland's measurer drives its two clients, and what they tell it.
//
// The measurer writes one command a line to a client's standard input:
//   fill N P   make squares until N are up, P ms apart (0: flat out); at
//              once "begin READING", and once the N-th square has gone out
//              "end READING" and "memory HEAP SHARED MAPPINGS"
//   hold       read nothing from the compositor until the next command (the
//              client blocks on its standard input): nothing of the client
//              runs while sway's idle CPU is measured
//   stop       "stopping READING", the client's stop (every surface of its
//              destroyed, one round trip), "stopped READING", then exit 0
// The end of its input stops a client too, without a word. READING is a
// probe reading (bench/probe.h); HEAP is malloc's bytes in use, SHARED the
// bytes of shared memory mapped (the buffers' pools), MAPPINGS how many
// shared mappings that is.
//
// Between commands a client keeps reading the compositor (script::next
// says wait), so that the compositor never waits on it.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "commands.h"
#include "probe.h"

namespace bench_wayland {

struct memory {
    std::size_t heap = 0;
    std::size_t shared = 0;
    int mappings = 0;
};

// The process's heap in use, and its shared mappings (memfd pools and any
// other), from /proc/self/smaps.
inline memory memory_in_use()
{
    memory m;
    m.heap = mallinfo2().uordblks;
    std::ifstream smaps{"/proc/self/smaps"};
    bool shared = false;
    for (std::string line; std::getline(smaps, line);) {
        // A mapping's header starts with its address, in lower-case hex;
        // its fields ("Size:") start with an upper-case letter.
        if (!line.empty() && ((line[0] >= '0' && line[0] <= '9') || (line[0] >= 'a' && line[0] <= 'f'))) {
            const auto permissions = line.find(' ');
            shared = permissions != std::string::npos && permissions + 4 < line.size() &&
                     line[permissions + 4] == 's';
            m.mappings += shared ? 1 : 0;
        } else if (shared && line.rfind("Size:", 0) == 0) {
            m.shared += std::strtoul(line.c_str() + 5, nullptr, 10) * 1024;
        }
    }
    return m;
}

enum class step_kind { make, wait, stop };

struct step {
    step_kind kind = step_kind::wait;
    int pace_ms = 0;  // after a square: how long before the next one
};

class script {
public:
    // What to do now that `made` squares are up: make one more (and ask
    // again pace_ms later), wait for the measurer (keep reading the
    // compositor and ask again soon), or stop.
    step next(long made)
    {
        if (made < target_) {
            return {step_kind::make, pace_ms_};
        }
        if (end_due_) {
            end_due_ = false;
            probe::report("end", probe::take());
            const memory m = memory_in_use();
            std::printf("memory %zu %zu %d\n", m.heap, m.shared, m.mappings);
            std::fflush(stdout);
        }
        for (std::optional<std::string> line = input_.next(); line;) {
            if (*line == "hold") {
                // Nothing of the client runs until the next command comes.
                line = input_.next(true);
                continue;
            }
            if (line->empty() || *line == "stop") {
                if (!line->empty()) {
                    announced_ = true;
                    probe::report("stopping", probe::take());
                }
                return {step_kind::stop, 0};
            }
            long target = 0;
            int pace = 0;
            if (std::sscanf(line->c_str(), "fill %ld %d", &target, &pace) != 2 || target < 0 || pace < 0) {
                throw std::runtime_error("bad command: " + *line);
            }
            target_ = target;
            pace_ms_ = pace;
            end_due_ = true;
            probe::report("begin", probe::take());
            if (made < target_) {
                return {step_kind::make, pace_ms_};
            }
            return next(made);
        }
        return {step_kind::wait, 0};
    }

    // After the stop: its end, if the measurer asked for it.
    void stopped() const
    {
        if (announced_) {
            probe::report("stopped", probe::take());
        }
    }

private:
    bench_commands::standard_input input_;
    long target_ = 0;
    int pace_ms_ = 0;
    bool end_due_ = false;
    bool announced_ = false;
};

}  // namespace bench_wayland
