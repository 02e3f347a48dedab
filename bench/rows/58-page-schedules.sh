# Real-time schedules of one account: velosvc installed by scripts/install.sh
# on a fresh root takes 200 page uploads (16 at a time), each of its own
# folder of one small file with its own scheduleId in real-time mode, from
# one account (this one), to the fake transfer server. Once all are
# Complete: the inotify instances velosvc holds (its descriptors that are
# inotify instances) beside the bound of one, and the schedules stored for
# the account beside its bound of 16 (every upload past it completes but
# stores none). The RSS is velosvc's peak.
# time bound: 600
count=200
origin="http://page.test:8000"
dir="$(mktemp -d "$BENCH_TMP/schedules.XXXXXX")"
bench_start_page_scene "$dir" || exit 1

for i in $(seq "$count"); do
  mkdir -p "$dir/folders/$i"
  printf 'file %s\n' "$i" >"$dir/folders/$i/one.txt"
done

bench_start_page_agent "$origin" || exit 1

# The page: each upload posted, then polled every 500 ms until final.
# Prints how many ended Complete.
complete="$(python3 - "$port" "$origin" "${url}transfer" "$dir/folders" "$count" <<'PY'
import concurrent.futures, http.client, json, sys, time

port, origin, transfer, folders, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])

def page(connection, action, value):
    boundary = "----velobenchschedules"
    body = "".join(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n{text}\r\n"
                   for name, text in (("_action", action), ("_param", value))) + f"--{boundary}--\r\n"
    connection.request("POST", "/webpage", body.encode(), {
        "Origin": origin, "Content-Type": f"multipart/form-data; boundary={boundary}"})
    return connection.getresponse().read().decode()

def upload(i):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    transfer_id = f"schedule-{i}"
    param = json.dumps({"action": "upload", "transferID": transfer_id, "transferServer": transfer,
                        "files": [{"filePath": f"{folders}/{i}"}], "sliceSize": 262144, "sessionCount": 1,
                        "attachFileSize": -1, "scheduleId": transfer_id, "send-filetype": "realTime",
                        "isRealTimeSchedule": True})
    if page(connection, "upload", param) != '{"value":true}':
        return False
    for _ in range(240):
        time.sleep(0.5)
        state = json.loads(page(connection, "uploadState",
                                json.dumps({"action": "uploadState", "transferID": transfer_id})))
        if state.get("transferState") in ("Complete", "Cancel", "Error"):
            return state.get("transferState") == "Complete"
    return False

with concurrent.futures.ThreadPoolExecutor(16) as pool:
    print(sum(pool.map(upload, range(1, count + 1))))
PY
)" || complete=0
[ "$complete" = "$count" ] || echo "bench: only $complete of $count schedule uploads completed" >&2
instances=0
for fd in /proc/"$svc_pid"/fd/*; do
  [ "$(readlink "$fd" 2>/dev/null)" = "anon_inode:inotify" ] && instances=$((instances + 1))
done
stored="$(python3 -c '
import sqlite3, sys
rows = sqlite3.connect(sys.argv[1]).execute("SELECT requester FROM realTime_table").fetchall()
print(sum(1 for (r,) in rows if r and r.startswith(sys.argv[2] + ":")))' "$BENCH_DATA/fileInfo/realTime" "$(id -u)")"
rss="$(awk '/^VmHWM/ { printf "%.3f", $2 / 1024 }' "/proc/$svc_pid/status")"
kill "$svc_pid"
wait "$svc_pid" 2>/dev/null || true
svc_pid=""
"$BENCH_BUILD/velosvc" -uninstall >/dev/null 2>&1 || true
"$BENCH_BUILD/velomgr" -uninstall >/dev/null 2>&1 || true

bench_row "$count page schedules of one account: velosvc's inotify instances vs at most 1" "$instances" 1 "$rss"
bench_row "$count page schedules of one account: schedules stored vs the account's bound of 16" "$stored" 16 -
