# The agent's own upload to the fake transfer server, beside its references
# in the same run: curl -F sending the same 1 GiB file as one attachFile, and
# the file-to-file loopback copy (velo_file_loopback) with one stream and
# four. The agent (upload_job_driver: one upload job) runs with 1, 4 and 8
# sessions of 2 MiB slices and with 8 sessions of 16 MiB. Every turn runs
# each transfer once; the rows are the medians of the turns (bench_turns).
# Each row's peak RSS stands beside it and beside its bound, 64 MiB +
# sessions x slice size; every file the server received is compared with
# the source. The raw loopback TCP copy rate stands first; the bytes the
# server received twice (slices sent again) are printed at the end.
# time bound: 1200
size=$((1024 * 1024 * 1024))
# sessions x slice size
shapes=("1 2097152" "4 2097152" "8 2097152" "8 16777216")

bench_row "loopback TCP copy, 1 x 1 GiB (MiB/s)" "$("$BENCH_BIN/velo_loopback_copy" 1 "$size")" - -

driver="$BENCH_BUILD/upload_job_driver"
dir="$(mktemp -d "$BENCH_TMP/agent.XXXXXX")"
bench_start_fake_transfer_server "$dir" || exit 1
port="$FAKE_SERVER_PORT"
url="http://127.0.0.1:$port/transfer"
head -c "$size" /dev/urandom >"$dir/source.bin"
echo "bench: upload rows, load before: $(cat /proc/loadavg)" >&2

# received <transfer id> <what>: the server must hold the source's bytes;
# then they go.
received() {
  cmp -s "$dir/source.bin" "$dir/root/$1/files/source.bin" || { echo "bench: $2's upload differs" >&2; exit 1; }
  rm -rf "${dir:?}/root/$1"
}

for turn in $(seq "$(bench_turns)"); do
  # curl: the whole file as one slice.
  bench_measure curl -s -S -f -o /dev/null --noproxy '*' \
    -F _action=attachFile -F "_transferId=curl-$turn" -F _orig_filename=source.bin -F _folder= \
    -F "_filesize=$size" -F _start_offset=0 -F _orig_start_offset=0 -F "_end_offset=$((size - 1))" \
    -F _index=1 -F "_file=@$dir/source.bin;filename=source.bin" "$url" || exit 1
  received "curl-$turn" "curl"
  bench_keep curl

  bench_file_loopback "$dir/source.bin" || exit 1

  for shape in "${shapes[@]}"; do
    read -r sessions slice <<<"$shape"
    id="agent-$turn-$sessions-$slice"
    cat >"$dir/request.json" <<JSON
{"transferId":"$id","uploadUrl":"$url","paths":["$dir/source.bin"],
 "options":{"uss":$slice,"usc":$sessions,"resumeInfoPath":"$dir/resume-$id"}}
JSON
    bench_measure "$driver" "$dir/request.json" || exit 1
    received "$id" "the agent ($sessions x $slice)"
    bench_keep "$shape"
  done
done
echo "bench: upload rows, load after: $(cat /proc/loadavg)" >&2
twice="$(curl -s --noproxy '*' "http://127.0.0.1:$port/_control/counters" |
  grep -o '"bytesReceivedTwice":[0-9]*' | awk -F: '{ n += $2 } END { print n + 0 }')"

curl_s="$(bench_kept_seconds curl)"
bench_row "upload 1 GiB: curl -F as one attachFile (s)" "$curl_s" - "$(bench_kept_rss curl)"
bench_file_loopback_rows "$size"
for shape in "${shapes[@]}"; do
  read -r sessions slice <<<"$shape"
  bench_transfer_rows "agent upload of 1 GiB, $sessions x $((slice / 1048576)) MiB" "$shape" "$size" "$curl_s" \
    "curl -F" "$(awk -v n="$sessions" -v s="$slice" 'BEGIN { printf "%.3f", 64 + n * s / 1048576 }')"
done
bench_row "bytes the server received twice, all turns (MiB)" "$(awk -v b="$twice" 'BEGIN { printf "%.3f", b / 1048576 }')" - -
