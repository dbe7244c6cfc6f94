# SPDX-License-Identifier: MIT
# Cross-builds the Windows program from Linux with mingw-w64 (x86_64, POSIX
# thread model, so std::thread and friends are available):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DBUILD_TESTING=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DEAD_PIXELS_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DEAD_PIXELS_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DEAD_PIXELS_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${DEAD_PIXELS_MINGW_TRIPLET}-windres)

# Libraries and headers come from the target's sysroot only; build tools from
# the host.
set(CMAKE_FIND_ROOT_PATH /usr/${DEAD_PIXELS_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
