// SPDX-License-Identifier: MIT
// The screen watched frame by frame (see frame_watch.h).
#include "frame_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace x_desktops {
namespace {

using namespace std::chrono_literals;
using test_support::black;

constexpr int cell_side = 256;
// A share, compared with >=: in a full cell of 65536 pixels, 58983 black ones are a box and 58982
// are not.
constexpr double box_share = 0.9;

// Cuts towards zero, so 1.9 ms reads as 1. It is for messages only; the comparisons below use
// whole durations.
long ms(Clock::duration d)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Goes over the image in a fixed grid from the top left corner. On equal shares the first cell in
// row order stays; an image without pixels gives the default Cell.
Cell blackest_cell(const Image& image)
{
    Cell blackest;
    for (int top = 0; top < image.height; top += cell_side) {
        for (int left = 0; left < image.width; left += cell_side) {
            // Cells at the right and bottom edges are cut to the image: 1000 px across give three
            // of 256 and one of 232. The share is taken of the cut area, so a small cell counts
            // like a full one.
            const int width = std::min(cell_side, image.width - left);
            const int height = std::min(cell_side, image.height - top);
            long count = 0;
            for (int y = top; y < top + height; ++y) {
                for (int x = left; x < left + width; ++x) {
                    count += image.at(x, y) == black ? 1 : 0;
                }
            }
            const double share = static_cast<double>(count) / (static_cast<double>(width) * height);
            // The width test takes the first cell even at a share of 0, so an image with no black
            // still names a real area.
            if (share > blackest.black_share || blackest.area.width == 0) {
                blackest = {{left, top, width, height}, share};
            }
        }
    }
    return blackest;
}

// The thread starts within the initializer list, so whatever run() uses must be declared before
// thread_ in the class. The first frame is copied into the lambda, and the caller's may go while
// the watch runs.
FrameWatch::FrameWatch(const Framebuffer& framebuffer, const Image& first, Clock::duration hidden_grace)
    : framebuffer_(framebuffer), hidden_grace_(hidden_grace), thread_([this, first] { run(first); })
{
}

// Covers a watch left without stop(): destroying a std::thread that is still joinable ends the
// process. After stop() it is no longer joinable, and the join is skipped.
FrameWatch::~FrameWatch()
{
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

// The join comes before report_ is read, because run() writes it without a lock. To be called
// once: joining a second time throws.
WatchReport FrameWatch::stop()
{
    stopping_ = true;
    thread_.join();
    return report_;
}

// The body of the watch's thread. Pixels are followed by their index, so every frame read must
// have the size of the first.
void FrameWatch::run(Image first)
{
    const auto start = Clock::now();
    const std::size_t count = first.pixels.size();
    // The squares to keep: every pixel black so far. Missing: since when a
    // pixel to keep is not black (the zero time while it is).
    std::vector<bool> kept(count);
    for (std::size_t i = 0; i < count; ++i) {
        kept[i] = first.pixels[i] == black;
    }
    std::vector<Clock::time_point> missing_since(count);
    Image frame = std::move(first);
    Image previous;
    // Only the first fault is kept and only it saves images, but the watch goes on, so the
    // report's figures cover the whole time.
    const auto fault = [&](const std::string& what, Clock::time_point when) {
        if (!report_.fault) {
            std::ostringstream message;
            message << what << ", " << ms(when - start) << " ms into the watch (frame " << report_.frames
                    << ": " << save_ppm(frame, "fault")
                    << ", the one before: " << save_ppm(previous, "before-fault") << ")";
            report_.fault = message.str();
        }
    };
    // Where the pixel of an index lies, "x,y".
    const auto place = [&frame](std::size_t i) {
        // In a frame 1024 px wide, index 2053 is "5,2".
        const auto width = static_cast<std::size_t>(frame.width);
        return std::to_string(i % width) + ',' + std::to_string(i / width);
    };
    auto last_read = start;
    while (!stopping_) {
        previous = std::move(frame);
        frame = framebuffer_.read();
        const auto now = Clock::now();
        ++report_.frames;
        // A compositor starved by the machine's load is slow to draw what it
        // hides for a while by design: the grace for it grows with the
        // slowest read of this watch, which the same load slows.
        report_.slowest_read = std::max(report_.slowest_read, now - last_read);
        // What is measured runs from one read's end to the next, so it includes the work on the
        // frame and the sleep between them.
        last_read = now;
        // With a grace of 2 s, a slowest read of 100 ms leaves it at 2 s and one of 300 ms makes
        // it 3 s. A grace of zero stays zero, however slow the machine.
        const Clock::duration grace = hidden_grace_ > Clock::duration::zero()
                                          ? std::max(hidden_grace_, 10 * report_.slowest_read)
                                          : hidden_grace_;
        report_.grace = grace;
        const Cell cell = blackest_cell(frame);
        report_.blackest_cell = std::max(report_.blackest_cell, cell.black_share);
        // A box has no grace and no allowance for flicker: one frame with it is a fault.
        if (cell.black_share >= box_share) {
            std::ostringstream what;
            what << "the cell " << cell.area << " is " << std::lround(cell.black_share * 100) << " % black";
            fault(what.str(), now);
        }
        long flickered = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // Squares that appear during the watch join those to keep, and a pixel once kept stays
            // so. Being black again ends its absence, and a later loss is timed afresh.
            if (frame.pixels[i] == black) {
                kept[i] = true;
                missing_since[i] = {};
            } else if (kept[i]) {
                if (missing_since[i] == Clock::time_point{}) {
                    // A read may catch the server or a compositor half way
                    // through its drawing: lost for one read is a flicker,
                    // counted; lost in the next read too is on the screen.
                    missing_since[i] = now;
                    ++flickered;
                    continue;
                }
                // Reached from the second read in a row without the pixel, so flickers are left
                // out of the longest absence. With a grace of zero the test below then holds at
                // once.
                report_.longest_missing = std::max(report_.longest_missing, now - missing_since[i]);
                if (now - missing_since[i] >= grace) {
                    std::ostringstream what;
                    what << "a square's pixel at " << place(i) << " is " << frame.pixels[i];
                    if (grace > Clock::duration::zero()) {
                        what << " for " << ms(now - missing_since[i]) << " ms (the grace " << ms(grace)
                             << " ms)";
                    }
                    fault(what.str(), now);
                }
            }
        }
        // Pixels add up over the frames: one pixel that flickers in three frames counts three
        // here, while a frame counts once however many flicker in it.
        report_.flicker_pixels += flickered;
        report_.flicker_frames += flickered > 0 ? 1 : 0;
        std::this_thread::sleep_for(2ms);
    }
    // However far the grace grew, a square still hidden at the end, for
    // longer than the watch's own grace, is lost.
    for (std::size_t i = 0; i < count && hidden_grace_ > Clock::duration::zero(); ++i) {
        // For example, a watch's own grace of 2 s that grew to 4 s lets a pixel hidden for the
        // last 2.5 s through the loop above, and it is caught here. Time is taken to the last
        // read, the moment this frame shows.
        if (kept[i] && frame.pixels[i] != black && missing_since[i] != Clock::time_point{} &&
            last_read - missing_since[i] >= hidden_grace_) {
            std::ostringstream what;
            what << "a square's pixel at " << place(i) << " is " << frame.pixels[i] << " at the end, for "
                 << ms(last_read - missing_since[i]) << " ms";
            fault(what.str(), last_read);
            break;
        }
    }
    report_.watched = Clock::now() - start;
    report_.last = std::move(frame);
}

std::string save_ppm(const Image& image, const std::string& name)
{
    // Named after the test too, so that one test's files are not another's.
    std::string test = "screen";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        test = info->name();
        // A parameterized test's name has a slash before its parameter, which in a path would mean
        // a directory.
        std::replace(test.begin(), test.end(), '/', '-');
    }
    std::string path = ::testing::TempDir();
    path += test;
    path += '-';
    path += name;
    path += ".ppm";
    std::ofstream out{path, std::ios::binary};
    // The binary form of PPM: a text header, then three bytes a pixel, row by row. The stream is
    // opened as binary so that no byte is translated.
    out << "P6\n" << image.width << ' ' << image.height << "\n255\n";
    for (const test_support::Rgb pixel : image.pixels) {
        out.put(static_cast<char>(pixel.red))
            .put(static_cast<char>(pixel.green))
            .put(static_cast<char>(pixel.blue));
    }
    return path;
}

std::optional<Image> wait_for_frame(const Framebuffer& framebuffer,
                                    const std::function<bool(const Image&)>& done, Clock::time_point deadline)
{
    return wait_for_frame([&] { return framebuffer.read(); }, done, deadline);
}

std::optional<Image> wait_for_frame(const std::function<Image()>& look,
                                    const std::function<bool(const Image&)>& done, Clock::time_point deadline)
{
    // Looks at least once, even with the deadline past. The deadline is tested only after a look
    // that fails, so a good frame that comes late is still returned.
    for (;;) {
        Image frame = look();
        if (done(frame)) {
            return frame;
        }
        if (Clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// Returns nothing when the screen clears and otherwise a message saying what went wrong. Clear
// means not one black pixel left, so nothing else black may be on the screen.
std::optional<std::string> clears_at_once(const std::function<Image()>& look, const Image& before,
                                          Clock::time_point deadline, Clock::duration* cleared_after,
                                          Clock::duration partial_grace)
{
    const auto start = Clock::now();
    const long black_before = test_support::black_pixels(before);
    bool partial_before = false;
    std::optional<Clock::time_point> partial_since;
    for (long looks = 1;; ++looks) {
        const Image seen = look();
        const long left = test_support::black_pixels(seen);
        if (left == 0) {
            if (cleared_after != nullptr) {
                *cleared_after = Clock::now() - start;
            }
            if (partial_since) {
                std::cout << "part of the stop shown for " << ms(Clock::now() - *partial_since) << " ms"
                          << std::endl;
            }
            return std::nullopt;
        }
        // A compositor may draw its next frame in more than one request:
        // what lasts to the next look is on the screen.
        const auto lost = test_support::first_black_lost(before, seen);
        // The first look with part of the squares gone is only noted. If the next is whole again,
        // the note is dropped below; if it is partial too, the time starts to count.
        if (lost && !partial_before) {
            partial_before = true;
            continue;
        }
        partial_before = false;
        if (lost && !partial_since) {
            partial_since = Clock::now();
        }
        // The time runs from the second partial look in a row, so with a grace of zero that look
        // already fails.
        if (lost && Clock::now() - *partial_since >= partial_grace) {
            std::ostringstream what;
            what << "some squares gone and some left: " << left << " of " << black_before
                 << " black pixels in look " << looks << ", " << ms(Clock::now() - start)
                 << " ms after the click (" << *lost
                 << " is no longer black; the look: " << save_ppm(seen, "partial-stop")
                 << ", the one before the click: " << save_ppm(before, "before-stop") << ")";
            return what.str();
        }
        // Reached while all the squares are still there, or part of them within the grace.
        if (Clock::now() > deadline) {
            std::ostringstream what;
            what << left << " black pixels still " << ms(Clock::now() - start) << " ms after the click";
            return what.str();
        }
    }
}

}  // namespace x_desktops
