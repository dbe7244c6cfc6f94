// SPDX-License-Identifier: MIT
// A faster clock for the program under test (see faketime.h).
#include "faketime.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

}  // namespace

std::map<std::string, std::optional<std::string>> faster_clock(int factor, ShortWaits short_waits)
{
    const std::string library = FAKETIME_PATH;
    if (library.empty() || ::access(library.c_str(), R_OK) != 0) {
        throw std::runtime_error(
            "libfaketime (Debian package faketime) is not installed (scripts/test "
            "installs it)");
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = asan != nullptr && *asan != '\0' ? std::string{asan} + ":" : "";
    asan_options += "verify_asan_link_order=0";
    std::string preload = library;
    if (short_waits == ShortWaits::sleep) {
        // Ahead of libfaketime, to round up the waits it would cut to nothing.
        static const readable_waits_library waits;
        preload = waits.path() + ":" + library;
    }
    return {
        {"LD_PRELOAD", preload},
        // Relative to the start, factor times as fast.
        {"FAKETIME", "+0 x" + std::to_string(factor)},
        {"ASAN_OPTIONS", asan_options},
    };
}

}  // namespace test_support
