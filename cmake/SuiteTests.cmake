# Registers a GoogleTest program with CTest one test suite per process. Starting a test process costs
# about a tenth of a second under the sanitizers, more than most of the tests themselves, so a process
# per test case made the sanitizer run mostly process starts. A suite's cases still share nothing but
# the process. A suite whose cases each take seconds is better spread over the cores and started
# first: name it in EACH_TEST_SUITES. EACH_TEST gives every case of a program a process of its own (a
# program that measures the heap of one case).
#
#   vandrel_discover_tests(<target> [EACH_TEST] [EACH_TEST_SUITES <suite>...] [PROPERTIES <name> <value>...])
#
# The list is read from the program after each link, as gtest_discover_tests does.
set(VANDREL_SUITE_TESTS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/suite_tests.cmake")

function(vandrel_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "EACH_TEST" "" "EACH_TEST_SUITES;PROPERTIES")
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  # Lists travel to the script joined by commas: the command line would split them at semicolons.
  string(REPLACE ";" "," each_suites "${arg_EACH_TEST_SUITES}")
  string(REPLACE ";" "," properties "${arg_PROPERTIES}")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${ctest_file}"
    COMMAND "${CMAKE_COMMAND}" "-DTEST_EXECUTABLE=$<TARGET_FILE:${target}>"
            "-DTEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}" "-DCTEST_FILE=${ctest_file}"
            "-DEACH_TEST=${arg_EACH_TEST}" "-DEACH_TEST_SUITES=${each_suites}" "-DTEST_PROPERTIES=${properties}"
            -P "${VANDREL_SUITE_TESTS_SCRIPT}"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS \"${ctest_file}\")\n"
    "  include(\"${ctest_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
