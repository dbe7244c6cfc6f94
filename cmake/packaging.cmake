# SPDX-License-Identifier: MIT
# Installing and packaging dead-pixels: install rules, and CPack settings for
# a Debian package on Linux and a zip for Windows.
#
#   Linux:    cmake --install <build>            (binary in <prefix>/games,
#                                                 manual page in section 6)
#             cd <build> && cpack                (dead-pixels_<version>_<arch>.deb)
#   Windows:  cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#             cmake --build build-win && cd build-win && cpack
#                                                (dead-pixels-<version>-win64.zip)
#
# Both carry the licence (LICENSE): the zip as LICENSE.txt, the Debian
# package in /usr/share/doc/dead-pixels/copyright (Debian's machine-readable
# format, packaging/copyright.in) beside a changelog made from CHANGELOG.md.
# Included from the root CMakeLists.txt after the targets are defined.
include(GNUInstallDirs)

# Directories made by the install are 0755 whatever the umask, as a package's
# must be.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_NAME dead-pixels)
set(CPACK_PACKAGE_VENDOR "dead-pixels developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop prank that sprinkles the screen with fake dead pixels")
# Installed programs carry no debugging symbols, as in any distribution.
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The zip holds the program and its README at the top level: unpacked
  # anywhere, it is ready to run.
  install(TARGETS dead-pixels RUNTIME DESTINATION .)
  # CRLF line ends, so that any editor on Windows, Notepad included, shows
  # the lines as lines.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/README-windows.txt
    ${PROJECT_BINARY_DIR}/packaging/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE
    ${PROJECT_BINARY_DIR}/packaging/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/README.txt ${PROJECT_BINARY_DIR}/packaging/LICENSE.txt
    DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  # GNUInstallDirs has no directory for games. Debian policy and the FHS put
  # them in <prefix>/games (/usr/games, /usr/local/games, both on Debian's
  # default PATH); distributions that keep games with the other programs can
  # set this to bin.
  set(DEAD_PIXELS_INSTALL_GAMESDIR games CACHE STRING
    "Where dead-pixels is installed, relative to CMAKE_INSTALL_PREFIX (games, or bin)")
  install(TARGETS dead-pixels RUNTIME DESTINATION ${DEAD_PIXELS_INSTALL_GAMESDIR})
  # A stripped install (cpack, cmake --install --strip) also drops the
  # compiler's version notes, as Debian's own packages do: strip keeps them.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${DEAD_PIXELS_INSTALL_GAMESDIR}/dead-pixels\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")

  # Distributions ship manual pages compressed with gzip (man reads either);
  # -n leaves the name and time out, so the same page gives the same bytes.
  set(manual_page ${PROJECT_SOURCE_DIR}/man/dead-pixels.6)
  find_program(GZIP_EXECUTABLE gzip)
  if(GZIP_EXECUTABLE)
    set(installed_manual_page ${PROJECT_BINARY_DIR}/man/dead-pixels.6.gz)
    add_custom_command(
      OUTPUT ${installed_manual_page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${manual_page} > ${installed_manual_page}
      DEPENDS ${manual_page}
      COMMENT "Compressing the manual page"
      VERBATIM
    )
    add_custom_target(manual-page ALL DEPENDS ${installed_manual_page})
  else()
    set(installed_manual_page ${manual_page})
  endif()
  install(FILES ${installed_manual_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)

  # Who answers for the package: the Maintainer field and the changelog's
  # sign-off. A distribution packaging it sets its own.
  set(DEAD_PIXELS_PACKAGE_MAINTAINER "The dead-pixels authors <authors@dead-pixels.org>" CACHE STRING
    "The Maintainer field of the Debian package: a name and an e-mail address")

  # The copyright file in Debian's machine-readable format, with the
  # copyright line and the licence text taken from LICENSE as they stand.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  if(NOT licence MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
    message(FATAL_ERROR "LICENSE has no \"Copyright (c) ...\" line followed by the licence text")
  endif()
  set(dead_pixels_copyright "${CMAKE_MATCH_1}")
  # Continuation lines start with a space; an empty one is " .".
  string(REPLACE "\n\n" "\n.\n" dead_pixels_licence_text "${CMAKE_MATCH_2}")
  string(REPLACE "\n" "\n " dead_pixels_licence_text " ${dead_pixels_licence_text}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in
    ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)

  # The changelog, made from CHANGELOG.md; the maintainer signs it, through a
  # file so that a new one remakes it.
  find_program(AWK_EXECUTABLE NAMES mawk gawk awk REQUIRED)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/maintainer CONTENT "${DEAD_PIXELS_PACKAGE_MAINTAINER}\n")
  set(changelog ${PROJECT_BINARY_DIR}/packaging/changelog)
  add_custom_command(
    OUTPUT ${changelog}
    COMMAND ${AWK_EXECUTABLE} -v package=${PROJECT_NAME} -v version=${PROJECT_VERSION}
      -v maintainer=${DEAD_PIXELS_PACKAGE_MAINTAINER}
      -f ${PROJECT_SOURCE_DIR}/packaging/debian-changelog.awk ${PROJECT_SOURCE_DIR}/CHANGELOG.md > ${changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/packaging/debian-changelog.awk
      ${PROJECT_BINARY_DIR}/packaging/maintainer
    COMMENT "Making the Debian changelog from CHANGELOG.md"
    VERBATIM
  )
  # A native Debian package (no Debian revision in its version) keeps its
  # changelog as changelog.gz, compressed like the manual page.
  if(GZIP_EXECUTABLE)
    set(installed_changelog ${changelog}.gz)
    add_custom_command(
      OUTPUT ${installed_changelog}
      COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${changelog} > ${installed_changelog}
      DEPENDS ${changelog}
      VERBATIM
    )
  else()
    set(installed_changelog ${changelog})
  endif()
  add_custom_target(debian-changelog ALL DEPENDS ${installed_changelog})
  install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright ${installed_changelog}
    DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DEAD_PIXELS_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION games)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # Depends computed from the libraries the binary links (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The long description, after the summary line; CPack indents it as the
  # control file wants.
  set(CPACK_PACKAGE_DESCRIPTION
"Started from a terminal, dead-pixels prints a short banner and then
sprinkles the screen with tiny black squares that look like dead pixels:
borderless windows 3 to 15 pixels on a side, above ordinary windows, one at
once and another every 200 ms, each at a random place. They pile up until
Escape or a click on any of them removes them all.

It runs on X11 desktops, XWayland included, and natively on Wayland
compositors that offer the layer shell.")
endif()

include(CPack)
