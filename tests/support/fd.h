// SPDX-License-Identifier: MIT
// File descriptors for the tests: an owning handle, close-on-exec pipes, a
// reader that never blocks past a deadline, and a whole file read at once
// (a log, for a failure's message).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "deadline.h"

namespace test_support {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// Both ends are close-on-exec, so no child inherits an end by accident (an
// inherited write end would keep a pipe from ever reaching end of file).
Pipe make_pipe();

// Reads a pipe without ever blocking past a deadline.
class PipeReader {
public:
    PipeReader() = default;  // a reader of nothing: already at end of file
    explicit PipeReader(UniqueFd read_end);

    // The next whole line, without its newline; nothing at end of file or
    // when the deadline passes first (at_eof() tells which).
    std::optional<std::string> read_line(Clock::time_point deadline);

    // Whatever the pipe holds right now, without waiting.
    std::string read_available();

    // Everything up to end of file, or up to the deadline: at_eof() tells.
    std::string read_to_eof(Clock::time_point deadline);

    bool at_eof() const { return eof_; }

    // Goes away as a reader: the writer's next write fails with EPIPE.
    void close();

private:
    // Reads once, waiting until the deadline; false if nothing came.
    bool fill(Clock::time_point deadline);

    UniqueFd fd_;
    std::string pending_;
    bool eof_ = true;
};

// The whole text of a file; empty when it cannot be read.
std::string file_contents(const std::string& path);

}  // namespace test_support
