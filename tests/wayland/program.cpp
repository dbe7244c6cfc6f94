// SPDX-License-Identifier: MIT
// The program under test on the compositor (see program.h).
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
    return start_program(sway.compositor(), program, environment);
}

ProgramRun start_program(const HeadlessCompositor& compositor, const std::string& program,
                         const Environment& environment_changes)
{
    // A copy in the runtime directory: the build tree may lie where the
    // compositor's user cannot reach it (under /root, say).
    const std::string copy = compositor.runtime_dir().copy_program(program, "dead-pixels");
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    SpawnRequest request;
    request.argv = {copy};
    request.environment_changes = environment_changes;
    request.descriptors = {{0, dev_null_descriptor}, {1, out.write_end.get()}, {2, err.write_end.get()}};
    ProgramRun run{compositor.start_client(request), PipeReader{std::move(out.read_end)},
                   PipeReader{std::move(err.read_end)}};
    return run;
}

std::vector<std::string> read_lines(PipeReader& reader, std::size_t count, Clock::time_point deadline)
{
    std::vector<std::string> lines;
    while (lines.size() < count) {
        auto line = reader.read_line(deadline);
        if (!line) {
            break;
        }
        lines.push_back(std::move(*line));
    }
    return lines;
}

}  // namespace wayland_test
