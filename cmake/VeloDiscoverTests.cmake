# Registers a GoogleTest program's tests with CTest, run by ctest itself
# (the include file of velo_test) whenever the program or the list of
# shared-process suites is newer than what it registered last time.
#
# A suite named in the list runs in one process, as one CTest entry
# "<Suite>.*": its tests take a few seconds each, and the start and the
# leak check at exit of a sanitizer program cost about as much as many of
# them. Every other test is its own entry, run in a fresh process: the
# slow ones, and those that must not share a process with another test.
#
# Input variables: TEST_EXECUTABLE, CTEST_FILE, SUITES_FILE,
# WORKING_DIRECTORY, TEST_ENVIRONMENT, TEST_SERIAL, TEST_TIMEOUT.
cmake_minimum_required(VERSION 3.20)

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}\n${listing_errors}")
endif()

set(shared_suites)
if(EXISTS "${SUITES_FILE}")
  file(STRINGS "${SUITES_FILE}" lines)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line AND NOT line MATCHES "^#")
      list(APPEND shared_suites "${line}")
    endif()
  endforeach()
endif()

set(properties ENVIRONMENT "${TEST_ENVIRONMENT}")
if(TEST_SERIAL)
  list(APPEND properties RUN_SERIAL TRUE)
endif()
if(TEST_TIMEOUT)
  list(APPEND properties TIMEOUT ${TEST_TIMEOUT})
endif()

# Bracket arguments keep every character of a test's name as it is.
function(velo_entry name filter)
  set(line "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND line "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]")
  foreach(p IN LISTS properties)
    string(APPEND line " [==[${p}]==]")
  endforeach()
  # A single test that skips itself is shown as skipped; a suite run in one
  # process passes when its other tests pass.
  if(NOT filter MATCHES "\\*$")
    string(APPEND line " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
  endif()
  string(APPEND line ")\n")
  set_property(GLOBAL APPEND_STRING PROPERTY velo_ctest_script "${line}")
endfunction()

set_property(GLOBAL PROPERTY velo_ctest_script "")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
foreach(line IN LISTS lines)
  # "Suite.", "Prefix/Suite.  # TypeParam = ..." or "  Test  # GetParam() = ...".
  string(REGEX REPLACE "  #.*$" "" line "${line}")
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite IN_LIST shared_suites)
      velo_entry("${suite}.*" "${suite}.*")
    endif()
  elseif(line MATCHES "^  ([^ ]+)$" AND suite)
    set(test "${CMAKE_MATCH_1}")
    if(NOT suite IN_LIST shared_suites AND NOT test MATCHES "^DISABLED_")
      velo_entry("${suite}.${test}" "${suite}.${test}")
    endif()
  endif()
endforeach()

get_property(script GLOBAL PROPERTY velo_ctest_script)
file(WRITE "${CTEST_FILE}" "${script}")
