# time bound: 900
# Stop latency of a transfer job in each of its waits: a real upload job
# against the in-process fake transfer server is run into the wait (the
# file-list thread's pause on an empty queue and its hold while too many
# files are pending, a session's pause after a server-busy answer, a
# schedule worker's rest while another worker waits on the file's
# getFileInfo answer: that figure also holds the end of the request), then
# stopped; the figure is the time from the stop until the job's end, median
# of five turns in ms, beside the 100 ms target. The RSS is the program's
# peak over all turns.
out="$BENCH_TMP/job-stop.tsv"
"$BENCH_BIN/velo_measure" "$BENCH_BIN/job_stop_bench" 5 >"$out" 2>"$out.err" || {
  echo "bench: job_stop_bench failed:" >&2
  cat "$out.err" >&2
  exit 1
}
rss="$(awk -F'\t' '/^measure/ { printf "%.3f", $3 / 1024 }' "$out.err")"
while IFS=$'\t' read -r name median _ _; do
  bench_row "job stop in the $name (ms) vs 100 ms target" "$median" 100 "$rss"
done <"$out"
rm -f "$out" "$out.err"
