// SPDX-License-Identifier: MIT
// What the Wayland tests see: grim's screenshots of sway's outputs (sway.h
// takes them), read as the support library reads any screen
// (screen_image.h: the black patches, the stray pixels, the black pixels
// counted and compared).
#pragma once

#include "screen_image.h"

namespace wayland_test {

using test_support::analyse;
using test_support::black;
using test_support::black_pixels;
using test_support::describe;
using test_support::first_black_lost;
using test_support::hex;
using test_support::Image;
using test_support::parse_ppm;
using test_support::Patch;
using test_support::Rect;
using test_support::Rgb;
using test_support::Scene;
using test_support::solid_count;
using test_support::whole_squares;

}  // namespace wayland_test
