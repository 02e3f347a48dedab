#!/usr/bin/env bash
# Builds the benchmarks in their own release build folder (build/bench), runs
# every row group in bench/rows/ in name order and prints one table, one line
# per figure, tab-separated:
#   name  ours  reference  ratio(ours/reference)  peak RSS MiB
# "-" stands where a figure has no reference. Not part of the test command.
#
# usage: bench/run.sh [row-group pattern]   (e.g. bench/run.sh log)
# A row group is a script bench/rows/NN-name.sh, sourced with bench/lib.sh's
# helpers and BENCH_BIN, BENCH_BUILD, BENCH_TMP and VELO_ROOT_DIR set; it
# prints its rows with bench_row. Add rows by adding a group (or a line to
# one). Large files go to BENCH_TMP (tmpfs when /dev/shm is there), which is
# removed at the end.
#
# Every group runs under a time bound: 600 s, or the seconds its script
# names in a line "# time bound: <seconds>", or VELO_BENCH_BOUND (seconds)
# for every group when that is set. A group past its bound is stopped and
# its row says so.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
pattern="${1:-}"

BENCH_BUILD="$("$here/scripts/setup.sh" bench "$here/build/bench" | tail -n 1)"
cmake --build "$BENCH_BUILD" -j "${VELO_BENCH_JOBS:-4}" >&2
BENCH_BIN="$BENCH_BUILD/bench"
VELO_ROOT_DIR="$here"
tmp_parent=/dev/shm
[ -d "$tmp_parent" ] && [ -w "$tmp_parent" ] || tmp_parent="${TMPDIR:-/tmp}"
BENCH_TMP="$(mktemp -d "$tmp_parent/velo-bench.XXXXXX")"
trap 'rm -rf "$BENCH_TMP"' EXIT
export BENCH_BIN BENCH_BUILD BENCH_TMP VELO_ROOT_DIR

BENCH_LIB="$here/bench/lib.sh"
export BENCH_LIB
# shellcheck source=bench/lib.sh
source "$BENCH_LIB"

printf 'name\tours\treference\tratio\tpeak_rss_mib\n'
for group in "$here"/bench/rows/*.sh; do
  [ -e "$group" ] || continue
  case "$(basename "$group")" in *"$pattern"*) ;; *) continue ;; esac
  # Each group runs in a shell of its own under its time bound: a failing
  # group reports itself, one that runs past its bound is stopped with
  # everything it started (timeout signals its whole process group) and
  # reported as such, and the others still run.
  bound="$(bench_group_bound "$group")"
  status=0
  timeout --kill-after=15 "$bound" \
    bash -euo pipefail -c 'source "$BENCH_LIB"; source "$1"' group "$group" || status=$?
  case "$status" in
    0) ;;
    124 | 137)
      echo "bench: row group $(basename "$group") stopped: it ran past its bound of $bound s" >&2
      bench_row "row group $(basename "$group" .sh) stopped at its time bound (s)" "$bound" - - ;;
    *) echo "bench: row group $(basename "$group") failed" >&2 ;;
  esac
done
