// SPDX-License-Identifier: MIT
// dead-pixels: sprinkles the screen with fake dead pixels until Escape or a
// click on one of them.
#include <exception>
#include <iostream>

#include "prank.h"

int main()
{
    try {
        dead_pixel_prank();
    } catch (const std::exception& error) {
        std::cerr << "dead-pixels: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
