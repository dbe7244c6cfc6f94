// SPDX-License-Identifier: MIT
// The prank: one run of dead pixels, from the banner to the closing line.
#pragma once

// Shows the banner, sprinkles the screen with fake dead pixels until the user
// stops it, then clears them. Returns when the event loop has ended; throws
// windowing::failure when the desktop cannot be reached or goes away.
void dead_pixel_prank();
