# Upload slice rows: 100,000 upserts and 100,000 reads through the state
# store beside 100,000 bare prepared inserts into the same table with the
# same pragmas, in rows per second (higher is better; the ratio is ours over
# the bare inserts). The three run interleaved in one process.
bench_gbench slice_store_bench "(StoreUpserts|StoreReads|BareInserts)/iterations:1" 5
bench_row "slice rows through the store, 100,000 upserts (rows/s)" \
  "$(bench_field rows_per_second StoreUpserts/iterations:1)" \
  "$(bench_field rows_per_second BareInserts/iterations:1)" "$GB_RSS_MIB"
bench_row "slice rows through the store, 100,000 reads (rows/s)" \
  "$(bench_field rows_per_second StoreReads/iterations:1)" \
  "$(bench_field rows_per_second BareInserts/iterations:1)" "$GB_RSS_MIB"
rm -rf "$BENCH_TMP/slice-store-bench"
