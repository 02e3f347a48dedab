# Slice encryption: a 64 MiB file as 64 chained 1 MiB slices beside the same
# file as one slice (ms per file).
bench_gbench encrypt_bench "EncryptInSlices/1"
one="$(bench_field real_time)"
bench_gbench encrypt_bench "EncryptInSlices/64"
bench_row "64 chained slice encryptions vs one slice, 64 MiB (ms)" "$(bench_field real_time)" "$one" "$GB_RSS_MIB"
rm -rf "$BENCH_TMP/encrypt-bench"
