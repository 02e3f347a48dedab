# A listing that never ends: the release download_job_driver lists a
# virtual folder of the fake transfer server whose pages are never the last
# ("endless": true), each entry a 1 KiB file of its own, and fetches the
# files as they come. The listing is read no faster than the files are
# fetched, a fetched file leaves the job, and the job takes at most 100,000
# listed entries: past them it ends in error (the file-count error). The
# job's peak RSS is printed beside its bound, 64 MiB + sessions x slice
# size, with the state it ended in (in brackets; "timed out" when it was
# still listing after 120 s).
sessions=4
slice=2097152
bound="$(awk -v n="$sessions" -v s="$slice" 'BEGIN { printf "%.3f", 64 + n * s / 1048576 }')"

download="$BENCH_BUILD/download_job_driver"
dir="$(mktemp -d "$BENCH_TMP/endless.XXXXXX")"
mkdir -p "$dir/root/serve" "$dir/in"
cat >"$dir/root/serve/endless.json" <<'JSON'
{"endless": true,
 "files": [{"downloadUrl": "{base}/gen/{n}/1024/f{n}.bin", "printFileName": "f{n}.bin", "fileSize": 1024}]}
JSON
bench_start_fake_transfer_server "$dir" || exit 1
base="http://127.0.0.1:$FAKE_SERVER_PORT"
bench_faults "$base" '{"rules":[]}' || exit 1

cat >"$dir/request.json" <<JSON
{"transferId":"endless-listing","downloadPath":"$dir/in","listings":["$base/list/endless.json"],
 "options":{"dss":$slice,"dsc":$sessions,"retryTransferDelay":1}}
JSON
bench_job "$download" "$dir/request.json" "$dir" || exit 1
bench_row "endless listing, download of 1 KiB files: peak RSS (MiB) vs 64 MiB + sessions x slice [$JOB_STATE]" \
  "$JOB_RSS_MIB" "$bound" -
