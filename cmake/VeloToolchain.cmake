# How the programs are compiled and linked, apart from what they are made
# of: the linker, position independence and debug information of the
# sanitizer builds, and the optimised programs' debug information kept
# apart from them.
include(CheckLinkerFlag)

# lld links the large debug builds several times faster than ld.bfd (a
# sanitizer test program of 1 GB in a fifth of the time). ld.bfd remains
# where lld is missing.
check_linker_flag(CXX -fuse-ld=lld VELO_HAVE_LLD)
if(VELO_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# Every program carries a build id, by which its separate debug file is
# found (see velo_split_debug below).
add_link_options(-Wl,--build-id=sha1)

# The sanitizer programs are linked at a fixed address: a position
# independent one spends seconds of every start relocating the millions of
# pointers in the sanitizers' records (ASan and UBSan data), and every test
# is a process start of a program of up to 1 GB. ThreadSanitizer needs
# position independent programs, and the other builds keep them.
if(VELO_SANITIZE)
  add_compile_options(-fno-pie)
  add_link_options(-no-pie)
endif()

# The sanitizer build's debug information: line tables and function names
# (-g1), which is what a sanitizer report or a crash backtrace shows; full
# information (-g, variables and types for a debugger) makes every compile
# about a tenth slower and the test programs several times larger.
set(VELO_SANITIZE_DEBUG_INFO -g1 CACHE STRING "Debug information option of the sanitizer build")
if(VELO_SANITIZE)
  add_compile_options(${VELO_SANITIZE_DEBUG_INFO})
endif()

# velo_split_debug(<executable>)
# For the programs the install step lays down (velosvc, velomgr, velotray,
# veloinstall) when VELO_SPLIT_DEBUG is on.
# Moves the program's debug information into <program>.debug beside it and
# links the two by build id and debug link: the program itself carries no
# debug information and no symbol table (the install step copies it as it
# is), and a copy of the debug file is kept as
#   <build>/debug/.build-id/<first two hex digits>/<the rest>.debug
# the layout gdb's "set debug-file-directory <build>/debug" and
# scripts/crash-report.sh read, so that a crash report of an installed
# program still names its functions and lines. Done after every link.
# The sanitizer builds keep it in the programs, where the sanitizers'
# reports read it.
set(velo_split_default ON)
if(VELO_SANITIZE OR VELO_TSAN)
  set(velo_split_default OFF)
endif()
option(VELO_SPLIT_DEBUG "Keep the programs' debug information in separate files" ${velo_split_default})
function(velo_split_debug target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DDEBUG_DIR=${CMAKE_BINARY_DIR}/debug
            -DOBJCOPY=${CMAKE_OBJCOPY} -DREADELF=${CMAKE_READELF}
            -P ${PROJECT_SOURCE_DIR}/cmake/SplitDebug.cmake
    VERBATIM)
endfunction()
