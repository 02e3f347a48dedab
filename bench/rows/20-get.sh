# Receiving: a 1 GiB GET into a file through our client beside `curl -o` of
# the same file from the same local server (CivetWeb serving a tmpfs
# folder). Medians of five runs each, in seconds; the runs alternate so that
# both see the same machine load.
size_mib=1024
served="$BENCH_TMP/get-served"
mkdir -p "$served"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$served/big.bin"
coproc SERVER { exec "$BENCH_BIN/get_bench" serve "$served"; }
read -r _ port <&"${SERVER[0]}"
url="http://127.0.0.1:$port/big.bin"
ours=() theirs=() rss=()
for _ in 1 2 3 4 5; do
  bench_measure "$BENCH_BIN/get_bench" get "$url" "$BENCH_TMP/get-ours.bin"
  ours+=("$MEASURE_SECONDS") rss+=("$MEASURE_RSS_MIB")
  rm -f "$BENCH_TMP/get-ours.bin"
  bench_measure curl -sf -o "$BENCH_TMP/get-curl.bin" "$url"
  theirs+=("$MEASURE_SECONDS")
  rm -f "$BENCH_TMP/get-curl.bin"
done
exec {SERVER[1]}>&-
wait "$SERVER_PID" 2>/dev/null || true
rm -rf "$served"
bench_row "1 GiB GET into a file vs curl -o (s)" "$(bench_median "${ours[@]}")" \
  "$(bench_median "${theirs[@]}")" "$(bench_median "${rss[@]}")"
