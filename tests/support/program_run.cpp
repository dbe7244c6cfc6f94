// SPDX-License-Identifier: MIT
// The program under test, run once the same way by every folder (see
// program_run.h).
#include "program_run.h"

#include <signal.h>

#include "compositor.h"

namespace test_support {

namespace {

using namespace std::chrono_literals;

// The request names the write ends by number only, so the caller must keep both pipes open until
// spawn returns. A stream that is closed or goes to error_file leaves its pipe unused.
ChildProcess spawn_with_streams(const ProgramStart& start, const Spawn& spawn, Pipe& out, Pipe& err)
{
    const bool piped = start.standard_output == StandardOutput::piped;
    SpawnRequest request{
        .argv = start.argv,
        .environment_changes = start.environment_changes,
        .descriptors = {{0, dev_null_descriptor},
                        {1, piped ? ChildDescriptor{out.write_end.get()} : closed_descriptor},
                        {2, start.error_file.empty() ? ChildDescriptor{err.write_end.get()}
                                                     : ChildDescriptor::appended_file(start.error_file)}},
        .own_process_group = start.own_process_group,
        .dies_with_parent = true,
        .run_as = std::nullopt,
        .working_directory = {},
    };
    return spawn(std::move(request));
}

}  // namespace

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\n\nb" gives "a", "" and "b". "a\n" gives just "a", since start then equals the size, and
    // an empty text gives no lines.
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        if (newline == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, newline - start));
        start = newline + 1;
    }
    return lines;
}

ChildProcess spawn_child(const SpawnRequest& request)
{
    return ChildProcess{request};
}

std::ostream& operator<<(std::ostream& out, const ProgramEnding& ending)
{
    out << "next line ";
    if (ending.line) {
        out << '"' << *ending.line << '"';
    } else {
        out << "(none)";
    }
    return out << ", " << ending.end << ", then on standard output \"" << ending.more_output
               << "\", on standard error \"" << ending.error_output << '"';
}

ProgramEnding clean_stop()
{
    return {closing_line, exited_with(0), "", ""};
}

ProgramRun::ProgramRun(const ProgramStart& start, const Spawn& spawn)
    : ProgramRun(start, spawn, make_pipe(), make_pipe())
{
}

// Taking the pipes by value lets our write ends go with the parameters; were one kept open, its
// reader would never reach end of file. The process member is declared first, so the child is
// spawned before the read ends are moved out.
ProgramRun::ProgramRun(const ProgramStart& start, const Spawn& spawn, Pipe out_pipe, Pipe err_pipe)
    : process(spawn_with_streams(start, spawn, out_pipe, err_pipe)),
      out(start.standard_output == StandardOutput::piped ? PipeReader{std::move(out_pipe.read_end)}
                                                         : PipeReader{}),
      err(start.error_file.empty() ? PipeReader{std::move(err_pipe.read_end)} : PipeReader{}),
      windows_line_ends(start.windows_line_ends)
{
}

std::optional<std::string> ProgramRun::read_line(Clock::time_point deadline)
{
    std::optional<std::string> line = out.read_line(deadline);
    // Calling back() on an empty string is undefined, hence the check before it. One \r at the end
    // is dropped, and any other stays in the line.
    if (windows_line_ends && line && !line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return line;
}

std::vector<std::string> ProgramRun::read_lines(std::size_t count, Clock::time_point deadline)
{
    std::vector<std::string> lines;
    // The deadline is one point in time shared by all the lines, not a fresh allowance for each.
    while (lines.size() < count) {
        auto line = read_line(deadline);
        if (!line) {
            break;
        }
        lines.push_back(std::move(*line));
    }
    return lines;
}

std::vector<std::string> ProgramRun::await_banner(Clock::time_point deadline)
{
    // Only the number of lines is taken from banner_lines; comparing the text is left to the
    // caller.
    return read_lines(banner_lines.size(), deadline);
}

ProgramEnding ProgramRun::await_ending()
{
    ProgramEnding ending;
    // Each limit starts when its step does, so the four together may take 30 s. Output after this
    // line waits in the pipes until the process has ended, so it has to fit there. If the process
    // outlasts its 10 s, end says still_running and nothing is killed here.
    ending.line = read_line(deadline_in(10s));
    ending.end = process.wait_for_exit(deadline_in(10s));
    ending.more_output = out.read_to_eof(deadline_in(5s));
    ending.error_output = err.read_to_eof(deadline_in(5s));
    return ending;
}

void ProgramRun::interrupt() const
{
    process.send_signal(SIGINT);
}

ProgramRun start_program_on(const HeadlessCompositor& compositor, const std::string& program,
                            const std::map<std::string, std::optional<std::string>>& environment_changes)
{
    // The build tree may lie where the compositor's user cannot reach it
    // (under /root, say).
    const std::string copy = compositor.runtime_dir().copy_program(program, "dead-pixels");
    // The lambda may hold the compositor by reference because spawn is called only during
    // construction and not kept.
    return ProgramRun{
        {.argv = {copy}, .environment_changes = environment_changes},
        [&compositor](SpawnRequest request) { return compositor.start_client(std::move(request)); }};
}

}  // namespace test_support
