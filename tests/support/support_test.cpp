// SPDX-License-Identifier: MIT
// The support library's own tests: what the other tests rely on when they
// start a program, read its output and clean up after it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "fd.h"
#include "process.h"

namespace {

using namespace test_support;
using namespace std::chrono_literals;

SpawnRequest shell(const std::string& script, std::vector<std::pair<int, ChildDescriptor>> descriptors)
{
    return SpawnRequest{.argv = {"/bin/sh", "-c", script},
                        .environment_changes = {},
                        .descriptors = std::move(descriptors),
                        .own_process_group = false,
                        .dies_with_parent = true,
                        .run_as = std::nullopt,
                        .working_directory = {}};
}

TEST(ChildProcessTest, AProgramThatCannotBeRunIsReportedByTheConstructor)
{
    try {
        SpawnRequest request = shell("", {});
        request.argv = {"/nonexistent/program"};
        ChildProcess missing{request};
        FAIL() << "started a program that is not there";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT) << error.what();
    }
}

TEST(ChildProcessTest, GetsExactlyTheDescriptorsAskedFor)
{
    Pipe out = make_pipe();
    const std::string log = ::testing::TempDir() + "support_test_stderr.log";
    std::remove(log.c_str());
    // The pipe's own number goes to /dev/null in the child while its
    // standard output goes to the pipe: placing one must not undo the other.
    const int pipe_number = out.write_end.get();
    ChildProcess child{
        shell("echo out; echo err >&2; echo more >&2; echo hidden >&" + std::to_string(pipe_number),
              {{0, dev_null_descriptor},
               {pipe_number, dev_null_descriptor},
               {1, pipe_number},
               {2, ChildDescriptor::appended_file(log)}})};
    out.write_end.reset();
    PipeReader reader{std::move(out.read_end)};

    EXPECT_EQ(reader.read_to_eof(deadline_in(patience)), "out\n");
    EXPECT_TRUE(reader.at_eof());
    EXPECT_EQ(child.wait_for_exit(deadline_in(patience)), exited_with(0));
    EXPECT_EQ(file_contents(log), "err\nmore\n");
}

TEST(ChildProcessTest, SignalsAndEndsAreReportedAsTheyHappened)
{
    ChildProcess child{shell("exec sleep 100", {})};
    EXPECT_EQ(child.wait_for_exit(Clock::now()), ProcessEnd{});
    child.send_signal(SIGINT);
    EXPECT_EQ(child.wait_for_exit(deadline_in(patience)), killed_by(SIGINT));
    EXPECT_EQ(run_to_end(shell("exit 3", {}), patience), exited_with(3));
}

TEST(ChildProcessTest, KillEndsTheWholeProcessGroup)
{
    Pipe out = make_pipe();
    SpawnRequest request = shell("sleep 100 & echo $!; wait", {{1, out.write_end.get()}});
    request.own_process_group = true;
    ChildProcess child{request};
    out.write_end.reset();
    PipeReader reader{std::move(out.read_end)};
    const auto grandchild_line = reader.read_line(deadline_in(patience));
    ASSERT_TRUE(grandchild_line);
    const pid_t grandchild = std::stoi(*grandchild_line);
    const UniqueFd grandchild_fd{static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0))};
    ASSERT_TRUE(grandchild_fd) << "pidfd_open: " << std::strerror(errno);

    child.kill();

    EXPECT_EQ(child.wait_for_exit(Clock::now()), killed_by(SIGKILL));
    EXPECT_TRUE(wait_readable(grandchild_fd.get(), deadline_in(patience))) << "the grandchild lives on";
}

TEST(ChildProcessTest, RunToEndStopsACommandAtItsLimit)
{
    const auto started = Clock::now();
    EXPECT_THROW(run_to_end(shell("exec sleep 100", {}), 100ms), std::runtime_error);
    EXPECT_LT(Clock::now() - started, patience);
}

TEST(ChildProcessTest, RunsAsAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can start a process as another user";
    }
    Pipe out = make_pipe();
    SpawnRequest request = shell("id -u; id -g; id -G; pwd", {{1, out.write_end.get()}});
    request.run_as = Credentials{65534, 65534};
    request.working_directory = "/";
    ChildProcess child{request};
    out.write_end.reset();
    PipeReader reader{std::move(out.read_end)};
    EXPECT_EQ(reader.read_to_eof(deadline_in(patience)), "65534\n65534\n65534\n/\n");
    EXPECT_EQ(child.wait_for_exit(deadline_in(patience)), exited_with(0));
}

TEST(CpuTimeTest, CountsUserAndSystemTime)
{
    // Burn a little, then compare with what the kernel tells this process.
    const auto used = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return std::chrono::seconds{usage.ru_utime.tv_sec + usage.ru_stime.tv_sec} +
               std::chrono::microseconds{usage.ru_utime.tv_usec + usage.ru_stime.tv_usec};
    };
    volatile unsigned long sink = 0;
    while (used() < 200ms) {
        for (int i = 0; i < 100000; ++i) {
            sink = sink + static_cast<unsigned long>(i);
        }
    }
    // Between two readings of the kernel's own count, which a loaded
    // machine moves only as far as this process ran: CPU time, not the
    // time on the clock, so no load can push it out of the bounds.
    const auto before = used();
    const auto from_proc = cpu_time_of(::getpid());
    const auto after = used();
    // /proc counts in clock ticks (10 ms here).
    EXPECT_GE(from_proc, 150ms);
    EXPECT_GE(from_proc, before - 50ms);
    EXPECT_LE(from_proc, after + 50ms);
}

TEST(PipeReaderTest, TellsATimeOutFromTheEnd)
{
    Pipe pipe = make_pipe();
    PipeReader reader{std::move(pipe.read_end)};
    EXPECT_FALSE(reader.read_line(deadline_in(20ms)));
    EXPECT_FALSE(reader.at_eof());
    ASSERT_EQ(::write(pipe.write_end.get(), "a\nb", 3), 3);
    EXPECT_EQ(reader.read_line(deadline_in(patience)), "a");
    pipe.write_end.reset();
    EXPECT_FALSE(reader.read_line(deadline_in(patience)));
    EXPECT_TRUE(reader.at_eof());
}

}  // namespace
