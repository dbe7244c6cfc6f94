// SPDX-License-Identifier: MIT
// How many squares the program has made, told from a screen too full to
// tell them apart: squares of 3 to 15 px a side, each as likely, at
// uniformly random places leave a pixel uncovered with probability
// exp(-N * mean area / screen area). Squares cut by the right and bottom
// edges cover a little less, so the count errs low (a test that waits for
// it waits a little longer).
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

}  // namespace test_support
