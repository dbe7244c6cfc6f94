// SPDX-License-Identifier: MIT
// What Xvfb's screen shows this very moment: with -fbdir DIR the server
// keeps screen 0's framebuffer in DIR/Xvfb_screen0, an XWD file mapped into
// its memory, so the file's pixels are the screen's as they are drawn, the
// server's software pointer included. Mapped here too, it reads in a few
// milliseconds with no request to the server: a look that neither waits for
// the server nor slows it, fast enough to see what lasts a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "screen_image.h"

namespace x_desktops {

using test_support::Image;

// The XWD header's fields that say where and how the pixels lie.
struct XwdLayout {
    int width = 0;
    int height = 0;
    std::size_t pixels_offset = 0;  // from the start of the file
    std::size_t bytes_per_line = 0;
    bool pixels_big_endian = false;
    std::uint32_t red_mask = 0;
    std::uint32_t green_mask = 0;
    std::uint32_t blue_mask = 0;
};

// The layout of an XWD file of 32 bits a pixel (Xvfb's at depth 24), from
// its first size bytes; throws std::runtime_error for anything else or a
// file too short for its pixels.
XwdLayout parse_xwd_header(const unsigned char* data, std::size_t size);

class Framebuffer {
public:
    // The file of Xvfb's screen 0 in dir; throws std::runtime_error when
    // it is not there or not an XWD file of 32-bit pixels.
    explicit Framebuffer(const std::string& dir);
    ~Framebuffer();
    Framebuffer(const Framebuffer&) = delete;
    Framebuffer& operator=(const Framebuffer&) = delete;

    int width() const { return layout_.width; }
    int height() const { return layout_.height; }
    // The whole screen as it is now.
    Image read() const;

private:
    void* map_ = nullptr;
    std::size_t size_ = 0;
    XwdLayout layout_;
};

}  // namespace x_desktops
