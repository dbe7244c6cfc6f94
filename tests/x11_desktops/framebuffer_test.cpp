// SPDX-License-Identifier: MIT
// The XWD header of Xvfb's framebuffer file, read: where the pixels lie
// (after the header, its name and its colour entries), how wide a line is,
// and files that are no XWD of 32-bit pixels or too short for them refused.
// Each case is a header built here as Xvfb writes one.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "framebuffer.h"

namespace x_desktops {
namespace {

struct Header {
    std::uint32_t header_size = 100 + 12;  // the fields and a name of 12 bytes
    std::uint32_t version = 7;
    std::uint32_t format = 2;  // ZPixmap
    std::uint32_t bits_per_pixel = 32;
    std::uint32_t width = 4;
    std::uint32_t height = 3;
    std::uint32_t bytes_per_line = 16;
    std::uint32_t colours = 256;
    std::uint32_t byte_order = 0;  // LSBFirst
    // Pixels present after the header, its name and its colour entries.
    std::size_t pixel_bytes = std::size_t{16} * 3;
};

std::vector<unsigned char> xwd_file(const Header& h)
{
    std::vector<std::uint32_t> fields(25, 0);
    fields[0] = h.header_size;
    fields[1] = h.version;
    fields[2] = h.format;
    fields[3] = 24;  // depth
    fields[4] = h.width;
    fields[5] = h.height;
    fields[7] = h.byte_order;
    fields[11] = h.bits_per_pixel;
    fields[12] = h.bytes_per_line;
    fields[13] = 4;  // TrueColor
    fields[14] = 0xff0000;
    fields[15] = 0x00ff00;
    fields[16] = 0x0000ff;
    fields[19] = h.colours;
    std::vector<unsigned char> file;
    for (const std::uint32_t field : fields) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            file.push_back(static_cast<unsigned char>(field >> static_cast<unsigned>(shift)));
        }
    }
    file.resize(h.header_size + std::size_t{h.colours} * 12 + h.pixel_bytes, 0);
    return file;
}

TEST(XwdHeaderTest, ThePixelsLieAfterTheNameAndTheColourEntries)
{
    const auto file = xwd_file({});
    const XwdLayout layout = parse_xwd_header(file.data(), file.size());
    EXPECT_EQ(layout.width, 4);
    EXPECT_EQ(layout.height, 3);
    EXPECT_EQ(layout.pixels_offset, 112U + 256U * 12U);
    EXPECT_EQ(layout.bytes_per_line, 16U);
    EXPECT_FALSE(layout.pixels_big_endian);
    EXPECT_EQ(layout.red_mask, 0xff0000U);
    EXPECT_EQ(layout.blue_mask, 0x0000ffU);
}

TEST(XwdHeaderTest, LinesWiderThanThePixelsAreKept)
{
    const auto file = xwd_file({.bytes_per_line = 32, .pixel_bytes = std::size_t{32} * 3});
    EXPECT_EQ(parse_xwd_header(file.data(), file.size()).bytes_per_line, 32U);
}

struct Refused {
    const char* name;
    Header header;
};

TEST(XwdHeaderTest, RefusesWhatIsNoXwdOf32BitPixelsOrTooShortForThem)
{
    const std::vector<Refused> cases = {
        {"another version", {.version = 6}},
        {"an XY pixmap", {.format = 1}},
        {"16-bit pixels", {.bits_per_pixel = 16}},
        {"a header shorter than its fields", {.header_size = 64}},
        {"pixels cut short", {.pixel_bytes = std::size_t{16} * 3 - 1}},
        {"lines narrower than their pixels", {.bytes_per_line = 12}},
        {"no pixels at all", {.width = 0, .pixel_bytes = 0}},
    };
    for (const Refused& c : cases) {
        const auto file = xwd_file(c.header);
        EXPECT_THROW(parse_xwd_header(file.data(), file.size()), std::runtime_error) << c.name;
    }
    const auto file = xwd_file({});
    EXPECT_THROW(parse_xwd_header(file.data(), 99), std::runtime_error) << "shorter than the fields";
}

}  // namespace
}  // namespace x_desktops
