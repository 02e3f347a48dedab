# cmake -DPROGRAM=<file> -DDEBUG_DIR=<dir> -DOBJCOPY=<objcopy> -DREADELF=<readelf>
#       -P SplitDebug.cmake
# Run after each link of an optimised program (velo_split_debug in
# VeloToolchain.cmake): its debug information goes to <program>.debug, the
# program is stripped and names that file (debug link), and a copy of the
# debug file is laid down under <DEBUG_DIR>/.build-id/ by the program's
# build id.
foreach(var PROGRAM DEBUG_DIR OBJCOPY READELF)
  if(NOT ${var})
    message(FATAL_ERROR "SplitDebug.cmake: ${var} not given")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "SplitDebug.cmake: ${ARGN} failed (${status}): ${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(debug "${PROGRAM}.debug")
get_filename_component(debug_name "${debug}" NAME)
get_filename_component(folder "${PROGRAM}" DIRECTORY)

run(${READELF} -n "${PROGRAM}")
if(NOT run_output MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "SplitDebug.cmake: ${PROGRAM} has no build id")
endif()
set(by_id "${DEBUG_DIR}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")

# The debug file keeps the symbol tables and every debug section; its
# sections are compressed (addr2line and gdb read them so).
run(${OBJCOPY} --only-keep-debug --compress-debug-sections=zlib "${PROGRAM}" "${debug}")
# The link is made from the program's folder, so that the debug link names
# the file without a folder and the program finds it beside itself.
run(${OBJCOPY} --strip-all "--add-gnu-debuglink=${debug_name}" "${PROGRAM}" "${PROGRAM}.stripped"
    WORKING_DIRECTORY "${folder}")
file(RENAME "${PROGRAM}.stripped" "${PROGRAM}")

get_filename_component(by_id_folder "${by_id}" DIRECTORY)
file(MAKE_DIRECTORY "${by_id_folder}")
file(REMOVE "${by_id}")
file(CREATE_LINK "${debug}" "${by_id}" COPY_ON_ERROR)

# The debug files of the program's last three links stay (<program>.ids
# lists them, newest first), so that a crash report of a program installed
# from one of the builds before is still read; older ones go.
get_filename_component(name "${PROGRAM}" NAME)
set(index "${DEBUG_DIR}/${name}.ids")
set(kept "${by_id}")
if(EXISTS "${index}")
  file(STRINGS "${index}" earlier)
  foreach(file IN LISTS earlier)
    list(LENGTH kept count)
    if(file STREQUAL by_id)
      continue()
    elseif(count LESS 3)
      list(APPEND kept "${file}")
    else()
      file(REMOVE "${file}")
    endif()
  endforeach()
endif()
list(JOIN kept "\n" lines)
file(WRITE "${index}" "${lines}\n")
