// SPDX-License-Identifier: MIT
// The program under test, run once the same way by every folder of tests
// (tests/x11 on Xvfb, tests/wayland on sway, tests/desktops on phoc, kwin and
// mutter, tests/wine under Wine): its environment, standard input on
// /dev/null, standard output and error on pipes, what it prints (the banner
// at start, the closing line after a stop) and how it ends. Where it runs
// (a child of ours, a compositor's client) is the folder's: it hands over
// how it spawns.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "deadline.h"
#include "fd.h"
#include "process.h"

namespace test_support {

class HeadlessCompositor;

// What the program prints: the banner at start, the closing line after a
// stop by the user. The lines without their line ends, and as written.
inline const std::vector<std::string> banner_lines = {
    "--- Dead Pixels Started ---",
    "Press ESC to clear screen and exit.",
    "Or press Ctrl+C in this terminal window.",
};
inline const std::string closing_line = "Prank stopped by user.";
inline const std::string banner_output =
    banner_lines[0] + "\n" + banner_lines[1] + "\n" + banner_lines[2] + "\n";
inline const std::string closing_output = closing_line + "\n";

// The lines of a text, without their newlines (a last one without its
// newline too).
std::vector<std::string> lines_of(const std::string& text);

enum class StandardOutput { piped, closed };

struct ProgramStart {
    // argv[0] is a path (the program, or Wine with the program after it).
    std::vector<std::string> argv{};
    std::map<std::string, std::optional<std::string>> environment_changes{};
    StandardOutput standard_output = StandardOutput::piped;
    // Standard error appended to this file instead of a pipe (Wine's own
    // messages would fill a pipe nobody reads).
    std::string error_file{};
    // With whatever it forks (Wine's processes), stopped with it.
    bool own_process_group = false;
    // Lines end in \r\n (a Windows program): read_line() drops the \r.
    bool windows_line_ends = false;
};

// How a folder starts a child: straight (spawn_child) or as a client of
// its compositor, as its user.
using Spawn = std::function<ChildProcess(SpawnRequest)>;
ChildProcess spawn_child(const SpawnRequest& request);

// How one run ended after a stop: the next line on standard output, the
// exit status, and what came after on either stream.
struct ProgramEnding {
    std::optional<std::string> line;
    ProcessEnd end;
    std::string more_output;
    std::string error_output;

    bool operator==(const ProgramEnding&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ProgramEnding& ending);

// The ending of a stop by the user: the closing line, status 0, nothing else.
ProgramEnding clean_stop();

// One run of the program, killed at the latest when this goes. Dies with
// the test process, however that ends.
struct ProgramRun {
    // Throws std::system_error when it cannot be started.
    explicit ProgramRun(const ProgramStart& start, const Spawn& spawn = spawn_child);

    // The next line of standard output, without its line end; nothing at
    // end of file or once the deadline passes (out.at_eof() tells which).
    std::optional<std::string> read_line(Clock::time_point deadline);
    // Up to count lines; fewer if the deadline or end of file comes first.
    std::vector<std::string> read_lines(std::size_t count, Clock::time_point deadline);
    // The banner's lines as they come, by the deadline: banner_lines when
    // all is well.
    std::vector<std::string> await_banner(Clock::time_point deadline);
    // After a stop by the user: the next line (10 s for it), the exit
    // status (10 s), the rest of both streams to their end (5 s each).
    // clean_stop() when all is well.
    ProgramEnding await_ending();
    // Ctrl+C in its terminal.
    void interrupt() const;

    ChildProcess process;
    PipeReader out;
    PipeReader err;  // nothing to read with an error_file
    bool windows_line_ends = false;

private:
    ProgramRun(const ProgramStart& start, const Spawn& spawn, Pipe out_pipe, Pipe err_pipe);
};

// The program on a compositor of the test's own, as its client: a copy of
// program (the build tree's or an installed one) in the compositor's
// runtime directory, which the compositor's user can reach, started with
// the compositor's client environment and these changes.
ProgramRun start_program_on(
    const HeadlessCompositor& compositor, const std::string& program,
    const std::map<std::string, std::optional<std::string>>& environment_changes = {});

}  // namespace test_support
