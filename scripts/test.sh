#!/usr/bin/env bash
# Sets up (packages, configure), builds the sanitizer test build and runs
# every test. Extra arguments go to ctest (for example -R Json).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$("$here/scripts/setup.sh" test "$here/build/test" | tail -n 1)"
cmake --build "$build"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:suppressions=$here/scripts/asan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$here/scripts/lsan.supp"
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@")
# Parsers of outside input also get a short fuzzing run (a few seconds per
# target, four targets); a finding fails.
# Skipped when ctest was asked for a subset.
if [ "$#" -eq 0 ]; then
  "$here/scripts/fuzz.sh" "${VELO_FUZZ_SECONDS:-6}" "$here/build/fuzz"
fi
