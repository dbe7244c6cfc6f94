// SPDX-License-Identifier: MIT
// The X11 compositor benchmark's pointer injector for mutter
// (remote_desktop.cpp): run as a process of its own, as the compositor's user.
#pragma once

namespace bench_x11 {

// Reads "sweep M W H" lines from standard input until its end; 0 then, 1 if
// mutter's remote desktop cannot be used.
int run_pointer_injector();

}  // namespace bench_x11
