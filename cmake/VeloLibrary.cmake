# velo_library(<target> <folder> <link deps...>)
# One static library per subsystem folder; every .cpp directly in the folder
# is a source, so adding a class is adding its two files. Sub-folders that are
# subsystems of their own ("transfer/model") are libraries of their own.
function(velo_library target folder)
  file(GLOB sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    set(sources ${CMAKE_CURRENT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} STATIC ${sources})
  target_link_libraries(${target} PUBLIC ${ARGN})
endfunction()

# velo_test_helpers(<target> <sources...> LINK <link deps...>)
# A static library of test helpers (fixtures, clients of the agent's doors)
# that several test programs share: compiled once and linked by each,
# instead of each compiling the sources again. A test program whose own
# folder holds one of the sources leaves it out of its sources (velo_test)
# and takes it from the library. Define helpers before the test programs.
function(velo_test_helpers target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINK")
  add_library(${target} STATIC ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PUBLIC ${arg_LINK} GTest::gtest)
  set_property(GLOBAL APPEND PROPERTY VELO_TEST_HELPER_SOURCES ${arg_UNPARSED_ARGUMENTS})
endfunction()

# velo_test(<target> <folder> <link deps...>)
# One GoogleTest program per tests/ folder, registered with CTest test by
# test, or suite by suite for the suites that share one process.
function(velo_test target folder)
  file(GLOB sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  get_property(shared GLOBAL PROPERTY VELO_TEST_HELPER_SOURCES)
  if(shared)
    list(REMOVE_ITEM sources ${shared})
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARGN} velo_testsupport GTest::gmock GTest::gtest_main Threads::Threads)
  # VELO_TEST_SERIAL_<target>: its tests must not run beside any other test.
  # VELO_TEST_TIMEOUT_<target>: its tests run longer than the suite's
  # default time-out on a loaded machine.
  velo_register_tests(${target} "${CMAKE_BINARY_DIR}" "VELO_BIN_DIR=${CMAKE_BINARY_DIR}"
    "${VELO_TEST_SERIAL_${target}}" "${VELO_TEST_TIMEOUT_${target}}")
endfunction()

# velo_register_tests(<target> <working dir> <environment> <serial> <timeout>)
# Lists the program's tests after each link and registers them with CTest
# (cmake/VeloDiscoverTests.cmake says how). ctest lists them again itself
# when the list of shared-process suites changed after the last listing.
function(velo_register_tests target workdir environment serial timeout)
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake")
  set(suites "${PROJECT_SOURCE_DIR}/tests/shared-process-suites.txt")
  set(args
    -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
    -D "CTEST_FILE=${ctest_file}"
    -D "SUITES_FILE=${suites}"
    -D "WORKING_DIRECTORY=${workdir}"
    -D "TEST_ENVIRONMENT=${environment}"
    -D "TEST_SERIAL=${serial}"
    -D "TEST_TIMEOUT=${timeout}"
    -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/VeloDiscoverTests.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} ${args}
    BYPRODUCTS "${ctest_file}"
    VERBATIM)
  set(quoted)
  foreach(a IN LISTS args)
    string(APPEND quoted " [==[${a}]==]")
  endforeach()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(EXISTS [==[$<TARGET_FILE:${target}>]==])
  if([==[${suites}]==] IS_NEWER_THAN [==[${ctest_file}]==] OR
     [==[$<TARGET_FILE:${target}>]==] IS_NEWER_THAN [==[${ctest_file}]==])
    execute_process(COMMAND [==[${CMAKE_COMMAND}]==]${quoted} RESULT_VARIABLE listed)
    if(NOT listed EQUAL 0)
      message(FATAL_ERROR [==[listing the tests of ${target} failed]==])
    endif()
  endif()
  include([==[${ctest_file}]==])
else()
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
