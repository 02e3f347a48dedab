# Slice encryption: a 64 MiB file as 64 chained 1 MiB slices beside the same
# file as one slice (ms per file), both in one process with their nine
# repetitions interleaved. Wall time is the figure; on a loaded machine the
# CPU time of the same runs shows what the slicing itself costs.
bench_gbench encrypt_bench "EncryptInSlices/(1|64)" 9
bench_row "64 chained slice encryptions vs one slice, 64 MiB (ms)" \
  "$(bench_field real_time EncryptInSlices/64)" "$(bench_field real_time EncryptInSlices/1)" "$GB_RSS_MIB"
bench_row "64 chained slice encryptions vs one slice, 64 MiB (CPU ms)" \
  "$(bench_field cpu_time EncryptInSlices/64)" "$(bench_field cpu_time EncryptInSlices/1)" "$GB_RSS_MIB"
rm -rf "$BENCH_TMP/encrypt-bench"
