# How the programs are compiled and linked, apart from what they are made
# of: the linker, and position independence and debug information of the
# sanitizer builds.
include(CheckLinkerFlag)

# lld links the large debug builds several times faster than ld.bfd (a
# sanitizer test program of 1 GB in a fifth of the time). ld.bfd remains
# where lld is missing.
check_linker_flag(CXX -fuse-ld=lld VELO_HAVE_LLD)
if(VELO_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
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
