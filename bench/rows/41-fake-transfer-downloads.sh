# The fake transfer server must never be what limits a download either: 16
# parallel curl range downloads that together fetch a generated 1 GiB file
# reach at least 60 % of the raw loopback TCP copy rate of the same run, and
# its peak RSS stays flat (the same for 16 x 64 MiB ranges as for 16 x 4 MiB),
# since answers stream from the source through a bounded buffer. Two rates:
# the wall clock from the first curl's start to the last one's end (it
# includes starting 16 curl processes), and the server's own window from its
# first to its last answer byte (its counters).
streams=16
big=$((1024 * 1024 * 1024))
small=$((64 * 1024 * 1024))

raw="$("$BENCH_BIN/velo_loopback_copy" "$streams" "$((big / streams))")"
bench_row "loopback TCP copy, $streams x 64 MiB (MiB/s)" "$raw" - -

server="$BENCH_BUILD/fake_transfer_server"
# download_round <file size>: starts a server on a fresh root, fetches the
# generated file as 16 ranges at once, sets ROUND_RATE and ROUND_SERVER_RATE
# (MiB/s) and ROUND_RSS_MIB (server VmHWM).
download_round() {
  local size="$1" dir pid port="" start end i first last part
  local -a fetches=()
  dir="$(mktemp -d "$BENCH_TMP/ftd.XXXXXX")"
  "$server" --root "$dir/root" >"$dir/out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    port="$(sed -n 's#^listening http://127.0.0.1:\([0-9]*\)/$#\1#p' "$dir/out")"
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    kill "$pid" 2>/dev/null
    echo "bench: fake_transfer_server did not start" >&2
    return 1
  fi
  part=$((size / streams))
  start="$(date +%s.%N)"
  for i in $(seq 0 $((streams - 1))); do
    first=$((i * part))
    last=$((first + part - 1))
    curl -s -S -o /dev/null --noproxy '*' -w '%{size_download}\n' -H "Range: bytes=$first-$last" \
      "http://127.0.0.1:$port/gen/7/$size/big.bin" >"$dir/got.$i" &
    fetches+=($!)
  done
  wait "${fetches[@]}"
  end="$(date +%s.%N)"
  ROUND_SERVER_RATE="$(curl -s --noproxy '*' "http://127.0.0.1:$port/_control/counters" |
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
download_round "$big"
bench_row "fake server: $streams parallel curl range downloads of a generated 1 GiB file (MiB/s) vs loopback copy" \
  "$ROUND_RATE" "$raw" "$ROUND_RSS_MIB"
bench_row "fake server: the same, its first-to-last answer byte window (MiB/s) vs loopback copy" \
  "${ROUND_SERVER_RATE:--}" "$raw" -
bench_row "fake server peak RSS: $streams ranges of 1 GiB vs of 64 MiB (MiB)" "$ROUND_RSS_MIB" "$small_rss" -
