#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer (build/tsan) and runs them; a data
# race or lock-order report fails the test that caused it. Extra arguments go
# to ctest (for example -R TransferInfoDBManager). VELO_TSAN_TARGETS limits
# the build to the named targets (for example "store_tests").
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$("$here/scripts/setup.sh" tsan "$here/build/tsan" | tail -n 1)"
targets=()
for t in ${VELO_TSAN_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@")
