# The agent's own upload against the fake transfer server, in one run with
# its references: the raw loopback TCP copy rate, and curl -F sending the
# same 1 GiB file as one attachFile. The agent (upload_job_driver: one
# upload job, default slice size, 4 sessions) must take at most 0.83x curl's
# time and reach at least 50 % of the loopback rate; its peak RSS must stay
# within 64 MiB + sessions x slice size. The bytes the server received twice
# (slices sent again) are printed beside it.
size=$((1024 * 1024 * 1024))
sessions=4
slice=2097152

raw="$("$BENCH_BIN/velo_loopback_copy" 1 "$size")"
bench_row "loopback TCP copy, 1 x 1 GiB (MiB/s)" "$raw" - -

server="$BENCH_BUILD/fake_transfer_server"
driver="$BENCH_BUILD/upload_job_driver"
dir="$(mktemp -d "$BENCH_TMP/agent.XXXXXX")"
head -c "$size" /dev/urandom >"$dir/source.bin"
"$server" --root "$dir/root" >"$dir/out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
url=""
for _ in $(seq 100); do
  url="$(sed -n 's#^listening \(http://127.0.0.1:[0-9]*/\)$#\1#p' "$dir/out")"
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "bench: the fake transfer server did not start" >&2; exit 1; }

# curl: the whole file as one slice.
start="$(date +%s.%N)"
status="$(curl -s -S -o /dev/null -w '%{http_code}' --noproxy '*' \
  -F _action=attachFile -F _transferId=curl -F _orig_filename=source.bin -F _folder= \
  -F "_filesize=$size" -F _start_offset=0 -F _orig_start_offset=0 -F "_end_offset=$((size - 1))" \
  -F _index=1 -F "_file=@$dir/source.bin;filename=source.bin" "${url}transfer")"
end="$(date +%s.%N)"
[ "$status" = 200 ] || { echo "bench: curl's upload failed ($status)" >&2; exit 1; }
curl_seconds="$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')"

# The agent: one job of the same file.
cat >"$dir/request.json" <<JSON
{"transferId":"agent","uploadUrl":"${url}transfer","paths":["$dir/source.bin"],
 "options":{"uss":$slice,"usc":$sessions,"resumeInfoPath":"$dir/resume"}}
JSON
bench_measure "$driver" "$dir/request.json"
agent_seconds="$MEASURE_SECONDS"
agent_rss="$MEASURE_RSS_MIB"
cmp -s "$dir/source.bin" "$dir/root/agent/files/source.bin" || { echo "bench: the agent's upload differs" >&2; exit 1; }
twice="$(curl -s --noproxy '*' "${url}_control/counters" |
  grep -o '"bytesReceivedTwice":[0-9]*' | awk -F: '{ n += $2 } END { print n + 0 }')"
kill "$pid"
wait "$pid" 2>/dev/null || true

agent_rate="$(awk -v b="$size" -v s="$agent_seconds" 'BEGIN { printf "%.3f", b / 1048576 / s }')"
bench_row "agent upload of 1 GiB, $sessions sessions (s) vs curl -F as one attachFile" "$agent_seconds" \
  "$curl_seconds" "$agent_rss"
bench_row "agent upload of 1 GiB (MiB/s) vs loopback copy" "$agent_rate" "$raw" -
bench_row "agent peak RSS (MiB) vs 64 MiB + sessions x slice" "$agent_rss" \
  "$(awk -v n="$sessions" -v s="$slice" 'BEGIN { printf "%.3f", 64 + n * s / 1048576 }')" -
bench_row "bytes the server received twice (MiB)" "$(awk -v b="$twice" 'BEGIN { printf "%.3f", b / 1048576 }')" - -
rm -rf "$dir"
