// SPDX-License-Identifier: MIT
// The program under test on the test's sway: the support library's run
// (program_run.h: its streams, banner, closing line and ending), with
// sway's client environment, where DISPLAY is left out unless a test asks
// for XWayland.
#pragma once

#include <string>

#include "compositor.h"
#include "deadline.h"
#include "faketime.h"
#include "fd.h"
#include "process.h"
#include "program_run.h"

namespace wayland_test {

using namespace test_support;

class HeadlessSway;

// program: the binary's path (the build tree's, or an installed one); a copy
// of it runs, from the compositor's runtime directory.
ProgramRun start_program(const HeadlessSway& sway, const std::string& program,
                         const Environment& environment_changes = {});

// faster_clock(factor), for runs sped up with libfaketime, is the support
// library's (faketime.h).

}  // namespace wayland_test
