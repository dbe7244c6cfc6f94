// SPDX-License-Identifier: MIT
// A faster clock for the program under test (see faketime.h).
#include "faketime.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace test_support {

std::map<std::string, std::optional<std::string>> faster_clock(int factor)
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
    return {
        {"LD_PRELOAD", library},
        // Relative to the start, factor times as fast.
        {"FAKETIME", "+0 x" + std::to_string(factor)},
        {"ASAN_OPTIONS", asan_options},
    };
}

}  // namespace test_support
