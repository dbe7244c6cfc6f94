// SPDX-License-Identifier: MIT
// The support library's run of the program under test (program_run.h) and
// the hour tests' reading of a screen (long_run.h), on stand-ins: a shell
// that prints what the program prints, or something slightly wrong, and
// pictures of a few pixels. The real program's runs are every other
// folder's tests.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "long_run.h"
#include "program_run.h"

namespace {

using namespace test_support;
using namespace std::chrono_literals;

ProgramStart shell(const std::string& script)
{
    return {.argv = {"/bin/sh", "-c", script}};
}

// The banner as the program prints it, as shell commands.
const std::string print_banner =
    "printf '%s\\n' '" + banner_lines[0] + "' '" + banner_lines[1] + "' '" + banner_lines[2] + "'; ";

struct EndingCase {
    const char* name;
    std::string after_banner;  // shell commands
    ProgramEnding expected;
};

void PrintTo(const EndingCase& c, std::ostream* out)
{
    *out << c.name;
}

class EndingTest : public ::testing::TestWithParam<EndingCase> {};

// What a run reports of its end tells a clean stop from each way it can
// go wrong: the closing line missing, on the wrong stream, twice, a status
// other than 0, a word on standard error.
TEST_P(EndingTest, TellsACleanStopFromEveryOther)
{
    ProgramRun run{shell(print_banner + GetParam().after_banner)};
    EXPECT_EQ(run.await_banner(deadline_in(patience)), banner_lines);
    const ProgramEnding ending = run.await_ending();
    EXPECT_EQ(ending, GetParam().expected);
    EXPECT_EQ(ending == clean_stop(), std::string{GetParam().name} == "Clean");
}

INSTANTIATE_TEST_SUITE_P(
    Stops, EndingTest,
    ::testing::Values(
        EndingCase{"Clean", "echo '" + closing_line + "'", clean_stop()},
        EndingCase{
            "StatusNotZero", "echo '" + closing_line + "'; exit 3", {closing_line, exited_with(3), "", ""}},
        EndingCase{"ClosingLineOnStandardError",
                   "echo '" + closing_line + "' >&2",
                   {std::nullopt, exited_with(0), "", closing_output}},
        EndingCase{"ClosingLineTwice",
                   "echo '" + closing_line + "'; echo '" + closing_line + "'",
                   {closing_line, exited_with(0), closing_output, ""}},
        EndingCase{"NoClosingLine", "exit 0", {std::nullopt, exited_with(0), "", ""}},
        EndingCase{"KilledBySignal", "kill -TERM $$", {std::nullopt, killed_by(SIGTERM), "", ""}},
        EndingCase{"AWordOnStandardError",
                   "echo '" + closing_line + "'; echo oops >&2",
                   {closing_line, exited_with(0), "", "oops\n"}}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(ProgramRunTest, ABannerCutShortIsWhatCameBeforeTheEnd)
{
    ProgramRun run{shell("echo '" + banner_lines[0] + "'")};
    EXPECT_EQ(run.await_banner(deadline_in(patience)), std::vector<std::string>{banner_lines[0]});
}

TEST(ProgramRunTest, ABannerNotPrintedByTheDeadlineIsNotAwaitedLonger)
{
    ProgramRun run{shell("exec sleep 30")};
    const auto asked = Clock::now();
    EXPECT_EQ(run.await_banner(deadline_in(200ms)), std::vector<std::string>{});
    // Far beyond the 200 ms asked for, far short of the 30 s of the sleep.
    const auto took = Clock::now() - asked;
    EXPECT_LT(took, 5s) << "returned after "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_FALSE(run.out.at_eof());
}

TEST(ProgramRunTest, GetsItsEnvironmentChangesAndNothingOnStandardInput)
{
    ProgramStart start = shell("echo \"$ADDED\" \"${REMOVED-unset}\"; cat; echo \"after stdin\"");
    start.environment_changes = {{"ADDED", "yes"}, {"REMOVED", std::nullopt}};
    ::setenv("REMOVED", "present", 1);
    ProgramRun run{start};
    ::unsetenv("REMOVED");
    EXPECT_EQ(run.read_lines(2, deadline_in(patience)),
              (std::vector<std::string>{"yes unset", "after stdin"}));
}

TEST(ProgramRunTest, InterruptIsCtrlC)
{
    ProgramRun run{shell(print_banner + "exec sleep 30")};
    ASSERT_EQ(run.await_banner(deadline_in(patience)), banner_lines);
    run.interrupt();
    EXPECT_EQ(run.process.wait_for_exit(deadline_in(patience)), killed_by(SIGINT));
}

TEST(ProgramRunTest, StandardOutputClosedIsClosedInTheProgram)
{
    ProgramStart start = shell("if [ -e /proc/self/fd/1 ]; then echo open >&2; else echo closed >&2; fi");
    start.standard_output = StandardOutput::closed;
    ProgramRun run{start};
    EXPECT_EQ(run.err.read_to_eof(deadline_in(patience)), "closed\n");
    EXPECT_TRUE(run.out.at_eof());
    EXPECT_EQ(run.process.wait_for_exit(deadline_in(patience)), exited_with(0));
}

TEST(ProgramRunTest, StandardErrorToAFileIsAppendedThere)
{
    const std::string log = ::testing::TempDir() + "program_run_test_stderr.log";
    std::remove(log.c_str());
    ProgramStart start = shell("echo one >&2; echo out; echo two >&2");
    start.error_file = log;
    ProgramRun run{start};
    EXPECT_EQ(run.out.read_to_eof(deadline_in(patience)), "out\n");
    EXPECT_EQ(run.process.wait_for_exit(deadline_in(patience)), exited_with(0));
    EXPECT_EQ(run.err.read_to_eof(deadline_in(patience)), "");
    EXPECT_EQ(file_contents(log), "one\ntwo\n");
}

// A Windows program's \r\n is a line end; anyone else's \r is its line's.
TEST(ProgramRunTest, WindowsLineEndsOnlyWhereAskedFor)
{
    for (const bool windows : {true, false}) {
        ProgramStart start = shell("printf 'one\\r\\ntwo\\n'");
        start.windows_line_ends = windows;
        ProgramRun run{start};
        EXPECT_EQ(run.read_lines(2, deadline_in(patience)),
                  (std::vector<std::string>{windows ? "one" : "one\r", "two"}))
            << (windows ? "Windows line ends" : "Unix line ends");
    }
}

TEST(ProgramRunTest, LinesOfAText)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},           {"one", {"one"}},
        {"one\n", {"one"}}, {"one\ntwo", {"one", "two"}},
        {"\n", {""}},       {"one\n\ntwo\n", {"one", "", "two"}},
    };
    for (const auto& [text, lines] : cases) {
        EXPECT_EQ(lines_of(text), lines) << '"' << text << '"';
    }
}

// A picture of a few pixels, '#' black, '.' white.
Image tiny(int width, int height, const char* pixels)
{
    Image image{width, height, white};
    for (int i = 0; i < width * height; ++i) {
        image.at(i % width, i / width) = pixels[i] == '#' ? black : white;
    }
    return image;
}

TEST(LongRunScreenTest, CountsBlackAndFindsTheFirstBlackPixelLostInReadingOrderOutsideTheIgnored)
{
    const Image before = tiny(3, 2,
                              "#.#"
                              "##.");
    struct LostCase {
        const char* name;
        Image after;
        std::optional<std::pair<int, int>> lost;
    };
    const std::vector<LostCase> cases = {
        {"AllKept", tiny(3, 2, "#.###."), std::nullopt},
        {"MoreBlackIsNoLoss", tiny(3, 2, "######"), std::nullopt},
        {"TheLastOne", tiny(3, 2, "#.##.."), std::pair{1, 1}},
        {"TheFirstOfTwo", tiny(3, 2, "#..#.."), std::pair{2, 0}},
        // The top-left pixel is ignored: its loss is none.
        {"OnlyAnIgnoredOne", tiny(3, 2, "..###."), std::nullopt},
    };
    const auto screen = whole_screen([] { return Image{}; }, [] { return std::vector<Rect>{{0, 0, 1, 1}}; });
    EXPECT_EQ(screen.black_pixels(before), 3);
    EXPECT_EQ(screen.counted_pixels(before), 5);
    for (const LostCase& c : cases) {
        const auto lost = screen.first_black_lost(before, c.after);
        using Found = std::optional<std::pair<int, int>>;
        const Found found = lost ? Found{std::pair{lost->x, lost->y}} : std::nullopt;
        EXPECT_EQ(found, c.lost) << c.name;
    }
    EXPECT_TRUE(screen.black_at(before, {2, 0}));
    EXPECT_FALSE(screen.black_at(before, {2, 1}));
}

}  // namespace
