// SPDX-License-Identifier: MIT
// File descriptors for the tests (see fd.h).
#include "fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace test_support {

// Collects a pipe's bytes in pending_ and hands them out as lines or as whole text. The reading
// methods share fill(), which tries the descriptor first and waits in wait_readable() only when it
// is empty. What follows a line's newline stays in pending_ for the next call.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    // other is emptied before reset() looks at fd_, so a handle moved onto itself stays open.
    reset(std::exchange(other.fd_, -1));
    return *this;
}

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

Pipe make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_errno("pipe2");
    }
    return {UniqueFd{fds[0]}, UniqueFd{fds[1]}};
}

PipeReader::PipeReader(UniqueFd read_end) : fd_(std::move(read_end)), eof_(false)
{
    // Without O_NONBLOCK, read() on an empty pipe would block past the deadline instead of giving
    // EAGAIN.
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        throw_errno("fcntl");
    }
}

bool PipeReader::fill(Clock::time_point deadline)
{
    for (;;) {
        char buffer[4096];
        const ssize_t count = ::read(fd_.get(), buffer, sizeof buffer);
        if (count > 0) {
            pending_.append(buffer, static_cast<std::size_t>(count));
            return true;
        }
        if (count == 0) {
            // End of file also returns true, so callers' loops must check eof_ before calling
            // again.
            eof_ = true;
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            throw_errno("read");
        }
        if (!wait_readable(fd_.get(), deadline)) {
            return false;
        }
    }
}

std::optional<std::string> PipeReader::read_line(Clock::time_point deadline)
{
    for (;;) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        // A last line without a newline is not returned here; it stays in pending_ for
        // read_to_eof().
        if (eof_ || !fill(deadline)) {
            return std::nullopt;
        }
    }
}

std::string PipeReader::read_available()
{
    // A deadline already passed: read what is there, wait for nothing.
    while (!eof_ && fill(Clock::time_point{})) {
    }
    return std::exchange(pending_, {});
}

std::string PipeReader::read_to_eof(Clock::time_point deadline)
{
    while (!eof_ && fill(deadline)) {
    }
    return std::exchange(pending_, {});
}

std::string file_contents(const std::string& path)
{
    std::ifstream file{path};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void PipeReader::close()
{
    fd_.reset();
    pending_.clear();
    // Later reads then return empty at once, without touching the closed descriptor.
    eof_ = true;
}

}  // namespace test_support
