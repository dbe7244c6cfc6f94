// SPDX-License-Identifier: MIT
// The program under test on the test's compositor: started as the
// compositor's user, its output on pipes, what it prints, and its clock
// sped up (libfaketime) for runs that would take an hour at its pace.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compositor.h"
#include "deadline.h"
#include "faketime.h"
#include "fd.h"
#include "process.h"

namespace wayland_test {

using namespace test_support;

class HeadlessSway;

// What the program prints: the banner at start, the closing line after a stop.
inline const std::vector<std::string> banner_lines = {
    "--- Dead Pixels Started ---",
    "Press ESC to clear screen and exit.",
    "Or press Ctrl+C in this terminal window.",
};
inline const std::string closing_line = "Prank stopped by user.";

using Environment = std::map<std::string, std::optional<std::string>>;

// One run of the program under test on the compositor, output on pipes.
struct ProgramRun {
    ChildProcess process;
    PipeReader out;
    PipeReader err;
};

// program: the binary's path (the build tree's, or an installed one); a copy
// of it runs, from the compositor's runtime directory.
ProgramRun start_program(const HeadlessSway& sway, const std::string& program,
                         const Environment& environment_changes = {});
// The same on any compositor of the harness's.
ProgramRun start_program(const HeadlessCompositor& compositor, const std::string& program,
                         const Environment& environment_changes = {});

// Reads up to count lines; fewer if the deadline or end of file comes first.
std::vector<std::string> read_lines(PipeReader& reader, std::size_t count, Clock::time_point deadline);

// faster_clock(factor), for runs sped up with libfaketime, is the support
// library's (faketime.h).

}  // namespace wayland_test
