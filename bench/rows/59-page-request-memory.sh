# What a large page request costs velosvc: four "addUploadFiles" requests of
# 63 MiB each (a "_param" listing about 700,000 files, the largest form a
# page may post) sent at once by curl (which waits for "100 Continue", as
# a browser's large post may), to velosvc installed on a fresh root without
# a tray. The batches name no running upload, so each is read, judged and
# refused: what the figure holds is the request itself (its body read once,
# kept where it was read). The rise of velosvc's peak RSS over its RSS
# before the requests is printed beside its bound, 64 MiB + 2 x the bodies,
# and the answers the requests got in brackets.
# time bound: 300
count=4
origin="http://page.test:8000"
dir="$(mktemp -d "$BENCH_TMP/request-memory.XXXXXX")"
bench_start_page_scene "$dir" || exit 1
bench_start_page_agent "$origin" || exit 1

# The form: "_action" and a "_param" of files up to 63 MiB in all.
body_bytes="$(python3 - "$dir/body" <<'PY'
import sys
path = sys.argv[1]
limit = 63 * 1024 * 1024
boundary = "BenchBoundary"
head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"_action\"\r\n\r\naddUploadFiles\r\n"
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"_param\"\r\n\r\n"
        '{"action":"addUploadFiles","transferID":"bench-no-such-upload","files":[')
tail = f'],"lastFiles":false}}\r\n--{boundary}--\r\n'
with open(path, "w") as out:
    out.write(head)
    size = len(head) + len(tail)
    i = 0
    while True:
        entry = ("," if i else "") + '{"filePath":"/home/user/Documents/project/data/file%07d.bin","fileSize":%d,"rowID":"r%d"}' % (i, 1000 + i, i)
        if size + len(entry) > limit:
            break
        out.write(entry)
        size += len(entry)
        i += 1
    out.write(tail)
print(size)
PY
)"

before="$(bench_status_mib "$svc_pid" VmRSS)"
answers=""
pids=()
for i in $(seq "$count"); do
  curl -s -o "$dir/answer.$i" --noproxy '*' -H "Origin: $origin" \
    -H "Content-Type: multipart/form-data; boundary=BenchBoundary" --data-binary "@$dir/body" \
    "http://127.0.0.1:$port/webpage" &
  pids+=("$!")
done
for pid in "${pids[@]}"; do wait "$pid" || true; done
for i in $(seq "$count"); do answers+="$(cat "$dir/answer.$i" 2>/dev/null || echo none) "; done
peak="$(bench_status_mib "$svc_pid" VmHWM)"
rise="$(awk -v p="$peak" -v b="$before" 'BEGIN { printf "%.3f", p - b }')"
bound="$(awk -v n="$count" -v s="$body_bytes" 'BEGIN { printf "%.3f", 64 + 2 * n * s / 1048576 }')"
bench_row "$count concurrent addUploadFiles of $(awk -v s="$body_bytes" 'BEGIN { printf "%.1f", s / 1048576 }') MiB: velosvc peak RSS rise (MiB) vs 64 MiB + 2 x the bodies [${answers% }]" \
  "$rise" "$bound" "$peak"
