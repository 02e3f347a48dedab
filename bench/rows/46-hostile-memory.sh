# The agent's memory against a server that answers badly on purpose: the
# release download_job_driver and upload_job_driver each run one job against
# the fake transfer server in one fault mode, and the job's peak RSS is
# printed beside its bound, 64 MiB + sessions x slice size. Each fault fires
# a few times and then the server answers well, so that every job ends:
#   endless body       a slice answer that never ends
#   longer body        a slice answer that runs 64 MiB past its range
#   500 page           an HTTP 500 with a 64 MiB page
#   64 MiB listing     a listing page of 64 MiB
#   getFileInfo answer an upload's getFileInfo answered with 64 MiB
# The state each job ended in is printed in brackets after the name. Peak
# RSS is measured here and not in the tests: the sanitizer build's RSS says
# nothing of the agent's.
size=$((32 * 1024 * 1024))
sessions=4
slice=2097152
filler=$((64 * 1024 * 1024))
bound="$(awk -v n="$sessions" -v s="$slice" 'BEGIN { printf "%.3f", 64 + n * s / 1048576 }')"

server="$BENCH_BUILD/fake_transfer_server"
download="$BENCH_BUILD/download_job_driver"
upload="$BENCH_BUILD/upload_job_driver"
dir="$(mktemp -d "$BENCH_TMP/hostile.XXXXXX")"
mkdir -p "$dir/root/serve/docs"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$dir/root/serve/docs/listed.bin"
head -c "$size" /dev/urandom >"$dir/source.bin"
"$server" --root "$dir/root" >"$dir/out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
port="$(bench_listening_port "$dir/out" "$pid" "fake transfer server")" || exit 1
base="http://127.0.0.1:$port"

# hostile_faults <rule>: the server's fault script is that one rule.
hostile_faults() { bench_faults "$base" "{\"rules\":[$1]}"; }

# hostile_run <name> <driver> <request file>: one job, bounded in time; its
# peak RSS beside the bound, with the state it ended in.
hostile_run() {
  bench_job "$2" "$3" "$dir" || return 1
  bench_row "hostile server, $1: peak RSS (MiB) vs 64 MiB + sessions x slice [$JOB_STATE]" "$JOB_RSS_MIB" "$bound" -
}

download_case() {
  local name="$1" rule="$2" what="$3"
  rm -rf "$dir/in"
  mkdir -p "$dir/in"
  hostile_faults "$rule" || return 1
  cat >"$dir/request.json" <<JSON
{"transferId":"hostile-download","downloadPath":"$dir/in",$what,
 "options":{"dss":$slice,"dsc":$sessions,"retryTransferDelay":1}}
JSON
  hostile_run "$name" "$download" "$dir/request.json"
}

file="\"files\":[{\"url\":\"$base/gen/7/$size/big.bin\",\"name\":\"big.bin\",\"size\":$size}]"
download_case "download, endless body" \
  '{"action":"rangeSlice","endlessBody":true,"times":4}' "$file"
download_case "download, body 64 MiB past its range" \
  "{\"action\":\"rangeSlice\",\"extraBodyBytes\":$filler,\"noContentLength\":true,\"times\":4}" "$file"
download_case "download, 500 with a 64 MiB page" \
  "{\"action\":\"rangeSlice\",\"status\":500,\"fillerBodyBytes\":$filler,\"times\":4}" "$file"
download_case "download, 64 MiB listing page" \
  "{\"action\":\"listFiles\",\"status\":200,\"fillerBodyBytes\":$filler,\"times\":2}" \
  "\"listings\":[\"$base/list/docs\"]"

hostile_faults "{\"action\":\"getFileInfo\",\"status\":200,\"fillerBodyBytes\":$filler,\"times\":2}" || exit 1
cat >"$dir/request.json" <<JSON
{"transferId":"hostile-upload","uploadUrl":"$base/transfer","paths":["$dir/source.bin"],
 "options":{"uss":$slice,"usc":$sessions,"resumeInfoPath":"$dir/resume","retryTransferDelay":1}}
JSON
hostile_run "upload, 64 MiB getFileInfo answer" "$upload" "$dir/request.json"

kill "$pid"
wait "$pid" 2>/dev/null || true
rm -rf "$dir"
