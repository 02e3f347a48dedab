# A page's download through the agent, in one run with its references, all
# from one fake transfer server and its generated 1 GiB file and all into
# one folder on disk: curl -o in one GET, aria2c -x4 -s4 (four
# connections), the agent's download job alone (download_job_driver, the
# page's 4 sessions of 2 MiB slices and the default 200 MiB write buffer),
# and the test page (testkit/page/download.html) in headless Chromium
# posting "download" to velosvc's "/webpage" (4 sessions, 2 MiB slices) and
# polling "downloadState" every 20 ms; the page's figure runs from its
# "download" post to its first "Complete" answer, so it is the download's
# time rounded up to the next poll's answer. The job alone takes about
# 0.3 s: with a poll every 100 ms the rounding alone could be a third of
# that, coarser than the 10 % the row is read against (page/job 1.13-1.32
# in three runs, each page figure landing on the fourth poll; 1.04-1.29,
# median 1.10, in eight runs at 20 ms). A poll costs the agent about 1.3 ms
# of processor time. Every turn (bench_turns, 9 here) runs each download
# once, the job just before the page, and the rows are the medians of the
# turns: one 1 GiB download into a disk folder varies by about a tenth from
# one run to the next (the job alone took 0.30-0.37 s in ten runs on a quiet
# machine), as much as the bound the rows are read against. Most of that is
# the stretch from the first range request to the last, which holds one
# pace for a whole download, either about 3.9 or about 5.7 GiB/s, for the job
# and the page alike (the job 217-301 ms, the page 211-314 ms over ten
# turns), while the rest (to the first request, and from the last one to
# the end) differed by 7-10 ms between them. With three turns the ratio of
# the medians ranged 1.01-1.21 over eight runs; with nine or ten it was
# 0.97-1.03 in six runs out of seven (1.17 in the other). The page posts
# 1.5 s after its start: a headless Chromium just started keeps 2-5 cores
# busy with its own start for a second or so, and a download posted at once
# shared the machine with it (the tray's 1 GiB took 0.33 s instead of the
# job's 0.24 s from the first range request to the last, in the same run),
# while the job alone has the machine to itself. velosvc, installed by
# scripts/install.sh on a fresh root, hands the download to the velotray it
# starts from the program folder, which runs the same job.
# Targets: the page's time at most 1.1 times the job's and at most 0.8
# times aria2c's; the job's peak RSS and velotray's within 64 MiB +
# sessions x slice + the write buffer limit; velosvc's peak RSS at most
# 16 MiB above its idle figure (taken once it answers, before the post);
# velotray's RSS once idle after the last turn at most 8 MiB above its
# figure after the first (it lives as long as the user's session, and a
# tray that kept each download's freed memory grew by about 3 MiB a
# download).
# Each download's SHA-256 is compared with the generator's (the same URL
# streamed once through sha256sum) and the file is removed at once, so at
# most one 1 GiB file is held.
size=$((1024 * 1024 * 1024))
sessions=4
slice=2097152
buffer=209715200
poll_ms=20
settle_ms=1500

server="$BENCH_BUILD/fake_transfer_server"
# Not under the bench's /dev/shm folder: the page's download refuses a
# folder below a system folder (/dev among them) with "value" 4. Every row
# of the group writes here, so the figures compare alike.
dir="$(mktemp -d "${TMPDIR:-/tmp}/velo-pagedl.XXXXXX")"
root="$dir/service-root"
server_pid="" page_pid="" svc_pid="" chromium_pid=""
cleanup() {
  local pid
  for pid in "$chromium_pid" "$svc_pid" "$page_pid" "$server_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  bench_stop_root_processes "$root"
  if [ -x "$BENCH_BUILD/velosvc" ] && [ -d "$root" ]; then
    in_root "$BENCH_BUILD/velosvc" -uninstall >/dev/null 2>&1 || true
    in_root "$BENCH_BUILD/velomgr" -uninstall >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
# A stop at the bench's time bound still runs the clean-up.
trap 'exit 143' TERM INT

"$server" --root "$dir/fts" >"$dir/fts.out" 2>&1 &
server_pid=$!
port="$(bench_listening_port "$dir/fts.out" "$server_pid" "fake transfer server")" || exit 1
url="http://127.0.0.1:$port/gen/49/$size/big.bin"
mkdir -p "$dir/in"

# sha_of <file>: its SHA-256; the file is removed (it is RAM).
sha_of() {
  sha256sum "$1" | cut -d' ' -f1
  rm -f "$1"
}
# partial_left <name>: whether a download's partial file (<name>.vtx<n>) is
# still in the folder.
partial_left() { compgen -G "$dir/in/$1.vtx*" >/dev/null; }
elapsed() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.3f", e - s }'; }

generated_sha="$(curl -s -S --noproxy '*' "$url" | sha256sum | cut -d' ' -f1)"

# The page's origin: testkit/page served on a free port. "/wait" (the page's
# iframe) is held until the page asks "/done", so that Chromium dumps the
# page once its download is over.
python3 - "$VELO_ROOT_DIR/testkit/page" >"$dir/page.out" 2>"$dir/page.err" <<'PYTHON' &
import functools, http.server, sys, threading
done = threading.Event()
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/wait"):
            # One page a turn: the next turn's page waits for its own "/done".
            done.wait(900)
            done.clear()
            self.reply(b"<!doctype html><title>done</title>")
        elif self.path.startswith("/done"):
            done.set()
            self.reply(b"done")
        else:
            super().do_GET()
    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
handler = functools.partial(Handler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print("listening http://127.0.0.1:%d/" % server.server_address[1], flush=True)
server.serve_forever()
PYTHON
page_pid=$!
page_port="$(bench_listening_port "$dir/page.out" "$page_pid" "page server")" || exit 1
origin="http://127.0.0.1:$page_port"

# velosvc on a fresh root without its watchdog (it would outlive the row);
# the tray runs as this user and keeps its store in the row's folder (the
# service passes its own state folder on to a tray of its own account).
# The tray's answers accept the folder as the user's own (no mapped drive,
# it exists), as the tray-run tests script them; its requests are logged in
# the row's folder.
mkdir -p "$root" "$dir/state"
cat >"$dir/tray-script.json" <<JSON
{"log":"$dir/tray.jsonl",
 "actions":{"networkDrive":{"payload":"{}"},"existFile":{"payload":"{\"value\":true}"}}}
JSON
in_root() { VELOTRA_ROOT="$root" XDG_STATE_HOME="$dir/state" VELOTRAY_SCRIPT="$dir/tray-script.json" "$@"; }
bench_install_agent "$root" || exit 1
in_root "$BENCH_BUILD/velomgr" -uninstall >/dev/null 2>&1 || true
python3 - "$BENCH_DATA/velosvc.conf" "$(id -un)" <<'PYTHON'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    conf = json.load(f)
conf["userName"] = sys.argv[2]
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump(conf, f)
PYTHON
http_port="$(bench_free_port)"
printf '{"listening_ports":"%s","ssl_port":"0","websocket_server_port":0,"fallback_ports":false,"allowed_origins":["%s"]}\n' \
  "$http_port" "$origin" >"$BENCH_DATA/server.conf"
# Started as a plain command, not through in_root: a function run in the
# background is a shell of its own, and $! would be that shell, whose RSS
# the rows below would read in place of velosvc's.
VELOTRA_ROOT="$root" XDG_STATE_HOME="$dir/state" VELOTRAY_SCRIPT="$dir/tray-script.json" \
  "$BENCH_BUILD/velosvc" -consoleStart >"$root/velosvc.out" 2>&1 </dev/null &
svc_pid=$!
for _ in $(seq 300); do
  curl -s -o /dev/null --noproxy '*' "http://127.0.0.1:$http_port/info" && break
  sleep 0.1
done
curl -s -o /dev/null --noproxy '*' "http://127.0.0.1:$http_port/info" ||
  { echo "bench: velosvc did not answer" >&2; exit 1; }
sleep 1  # let the start-up settle before its idle figure
svc_idle="$(bench_status_mib "$svc_pid" VmRSS)"

# The row root's velotray (the program the install laid down), once the
# service has started it. Its status is 0 whichever process is looked at
# last: the row runs with pipefail and errexit.
tray_program="$(readlink -f "$BENCH_TRAY")"
tray_process() {
  local pid
  for pid in $(bench_root_processes "$root"); do
    if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$tray_program" ]; then echo "$pid"; fi
  done
}
span() { sed -n "s#.*<span id=\"$1\">\\([^<]*\\)</span>.*#\\1#p" "$dir/page.dom" | head -n 1; }
# The job alone, the page's shape, into the same folder.
cat >"$dir/job-request.json" <<JSON
{"transferId":"bench-job","downloadPath":"$dir/in",
 "files":[{"url":"$url","name":"job.bin","size":$size}],
 "options":{"dss":$slice,"dsc":$sessions,"limiteWriteBufferSize":$buffer}}
JSON
home="$dir/chromium-home"
mkdir -p "$home"
for turn in $(seq "$(bench_turns 9)"); do
  # curl: the whole file in one GET.
  start="$(date +%s.%N)"
  status="$(curl -s -S -o "$dir/in/curl.bin" -w '%{http_code}' --noproxy '*' "$url")"
  end="$(date +%s.%N)"
  [ "$status" = 200 ] || { echo "bench: curl's download failed ($status)" >&2; exit 1; }
  bench_keep curl "$(elapsed "$start" "$end")" -
  [ "$(sha_of "$dir/in/curl.bin")" = "$generated_sha" ] || { echo "bench: curl's file differs" >&2; exit 1; }

  # aria2c: four connections to the same server, ranges split four ways.
  start="$(date +%s.%N)"
  aria2c --no-conf -q -x4 -s4 --all-proxy= -d "$dir/in" -o aria2.bin "$url" >"$dir/aria2.out" 2>&1 ||
    { cat "$dir/aria2.out" >&2; echo "bench: aria2c's download failed" >&2; exit 1; }
  end="$(date +%s.%N)"
  bench_keep aria2 "$(elapsed "$start" "$end")" -
  [ "$(sha_of "$dir/in/aria2.bin")" = "$generated_sha" ] || { echo "bench: aria2c's file differs" >&2; exit 1; }

  bench_measure "$BENCH_BUILD/download_job_driver" "$dir/job-request.json" ||
    { echo "bench: the download job failed" >&2; exit 1; }
  bench_keep job
  ! partial_left job.bin || { echo "bench: the download job left its partial file" >&2; exit 1; }
  [ "$(sha_of "$dir/in/job.bin")" = "$generated_sha" ] || { echo "bench: the download job's file differs" >&2; exit 1; }

  # Idle since the first page's download ended: the tray's own figure, which
  # the last turn's is read against.
  if [ "$turn" = 2 ]; then
    tray_pid="$(tray_process | tail -n 1)"
    [ -n "$tray_pid" ] || { echo "bench: no velotray of the row's root runs" >&2; exit 1; }
    tray_idle_first="$(bench_status_mib "$tray_pid" VmRSS)"
  fi

  # The page in headless Chromium, a fresh profile in the row's folder, with
  # a transferID of its own (the tray keeps the end of each one it ran).
  query="http=$http_port&url=$url&size=$size&folder=$dir/in&name=page.bin&id=bench-page-$turn"
  query="$query&sessions=$sessions&slice=$slice&poll=$poll_ms&settle=$settle_ms&restarts=0&hold=1"
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
    timeout 900 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --disable-dev-shm-usage \
    --user-data-dir="$dir/chromium-profile-$turn" --dump-dom "$origin/download.html?$query" \
    >"$dir/page.dom" 2>"$dir/chromium.err" &
  chromium_pid=$!
  wait "$chromium_pid" || true
  chromium_pid=""
  state="$(span state)"
  [ "$state" = Complete ] || {
    echo "bench: the page's download ended in '$state' (states: $(span states); progress: $(span progress))" >&2
    exit 1
  }
  bench_keep page "$(awk -v ms="$(span elapsed)" 'BEGIN { printf "%.3f", ms / 1000 }')" -
  [ "$(span after)" = gone ] || echo "bench: the page still found its job after Complete" >&2
  ! partial_left page.bin || { echo "bench: the page's download left its partial file" >&2; exit 1; }
  [ "$(sha_of "$dir/in/page.bin")" = "$generated_sha" ] || { echo "bench: the page's file differs" >&2; exit 1; }
done
tray_pid="$(tray_process | tail -n 1)"
[ -n "$tray_pid" ] || { echo "bench: no velotray of the row's root runs" >&2; exit 1; }
# Idle once the last download's threads have ended (the tray's own run is
# one thread).
for _ in $(seq 100); do
  [ "$(awk '/^Threads/ { print $2 }' "/proc/$tray_pid/status")" = 1 ] && break
  sleep 0.05
done
tray_idle_last="$(bench_status_mib "$tray_pid" VmRSS)"
tray_rss="$(bench_status_mib "$tray_pid" VmHWM)"
svc_rss="$(bench_status_mib "$svc_pid" VmHWM)"
# The service stops its tray as it stops; what is left is ended by the trap.
kill "$svc_pid" 2>/dev/null || true
for _ in $(seq 100); do kill -0 "$svc_pid" 2>/dev/null || break; sleep 0.1; done
svc_pid=""

curl_seconds="$(bench_kept_seconds curl)"
aria2_seconds="$(bench_kept_seconds aria2)"
job_seconds="$(bench_kept_seconds job)"
# The highest turn's, not the median: a peak, as velotray's and velosvc's
# VmHWM cover every turn.
job_rss="$(printf '%s\n' ${BENCH_KEPT_RSS[job]} | sort -g | tail -n 1)"
page_seconds="$(bench_kept_seconds page)"

bound="$(awk -v n="$sessions" -v s="$slice" -v b="$buffer" 'BEGIN { printf "%.3f", 64 + (n * s + b) / 1048576 }')"
bench_row "page download of 1 GiB via velotray, $sessions sessions, polled every $poll_ms ms (s) vs the download job into the same folder" \
  "$page_seconds" "$job_seconds" -
bench_row "page download of 1 GiB via velotray, $sessions sessions, polled every $poll_ms ms (s) vs aria2c -x4" \
  "$page_seconds" "$aria2_seconds" -
bench_row "page download of 1 GiB via velotray (s) vs curl -o in one GET" "$page_seconds" "$curl_seconds" -
bench_row "download job of 1 GiB into the page's folder, $sessions x $((slice / 1048576)) MiB (s) vs aria2c -x4" \
  "$job_seconds" "$aria2_seconds" "$job_rss"
bench_row "download job peak RSS (MiB) vs 64 MiB + sessions x slice + write buffer" "$job_rss" "$bound" -
bench_row "aria2c -x4 download of 1 GiB (s) vs curl -o in one GET" "$aria2_seconds" "$curl_seconds" -
bench_row "velotray peak RSS in a page download (MiB) vs 64 MiB + sessions x slice + write buffer" "$tray_rss" \
  "$bound" -
if [ -n "${tray_idle_first:-}" ]; then
  bench_row "velotray idle RSS after $(bench_turns 9) page downloads (MiB) vs after the first + 8 MiB" \
    "$tray_idle_last" "$(awk -v f="$tray_idle_first" 'BEGIN { printf "%.3f", f + 8 }')" -
fi
bench_row "velosvc peak RSS in a page download (MiB) vs idle + 16 MiB" "$svc_rss" \
  "$(awk -v i="$svc_idle" 'BEGIN { printf "%.3f", i + 16 }')" -
bench_row "velosvc idle RSS before the page download (MiB)" "$svc_idle" - -
