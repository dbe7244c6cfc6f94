// SPDX-License-Identifier: MIT
// Xvfb's framebuffer file, read (see framebuffer.h).
#include "framebuffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "deadline.h"
#include "fd.h"

namespace x_desktops {
namespace {

// XWD version 7: 25 big-endian 32-bit fields, then the window's name (to
// header_size), then ncolors colour entries of 12 bytes, then the pixels.
constexpr std::size_t field_count = 25;
constexpr std::uint32_t xwd_version = 7;
constexpr std::size_t colour_entry_size = 12;
// Each enumerator is the index of a 32-bit field in the header, so their order is the file's:
// ncolors is 19 and is read from byte 76. One put in or taken out shifts all that follow.
enum Field : std::size_t {
    header_size,
    file_version,
    pixmap_format,
    pixmap_depth,
    pixmap_width,
    pixmap_height,
    xoffset,
    byte_order,
    bitmap_unit,
    bitmap_bit_order,
    bitmap_pad,
    bits_per_pixel,
    bytes_per_line,
    visual_class,
    red_mask,
    green_mask,
    blue_mask,
    bits_per_rgb,
    colormap_entries,
    ncolors,
};
constexpr std::uint32_t z_pixmap = 2;

// Built byte by byte, so the result is the same on a host of either byte order and data need not
// be aligned. The bytes are widened before the shift, as a promoted int could overflow into its
// sign bit.
std::uint32_t big_endian_at(const unsigned char* data)
{
    return (std::uint32_t{data[0]} << 24U) | (std::uint32_t{data[1]} << 16U) |
           (std::uint32_t{data[2]} << 8U) | std::uint32_t{data[3]};
}

// The 8-bit channel of a pixel under a contiguous mask.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask)
{
    // The mask must not be zero: the shift would then be 32, the full width of the value, which is
    // undefined. parse_xwd_header() refuses such masks.
    const int shift = std::countr_zero(mask);
    const std::uint32_t value = (pixel & mask) >> static_cast<unsigned>(shift);
    const int bits = std::popcount(mask);
    // A wide channel keeps its top 8 bits; a narrow one is moved up with zeros below, so a full
    // 5-bit channel (31) becomes 248, not 255. With mask 0xff0000, pixel 0x123456 gives 0x12.
    return static_cast<std::uint8_t>(bits >= 8 ? value >> static_cast<unsigned>(bits - 8)
                                               : value << static_cast<unsigned>(8 - bits));
}

}  // namespace

XwdLayout parse_xwd_header(const unsigned char* data, std::size_t size)
{
    if (size < field_count * 4) {
        throw std::runtime_error("not an XWD file: " + std::to_string(size) + " bytes");
    }
    std::array<std::uint32_t, field_count> field{};
    for (std::size_t i = 0; i < field_count; ++i) {
        field[i] = big_endian_at(data + 4 * i);
    }
    // header_size counts the fields as well as the name, so less than 100 would put the pixels
    // inside the fields themselves.
    if (field[file_version] != xwd_version || field[pixmap_format] != z_pixmap ||
        field[bits_per_pixel] != 32 || field[header_size] < field_count * 4) {
        throw std::runtime_error("not an XWD file of 32-bit pixels (version " +
                                 std::to_string(field[file_version]) + ", " +
                                 std::to_string(field[bits_per_pixel]) + " bits a pixel)");
    }
    // The name is already within header_size, so only the colour entries are added: 112 + 256 * 12
    // = 3184. ncolors is widened first, to multiply in size_t and not in 32 bits.
    XwdLayout layout{
        .width = static_cast<int>(field[pixmap_width]),
        .height = static_cast<int>(field[pixmap_height]),
        .pixels_offset = field[header_size] + std::size_t{field[ncolors]} * colour_entry_size,
        .bytes_per_line = field[bytes_per_line],
        .pixels_big_endian = field[byte_order] != 0,
        .red_mask = field[red_mask],
        .green_mask = field[green_mask],
        .blue_mask = field[blue_mask],
    };
    const std::size_t end =
        layout.pixels_offset + layout.bytes_per_line * static_cast<std::size_t>(layout.height);
    // read() checks no bounds of its own and relies on these. Lines may be padded beyond 4 bytes a
    // pixel but not be shorter. The width's sign is tested before it is cast to an unsigned size.
    if (layout.width <= 0 || layout.height <= 0 || layout.bytes_per_line < 4 * std::size_t(layout.width) ||
        end > size || layout.red_mask == 0 || layout.green_mask == 0 || layout.blue_mask == 0) {
        throw std::runtime_error("an XWD file of " + std::to_string(size) + " bytes does not hold its " +
                                 std::to_string(layout.width) + "x" + std::to_string(layout.height) +
                                 " pixels");
    }
    return layout;
}

// The descriptor is closed when the constructor ends; the mapping outlives it. The header is
// parsed only here, so the layout stays as it was at opening.
Framebuffer::Framebuffer(const std::string& dir)
{
    const std::string path = dir + "/Xvfb_screen0";
    const test_support::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) {
        test_support::throw_errno("open " + path);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        test_support::throw_errno("fstat " + path);
    }
    size_ = static_cast<std::size_t>(status.st_size);
    // Shared: the server's drawing shows through at once.
    map_ = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd.get(), 0);
    // An empty file ends here too, since mmap refuses a length of zero.
    if (map_ == MAP_FAILED) {
        map_ = nullptr;
        test_support::throw_errno("mmap " + path);
    }
    // The destructor does not run for an object whose constructor throws, so the mapping has to be
    // undone here.
    try {
        layout_ = parse_xwd_header(static_cast<const unsigned char*>(map_), size_);
    } catch (...) {
        ::munmap(map_, size_);
        throw;
    }
}

Framebuffer::~Framebuffer()
{
    ::munmap(map_, size_);
}

// Nothing holds the server back during the copy, so one image may mix rows of two frames.
Image Framebuffer::read() const
{
    Image image;
    image.width = layout_.width;
    image.height = layout_.height;
    image.pixels.resize(static_cast<std::size_t>(layout_.width) * static_cast<std::size_t>(layout_.height));
    const auto* base = static_cast<const unsigned char*>(map_) + layout_.pixels_offset;
    // Swapped only where file and host differ: an LSBFirst file on a little-endian host is taken
    // as it is.
    const bool swap = layout_.pixels_big_endian != (std::endian::native == std::endian::big);
    std::size_t i = 0;
    for (int y = 0; y < layout_.height; ++y) {
        // Rows are stepped by the file's line length, which skips any padding after the last
        // pixel.
        const unsigned char* row = base + static_cast<std::size_t>(y) * layout_.bytes_per_line;
        for (int x = 0; x < layout_.width; ++x, ++i) {
            // Copied rather than read through a cast pointer: header_size need not be a multiple
            // of four, so a pixel may lie unaligned.
            std::uint32_t pixel = 0;
            std::memcpy(&pixel, row + 4 * static_cast<std::size_t>(x), 4);
            if (swap) {
                pixel = __builtin_bswap32(pixel);
            }
            image.pixels[i] = {channel(pixel, layout_.red_mask), channel(pixel, layout_.green_mask),
                               channel(pixel, layout_.blue_mask)};
        }
    }
    return image;
}

}  // namespace x_desktops
