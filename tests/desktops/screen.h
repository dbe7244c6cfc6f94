// SPDX-License-Identifier: MIT
// What a desktop's screen shows of the program, read as the support library
// reads any screen (screen_image.h): its squares as black patches in the
// output's own pixels, however they were seen (a screenshot by grim or
// kwin's ScreenShot2, or XWayland's windows, desktops.cpp), and what should
// not be there (pixels of neither the squares' black nor what is under
// them, which blended or scaled edges leave).
#pragma once

#include "screen_image.h"

namespace desktop_test {

using test_support::analyse;
using test_support::black;
using test_support::describe;
using test_support::hex;
using test_support::Image;
using test_support::parse_ppm;
using test_support::Patch;
using test_support::Rect;
using test_support::Rgb;
using test_support::Scene;
using test_support::solid_count;

}  // namespace desktop_test
