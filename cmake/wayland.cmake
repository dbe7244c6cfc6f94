# SPDX-License-Identifier: MIT
# Wayland for the Linux build: the client library, and the C
# code that wayland-scanner generates from protocol descriptions (Debian's
# wayland-protocols, and protocols/ for those it does not ship).
#
#   dead_pixels_wayland_protocols(<target> [HEADERS_ONLY] <description.xml>...)
# generates each description's client header and interface code into the
# build tree and compiles them into <target>, which sees the headers as
# "<basename>-client-protocol.h". HEADERS_ONLY: the headers alone, for a
# target that links the interface code from a library that has it. SERVER:
# a compositor's headers instead ("<basename>-server-protocol.h"), linked
# with libwayland-server (the tests' own compositor).

find_package(PkgConfig REQUIRED)
pkg_check_modules(WAYLAND REQUIRED IMPORTED_TARGET wayland-client)
pkg_check_modules(WAYLAND_SCANNER REQUIRED wayland-scanner)
pkg_get_variable(WAYLAND_SCANNER_EXECUTABLE wayland-scanner wayland_scanner)
pkg_check_modules(WAYLAND_PROTOCOLS REQUIRED wayland-protocols)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)

# The interface code is C: compiled as C++ its tables would not be exported.
enable_language(C)

function(dead_pixels_wayland_protocols target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "HEADERS_ONLY;SERVER" "" "")
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols/${target})
  set(side client)
  set(library PkgConfig::WAYLAND)
  if(arg_SERVER)
    set(side server)
    pkg_check_modules(WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server)
    set(library PkgConfig::WAYLAND_SERVER)
  endif()
  foreach(xml IN LISTS arg_UNPARSED_ARGUMENTS)
    get_filename_component(base ${xml} NAME_WE)
    set(header ${out_dir}/${base}-${side}-protocol.h)
    set(code ${out_dir}/${base}-protocol.c)
    add_custom_command(OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${WAYLAND_SCANNER_EXECUTABLE} ${side}-header ${xml} ${header}
      DEPENDS ${xml} VERBATIM)
    add_custom_command(OUTPUT ${code}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${WAYLAND_SCANNER_EXECUTABLE} private-code ${xml} ${code}
      DEPENDS ${xml} VERBATIM)
    if(arg_HEADERS_ONLY)
      target_sources(${target} PRIVATE ${header})
    else()
      target_sources(${target} PRIVATE ${header} ${code})
    endif()
  endforeach()
  # Generated code: checked by neither the compiler's warnings nor clang-tidy.
  target_include_directories(${target} SYSTEM PRIVATE ${out_dir})
  target_link_libraries(${target} PUBLIC ${library})
endfunction()

# What the program's backend uses.
set(DEAD_PIXELS_WAYLAND_PROTOCOLS
  ${PROJECT_SOURCE_DIR}/protocols/wlr-layer-shell-unstable-v1.xml
  # For get_popup's argument type only.
  ${WAYLAND_PROTOCOLS_DIR}/stable/xdg-shell/xdg-shell.xml
  ${WAYLAND_PROTOCOLS_DIR}/unstable/xdg-output/xdg-output-unstable-v1.xml
  # Sharp squares at fractional scales, where the compositor has both.
  ${WAYLAND_PROTOCOLS_DIR}/stable/viewporter/viewporter.xml
  ${WAYLAND_PROTOCOLS_DIR}/staging/fractional-scale/fractional-scale-v1.xml
)
