// SPDX-License-Identifier: MIT
// The screen watched frame by frame while something happens to it: Xvfb's
// framebuffer (framebuffer.h) read every few milliseconds on a thread of its
// own, each frame held against two faults a user would see:
//   - a box: a cell of 256 by 256 px (the screen cut from its top-left
//     corner) 90 % black or more, which no scatter of squares of 3 to 15 px
//     makes (a window's transparent pixels drawn black);
//   - a square lost: a pixel black in one frame and not in two later ones
//     one after the other (a single read may catch the server or a
//     compositor half way through drawing what it shows next: a flicker,
//     counted but no fault).
//     Squares may be hidden for a while by what is meant to cover them (a
//     window mapped over them, until the program raises its own again):
//     then a pixel must be black again within the grace given.
// The first fault is kept with the time it came, and how many frames were
// read, to show the watch looked often enough.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "deadline.h"
#include "framebuffer.h"
#include "screen_image.h"

namespace x_desktops {

using test_support::Clock;
using test_support::Image;

struct WatchReport {
    long frames = 0;
    Clock::duration watched{};
    // The first fault, said with its place and time.
    std::optional<std::string> fault;
    // The blackest cell's share of black, of every frame.
    double blackest_cell = 0;
    // Squares' pixels not black in one read and black again in the next:
    // how many, in how many reads.
    long flicker_pixels = 0;
    long flicker_frames = 0;
    // The longest a square's pixel was seen not black in reads one after
    // the other.
    Clock::duration longest_missing{};
    // The longest from one read to the next, and the grace it gave (the
    // watch's own, or ten times that read where that is more).
    Clock::duration slowest_read{};
    Clock::duration grace{};
    Image last;
};

// The black share of the blackest 256 px cell of the image, and where it
// lies.
struct Cell {
    test_support::Rect area;
    double black_share = 0;
};
Cell blackest_cell(const Image& image);

class FrameWatch {
public:
    // From this frame on: its black pixels are the squares to keep. A
    // square may be hidden for hidden_grace, or for ten times the slowest
    // read where that is more; none at all with no grace (one read lost is
    // a flicker, counted).
    FrameWatch(const Framebuffer& framebuffer, const Image& first,
               Clock::duration hidden_grace = Clock::duration::zero());
    ~FrameWatch();
    FrameWatch(const FrameWatch&) = delete;
    FrameWatch& operator=(const FrameWatch&) = delete;

    // Ends the watch; what it saw.
    WatchReport stop();

private:
    void run(Image first);

    const Framebuffer& framebuffer_;
    Clock::duration hidden_grace_;
    std::atomic<bool> stopping_{false};
    WatchReport report_;
    std::thread thread_;
};

// The image as a P6 file in the test's temporary directory, for a look
// after a failure; its path.
std::string save_ppm(const Image& image, const std::string& name);

// The first frame for which done() holds, by the deadline: read from the
// framebuffer's file (which may catch the server half way through a frame),
// or from look() (one GetImage of the root, say: one moment).
std::optional<Image> wait_for_frame(const Framebuffer& framebuffer,
                                    const std::function<bool(const Image&)>& done,
                                    Clock::time_point deadline);
std::optional<Image> wait_for_frame(const std::function<Image()>& look,
                                    const std::function<bool(const Image&)>& done,
                                    Clock::time_point deadline);

// After a click that stops the program, with black pixels on the screen
// just before it: every look until the screen has none must hold all of
// them still (all squares there) or none (all gone in one step). What went
// wrong, or nothing; cleared_after says when the screen was clear. Each look
// is one moment of the screen (one GetImage of the root, say): a read of
// the framebuffer file may catch the server half way through writing a
// frame, and on a loaded machine twice in a row. A compositor that draws
// between reading of one window going and of the next may be given
// partial_grace, the time it may show part of the stop done.
std::optional<std::string> clears_at_once(const std::function<Image()>& look, const Image& before,
                                          Clock::time_point deadline,
                                          Clock::duration* cleared_after = nullptr,
                                          Clock::duration partial_grace = Clock::duration::zero());

}  // namespace x_desktops
