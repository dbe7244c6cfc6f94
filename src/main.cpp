// SPDX-License-Identifier: MIT
// dead-pixels: sprinkles the screen with fake dead pixels until Escape or a
// click on one of them.
#include <cstdio>
#include <exception>

#include "prank.h"

int main()
{
    try {
        dead_pixel_prank();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "dead-pixels: %s\n", error.what());
        return 1;
    }
    return 0;
}
