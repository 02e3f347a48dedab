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
#
# Exit status 0 only when every group ran to its end and printed its rows;
# otherwise the groups that did not are named on stderr at the end and the
# status is 1 (also when the pattern names no group).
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
printed="$BENCH_TMP/.group-rows"
failed=()
ran=0
for group in "$here"/bench/rows/*.sh; do
  [ -e "$group" ] || continue
  case "$(basename "$group")" in *"$pattern"*) ;; *) continue ;; esac
  name="$(basename "$group" .sh)"
  ran=$((ran + 1))
  # Each group runs in a shell of its own under its time bound: a failing
  # group reports itself, one that runs past its bound is stopped with
  # everything it started (timeout signals its whole process group) and
  # reported as such, and the others still run. Its rows are kept in a file
  # (a pipe would wait for whatever it left running) and go on to the table
  # once it ends.
  bound="$(bench_group_bound "$group")"
  status=0
  timeout --kill-after=15 "$bound" \
    bash -euo pipefail -c 'source "$BENCH_LIB"; source "$1"' group "$group" >"$printed" || status=$?
  cat "$printed"
  case "$status" in
    0)
      if [ ! -s "$printed" ]; then
        echo "bench: row group $name printed no row" >&2
        failed+=("$name (no row)")
      fi ;;
    124 | 137)
      echo "bench: row group $name stopped: it ran past its bound of $bound s" >&2
      bench_row "row group $name stopped at its time bound (s)" "$bound" - -
      failed+=("$name (stopped at its bound of $bound s)") ;;
    *)
      echo "bench: row group $name failed (exit status $status)" >&2
      failed+=("$name (exit status $status)") ;;
  esac
done
if [ "$ran" -eq 0 ]; then
  echo "bench: no row group in bench/rows matches '$pattern'" >&2
  exit 1
fi
if [ "${#failed[@]}" -gt 0 ]; then
  echo "bench: ${#failed[@]} of $ran row group(s) did not run to their end:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
