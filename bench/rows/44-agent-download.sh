# The agent's own download from the fake transfer server, in one run with
# its references: the raw loopback TCP copy rate, and curl -o fetching the
# same generated 1 GiB file in one GET. The agent (download_job_driver: one
# download job, 2 MiB slices, 4 sessions, the default 200 MiB write buffer)
# must take at most 0.83x curl's time and reach at least 50 % of the
# loopback rate; its peak RSS must stay within 64 MiB + sessions x slice
# size + the write buffer limit. Both write into the bench's temporary
# folder, and the agent's file is compared with curl's.
size=$((1024 * 1024 * 1024))
sessions=4
slice=2097152
buffer=209715200

raw="$("$BENCH_BIN/velo_loopback_copy" 1 "$size")"
bench_row "loopback TCP copy, 1 x 1 GiB (MiB/s)" "$raw" - -

server="$BENCH_BUILD/fake_transfer_server"
driver="$BENCH_BUILD/download_job_driver"
dir="$(mktemp -d "$BENCH_TMP/agentdl.XXXXXX")"
"$server" --root "$dir/root" >"$dir/out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
port="$(bench_listening_port "$dir/out" "$pid" "fake transfer server")" || exit 1
url="http://127.0.0.1:$port/gen/7/$size/big.bin"

# curl: the whole file in one GET into a file.
start="$(date +%s.%N)"
status="$(curl -s -S -o "$dir/curl.bin" -w '%{http_code}' --noproxy '*' "$url")"
end="$(date +%s.%N)"
[ "$status" = 200 ] || { echo "bench: curl's download failed ($status)" >&2; exit 1; }
curl_seconds="$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')"

# The agent: one job of the same file.
mkdir -p "$dir/in"
cat >"$dir/request.json" <<JSON
{"transferId":"agent-download","downloadPath":"$dir/in",
 "files":[{"url":"$url","name":"big.bin","size":$size}],
 "options":{"dss":$slice,"dsc":$sessions,"limiteWriteBufferSize":$buffer}}
JSON
bench_measure "$driver" "$dir/request.json"
agent_seconds="$MEASURE_SECONDS"
agent_rss="$MEASURE_RSS_MIB"
cmp -s "$dir/curl.bin" "$dir/in/big.bin" || { echo "bench: the agent's download differs" >&2; exit 1; }
[ ! -e "$dir/in/big.bin.vtx0" ] || { echo "bench: the agent left its partial file" >&2; exit 1; }
kill "$pid"
wait "$pid" 2>/dev/null || true

agent_rate="$(awk -v b="$size" -v s="$agent_seconds" 'BEGIN { printf "%.3f", b / 1048576 / s }')"
bench_row "agent download of 1 GiB, $sessions sessions (s) vs curl -o in one GET" "$agent_seconds" \
  "$curl_seconds" "$agent_rss"
bench_row "agent download of 1 GiB (MiB/s) vs loopback copy" "$agent_rate" "$raw" -
bench_row "agent download peak RSS (MiB) vs 64 MiB + sessions x slice + write buffer" "$agent_rss" \
  "$(awk -v n="$sessions" -v s="$slice" -v b="$buffer" 'BEGIN { printf "%.3f", 64 + (n * s + b) / 1048576 }')" -
rm -rf "$dir"
