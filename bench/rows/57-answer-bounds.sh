# The agent's memory for hostile server answers under the answer caps whose
# values stop making sense: the release download_job_driver lists a virtual
# folder whose page names one file with a name of 1, 2 and 3 MiB (beside a
# served file), and the release upload_job_driver sends a file whose
# getFileInfo answer carries a 4 MiB "file_savepath", or is 100,000 nested
# tags. Each job's peak RSS is printed beside its bound, 64 MiB + sessions x
# slice size + 4 x the answer's size, with the state the job ended in (in
# brackets): the long name is passed over and the served file arrives, the
# two getFileInfo answers end the upload with the script error.
size=$((8 * 1024 * 1024))
sessions=2
slice=1048576
mib=1048576

download="$BENCH_BUILD/download_job_driver"
upload="$BENCH_BUILD/upload_job_driver"
dir="$(mktemp -d "$BENCH_TMP/bounds.XXXXXX")"
mkdir -p "$dir/root/serve"
head -c "$size" /dev/urandom >"$dir/source.bin"
bench_start_fake_transfer_server "$dir" || exit 1
base="http://127.0.0.1:$FAKE_SERVER_PORT"

# bound_run <name> <answer bytes> <driver> <request file>: one job, bounded
# in time; its peak RSS beside the bound, with the state it ended in.
bound_run() {
  local bound
  bound="$(awk -v n="$sessions" -v s="$slice" -v a="$2" 'BEGIN { printf "%.3f", 64 + (n * s + 4 * a) / 1048576 }')"
  bench_job "$3" "$4" "$dir" || return 1
  bench_row "hostile answer, $1: peak RSS (MiB) vs 64 MiB + sessions x slice + 4 x answer [$JOB_STATE]" \
    "$JOB_RSS_MIB" "$bound" -
}

bench_faults "$base" '{"rules":[]}' || exit 1
for name_mib in 1 2 3; do
  # A served file of 1 MiB, and one entry of the same file under the long
  # name.
  bytes="$(python3 - "$dir/root/serve/page.json" "$((name_mib * mib))" <<'PY'
import json, sys
path, name = sys.argv[1], int(sys.argv[2])
files = [{"downloadUrl": "{base}/gen/1/1048576/f.bin", "printFileName": "f.bin", "fileSize": 1048576},
         {"downloadUrl": "{base}/gen/2/1048576/g.bin", "printFileName": "n" * name, "fileSize": 1048576}]
text = json.dumps({"isFinish": True, "files": files}, separators=(",", ":"))
with open(path, "w") as out:
    out.write(text)
print(len(text))
PY
)"
  rm -rf "$dir/in"
  mkdir -p "$dir/in"
  cat >"$dir/request.json" <<JSON
{"transferId":"bounds-download","downloadPath":"$dir/in","listings":["$base/list/page.json"],
 "options":{"dss":$slice,"dsc":$sessions,"retryTransferDelay":1}}
JSON
  bound_run "download, listing page naming a file of $name_mib MiB" "$bytes" "$download" "$dir/request.json"
done

# getFileInfo answers: the fault rule's tags, or its whole body.
cat >"$dir/request.json" <<JSON
{"transferId":"bounds-upload","uploadUrl":"$base/transfer","paths":["$dir/source.bin"],
 "options":{"uss":$slice,"usc":$sessions,"resumeInfoPath":"$dir/resume","retryTransferDelay":1}}
JSON
python3 - "$dir/faults-path.json" "$dir/faults-nested.json" <<'PY'
import json, sys
# Just under the 4 MiB cap of a getFileInfo answer, with the other tags.
path = "p" * (4 * 1024 * 1024 - 8192) + "/"
with open(sys.argv[1], "w") as out:
    json.dump({"rules": [{"action": "getFileInfo", "tags": {"file_savepath": path}}]}, out)
names = ["file_code", "file_savepath", "file_origfilename", "file_customvalue", "server_id"]
depth = 100000
body = "".join("<%s>" % names[i % 5] for i in range(depth)) + "0" + \
       "".join("</%s>" % names[i % 5] for i in reversed(range(depth)))
with open(sys.argv[2], "w") as out:
    json.dump({"rules": [{"action": "getFileInfo", "status": 200, "body": body}]}, out)
PY
# The answer's size as the server sends it to a probe.
answer_size() {
  curl -s --noproxy '*' -F _action=getFileInfo -F _transferId=bounds-probe -F _orig_filename=source.bin \
    -F _folder= -F _filesize="$size" "$base/transfer" | wc -c
}
for shape in path nested; do
  bench_faults "$base" "@$dir/faults-$shape.json" || exit 1
  bytes="$(answer_size)"
  case "$shape" in
    path) label="getFileInfo with a file_savepath of 4 MiB" ;;
    nested) label="getFileInfo of 100,000 nested tags" ;;
  esac
  bound_run "upload, $label ($(awk -v b="$bytes" 'BEGIN { printf "%.2f", b / 1048576 }') MiB)" "$bytes" "$upload" \
    "$dir/request.json"
done
