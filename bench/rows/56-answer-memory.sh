# The agent's memory for large server answers that it accepts (each under
# its size cap): the release download_job_driver lists a virtual folder whose
# one listing page is 1, 2 and 4 MiB, and the release upload_job_driver sends
# a file whose getFileInfo answer is 4 MiB. The job's peak RSS is printed
# beside its bound, 64 MiB + sessions x slice size + 4 x the answer's size.
#   listing page   100 entries of 64 KiB files, each with the metadata a
#                  server lists beside the three members the agent reads
#                  (a thumbnail), so that the page is large and its files
#                  few; the files are fetched and the job completes
#   getFileInfo    the answer applies a resume record (a parts list) that
#                  names every part of the 32 MiB file as not yet held, and
#                  ~4 MiB more of parts past its end, which are dropped; the
#                  whole file is sent and the job completes
# The state each job ended in is printed in brackets after the name.
size=$((32 * 1024 * 1024))
sessions=4
slice=2097152
mib=1048576
cap=4194304  # the agent's bound on a listing page and a getFileInfo answer

download="$BENCH_BUILD/download_job_driver"
upload="$BENCH_BUILD/upload_job_driver"
dir="$(mktemp -d "$BENCH_TMP/answers.XXXXXX")"
mkdir -p "$dir/root/serve"
head -c "$size" /dev/urandom >"$dir/source.bin"
bench_start_fake_transfer_server "$dir" || exit 1
base="http://127.0.0.1:$FAKE_SERVER_PORT"

# answer_run <name> <answer bytes> <driver> <request file>: one job, bounded
# in time; its peak RSS beside the bound, with the state it ended in.
answer_run() {
  local bound
  bound="$(awk -v n="$sessions" -v s="$slice" -v a="$2" 'BEGIN { printf "%.3f", 64 + (n * s + 4 * a) / 1048576 }')"
  bench_job "$3" "$4" "$dir" || return 1
  bench_row "large answer, $1: peak RSS (MiB) vs 64 MiB + sessions x slice + 4 x answer [$JOB_STATE]" \
    "$JOB_RSS_MIB" "$bound" -
}

# A listing of 100 files whose page, as the server sends it, is about
# <bytes> long.
listing() {
  python3 - "$1" "$2" "$base" <<'PY'
import json, sys
path, target, base = sys.argv[1], int(sys.argv[2]), sys.argv[3]
entries = [{"downloadUrl": "{base}/gen/%d/65536/f%03d.bin" % (i + 1, i), "printFileName": "f%03d.bin" % i,
            "fileSize": 65536, "thumbnail": ""} for i in range(100)]
page = lambda: len(json.dumps({"isFinish": True, "files": entries}, separators=(",", ":")).replace("{base}", base))
pad = (target - page()) // len(entries)
for entry in entries:
    entry["thumbnail"] = "A" * pad
with open(path, "w") as out:
    json.dump({"files": entries}, out, separators=(",", ":"))
print(page())
PY
}

bench_faults "$base" '{"rules":[]}' || exit 1
for want in "$mib" $((2 * mib)) $((cap - 4096)); do
  bytes="$(listing "$dir/root/serve/page.json" "$want")"
  rm -rf "$dir/in"
  mkdir -p "$dir/in"
  cat >"$dir/request.json" <<JSON
{"transferId":"answer-download","downloadPath":"$dir/in","listings":["$base/list/page.json"],
 "options":{"dss":$slice,"dsc":$sessions,"retryTransferDelay":1}}
JSON
  answer_run "download, listing page of $(awk -v b="$bytes" 'BEGIN { printf "%.2f", b / 1048576 }') MiB" \
    "$bytes" "$download" "$dir/request.json"
done

# The parts list: every part of the file, none held, then parts past its
# end up to an answer just under the cap.
python3 - "$dir/faults.json" "$size" "$slice" "$cap" <<'PY'
import json, sys
path, size, slice_size, cap = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
parts = [{"partNum": n, "eTag": "", "size": 0} for n in range(1, size // slice_size + 1)]
record = lambda: json.dumps(parts, separators=(",", ":"))
# The length grows by each part's own text and a comma: summed as it goes,
# not measured again per part.
length = len(record())
n = len(parts)
while length < cap - 64 * 1024:
    n += 1
    part = {"partNum": 100000 + n, "eTag": "e%d" % n, "size": slice_size}
    parts.append(part)
    length += len(json.dumps(part, separators=(",", ":"))) + 1
rule = {"action": "getFileInfo", "tags": {"file_neednewupload": "0", "file_resumeinfo": record()}}
with open(path, "w") as out:
    json.dump({"rules": [rule]}, out, separators=(",", ":"))
PY
bench_faults "$base" "@$dir/faults.json" || exit 1
cat >"$dir/request.json" <<JSON
{"transferId":"answer-upload","uploadUrl":"$base/transfer","paths":["$dir/source.bin"],
 "options":{"uss":$slice,"usc":$sessions,"resumeInfoPath":"$dir/resume","retryTransferDelay":1}}
JSON
answer_bytes="$(curl -s --noproxy '*' -F _action=getFileInfo -F _transferId=answer-probe -F _orig_filename=source.bin \
  -F _folder= -F _filesize="$size" "$base/transfer" | wc -c)"
answer_run "upload, getFileInfo answer of $(awk -v b="$answer_bytes" 'BEGIN { printf "%.2f", b / 1048576 }') MiB" \
  "$answer_bytes" "$upload" "$dir/request.json"
