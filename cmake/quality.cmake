# SPDX-License-Identifier: MIT
# Build-wide quality settings: the sanitizer build, and the hardening that
# every other build carries. Included by the root CMakeLists.txt before any
# target is made, so that every target of the project gets them.
#
# DEAD_PIXELS_SANITIZE=ON builds everything (program, libraries and tests)
# with AddressSanitizer and UndefinedBehaviorSanitizer, stopping at the first
# report; scripts/check runs the whole suite that way. Otherwise the build is
# hardened; cmake/check-hardening.cmake and tests/memcheck/ check the result.

option(DEAD_PIXELS_SANITIZE
  "Build with AddressSanitizer and UndefinedBehaviorSanitizer, stopping at the first report" OFF)

# The configurations that optimise: _FORTIFY_SOURCE does nothing (and glibc
# warns about it) without optimisation.
set(dead_pixels_optimised_configs "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")

if(DEAD_PIXELS_SANITIZE)
  if(WIN32)
    message(FATAL_ERROR "DEAD_PIXELS_SANITIZE is for the Linux build")
  endif()
  set(dead_pixels_sanitizer_flags
    -fsanitize=address,undefined
    -fno-sanitize-recover=all
    -fno-omit-frame-pointer
  )
  add_compile_options(${dead_pixels_sanitizer_flags})
  add_link_options(${dead_pixels_sanitizer_flags})
  # No hardening here: the sanitizers check every access themselves, and
  # _FORTIFY_SOURCE's checked calls would bypass their interceptors.
elseif(MINGW)
  # What mingw-w64 supports. The PE linker has no RELRO or -z now (ELF
  # notions); ASLR, high-entropy ASLR and DEP are binutils' defaults for PE.
  add_compile_options(-fstack-protector-strong
    "$<${dead_pixels_optimised_configs}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  # mingw-w64's stack protector (__stack_chk_fail, in every configuration)
  # and its checked string functions live in libssp.
  link_libraries(ssp)
elseif(UNIX)
  add_compile_options(-fstack-protector-strong
    "$<${dead_pixels_optimised_configs}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  include(CheckCXXCompilerFlag)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "DEAD_PIXELS_HAS${flag}" supported)
    check_cxx_compiler_flag(${flag} ${supported})
    if(${supported})
      add_compile_options(${flag})
    endif()
  endforeach()

  # A position-independent executable, so that ASLR moves the program too.
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)

  # Full RELRO: relocations done at start-up, then the GOT made read-only.
  add_link_options(-Wl,-z,relro,-z,now)

  # Registered here, whatever the directory of the tests: ctest only runs it
  # when testing is enabled (BUILD_TESTING).
  add_test(NAME hardening.dead_pixels
    COMMAND ${CMAKE_COMMAND}
      -D BINARY=$<TARGET_FILE:dead-pixels>
      -D READELF=${CMAKE_READELF}
      -D COMPILE_COMMANDS=${PROJECT_BINARY_DIR}/compile_commands.json
      -D PROGRAM_SOURCES=${PROJECT_SOURCE_DIR}/src
      -D FORTIFIED=${dead_pixels_optimised_configs}
      -P ${CMAKE_CURRENT_LIST_DIR}/check-hardening.cmake)
  set_tests_properties(hardening.dead_pixels PROPERTIES LABELS hardening)
endif()
