# The fake transfer server must never be what limits a download either: 16
# parallel curl range downloads that together fetch a generated 1 GiB file
# reach at least 60 % of the raw loopback TCP copy rate of the same run, and
# its peak RSS stays flat (the same for 16 x 64 MiB ranges as for 16 x 4 MiB),
# since answers stream from the source through a bounded buffer.
#
# Beside the server, the same round against velo_bare_server (which sends
# ranges from one constant buffer) shows what the curl clients allow at all.
#
# A round times the transfers, as the upload rounds do: the server is
# stopped (SIGSTOP) while the curls start, connect and send their requests,
# and the clock starts when it continues. The loopback copy moves the same
# 16 x 64 MiB and starts its clock once its streams are connected. Other
# work on the machine moves both, so they run in turns, three of each, and
# the medians are compared; the load average stands beside them. A second
# rate is the server's own window from its first to its last answer byte
# (its counters).
streams=16
big=$((1024 * 1024 * 1024))
small=$((64 * 1024 * 1024))
turns=3

server="$BENCH_BUILD/fake_transfer_server"
bare="$BENCH_BIN/velo_bare_server"
# download_round <file size> [bare]: starts the fake server on a fresh root
# (or the bare server), fetches the generated file as 16 ranges at once,
# sets ROUND_RATE and ROUND_SERVER_RATE (MiB/s; the fake server's own) and
# ROUND_RSS_MIB (server VmHWM).
download_round() {
  local size="$1" kind="${2:-server}" dir pid port="" start end i first last part
  local -a fetches=()
  dir="$(mktemp -d "$BENCH_TMP/ftd.XXXXXX")"
  # Each server is started as a simple command, so that $! is its own
  # process (the one stopped below).
  case "$kind" in
    server) "$server" --root "$dir/root" >"$dir/out" 2>&1 & ;;
    bare) "$bare" >"$dir/out" 2>&1 & ;;
  esac
  pid=$!
  port="$(bench_listening_port "$dir/out" "$pid" "$kind server")" || return 1
  part=$((size / streams))
  kill -STOP "$pid"
  for i in $(seq 0 $((streams - 1))); do
    first=$((i * part))
    last=$((first + part - 1))
    curl -s -S -o /dev/null --noproxy '*' -w '%{size_download}\n' -H "Range: bytes=$first-$last" \
      "http://127.0.0.1:$port/gen/7/$size/big.bin" >"$dir/got.$i" &
    fetches+=($!)
  done
  bench_wait_connected "$port" "$streams" || true
  start="$(date +%s.%N)"
  kill -CONT "$pid"
  wait "${fetches[@]}"
  end="$(date +%s.%N)"
  ROUND_SERVER_RATE=0
  [ "$kind" != server ] || ROUND_SERVER_RATE="$(curl -s --noproxy '*' "http://127.0.0.1:$port/_control/counters" |
    grep -o '"rangeSlice":{[^}]*}' | sed -n 's/.*"sentBytesPerSecond":\([0-9]*\).*/\1/p' |
    awk '{ printf "%.3f", $1 / 1048576 }')"
  ROUND_RSS_MIB="$(awk '/^VmHWM/ { printf "%.3f", $2 / 1024 }' "/proc/$pid/status")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  for i in $(seq 0 $((streams - 1))); do
    [ "$(cat "$dir/got.$i")" = "$part" ] || { echo "bench: range $i came short" >&2; return 1; }
  done
  ROUND_RATE="$(awk -v b="$size" -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", b / 1048576 / (e - s) }')"
  rm -rf "$dir"
}

download_round "$small"
small_rss="$ROUND_RSS_MIB"
raws=() rates=() server_rates=() bare_rates=() rss=() loads=()
for _ in $(seq "$turns"); do
  loads+=("$(bench_loadavg)")
  raws+=("$("$BENCH_BIN/velo_loopback_copy" "$streams" "$((big / streams))")")
  download_round "$big"
  rates+=("$ROUND_RATE")
  server_rates+=("${ROUND_SERVER_RATE:-0}")
  rss+=("$ROUND_RSS_MIB")
  download_round "$big" bare
  bare_rates+=("$ROUND_RATE")
done
loads+=("$(bench_loadavg)")
raw="$(bench_median "${raws[@]}")"
bench_row "loopback TCP copy, $streams x 64 MiB, median of $turns (MiB/s; each: ${raws[*]})" "$raw" - -
bench_row "fake server: $streams parallel curl range downloads of a generated 1 GiB file, median of $turns (MiB/s; each: ${rates[*]}) vs loopback copy" \
  "$(bench_median "${rates[@]}")" "$raw" "$(bench_median "${rss[@]}")"
bench_row "fake server: the same, its first-to-last answer byte window (MiB/s; each: ${server_rates[*]}) vs loopback copy" \
  "$(bench_median "${server_rates[@]}")" "$raw" -
bench_row "server that sends a constant buffer: the same downloads, median of $turns (MiB/s; each: ${bare_rates[*]}) vs loopback copy" \
  "$(bench_median "${bare_rates[@]}")" "$raw" -
bench_row "fake server peak RSS: $streams ranges of 1 GiB vs of 64 MiB (MiB)" "$(bench_median "${rss[@]}")" "$small_rss" -
bench_row "one-minute load average on $(nproc) cores during the download rounds (at each turn: ${loads[*]})" \
  "$(bench_median "${loads[@]}")" - -
