// SPDX-License-Identifier: MIT
// What only tests/x11 (and the packaging and memcheck tests on it) add to
// the tests' X client (tests/support's x_client.h): the real dead-pixels
// binary the tests were built with, straight on the test's X server.
// Processes, pipes, Xvfb, the program's run (its streams, banner, closing
// line and ending: program_run.h), the observer and XTEST input are the
// support library's.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "deadline.h"
#include "fd.h"
#include "process.h"
#include "program_run.h"
#include "screen_image.h"
#include "x_client.h"
#include "xvfb_server.h"

namespace harness {

// Processes, pipes, deadlines, Xvfb and the X client come from the tests'
// support library.
using namespace test_support;

using DeadPixelsRun = ProgramRun;

// display nullopt starts it with DISPLAY unset; more variables as
// environment_changes says (faketime.h's faster clock, say). Inline: each
// test program names its own binary in DEAD_PIXELS_PATH (the packaging
// test the installed one).
inline DeadPixelsRun start_dead_pixels(
    const std::optional<std::string>& display, StandardOutput standard_output = StandardOutput::piped,
    const std::map<std::string, std::optional<std::string>>& environment_changes = {})
{
    std::map<std::string, std::optional<std::string>> environment = environment_changes;
    environment["DISPLAY"] = display;
    return ProgramRun{
        {.argv = {DEAD_PIXELS_PATH}, .environment_changes = environment, .standard_output = standard_output}};
}

}  // namespace harness
