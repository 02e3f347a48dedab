# A page's upload through the agent's "/webpage", in one run with its
# references: velosvc installed by scripts/install.sh on a fresh root takes
# "upload" of a 1 GiB file and the page polls "uploadState" every 500 ms
# until "Complete" (the figure is from the upload's post to the Complete
# answer, so it includes up to one poll interval); beside it curl -F sends
# the same file as one attachFile, and upload_job_driver runs one upload
# job of it, all to the same fake transfer server. Targets: at most 0.9x
# curl's time, at most 1.1x the job driver's, velosvc's peak RSS within
# 64 MiB + sessions x slice size.
# The polls keep a 500 ms beat from the post, as a page's timer does: a
# poll's own round trip does not push the next one later. A further row
# gives the time from the post to the last byte the server received, which
# is the transfer itself without the wait for the next poll.
size=$((1024 * 1024 * 1024))
sessions=4
slice=2097152
origin="http://page.test:8000"

driver="$BENCH_BUILD/upload_job_driver"
dir="$(mktemp -d "$BENCH_TMP/page.XXXXXX")"
head -c "$size" /dev/urandom >"$dir/source.bin"
bench_start_page_scene "$dir" || exit 1

# curl: the whole file as one slice.
start="$(date +%s.%N)"
status="$(curl -s -S -o /dev/null -w '%{http_code}' --noproxy '*' \
  -F _action=attachFile -F _transferId=curl -F _orig_filename=source.bin -F _folder= \
  -F "_filesize=$size" -F _start_offset=0 -F _orig_start_offset=0 -F "_end_offset=$((size - 1))" \
  -F _index=1 -F "_file=@$dir/source.bin;filename=source.bin" "${url}transfer")"
end="$(date +%s.%N)"
[ "$status" = 200 ] || { echo "bench: curl's upload failed ($status)" >&2; exit 1; }
curl_seconds="$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')"

# The job driver: one job of the same file.
cat >"$dir/request.json" <<JSON
{"transferId":"driver","uploadUrl":"${url}transfer","paths":["$dir/source.bin"],
 "options":{"uss":$slice,"usc":$sessions,"resumeInfoPath":"$dir/resume"}}
JSON
bench_measure "$driver" "$dir/request.json"
driver_seconds="$MEASURE_SECONDS"

# velosvc on a fresh root, its local HTTP server on a free port, no tray.
bench_start_page_agent "$origin" || exit 1
param="{\"action\":\"upload\",\"transferID\":\"page\",\"transferServer\":\"${url}transfer\",\"files\":[{\"filePath\":\"$dir/source.bin\",\"fileSize\":$size,\"rowID\":\"r1\"}],\"boxId\":\"b1\",\"sliceSize\":$slice,\"sessionCount\":$sessions,\"attachFileSize\":-1}"
# The page: the post and its polls on one keep-alive connection, as a
# browser's fetch sends them, so that the figure holds no process start of
# a client per poll. Prints the post's start (seconds since the epoch), the
# seconds from it to the Complete answer and the last state read.
read -r start page_seconds state < <(python3 - "$port" "$origin" "$param" <<'PY'
import http.client, json, sys, time

port, origin, param = int(sys.argv[1]), sys.argv[2], sys.argv[3]
connection = http.client.HTTPConnection("127.0.0.1", port)

def page(action, value):
    boundary = "----velobenchpage"
    body = "".join(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n{text}\r\n"
                   for name, text in (("_action", action), ("_param", value))) + f"--{boundary}--\r\n"
    connection.request("POST", "/webpage", body.encode(), {
        "Origin": origin, "Content-Type": f"multipart/form-data; boundary={boundary}"})
    return connection.getresponse().read().decode()

start = time.time()
answer = page("upload", param)
if answer != '{"value":true}':
    print(start, 0, "refused:" + answer.replace(" ", ""))
    sys.exit(0)
state = ""
for beat in range(1, 1201):
    time.sleep(max(0.0, start + beat * 0.5 - time.time()))
    reply = json.loads(page("uploadState", '{"action":"uploadState","transferID":"page"}'))
    state = reply.get("transferState", "")
    if state in ("Complete", "Cancel", "Error"):
        break
print(f"{start:.6f} {time.time() - start:.3f} {state or '-'}")
PY
) || true
[ "$state" = Complete ] || { echo "bench: the page upload ended in '$state'" >&2; exit 1; }
# The page's upload ran last, so the server's last received byte is its.
last_byte_ms="$(curl -s --noproxy '*' "${url}_control/counters" |
  grep -o '"attachFile":{[^}]*' | grep -o '"lastByteMs":[0-9]*' | cut -d: -f2)"
page_transfer_seconds="$(awk -v s="$start" -v l="$last_byte_ms" 'BEGIN { printf "%.3f", l / 1000 - s }')"
page_rss="$(awk '/^VmHWM/ { printf "%.3f", $2 / 1024 }' "/proc/$svc_pid/status")"
kill "$svc_pid"
wait "$svc_pid" 2>/dev/null || true
svc_pid=""
"$BENCH_BUILD/velosvc" -uninstall >/dev/null 2>&1 || true
"$BENCH_BUILD/velomgr" -uninstall >/dev/null 2>&1 || true
cmp -s "$dir/source.bin" "$dir/root/page/files/source.bin" || { echo "bench: the page upload differs" >&2; exit 1; }
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true

bench_row "page upload of 1 GiB via /webpage, $sessions sessions (s) vs curl -F as one attachFile" \
  "$page_seconds" "$curl_seconds" "$page_rss"
bench_row "page upload of 1 GiB via /webpage (s) vs upload_job_driver" "$page_seconds" "$driver_seconds" -
bench_row "page upload of 1 GiB via /webpage, post to the server's last byte (s) vs upload_job_driver" \
  "$page_transfer_seconds" "$driver_seconds" -
bench_row "velosvc peak RSS in a page upload (MiB) vs 64 MiB + sessions x slice" "$page_rss" \
  "$(awk -v n="$sessions" -v s="$slice" 'BEGIN { printf "%.3f", 64 + n * s / 1048576 }')" -
