// SPDX-License-Identifier: MIT
// dead-pixels started where no X server can be reached: it must say so once on
// standard error, print nothing else and exit with status 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A display number that no server holds: neither its socket nor its lock
// file exists. Far above the numbers Xvfb picks for itself.
std::string display_without_server()
{
    for (int number = 4000; number < 5000; ++number) {
        const std::string n = std::to_string(number);
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + n) &&
            !std::filesystem::exists("/tmp/.X" + n + "-lock")) {
            return ":" + n;
        }
    }
    throw std::runtime_error("no free display number");
}

struct NoDisplayCase {
    const char* name;
    std::function<std::optional<std::string>()> display;  // nullopt: DISPLAY unset
    // What the message must mention besides the display's name.
    std::vector<std::string> mentions;
};

void PrintTo(const NoDisplayCase& test_case, std::ostream* out)
{
    *out << test_case.name;
}

class NoDisplayTest : public ::testing::TestWithParam<NoDisplayCase> {};

TEST_P(NoDisplayTest, SaysSoOnceOnStandardErrorAndExitsWithOne)
{
    const std::optional<std::string> display = GetParam().display();
    DeadPixelsRun program = start_dead_pixels(display);

    EXPECT_EQ(program.process.wait_for_exit(deadline_in(30s)), exited_with(1));
    EXPECT_EQ(program.out.read_to_eof(deadline_in(patience)), "");
    EXPECT_TRUE(program.out.at_eof());

    const std::string errors = program.err.read_to_eof(deadline_in(patience));
    EXPECT_THAT(lines_of(errors), ElementsAre(StartsWith("dead-pixels: "))) << errors;
    if (display) {
        EXPECT_THAT(errors, HasSubstr(*display));
    }
    for (const std::string& mention : GetParam().mentions) {
        EXPECT_THAT(errors, HasSubstr(mention));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Displays, NoDisplayTest,
    ::testing::Values(NoDisplayCase{"Unset", [] { return std::nullopt; }, {"DISPLAY", "not set"}},
                      NoDisplayCase{"NoServerOnIt", [] { return display_without_server(); }, {}},
                      NoDisplayCase{"Malformed", [] { return std::string{"no-such-display"}; }, {}}),
    [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
