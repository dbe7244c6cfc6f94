// SPDX-License-Identifier: MIT
// Harness for the Wayland tests: a headless sway of the test's own, run as
// an unprivileged user (sway refuses root) in a runtime directory of its
// own; a virtual pointer on its seat; screenshots taken with grim and what
// they show; and the program under test, run as the same user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deadline.h"
#include "fd.h"
#include "process.h"

namespace wayland_test {

using namespace test_support;

// What the program prints: the banner at start, the closing line after a stop.
inline const std::vector<std::string> banner_lines = {
    "--- Dead Pixels Started ---",
    "Press ESC to clear screen and exit.",
    "Or press Ctrl+C in this terminal window.",
};
inline const std::string closing_line = "Prank stopped by user.";

// The user the compositor and its clients run as.
inline constexpr Credentials unprivileged{65534, 65534};

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb black{0, 0, 0};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    bool operator==(const Rect&) const = default;
};

// A screenshot of the output, in physical pixels.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    Rgb at(int x, int y) const;
};

// One connected patch of black pixels.
struct Blob {
    Rect bounds;
    int pixels = 0;
    // A filled rectangle: one square, or squares that make one up.
    bool solid() const { return pixels == bounds.width * bounds.height; }
    Rect centre_logical(int scale) const;
};

// What a screenshot shows: the black patches, and how many pixels are
// neither black nor the background (blended edges). Pixels in ignored
// (the pointer's image) count for neither.
struct Scene {
    std::vector<Blob> blobs;
    int stray_pixels = 0;
    Rgb first_stray{};
    Rect first_stray_at{};
};
Scene analyse(const Image& image, Rgb background, const std::vector<Rect>& ignored);

struct SwayOptions {
    int width = 640;  // the headless output's mode
    int height = 480;
    Rgb background{0x33, 0x66, 0x99};
};

// A headless sway with one output (HEADLESS-1) of a solid background,
// XWayland disabled, ready for clients and showing its background when the
// constructor returns. Throws std::runtime_error, saying what failed, when
// it cannot be started.
class HeadlessSway {
public:
    explicit HeadlessSway(const SwayOptions& options = {});
    ~HeadlessSway();
    HeadlessSway(const HeadlessSway&) = delete;
    HeadlessSway& operator=(const HeadlessSway&) = delete;

    const SwayOptions& options() const { return options_; }
    const std::string& runtime_dir() const { return runtime_dir_.path; }
    pid_t pid() const { return process_->pid(); }

    // For a client of this compositor, run as the unprivileged user.
    std::map<std::string, std::optional<std::string>> client_environment() const;

    // Runs swaymsg with these arguments; throws when it fails.
    std::string swaymsg(const std::vector<std::string>& arguments);

    // Sets the output's scale and waits until the compositor has applied it.
    void set_scale(int scale);
    int scale() const { return scale_; }

    Image screenshot();
    // A screenshot, analysed with the pointer's image left out; the
    // background is the output's unless another one covers it.
    Scene scene(std::optional<Rgb> background = std::nullopt);
    // Screenshots until one shows this many solid blobs at least, or throws
    // at the deadline.
    Scene wait_for_blobs(std::size_t count, Clock::time_point deadline);

    // The virtual pointer, made once and kept (sway 1.7 has crashed here
    // after virtual pointers came and went). Positions in logical pixels.
    void move_pointer(int x, int y);
    void click(int x, int y);
    // Out of the way in the bottom-right corner.
    void park_pointer();

    // Kills the compositor, as a crash would.
    void kill();

private:
    struct Pointer;
    // Made for the compositor, removed with everything in it when it goes
    // (also when the constructor fails): after the compositor has ended.
    struct RuntimeDir {
        std::string path;
        RuntimeDir();
        ~RuntimeDir();
        RuntimeDir(const RuntimeDir&) = delete;
        RuntimeDir& operator=(const RuntimeDir&) = delete;
    };

    SwayOptions options_;
    RuntimeDir runtime_dir_;
    std::optional<ChildProcess> process_;
    std::unique_ptr<Pointer> pointer_;
    int scale_ = 1;
    int pointer_x_ = 0;
    int pointer_y_ = 0;
};

// One run of the program under test on the compositor, output on pipes.
struct ProgramRun {
    ChildProcess process;
    PipeReader out;
    PipeReader err;
};

// program: the binary's path (the build tree's, or an installed one); a copy
// of it runs, from the compositor's runtime directory.
ProgramRun start_program(const HeadlessSway& sway, const std::string& program,
                         const std::map<std::string, std::optional<std::string>>& environment_changes = {});

// Reads the banner's three lines; throws if they do not come in time.
std::vector<std::string> read_lines(PipeReader& reader, std::size_t count, Clock::time_point deadline);

// A tool's path, or a failure saying that it is missing.
std::string tool(const char* configured_path, const char* name);

}  // namespace wayland_test
