# SPDX-License-Identifier: MIT
# The tests' support library (tests/support), as a file of its own so that
# the benchmarks build the same library where the tests are not built
# (bench/run's Release tree, the Debug gate).
set(test_support_dir ${CMAKE_CURRENT_LIST_DIR})
find_program(TEST_SUPPORT_XVFB_EXECUTABLE Xvfb)
set(xvfb_path "")
if(TEST_SUPPORT_XVFB_EXECUTABLE)
  set(xvfb_path ${TEST_SUPPORT_XVFB_EXECUTABLE})
endif()

# libfaketime, preloaded to speed up the program's clock (faketime.h). Not
# REQUIRED either: the tests that speed it up fail saying so.
find_library(TEST_SUPPORT_FAKETIME_LIBRARY NAMES libfaketime.so.1 PATH_SUFFIXES faketime)
set(faketime_path "")
if(TEST_SUPPORT_FAKETIME_LIBRARY)
  set(faketime_path ${TEST_SUPPORT_FAKETIME_LIBRARY})
endif()
# The faketime program, whose shared memory gives processes one clock.
find_program(TEST_SUPPORT_FAKETIME_EXECUTABLE faketime)
set(faketime_program_path "")
if(TEST_SUPPORT_FAKETIME_EXECUTABLE)
  set(faketime_program_path ${TEST_SUPPORT_FAKETIME_EXECUTABLE})
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(TEST_SUPPORT_XCB REQUIRED IMPORTED_TARGET xcb xcb-shape xcb-xtest)

# Loaded ahead of libfaketime (faketime_waits.cpp says why).
add_library(faketime_waits MODULE ${test_support_dir}/faketime_waits.cpp)
target_compile_options(faketime_waits PRIVATE -fno-sanitize=all -fno-exceptions -fno-threadsafe-statics)
target_link_options(faketime_waits PRIVATE -fno-sanitize=all)
target_link_libraries(faketime_waits PRIVATE ${CMAKE_DL_LIBS})

add_library(test_support STATIC
  ${test_support_dir}/compositor.cpp
  ${test_support_dir}/compositor_starts.cpp
  ${test_support_dir}/deadline.cpp
  ${test_support_dir}/faketime.cpp
  ${test_support_dir}/fd.cpp
  ${test_support_dir}/process.cpp
  ${test_support_dir}/program_run.cpp
  ${test_support_dir}/screen_image.cpp
  ${test_support_dir}/x_client.cpp
  ${test_support_dir}/x_picture.cpp
  ${test_support_dir}/xvfb_server.cpp
)
target_include_directories(test_support PUBLIC ${test_support_dir})
target_link_libraries(test_support PUBLIC PkgConfig::TEST_SUPPORT_XCB)
# Not REQUIRED: a folder that needs no Xvfb builds without it; XvfbServer
# then fails saying so.
target_compile_definitions(test_support PRIVATE XVFB_PATH="${xvfb_path}" FAKETIME_PATH="${faketime_path}"
  FAKETIME_PROGRAM_PATH="${faketime_program_path}"
  FAKETIME_WAITS_PATH="$<TARGET_FILE:faketime_waits>")
add_dependencies(test_support faketime_waits)
