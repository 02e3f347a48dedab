# A 1 GiB document to the KARMO document server (ECM), in one run against
# one fake ECM server: curl -F sends the file as one document upload with
# the same fields, and upload_job_driver runs one ECM upload job of it (the
# ECM session sends each file whole as one part). Targets: at most 1.1x
# curl's time; the driver's peak RSS at most 64 MiB above its resident size
# when the job starts. Each stored document is compared with the source and
# removed at once.
size=$((1024 * 1024 * 1024))

server="$BENCH_BUILD/fake_ecm_server"
driver="$BENCH_BUILD/upload_job_driver"
dir="$(mktemp -d "$BENCH_TMP/ecm.XXXXXX")"
mkdir -p "$dir/store/docs"
head -c "$size" /dev/urandom >"$dir/source.bin"
"$server" --store "$dir/store" >"$dir/out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
port="$(bench_wait_output "$dir/out" 's#^port \([0-9]*\)$#\1#p')" ||
  { echo "bench: the fake ECM server did not start" >&2; exit 1; }
base="http://127.0.0.1:$port"

# curl: the document upload as the session sends it.
start="$(date +%s.%N)"
answer="$(curl -s -S --noproxy '*' -F user=bench -F path=/docs -F docTitle=curl.bin -F isMulti=false \
  -F isAvailableZipUpload=false -F "file=@$dir/source.bin;filename=curl.bin" "$base/ecm/upload")"
end="$(date +%s.%N)"
case "$answer" in *'"SUCCESS"'*) ;; *) echo "bench: curl's upload failed: $answer" >&2; exit 1 ;; esac
curl_seconds="$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')"
cmp -s "$dir/source.bin" "$dir/store/docs/curl.bin" || { echo "bench: curl's document differs" >&2; exit 1; }
rm -f "$dir/store/docs/curl.bin"

# The agent: one ECM upload job of the same file, one session.
cat >"$dir/request.json" <<JSON
{"transferId":"ecm","uploadUrl":"$base/ecm/upload","paths":["$dir/source.bin"],
 "ecm":{"user":"bench","regfolUrl":"$base/ecm/regfol","authSettingUrl":"$base/ecm/authSetting","rootPath":"/docs/"},
 "options":{"usc":1,"resumeInfoPath":"$dir/resume"}}
JSON
"$BENCH_BIN/velo_measure" "$driver" "$dir/request.json" >/dev/null 2>"$dir/driver.err" ||
  { echo "bench: the ECM upload job failed:" >&2; cat "$dir/driver.err" >&2; exit 1; }
line="$(grep '^measure' "$dir/driver.err" | tail -n 1)"
agent_seconds="$(cut -f2 <<<"$line")"
agent_rss="$(awk -v k="$(cut -f3 <<<"$line")" 'BEGIN { printf "%.3f", k / 1024 }')"
start_rss="$(awk '/^rss-at-start / { printf "%.3f", $2 / 1024 }' "$dir/driver.err")"
cmp -s "$dir/source.bin" "$dir/store/docs/source.bin" || { echo "bench: the agent's document differs" >&2; exit 1; }
rm -f "$dir/store/docs/source.bin"

bench_row "ECM upload of a 1 GiB document (s) vs curl -F to the same server" "$agent_seconds" "$curl_seconds" \
  "$agent_rss"
bench_row "ECM upload peak RSS (MiB) vs the driver's start + 64 MiB" "$agent_rss" \
  "$(awk -v s="$start_rss" 'BEGIN { printf "%.3f", s + 64 }')" -
