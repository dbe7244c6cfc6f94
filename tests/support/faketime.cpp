// SPDX-License-Identifier: MIT
// A faster clock for the program under test (see faketime.h).
#include "faketime.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

namespace {

namespace fs = std::filesystem;

// The library that rounds up short waits (faketime_waits.cpp), copied where
// any user may load it: the program often runs as the compositors' user,
// who may not reach the build tree. Removed when the test process ends.
class readable_waits_library {
public:
    readable_waits_library()
    {
        std::string pattern = (fs::temp_directory_path() / "dead-pixels-faketime-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        directory_ = pattern;
        path_ = directory_ / "faketime_waits.so";
        fs::copy_file(FAKETIME_WAITS_PATH, path_);
        using fs::perms;
        fs::permissions(directory_, perms::owner_all | perms::group_read | perms::group_exec |
                                        perms::others_read | perms::others_exec);
        fs::permissions(path_,
                        perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    }
    ~readable_waits_library()
    {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }
    readable_waits_library(const readable_waits_library&) = delete;
    readable_waits_library& operator=(const readable_waits_library&) = delete;

    std::string path() const { return path_.string(); }

private:
    fs::path directory_;
    fs::path path_;
};

// The file libfaketime reads the clock from: "+0 x<factor>", written whole
// and then put in place, so that no process reads it half written.
void write_clock(const fs::path& directory, int factor)
{
    const fs::path next = directory / "clock.next";
    {
        std::ofstream out{next};
        out << "+0 x" << factor << '\n';
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + next.string());
        }
    }
    fs::rename(next, directory / "clock");
}

// The waits library, copied once for every run of this process.
const readable_waits_library& waits_library()
{
    static const readable_waits_library waits;
    return waits;
}

void require_libfaketime()
{
    const std::string library = FAKETIME_PATH;
    if (library.empty() || ::access(library.c_str(), R_OK) != 0) {
        throw std::runtime_error(
            "libfaketime (Debian package faketime) is not installed (scripts/test "
            "installs it)");
    }
}

// AddressSanitizer's options with its check that its runtime comes first
// left out: libraries preloaded come before it.
std::string preloading_asan_options()
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = asan != nullptr && *asan != '\0' ? std::string{asan} + ":" : "";
    return options + "verify_asan_link_order=0";
}

}  // namespace

std::map<std::string, std::optional<std::string>> faster_clock(int factor)
{
    require_libfaketime();
    const std::string library = FAKETIME_PATH;
    const std::string asan_options = preloading_asan_options();
    // Ahead of libfaketime, to round up the waits it would cut to nothing.
    const std::string preload = waits_library().path() + ":" + library;
    return {
        {"LD_PRELOAD", preload},
        // Relative to the start, factor times as fast.
        {"FAKETIME", "+0 x" + std::to_string(factor)},
        {"ASAN_OPTIONS", asan_options},
    };
}

SharedFasterClock::SharedFasterClock(int factor) : factor_(factor)
{
    require_libfaketime();
    const std::string program = FAKETIME_PROGRAM_PATH;
    if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
        throw std::runtime_error("the faketime program (Debian package faketime) is not installed");
    }
    std::string pattern = (fs::temp_directory_path() / "dead-pixels-clock-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    directory_ = pattern;
    write_clock(directory_, 1);
    // The faketime program makes the shared memory, names it to its child
    // and removes it once the child ends: a shell that says the name and
    // then waits, as cat, for its input to end.
    Pipe input = make_pipe();
    Pipe output = make_pipe();
    holder_ = std::make_unique<ChildProcess>(SpawnRequest{
        .argv = {program, "-f", "+0", "/bin/sh", "-c", R"(printf '%s\n' "$FAKETIME_SHARED"; exec cat)"},
        .descriptors = {{0, input.read_end.get()}, {1, output.write_end.get()}, {2, dev_null_descriptor}},
        .dies_with_parent = true,
    });
    input.read_end.reset();
    output.write_end.reset();
    holder_input_ = std::move(input.write_end);
    PipeReader said{std::move(output.read_end)};
    shared_memory_ = said.read_line(deadline_in(std::chrono::seconds{30})).value_or("");
    if (shared_memory_.empty()) {
        holder_.reset();
        fs::remove_all(directory_);
        throw std::runtime_error("the faketime program named no shared memory for its clock");
    }
}

SharedFasterClock::~SharedFasterClock()
{
    // Its input ended, the shell ends and the faketime program removes the
    // shared memory; killed only if it does not.
    holder_input_.reset();
    holder_->wait_for_exit(deadline_in(std::chrono::seconds{10}));
    holder_.reset();
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

std::map<std::string, std::optional<std::string>> SharedFasterClock::environment() const
{
    return {
        // The waits library ahead of libfaketime here too: without it, at
        // x20 Wine's wineserver called epoll_wait with no timeout thousands
        // of times a second, a whole core, and on two loaded cores Wine made
        // a quarter of the squares it makes there with it. It takes the
        // speed-up from the clock's file, as libfaketime does.
        {"LD_PRELOAD", waits_library().path() + ":" + std::string{FAKETIME_PATH}},
        // The clock's file, read again a second after the last reading.
        {"FAKETIME", std::nullopt},
        {"FAKETIME_TIMESTAMP_FILE", (directory_ / "clock").string()},
        {"FAKETIME_CACHE_DURATION", "1"},
        {"FAKETIME_SHARED", shared_memory_},
        {"NO_FAKE_STAT", "1"},
        {"ASAN_OPTIONS", preloading_asan_options()},
    };
}

void SharedFasterClock::speed_up()
{
    write_clock(directory_, factor_);
}

}  // namespace test_support
