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

# bench_job <driver> <request file> <scratch folder>: one run of a job
# driver (download_job_driver, upload_job_driver) under velo_measure,
# bounded to 120 s; sets JOB_RSS_MIB (its peak RSS) and JOB_STATE (the state
# it ended in, "timed out" when it printed none).
bench_job() {
  local line
  "$BENCH_BIN/velo_measure" timeout 120 "$1" "$2" >"$3/job.state" 2>"$3/job.err" || true
  line="$(grep '^measure' "$3/job.err" | tail -n 1)" || true
  [ -n "$line" ] || { echo "bench: no measurement for $1 $2" >&2; return 1; }
  JOB_RSS_MIB="$(awk -v k="$(cut -f3 <<<"$line")" 'BEGIN { printf "%.3f", k / 1024 }')"
  JOB_STATE="$(sed -n 's/^state \([a-z]*\)$/\1/p' "$3/job.state" | tail -n 1)"
  JOB_STATE="${JOB_STATE:-timed out}"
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

# bench_wait_output <file> <sed -n script>: waits up to 10 s for a started
# program's output file to hold its start line and prints what the script
# takes from it; fails when it did not come.
bench_wait_output() {
  local value
  for _ in $(seq 100); do
    value="$(sed -n "$2" "$1")"
    if [ -n "$value" ]; then
      printf '%s\n' "$value"
      return 0
    fi
    sleep 0.1
  done
  return 1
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

# bench_install_agent <root> [no-tray]: lays the agent down in a fresh
# service root (scripts/install.sh of the bench build) with VELOTRA_ROOT
# exported, and takes the install layout from what the install reports, the
# one place every row reads it from: BENCH_DATA (the configuration and data
# folder), BENCH_PROGRAM_FOLDER (the program folder every account runs the
# tray program from), BENCH_TRAY (the tray program in it) and BENCH_PORTS
# (the port folder). A row that must run without a tray says "no-tray": the
# tray program is not left in the program folder, and the service, which
# starts a tray only from there, starts none.
bench_install_agent() {
  local log="$1/install.log" name
  mkdir -p "$1"
  export VELOTRA_ROOT="$1"
  "$VELO_ROOT_DIR/scripts/install.sh" "$BENCH_BUILD" >"$log" ||
    { cat "$log" >&2; echo "bench: install.sh failed" >&2; return 1; }
  BENCH_DATA="$(bench_install_reported "$log" "configuration and data folder")"
  BENCH_PROGRAM_FOLDER="$(bench_install_reported "$log" "program folder")"
  BENCH_PORTS="$(bench_install_reported "$log" "port folder")"
  BENCH_TRAY="$(bench_install_reported "$log" velotray)"
  for name in BENCH_DATA BENCH_PROGRAM_FOLDER BENCH_PORTS BENCH_TRAY; do
    [ -n "${!name}" ] || { echo "bench: install.sh reported no $name (see $log)" >&2; return 1; }
  done
  case "${2:-}" in
    "") ;;
    no-tray) rm -f "$BENCH_TRAY" ;;
    *) echo "bench: bench_install_agent: unknown option $2" >&2; return 1 ;;
  esac
}

# bench_install_reported <install log> <what>: the path scripts/install.sh
# reported for <what> ("program folder", "velotray", ...).
bench_install_reported() { sed -n "s/^$2: \(.*\) ([a-z]*)\$/\1/p" "$1" | tail -n 1; }

# bench_free_port: a loopback port no socket holds now.
bench_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# bench_start_page_scene <folder>: the fake transfer server on <folder>/root
# and a service root at <folder>/service-root for velosvc; sets server_pid,
# svc_pid (empty until bench_start_page_agent), root, url (the server's
# "http://127.0.0.1:<port>/") and an EXIT trap that stops them all.
bench_start_page_scene() {
  "$BENCH_BUILD/fake_transfer_server" --root "$1/root" >"$1/out" 2>&1 &
  server_pid=$!
  svc_pid=""
  root="$1/service-root"
  trap bench_stop_page_scene EXIT
  url="http://127.0.0.1:$(bench_listening_port "$1/out" "$server_pid" "fake transfer server")/" || return 1
}
bench_stop_page_scene() {
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null || true; fi
  kill "$server_pid" 2>/dev/null || true
  bench_stop_root_processes "$root"
}

# bench_start_page_agent <origin>: installs the agent in the scene's root
# without a tray and starts velosvc with its local HTTP server on a free port
# for pages of <origin>; sets port and svc_pid and waits (at most 30 s)
# until "/info" answers.
bench_start_page_agent() {
  bench_install_agent "$root" no-tray || return 1
  port="$(bench_free_port)"
  printf '{"listening_ports":"%s","ssl_port":"0","websocket_server_port":0,"fallback_ports":false,"allowed_origins":["%s"]}\n' \
    "$port" "$1" >"$BENCH_DATA/server.conf"
  "$BENCH_BUILD/velosvc" -consoleStart >"$root/velosvc.out" 2>&1 </dev/null &
  svc_pid=$!
  for _ in $(seq 300); do
    curl -s -o /dev/null --noproxy '*' "http://127.0.0.1:$port/info" && return 0
    sleep 0.1
  done
  echo "bench: velosvc's local server did not answer" >&2
  return 1
}

# bench_root_processes <root>: the pids of the programs started in a
# service root (velosvc, the tray and the watchdog it starts): only they
# have the root in their environment.
bench_root_processes() { grep -lszxF "VELOTRA_ROOT=$1" /proc/[0-9]*/environ | cut -d/ -f3; }

# bench_stop_root_processes <root>: ends them all (the watchdog velosvc
# starts outlives velosvc's stop and an uninstall).
bench_stop_root_processes() {
  local pid
  for pid in $(bench_root_processes "$1"); do kill -9 "$pid" 2>/dev/null || true; done
}

# bench_group_bound <row group script>: the seconds the group may run:
# VELO_BENCH_BOUND when set, else its "# time bound: <seconds>" line, else
# 600.
bench_group_bound() {
  local bound
  bound="${VELO_BENCH_BOUND:-$(sed -n 's/^# time bound: *\([0-9][0-9]*\).*/\1/p' "$1" | head -n 1)}"
  echo "${bound:-600}"
}

# bench_status_mib <pid> <field>: a memory figure of /proc/<pid>/status
# (VmRSS, VmHWM, ...) in MiB.
bench_status_mib() { awk -v k="$2:" '$1 == k { printf "%.3f", $2 / 1024 }' "/proc/$1/status"; }

# bench_turns [default]: how many turns a row group that takes medians runs
# (each turn runs every transfer of the group once, so that a figure and its
# references see the same load): VELO_BENCH_TURNS, else the group's default,
# else 3.
bench_turns() { echo "${VELO_BENCH_TURNS:-${1:-3}}"; }

# Figures kept over the turns of a group, by key: seconds and peak RSS MiB,
# space-separated.
declare -A BENCH_KEPT_SECONDS=() BENCH_KEPT_RSS=()

# bench_keep <key> [seconds] [RSS MiB]: keeps a turn's figures (by default
# those of the last bench_measure).
bench_keep() {
  BENCH_KEPT_SECONDS[$1]+="${2:-$MEASURE_SECONDS} "
  BENCH_KEPT_RSS[$1]+="${3:-$MEASURE_RSS_MIB} "
}

# bench_kept_seconds <key>, bench_kept_rss <key>: the medians of the turns.
bench_kept_seconds() { bench_median ${BENCH_KEPT_SECONDS[$1]}; }
bench_kept_rss() { bench_median ${BENCH_KEPT_RSS[$1]}; }

# bench_rate <bytes> <seconds>: MiB/s.
bench_rate() { awk -v b="$1" -v s="$2" 'BEGIN { if (s == 0 || s == "-") print "-"; else printf "%.3f", b / 1048576 / s }'; }

# bench_file_loopback <source file>: one turn of the file-to-file loopback
# reference of that file (velo_file_loopback: sendfile to a receiver that
# writes the bytes at their offsets) with one stream and with four, kept as
# "loopback1" and "loopback4"; checks each copy and removes it.
bench_file_loopback() {
  local copy="$1.loopback" line streams
  for streams in 1 4; do
    line="$("$BENCH_BIN/velo_file_loopback" "$1" "$copy" "$streams")" || { rm -f "$copy"; return 1; }
    cmp -s "$1" "$copy" || { echo "bench: the file-to-file copy differs" >&2; rm -f "$copy"; return 1; }
    rm -f "$copy"
    bench_keep "loopback$streams" "$(cut -f1 <<<"$line")" -
  done
}

# bench_file_loopback_rows <bytes>: the rows of the kept file-to-file
# turns; sets FILE_LOOPBACK_RATE4, the four-stream rate (MiB/s) the
# transfers stand beside.
bench_file_loopback_rows() {
  local streams
  for streams in 1 4; do
    bench_row "file-to-file loopback copy of $(bench_size "$1"), $streams stream(s) (MiB/s)" \
      "$(bench_rate "$1" "$(bench_kept_seconds "loopback$streams")")" - -
  done
  FILE_LOOPBACK_RATE4="$(bench_rate "$1" "$(bench_kept_seconds loopback4)")"
}

# bench_size <bytes>: "1 GiB", "64 MiB", ...
bench_size() {
  awk -v b="$1" 'BEGIN { if (b >= 1073741824 && b % 1073741824 == 0) print b / 1073741824 " GiB";
    else print b / 1048576 " MiB" }'
}

# bench_transfer_rows <name> <key> <bytes> <reference seconds> <reference
# name> <RSS bound MiB>: a transfer's kept turns beside a tool's time, the
# file-to-file four-stream rate (bench_file_loopback_rows first) and its
# memory bound.
bench_transfer_rows() {
  local name="$1" key="$2" bytes="$3" seconds rss
  seconds="$(bench_kept_seconds "$key")"
  rss="$(bench_kept_rss "$key")"
  bench_row "$name (s) vs $5" "$seconds" "$4" "$rss"
  bench_row "$name (MiB/s) vs file-to-file, 4 streams" "$(bench_rate "$bytes" "$seconds")" "$FILE_LOOPBACK_RATE4" -
  bench_row "$name peak RSS (MiB) vs its bound" "$rss" "$6" -
}

# bench_faults <server base URL> <script>: sets the fake transfer server's
# fault script; <script> is curl's --data-binary argument (a text, or
# @<file>).
bench_faults() {
  local status
  status="$(curl -s -o /dev/null -w '%{http_code}' --noproxy '*' -X POST --data-binary "$2" "$1/_control/faults")"
  [ "$status" = 200 ] || { echo "bench: the fault script was refused ($status)" >&2; return 1; }
}

# bench_start_fake_transfer_server <folder>: starts the fake transfer server
# on <folder>/root and waits for it; sets FAKE_SERVER_PID and
# FAKE_SERVER_PORT, and an EXIT trap that stops the server and removes the
# folder (with its big files) however the group ends.
bench_start_fake_transfer_server() {
  "$BENCH_BUILD/fake_transfer_server" --root "$1/root" >"$1/out" 2>&1 &
  FAKE_SERVER_PID=$!
  # shellcheck disable=SC2064 # the pid and folder are fixed now
  trap "kill $FAKE_SERVER_PID 2>/dev/null || true; rm -rf '$1'" EXIT
  FAKE_SERVER_PORT="$(bench_listening_port "$1/out" "$FAKE_SERVER_PID" "fake transfer server")"
}
