// SPDX-License-Identifier: MIT
// The measurer's commands as a driven client reads them: one a line on its
// standard input, read without ever blocking the client's display
// connection unless it asks to. Used by the Wayland benchmark's clients
// (wayland/script.h) and the X11 compositor benchmark's (x11_compositor/
// client.cpp); the reading itself is the tests' (tests/support/fd.h).
#pragma once

#include <unistd.h>

#include <optional>
#include <string>

#include "fd.h"

namespace bench_commands {

class standard_input {
public:
    // The next line without its newline; "" at the end of the input;
    // nothing when no whole line is there yet and block is false.
    std::optional<std::string> next(bool block = false)
    {
        if (!reader_) {
            // Made at the first command, so that a client that reads none
            // (a start-up run's) makes no call for it.
            reader_.emplace(test_support::UniqueFd{STDIN_FILENO});
        }
        auto line = reader_->read_line(block ? test_support::Clock::time_point::max()
                                             : test_support::Clock::time_point{});
        if (!line && reader_->at_eof()) {
            return std::string{};
        }
        return line;
    }

private:
    std::optional<test_support::PipeReader> reader_;
};

}  // namespace bench_commands
