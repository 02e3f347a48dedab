# The fake transfer server must never be what limits an upload: 16 parallel
# curl -F uploads of 64 MiB each reach it at no less than 60 % of the raw
# loopback TCP copy rate measured in the same run (the agent's own goal is
# 50 %), and its peak RSS stays flat: the same after 16 x 64 MiB as after
# 16 x 4 MiB, since bodies stream through a bounded buffer.
#
# A round times the transfers, not the start of 16 curl processes (on a busy
# machine starting them takes longer than sending a GiB): the receiver is
# stopped (SIGSTOP) while the curls start and connect, each then waits for
# its "100 Continue", and the clock starts when the receiver continues.
# Beside the server, the same round against velo_bare_server shows what the
# curl clients allow at all (bodies dropped) and what the bare receive and
# write of the bytes cost (bodies written to files).
streams=16
big=$((64 * 1024 * 1024))
small=$((4 * 1024 * 1024))

raw="$("$BENCH_BIN/velo_loopback_copy" "$streams" "$big")"
bench_row "loopback TCP copy, $streams x 64 MiB (MiB/s)" "$raw" - -

server="$BENCH_BUILD/fake_transfer_server"
sink="$BENCH_BIN/velo_bare_server"

# upload_round <bytes per upload> <kind: server | drop | write>: starts the
# receiver on a fresh folder, sends the uploads at once, sets ROUND_RATE
# (MiB/s) and ROUND_RSS_MIB (the receiver's VmHWM).
upload_round() {
  local size="$1" kind="$2" dir pid port="" start end i
  local -a uploads=()
  dir="$(mktemp -d "$BENCH_TMP/fts.XXXXXX")"
  head -c "$size" /dev/urandom >"$dir/source"
  mkdir "$dir/bodies"
  # Each receiver is started as a simple command, so that $! is its own
  # process (the one stopped below).
  case "$kind" in
    server) "$server" --root "$dir/root" >"$dir/out" 2>&1 & ;;
    drop) "$sink" >"$dir/out" 2>&1 & ;;
    write) "$sink" --write "$dir/bodies" >"$dir/out" 2>&1 & ;;
  esac
  pid=$!
  port="$(bench_listening_port "$dir/out" "$pid" "$kind receiver")" || return 1
  kill -STOP "$pid"
  for i in $(seq "$streams"); do
    curl -s -S -o /dev/null -w '%{http_code}\n' --noproxy '*' --expect100-timeout 120 \
      -F _action=attachFile -F _transferId=bench -F "_orig_filename=f$i.bin" -F _folder= \
      -F "_filesize=$size" -F _start_offset=0 -F _orig_start_offset=0 -F "_end_offset=$((size - 1))" \
      -F _index=1 -F "_file=@$dir/source;filename=f$i.bin" "http://127.0.0.1:$port/transfer" >"$dir/status.$i" &
    uploads+=($!)
  done
  bench_wait_connected "$port" "$streams" || true
  start="$(date +%s.%N)"
  kill -CONT "$pid"
  wait "${uploads[@]}"
  end="$(date +%s.%N)"
  ROUND_RSS_MIB="$(awk '/^VmHWM/ { printf "%.3f", $2 / 1024 }' "/proc/$pid/status")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  for i in $(seq "$streams"); do
    [ "$(cat "$dir/status.$i")" = 200 ] || { echo "bench: upload $i to the $kind receiver failed" >&2; return 1; }
    [ "$kind" != server ] || cmp -s "$dir/source" "$dir/root/bench/files/f$i.bin" ||
      { echo "bench: upload $i differs" >&2; return 1; }
  done
  ROUND_RATE="$(awk -v b="$size" -v n="$streams" -v s="$start" -v e="$end" \
    'BEGIN { printf "%.3f", b * n / 1048576 / (e - s) }')"
  rm -rf "$dir"
}

upload_round "$small" server
small_rss="$ROUND_RSS_MIB"
upload_round "$big" server
server_rate="$ROUND_RATE"
server_rss="$ROUND_RSS_MIB"
bench_row "fake server: $streams parallel curl -F uploads of 64 MiB (MiB/s) vs loopback copy" \
  "$server_rate" "$raw" "$server_rss"
bench_row "fake server peak RSS: $streams x 64 MiB vs $streams x 4 MiB (MiB)" "$server_rss" "$small_rss" -
upload_round "$big" drop
bench_row "receiver that drops the bodies: the same uploads (MiB/s) vs loopback copy" "$ROUND_RATE" "$raw" \
  "$ROUND_RSS_MIB"
upload_round "$big" write
bench_row "fake server vs a receiver that only writes the bodies to files (MiB/s)" "$server_rate" "$ROUND_RATE" -
