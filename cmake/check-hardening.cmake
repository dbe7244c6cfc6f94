# SPDX-License-Identifier: MIT
# Checks that a built dead-pixels carries the hardening of cmake/quality.cmake,
# reading the ELF file back with readelf. Run by CTest as
#   cmake -D BINARY=... -D READELF=... -D COMPILE_COMMANDS=... \
#         -D PROGRAM_SOURCES=<src dir> -D FORTIFIED=<0|1> -P check-hardening.cmake
#
# _FORTIFY_SOURCE leaves a trace in the binary only where the compiler knows
# a buffer's size and cannot prove the call safe (a __*_chk import). The
# program's few libc calls (poll on one pollfd, open of a constant path) are
# all proven safe at compile time, so no _chk import is required; instead the
# compile commands of the program's own sources must carry the define with
# optimisation, and any _chk imports are listed.

foreach(variable BINARY READELF COMPILE_COMMANDS PROGRAM_SOURCES FORTIFIED)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check-hardening.cmake needs -D ${variable}=...")
  endif()
endforeach()

set(failures "")

function(readelf output_variable)
  execute_process(COMMAND ${READELF} -W ${ARGN} ${BINARY}
    OUTPUT_VARIABLE output ERROR_VARIABLE error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf ${ARGN} ${BINARY} failed: ${error}")
  endif()
  set(${output_variable} "${output}" PARENT_SCOPE)
endfunction()

macro(require condition what)
  if(${condition})
    message(STATUS "ok: ${what}")
  else()
    list(APPEND failures "${what}")
  endif()
endmacro()

readelf(header --file-header)
string(REGEX MATCH "Type:[ ]+DYN " is_dyn "${header}")
require(is_dyn "ELF type DYN (position-independent executable)")

readelf(dynamic --dynamic)
string(REGEX MATCH "\\(FLAGS_1\\)[^\n]* PIE" has_pie_flag "${dynamic}")
require(has_pie_flag "FLAGS_1 has PIE")
# -z now sets DT_BIND_NOW, or BIND_NOW in DT_FLAGS, and NOW in DT_FLAGS_1.
string(REGEX MATCH "\\(BIND_NOW\\)|\\(FLAGS\\)[^\n]* BIND_NOW" has_bind_now "${dynamic}")
require(has_bind_now "immediate binding (BIND_NOW)")
string(REGEX MATCH "\\(FLAGS_1\\)[^\n]* NOW" has_now_flag "${dynamic}")
require(has_now_flag "FLAGS_1 has NOW")

readelf(segments --segments)
string(REGEX MATCH "\n[ ]+GNU_RELRO " has_relro "${segments}")
require(has_relro "GNU_RELRO segment")

readelf(symbols --dyn-syms)
string(REGEX MATCH " UND __stack_chk_fail(@|\n)" has_stack_protector "${symbols}")
require(has_stack_protector "stack protector (imports __stack_chk_fail)")

string(REGEX MATCHALL " UND (__[a-z0-9_]+_chk)(@|\n)" fortified_imports "${symbols}")
string(REGEX REPLACE " UND |@|\n" "" fortified_imports "${fortified_imports}")
list(REMOVE_ITEM fortified_imports __stack_chk_fail)
if(fortified_imports)
  message(STATUS "fortified libc calls: ${fortified_imports}")
else()
  message(STATUS "no fortified libc call: every checkable call was proven safe at compile time")
endif()

if(FORTIFIED)
  file(READ ${COMPILE_COMMANDS} database)
  string(JSON entry_count LENGTH "${database}")
  set(program_entries 0)
  if(entry_count GREATER 0)
    math(EXPR last "${entry_count} - 1")
    foreach(index RANGE ${last})
      string(JSON file GET "${database}" ${index} file)
      string(FIND "${file}" "${PROGRAM_SOURCES}/" position)
      if(NOT position EQUAL 0)
        continue()
      endif()
      math(EXPR program_entries "${program_entries} + 1")
      string(JSON command GET "${database}" ${index} command)
      # The last -D_FORTIFY_SOURCE and -O of the command line are the ones in force.
      string(REGEX MATCHALL "(-[DU]_FORTIFY_SOURCE(=[0-9])?|-O[0-9sgz]?)( |$)" options "${command}")
      set(fortify "")
      set(optimisation "")
      foreach(option IN LISTS options)
        string(STRIP "${option}" option)
        if(option MATCHES "_FORTIFY_SOURCE")
          set(fortify "${option}")
        else()
          set(optimisation "${option}")
        endif()
      endforeach()
      if(NOT fortify MATCHES "^-D_FORTIFY_SOURCE=[23]$" OR optimisation MATCHES "^(-O0|)$")
        list(APPEND failures
          "${file} compiled without _FORTIFY_SOURCE and optimisation (${fortify} ${optimisation})")
      endif()
    endforeach()
  endif()
  set(has_program_entries FALSE)
  if(program_entries GREATER 0)
    set(has_program_entries TRUE)
  endif()
  require(has_program_entries "${program_entries} program sources compiled with _FORTIFY_SOURCE and optimisation")
endif()

if(failures)
  list(JOIN failures "\n  " failure_lines)
  message(FATAL_ERROR "${BINARY} lacks hardening:\n  ${failure_lines}")
endif()
