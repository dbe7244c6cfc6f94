// SPDX-License-Identifier: MIT
// An Xvfb of the test's own (see xvfb_server.h).
#include "xvfb_server.h"

#include <signal.h>

#include <sstream>
#include <stdexcept>

namespace test_support {

namespace {

using namespace std::chrono_literals;

SpawnRequest xvfb_request(const XvfbOptions& options, int display_fd)
{
    if (std::string{XVFB_PATH}.empty()) {
        throw std::runtime_error("Xvfb was not found when the build was configured (package xvfb)");
    }
    // -displayfd picks the first free display and writes its number once the
    // server accepts connections; -noreset keeps it up when its last client
    // goes.
    SpawnRequest request{
        .argv = {XVFB_PATH, "-displayfd", std::to_string(display_fd), "-screen", "0", options.screen,
                 "-nolisten", "tcp", "-noreset"},
        .environment_changes = {},
        .descriptors = {{0, dev_null_descriptor},
                        {1, dev_null_descriptor},
                        {2, options.log_path.empty() ? dev_null_descriptor
                                                     : ChildDescriptor::appended_file(options.log_path)},
                        {display_fd, display_fd}},
        .own_process_group = false,
        .dies_with_parent = true,
        .run_as = std::nullopt,
        .working_directory = {},
    };
    request.argv.insert(request.argv.end(), options.extra_arguments.begin(), options.extra_arguments.end());
    return request;
}

}  // namespace

XvfbServer::XvfbServer(const XvfbOptions& options) : XvfbServer(options, make_pipe()) {}

XvfbServer::XvfbServer(const XvfbOptions& options, Pipe display_pipe)
    : process_(xvfb_request(options, display_pipe.write_end.get()))
{
    display_pipe.write_end.reset();
    PipeReader display_number{std::move(display_pipe.read_end)};
    const auto line = display_number.read_line(deadline_in(30s));
    if (!line || line->empty()) {
        std::ostringstream message;
        message << "Xvfb did not start: " << process_.wait_for_exit(deadline_in(5s));
        if (!options.log_path.empty()) {
            message << " (its messages are in " << options.log_path << ")";
        }
        throw std::runtime_error(message.str());
    }
    display_ = ":" + *line;
}

XvfbServer::~XvfbServer()
{
    try {
        terminate();
    } catch (...) {
        // The ChildProcess still kills and reaps it.
    }
}

void XvfbServer::terminate()
{
    if (process_.wait_for_exit(Clock::time_point{}) == ProcessEnd{}) {
        process_.send_signal(SIGTERM);
        // If it will not go, the ChildProcess kills it.
        process_.wait_for_exit(deadline_in(10s));
    }
}

}  // namespace test_support
