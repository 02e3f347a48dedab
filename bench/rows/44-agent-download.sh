# The agent's own download from the fake transfer server, beside its
# references in the same run: curl -o fetching the same generated 1 GiB
# file in one GET, aria2c -x4 fetching it over four connections, and the
# file-to-file loopback copy (velo_file_loopback) with one stream and four.
# The agent (download_job_driver: one download job, the default 200 MiB
# write buffer) runs with 1, 4 and 8 sessions of 2 MiB slices and with 8
# sessions of 16 MiB. Every turn runs each transfer once; the rows are the
# medians of the turns (bench_turns). Each row's peak RSS stands beside it
# and beside its bound, 64 MiB + sessions x slice + the write buffer; every
# file fetched is compared with curl's.
# time bound: 1200
size=$((1024 * 1024 * 1024))
buffer=209715200
# sessions x slice size
shapes=("1 2097152" "4 2097152" "8 2097152" "8 16777216")

bench_row "loopback TCP copy, 1 x 1 GiB (MiB/s)" "$("$BENCH_BIN/velo_loopback_copy" 1 "$size")" - -

server="$BENCH_BUILD/fake_transfer_server"
driver="$BENCH_BUILD/download_job_driver"
dir="$(mktemp -d "$BENCH_TMP/agentdl.XXXXXX")"
"$server" --root "$dir/root" >"$dir/out" 2>&1 &
pid=$!
# The big files are removed and the server stopped however the group ends.
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
port="$(bench_listening_port "$dir/out" "$pid" "fake transfer server")" || exit 1
url="http://127.0.0.1:$port/gen/7/$size/big.bin"
echo "bench: download rows, load before: $(cat /proc/loadavg)" >&2

# fetched <file> <what>: the file must hold curl's bytes; then it goes.
fetched() {
  cmp -s "$dir/curl.bin" "$1" || { echo "bench: $2's download differs" >&2; exit 1; }
  rm -f "$1"
}

for turn in $(seq "$(bench_turns)"); do
  rm -f "$dir/curl.bin"
  bench_measure curl -s -S -f -o "$dir/curl.bin" --noproxy '*' "$url" || exit 1
  [ "$(stat -c %s "$dir/curl.bin")" = "$size" ] || { echo "bench: curl's download is short" >&2; exit 1; }
  bench_keep curl

  mkdir -p "$dir/aria2"
  bench_measure aria2c -x4 -q --no-conf --allow-overwrite=true --auto-file-renaming=false \
    --all-proxy= -d "$dir/aria2" -o big.bin "$url" || exit 1
  fetched "$dir/aria2/big.bin" "aria2c"
  bench_keep aria2

  bench_file_loopback "$dir/curl.bin" || exit 1

  for shape in "${shapes[@]}"; do
    read -r sessions slice <<<"$shape"
    rm -rf "$dir/in"
    mkdir -p "$dir/in"
    cat >"$dir/request.json" <<JSON
{"transferId":"agent-download-$turn-$sessions-$slice","downloadPath":"$dir/in",
 "files":[{"url":"$url","name":"big.bin","size":$size}],
 "options":{"dss":$slice,"dsc":$sessions,"limiteWriteBufferSize":$buffer}}
JSON
    bench_measure "$driver" "$dir/request.json" || exit 1
    [ ! -e "$dir/in/big.bin.vtx0" ] || { echo "bench: the agent left its partial file" >&2; exit 1; }
    fetched "$dir/in/big.bin" "the agent ($sessions x $slice)"
    bench_keep "$shape"
  done
done
echo "bench: download rows, load after: $(cat /proc/loadavg)" >&2

curl_s="$(bench_kept_seconds curl)"
aria2_s="$(bench_kept_seconds aria2)"
bench_row "download 1 GiB: curl -o in one GET (s)" "$curl_s" - "$(bench_kept_rss curl)"
bench_row "download 1 GiB: aria2c -x4 (s) vs curl -o" "$aria2_s" "$curl_s" "$(bench_kept_rss aria2)"
bench_file_loopback_rows "$size"
for shape in "${shapes[@]}"; do
  read -r sessions slice <<<"$shape"
  name="agent download of 1 GiB, $sessions x $((slice / 1048576)) MiB"
  bench_row "$name (s) vs aria2c -x4" "$(bench_kept_seconds "$shape")" "$aria2_s" -
  bench_transfer_rows "$name" "$shape" "$size" "$curl_s" "curl -o" \
    "$(awk -v n="$sessions" -v s="$slice" -v b="$buffer" 'BEGIN { printf "%.3f", 64 + (n * s + b) / 1048576 }')"
done
