# SPDX-License-Identifier: MIT
# Run after the table's test program is built (CMakeLists.txt): writes OUT,
# a CTest file with a test for each row that `PROGRAM --rows` lists (one a
# line: the name, then its test slots), its cases in one process, with
# LABELS, skipped where the output matches SKIPPED.
execute_process(COMMAND "${PROGRAM}" --rows OUTPUT_VARIABLE listed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --rows failed: ${status}")
endif()
string(REPLACE "\n" ";" lines "${listed}")
set(text "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REPLACE " " ";" fields "${line}")
  list(GET fields 0 name)
  list(GET fields 1 processors)
  string(APPEND text "add_test(behaviour.${name} \"${PROGRAM}\" --gtest_filter=*/${name})\n")
  string(APPEND text "set_tests_properties(behaviour.${name} PROPERTIES TIMEOUT 300 PROCESSORS ${processors} "
                     "LABELS \"${LABELS}\" SKIP_REGULAR_EXPRESSION \"${SKIPPED}\")\n")
endforeach()
file(WRITE "${OUT}" "${text}")
