# Run after a test program is linked (see SuiteTests.cmake): reads the program's list of tests and
# writes the CTest file that runs it one suite, or one case, per process.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}${errors}")
endif()

string(REPLACE "," ";" each_suites "${EACH_TEST_SUITES}")
string(REPLACE "," ";" properties "${TEST_PROPERTIES}")
list(JOIN properties " " properties)

# A case that skips itself is told apart from one that passes; a suite is not, since one skipped case
# would hide the failure of another.
function(add_one name filter extra)
  string(APPEND script
    "add_test([=[${name}]=] \"${TEST_EXECUTABLE}\" [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY \"${TEST_WORKING_DIR}\" ${extra} ${properties})\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

# The listing names a suite on a line of its own ("Suite." with maybe a comment on its type) and each
# of its cases below it, indented by two spaces ("  Case" with maybe a comment on its value). Only the
# names are read; semicolons, brackets and backslashes in the comments would break the list of lines
# here, so they go first.
string(REGEX REPLACE "[][;\\]" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(suite "")
set(each OFF)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    set(each ${EACH_TEST})
    set(slow "")
    if(suite IN_LIST each_suites)
      # A clean tree has no timings of an earlier run: the slow cases are started first by their cost.
      set(each ON)
      set(slow "COST 100")
    endif()
    if(NOT each)
      add_one("${suite}" "${suite}.*" "")
    endif()
  elseif(each AND line MATCHES "^  ([^ ]+)")
    add_one("${suite}.${CMAKE_MATCH_1}" "${suite}.${CMAKE_MATCH_1}"
          "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] ${slow}")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
