# A compressed upload's archive: packing a 2 GiB tree (one 1.5 GiB
# incompressible file and 20,000 small text files) into one ZIP64 archive
# beside "zip -r -q" of the same tree, three runs each, interleaved, medians
# (seconds, lower is better). Target: at most 1.3x zip's time, with the
# packing's peak RSS at most 32 MiB above its RSS at start.
tree="$BENCH_TMP/zip-tree"
mkdir -p "$tree/empty"
head -c $((1536 * 1024 * 1024)) /dev/urandom >"$tree/big.bin"
# 20,000 text files of 1 to 51 KiB (512 MiB together), 1,000 a folder.
python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
line = b"".join(b"line %d of a text file that deflate packs well\n" % n for n in range(1200))
for i in range(20000):
    d = os.path.join(root, "small", str(i // 1000))
    os.makedirs(d, exist_ok=True)
    size = 1024 + (i * 2621) % (50 * 1024)
    with open(os.path.join(d, "%d.txt" % i), "wb") as f:
        f.write((line * (size // len(line) + 1))[:size])
PY

ours=() ref=() growth=()
for run in 1 2 3; do
  rm -f "$BENCH_TMP/ours.zip" "$BENCH_TMP/ref.zip"
  err="$("$BENCH_BIN/velo_measure" "$BENCH_BIN/velo_zip_pack" "$tree" "$BENCH_TMP/ours.zip" 2>&1 >/dev/null)"
  line="$(grep '^measure' <<<"$err" | tail -n 1)"
  start="$(grep '^start_rss_kib' <<<"$err" | cut -f2)"
  ours+=("$(cut -f2 <<<"$line")")
  growth+=("$(awk -v p="$(cut -f3 <<<"$line")" -v s="$start" 'BEGIN { printf "%.3f", (p - s) / 1024 }')")
  cd "$tree"
  bench_measure zip -r -q "$BENCH_TMP/ref.zip" .
  cd - >/dev/null
  ref+=("$MEASURE_SECONDS")
done
unzip -tq "$BENCH_TMP/ours.zip" >/dev/null || echo "bench: the packed archive does not test" >&2
bench_row "2 GiB tree (1.5 GiB random + 20,000 text files) packed, against zip -r -q (s; RSS: growth over start)" \
  "$(bench_median "${ours[@]}")" "$(bench_median "${ref[@]}")" "$(bench_median "${growth[@]}")"
rm -rf "$tree" "$BENCH_TMP/ours.zip" "$BENCH_TMP/ref.zip"
