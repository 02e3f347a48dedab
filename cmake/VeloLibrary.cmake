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
# One GoogleTest program per tests/ folder, registered test by test with CTest.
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
  # A test program whose tests must not run beside any other test.
  set(lock)
  if(VELO_TEST_SERIAL_${target})
    set(lock RUN_SERIAL TRUE)
  endif()
  # A test program with tests that run longer than the suite's default
  # time-out on a loaded machine gets its own.
  if(VELO_TEST_TIMEOUT_${target})
    list(APPEND lock TIMEOUT ${VELO_TEST_TIMEOUT_${target}})
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ENVIRONMENT "VELO_BIN_DIR=${CMAKE_BINARY_DIR}" ${lock}
    DISCOVERY_TIMEOUT 60)
endfunction()
