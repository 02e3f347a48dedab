# Helpers for bench/run.sh and its row groups (bench/rows/*.sh). Sourced, not
# run. Every figure is printed by bench_row as one tab-separated line:
#   name, ours, reference, ratio ours/reference, peak RSS MiB
# with "-" where a figure has no reference or no RSS of its own.

# bench_row <name> <ours> <reference or -> <peak RSS MiB or ->
bench_row() {
  local name="$1" ours="$2" ref="$3" rss="$4" ratio="-"
  if [ "$ref" != "-" ] && [ "$ours" != "-" ]; then
    ratio="$(awk -v a="$ours" -v b="$ref" 'BEGIN { if (b == 0) print "-"; else printf "%.3f", a / b }')"
    ref="$(bench_num "$ref")"
  fi
  [ "$ours" = "-" ] || ours="$(bench_num "$ours")"
  [ "$rss" = "-" ] || rss="$(bench_num "$rss")"
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$ours" "$ref" "$ratio" "$rss"
}

# A number with a decimal point (three places).
bench_num() { awk -v v="$1" 'BEGIN { printf "%.3f", v }'; }

# bench_median <numbers...>: the median of the arguments.
bench_median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2];
    else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# bench_measure <program> [arguments...]: runs the program under velo_measure
# with its output thrown away; sets MEASURE_SECONDS and MEASURE_RSS_MIB.
bench_measure() {
  local line
  line="$("$BENCH_BIN/velo_measure" "$@" 2>&1 >/dev/null | grep '^measure' | tail -n 1)" || true
  if [ -z "$line" ]; then
    echo "bench: no measurement for: $*" >&2
    return 1
  fi
  MEASURE_SECONDS="$(cut -f2 <<<"$line")"
  MEASURE_RSS_MIB="$(awk -v k="$(cut -f3 <<<"$line")" 'BEGIN { printf "%.3f", k / 1024 }')"
}

# bench_gbench <program> <benchmark name> [repetitions]: runs one Google
# Benchmark of a program in a process of its own (so that its peak RSS is its
# own), five repetitions unless given. The name is a pattern: where it names
# several (for example "Encrypt/(1|64)"), their repetitions run interleaved
# in random order, so that a figure and its reference see the same machine
# load. Sets GB_CSV (the median rows and their header) and GB_RSS_MIB.
bench_gbench() {
  local program="$1" name="$2" repetitions="${3:-5}" out
  out="$(mktemp)"
  "$BENCH_BIN/velo_measure" "$BENCH_BIN/$program" --benchmark_filter="^${name}\$" \
    --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_format=csv >"$out" 2>"$out.err" || {
      echo "bench: $program $name failed:" >&2
      cat "$out.err" >&2
      rm -f "$out" "$out.err"
      return 1
    }
  GB_CSV="$(awk '/^name,/ { print } /_median"?,/ { print }' "$out")"
  GB_RSS_MIB="$(awk -F'\t' '/^measure/ { printf "%.3f", $3 / 1024 }' "$out.err")"
  rm -f "$out" "$out.err"
}

# bench_field <column> [benchmark]: a column of a median row of the last
# bench_gbench (real_time, cpu_time, or a user counter's name), of the named
# benchmark or else the first. Times are in the unit the benchmark set (ns
# unless it chose another).
bench_field() {
  # Google Benchmark quotes the names of user counters in the header.
  awk -F, -v col="$1" -v row="${2:-}" 'NR == 1 { for (i = 1; i <= NF; ++i) { gsub(/"/, "", $i); if ($i == col) c = i }; next }
    c && (row == "" || $1 == "\"" row "_median\"") { print $c; exit }' <<<"$GB_CSV"
}

# bench_connected <port>: established client connections to that loopback
# port.
bench_connected() {
  awk -v port="$(printf '%04X' "$1")" 'NR > 1 && $4 == "01" { split($3, a, ":"); if (a[2] == port) n++ }
    END { print n + 0 }' /proc/net/tcp
}

# bench_wait_connected <port> <count>: waits (at most 30 s) until that many
# clients are connected to the port.
bench_wait_connected() {
  for _ in $(seq 600); do
    [ "$(bench_connected "$1")" -ge "$2" ] && return 0
    sleep 0.05
  done
  return 1
}

# bench_listening_port <output file> <pid> <what>: waits (at most 10 s) for
# a server's "listening http://127.0.0.1:<port>/" line and prints the port;
# else stops the server and fails.
bench_listening_port() {
  local port=""
  for _ in $(seq 100); do
    port="$(sed -n 's#^listening http://127.0.0.1:\([0-9]*\)/$#\1#p' "$1")"
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.1
  done
  kill "$2" 2>/dev/null
  echo "bench: the $3 did not start" >&2
  return 1
}

# bench_loadavg: the one-minute load average, printed beside rates that
# other work on the machine moves.
bench_loadavg() { cut -d' ' -f1 /proc/loadavg; }
