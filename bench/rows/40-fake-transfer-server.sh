# The fake transfer server must never be what limits an upload: 16 parallel
# curl -F uploads of 64 MiB each reach it at no less than 60 % of the raw
# loopback TCP copy rate measured in the same run (the agent's own goal is
# 50 %), and its peak RSS stays flat: the same after 16 x 64 MiB as after
# 16 x 4 MiB, since bodies stream through a bounded buffer.
streams=16
big=$((64 * 1024 * 1024))
small=$((4 * 1024 * 1024))

raw="$("$BENCH_BIN/velo_loopback_copy" "$streams" "$big")"
bench_row "loopback TCP copy, $streams x 64 MiB (MiB/s)" "$raw" - -

server="$BENCH_BUILD/fake_transfer_server"
# upload_round <bytes per upload>: starts a server on a fresh root, sends the
# uploads at once, sets ROUND_RATE (MiB/s) and ROUND_RSS_MIB (server VmHWM).
upload_round() {
  local size="$1" dir pid port="" start end i
  local -a uploads=()
  dir="$(mktemp -d "$BENCH_TMP/fts.XXXXXX")"
  head -c "$size" /dev/urandom >"$dir/source"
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
  start="$(date +%s.%N)"
  for i in $(seq "$streams"); do
    curl -s -S -o /dev/null --noproxy '*' \
      -F _action=attachFile -F _transferId=bench -F "_orig_filename=f$i.bin" -F _folder= \
      -F "_filesize=$size" -F _start_offset=0 -F _orig_start_offset=0 -F "_end_offset=$((size - 1))" \
      -F _index=1 -F "_file=@$dir/source;filename=f$i.bin" "http://127.0.0.1:$port/transfer" &
    uploads+=($!)
  done
  wait "${uploads[@]}"
  end="$(date +%s.%N)"
  ROUND_RSS_MIB="$(awk '/^VmHWM/ { printf "%.3f", $2 / 1024 }' "/proc/$pid/status")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  for i in $(seq "$streams"); do
    cmp -s "$dir/source" "$dir/root/bench/files/f$i.bin" || { echo "bench: upload $i differs" >&2; return 1; }
  done
  ROUND_RATE="$(awk -v b="$size" -v n="$streams" -v s="$start" -v e="$end" \
    'BEGIN { printf "%.3f", b * n / 1048576 / (e - s) }')"
  rm -rf "$dir"
}

upload_round "$small"
small_rss="$ROUND_RSS_MIB"
upload_round "$big"
bench_row "fake server: $streams parallel curl -F uploads of 64 MiB (MiB/s) vs loopback copy" \
  "$ROUND_RATE" "$raw" "$ROUND_RSS_MIB"
bench_row "fake server peak RSS: $streams x 64 MiB vs $streams x 4 MiB (MiB)" "$ROUND_RSS_MIB" "$small_rss" -
