// SPDX-License-Identifier: MIT
// The program under test on sway (see program.h).
#include "program.h"

#include "sway.h"

namespace wayland_test {

ProgramRun start_program(const HeadlessSway& sway, const std::string& program,
                         const Environment& environment_changes)
{
    Environment environment = sway.client_environment();
    for (const auto& [name, value] : environment_changes) {
        environment[name] = value;
    }
    return start_program_on(sway.compositor(), program, environment);
}

}  // namespace wayland_test
