// SPDX-License-Identifier: MIT
// What bench_wayland reads of the screen: which pixels of sway's output a
// screenshot shows black, and which the squares the clients were to draw
// cover, to compare the two after the fill and to see the screen clear
// after the stop.
#pragma once

#include <cstdint>
#include <vector>

#include "sway.h"

namespace bench_wayland {

// Which pixels of sway's output are black (a square's), by row; and when
// the screenshot's first byte came, by which time grim had its frame.
std::vector<bool> black_pixels(const sway& compositor, std::int64_t* captured_by = nullptr);

// The pixels the first `count` squares cover, drawn as the clients draw them.
std::vector<bool> expected_squares(long count);

}  // namespace bench_wayland
