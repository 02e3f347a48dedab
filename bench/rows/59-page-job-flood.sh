# A flood of page uploads from one account: velosvc installed by
# scripts/install.sh on a fresh root takes 2,100 "upload" posts of a small
# file within about 2 s from one account (user 65534 when the bench runs as
# root, else this one), to the fake transfer server, which answers them
# all. Before the flood the account uploads the file once and leaves its
# end unread; the figures count from then. Each figure beside its bound:
# the most descriptors and threads velosvc held above that while the flood
# came (the account's share of velosvc's plan: a quarter of its pool of
# page jobs, which is its open-file limit less the service's reserve, and
# a quarter of the machine's thread ceiling, at most 8,192), the
# descriptors it holds once the flood's jobs ended (those before), the disk
# the flood left in the data folder and the logs (the account's bound of
# page jobs in all, 256, times what the one unread upload left), and how
# many of the flood's uploads the account's page still finds (that bound).
# time bound: 600
count=2100
origin="http://page.test:8000"
dir="$(mktemp -d "$BENCH_TMP/flood.XXXXXX")"
bench_start_page_scene "$dir" || exit 1
printf 'a small file of the flood\n' >"$dir/small.bin"
# The flooding account reads it.
chmod 0711 "$BENCH_TMP" "$dir"
chmod 0644 "$dir/small.bin"

bench_start_page_agent "$origin" || exit 1

svc_fds() { find "/proc/$svc_pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }
svc_threads() { awk '/^Threads:/ { print $2 }' "/proc/$svc_pid/status"; }
disk_kib() { du -sk "$BENCH_DATA" "$root/Logs" | awk '{ s += $1 } END { print s }'; }
# Waits (at most 60 s) until velosvc's threads and descriptors have stayed
# the same for a second: its jobs' runs have ended.
settled() {
  local last="" same=0 now
  for _ in $(seq 600); do
    now="$(svc_threads) $(svc_fds)"
    if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0; fi
    [ "$same" -ge 10 ] && return 0
    last="$now"
    sleep 0.1
  done
  return 1
}

limit="$(awk '/^Max open files/ { print $4 }' "/proc/$svc_pid/limits")"
share="$(python3 - "$limit" "$svc_pid" <<'PY'
import sys
limit, pid = int(sys.argv[1]), sys.argv[2]
def number(path):
    try:
        return int(open(path).read().split()[0])
    except (OSError, ValueError, IndexError):
        return 1 << 20
nproc = 1 << 20
for line in open(f"/proc/{pid}/limits"):
    if line.startswith("Max processes") and line.split()[2].isdigit():
        nproc = int(line.split()[2])
threads = min(number("/proc/sys/kernel/threads-max"), number("/proc/sys/kernel/pid_max"), nproc)
reserve = max(limit // 4, min(1024, limit // 2))
print((limit - reserve) // 4, min(threads // 4, 8192) // 4)
PY
)"
read -r share_fds share_threads <<<"$share"

# The page's requests, as the flooding account: "one" uploads once and
# waits until the server has the file; "flood" sends the flood; "known"
# counts the flood's uploads whose state the page is answered.
page() {
  python3 - "$1" "$port" "$origin" "${url}transfer" "$dir/small.bin" "$count" "$dir/root" <<'PY'
# Every module is loaded before the ids are dropped: the interpreter's own
# files may be unreadable to the flooding account.
import encodings.idna
import http.client, json, os, sys, time
from concurrent.futures import ThreadPoolExecutor

mode, port, origin, transfer, source, count, served = sys.argv[1:8]
port, count = int(port), int(count)
if os.geteuid() == 0:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)

def page(action, value):
    boundary = "----velobenchflood"
    body = "".join(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n{text}\r\n"
                   for name, text in (("_action", action), ("_param", value))) + f"--{boundary}--\r\n"
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    connection.request("POST", "/webpage", body.encode(), {
        "Origin": origin, "Content-Type": f"multipart/form-data; boundary={boundary}"})
    answer = connection.getresponse()
    text = answer.read().decode(errors="replace")
    connection.close()
    return text

def upload(transfer_id):
    return page("upload", json.dumps({"action": "upload", "transferID": transfer_id, "transferServer": transfer,
                                      "files": [{"filePath": source}], "sessionCount": 2,
                                      "attachFileSize": -1}))

def state(transfer_id):
    return page("uploadState", json.dumps({"action": "uploadState", "transferID": transfer_id}))

if mode == "one":
    upload("one")
    for _ in range(600):
        if os.path.exists(f"{served}/one/files/small.bin"):
            break
        time.sleep(0.1)
elif mode == "flood":
    with ThreadPoolExecutor(64) as pool:
        list(pool.map(upload, (f"flood-{i}" for i in range(count))))
else:
    with ThreadPoolExecutor(16) as pool:
        print(sum('"transferState"' in text for text in pool.map(state, (f"flood-{i}" for i in range(count)))))
PY
}

# What one finished upload, its end unread, leaves on disk. It also starts
# what the service starts at its first job (its MFT and log queues, say):
# the figures below count from after it.
before_one="$(disk_kib)"
page one
settled || echo "bench: velosvc did not settle after one upload" >&2
one_kib=$(($(disk_kib) - before_one))

base_fds="$(svc_fds)"
base_threads="$(svc_threads)"
before_flood="$(disk_kib)"
page flood &
flood_pid=$!
most_fds=0
most_threads=0
while kill -0 "$flood_pid" 2>/dev/null; do
  fds="$(svc_fds)"
  threads="$(svc_threads)"
  [ "$fds" -gt "$most_fds" ] && most_fds="$fds"
  [ "$threads" -gt "$most_threads" ] && most_threads="$threads"
  sleep 0.05
done
wait "$flood_pid" || echo "bench: the flood's page failed" >&2
settled || echo "bench: velosvc did not settle after the flood" >&2
after_fds="$(svc_fds)"
flood_mib="$(awk -v k="$(($(disk_kib) - before_flood))" 'BEGIN { printf "%.3f", k / 1024 }')"
bound_mib="$(awk -v k="$one_kib" 'BEGIN { printf "%.3f", 256 * k / 1024 }')"
known="$(page known)"
rss="$(bench_status_mib "$svc_pid" VmHWM)"

name="$count page uploads of one account in ~2 s"
bench_row "$name: velosvc's most descriptors above before vs the account's share" $((most_fds - base_fds)) "$share_fds" "$rss"
bench_row "$name: velosvc's most threads above before vs the account's share" $((most_threads - base_threads)) "$share_threads" -
bench_row "$name: velosvc's descriptors once its jobs ended vs before" "$after_fds" "$base_fds" -
bench_row "$name: disk left (MiB) vs 256 unread uploads' disk" "$flood_mib" "$bound_mib" -
bench_row "$name: uploads its page still finds vs the account's bound of 256 page jobs" "$known" 256 -
