// SPDX-License-Identifier: MIT
// A faster clock for the program under test, for runs that would take an
// hour at its pace: libfaketime preloaded, which speeds up CLOCK_MONOTONIC
// and divides poll()'s timeouts, with a library of the tests' own ahead of
// it that keeps a short wait from becoming none (faketime_waits.cpp).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fd.h"
#include "process.h"

namespace test_support {

// The environment changes for a run whose clock goes factor times as fast.
// A test that uses it checks that time did speed up (libfaketime leaves
// ppoll, timerfd and the like alone). An AddressSanitizer build accepts the
// preloaded library only with its link-order check off, which the
// environment adds. Short waits are rounded up to a real millisecond
// (faketime_waits.cpp). Throws std::runtime_error when libfaketime is not
// installed.
std::map<std::string, std::optional<std::string>> faster_clock(int factor);

// One clock for processes that wait on one another's timeouts (Wine's
// wineserver and every program it serves). With faster_clock() each
// process's clock counts from that process's own start, so one started a
// second later is 19 s behind one started before it at x20, and a timeout
// one of them sets the other takes as long past. On this one every process
// started with environment() counts from the same start, held in the shared
// memory of a faketime program that lives as long as this; and the clock
// goes at the real pace until speed_up(), so that what has timeouts of its
// own to meet (Wine's desktop and services coming up) can be started
// first. File times stay real (Wine compares them to know its prefix is up
// to date). Throws std::runtime_error when libfaketime or the faketime
// program is not installed.
class SharedFasterClock {
public:
    explicit SharedFasterClock(int factor);
    ~SharedFasterClock();
    SharedFasterClock(const SharedFasterClock&) = delete;
    SharedFasterClock& operator=(const SharedFasterClock&) = delete;

    std::map<std::string, std::optional<std::string>> environment() const;
    // From now on factor times as fast (the time jumps ahead as if it had
    // been so from the start). Each process takes it up at its next look at
    // the clock a second or more after its last reading of the clock's file.
    void speed_up();

private:
    int factor_;
    std::filesystem::path directory_;
    std::unique_ptr<ChildProcess> holder_;
    UniqueFd holder_input_;
    std::string shared_memory_;
};

}  // namespace test_support
