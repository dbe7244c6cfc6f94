// SPDX-License-Identifier: MIT
// How many squares the program has made, told from a screen too full to
// tell them apart: squares of 3 to 15 px a side, each as likely, at
// uniformly random places leave a pixel uncovered with probability
// exp(-N * mean area / screen area). Squares cut by the right and bottom
// edges cover a little less, so the count errs low (a test that waits for
// it waits a little longer). And what a count says of the program's clock.
#pragma once

#include <cmath>

namespace test_support {

// The mean area of a square: sides 3 to 15, each as likely.
inline constexpr double mean_square_area = 1235.0 / 13.0;

inline double squares_from_black(long black, long pixels)
{
    const double share = static_cast<double>(black) / static_cast<double>(pixels);
    return -std::log(1.0 - share) * static_cast<double>(pixels) / mean_square_area;
}

// The most squares a second the program makes at the real pace. A run that
// shows more than twice as many proves its clock sped up: a slow or loaded
// machine may show fewer than the sped-up pace makes, never more than the
// real pace can.
inline constexpr double real_pace_per_second = 5.0;

inline bool proves_speed_up(double squares_per_second)
{
    return squares_per_second > 2 * real_pace_per_second;
}

}  // namespace test_support
