# Record memory: 100,000 queued upload records with one slice each. The
# sizes are in bytes; "per record" is the resident set's growth divided by
# the count (the record, its slice, their texts and the slice map node).
out="$("$BENCH_BIN/record_bench")"
value() { awk -v k="$1" '$1 == k { print $2 }' <<<"$out"; }
rss="$(value peak_rss_mib)"
bench_row "sizeof upload file record (bytes)" "$(value sizeof_upload)" - -
bench_row "sizeof file slice (bytes)" "$(value sizeof_slice)" - -
bench_row "RSS per upload record with one slice, 100,000 records (bytes)" "$(value rss_per_record)" - "$rss"
