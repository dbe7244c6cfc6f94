// SPDX-License-Identifier: MIT
// A faster clock for the program under test, for runs that would take an
// hour at its pace: libfaketime preloaded, which speeds up CLOCK_MONOTONIC
// and divides poll()'s timeouts, with a library of the tests' own ahead of
// it that keeps a short wait from becoming none (faketime_waits.cpp).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace test_support {

// The environment changes for a run whose clock goes factor times as fast.
// A test that uses it checks that time did speed up (libfaketime leaves
// ppoll, timerfd and the like alone). An AddressSanitizer build accepts the
// preloaded library only with its link-order check off, which the
// environment adds. Throws std::runtime_error when libfaketime is not
// installed.
// Short waits are rounded up to a real millisecond (faketime_waits.cpp)
// unless left as libfaketime has them: Wine's start-up, whose timeouts run
// on the same clock, misses them less often when its short waits spin.
enum class ShortWaits { sleep, as_libfaketime_has_them };
std::map<std::string, std::optional<std::string>> faster_clock(int factor,
                                                               ShortWaits short_waits = ShortWaits::sleep);

}  // namespace test_support
