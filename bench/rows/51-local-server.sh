# The local HTTP server's request rate: the page's "version" request
# (POST /webpage) on 8 keep-alive connections to the real service
# (velosvc installed and started as a service in a root of its own, its
# local servers on a free port, no tray program laid down), beside
# velo_bare_server --keep-alive with the same client in the same run.
# Requests per second, median of three rounds taken in turns; the RSS is
# the service's peak after the rounds.
root="$BENCH_TMP/page-server-root"
bench_install_agent "$root" no-tray || exit 1
port="$(bench_free_port)"
printf '{"listening_ports":"%s","ssl_port":"0","websocket_server_port":0,"fallback_ports":false}\n' \
  "$port" >"$BENCH_DATA/server.conf"
svc="$BENCH_BUILD/velosvc"
"$svc" -start >"$root/start.log" 2>&1 || { cat "$root/start.log" >&2; exit 1; }
pid="$(cut -d' ' -f1 "$root/run/velosvc.pid")"
bare_out="$root/bare.out"
"$BENCH_BIN/velo_bare_server" --keep-alive >"$bare_out" &
bare=$!
stop_all() {
  kill "$bare" 2>/dev/null || true
  "$svc" -stop >/dev/null 2>&1 || true
  "$svc" -uninstall >/dev/null 2>&1 || true
  "$BENCH_BUILD/velomgr" -uninstall >/dev/null 2>&1 || true
}
trap stop_all EXIT
for _ in $(seq 100); do grep -q listening "$bare_out" && break; sleep 0.05; done
bare_port="$(sed -n 's|^listening http://127.0.0.1:\([0-9]*\)/$|\1|p' "$bare_out")"
ours=() refs=()
for _ in 1 2 3; do
  ours+=("$("$BENCH_BIN/velo_page_client" "$port" 8 2000)")
  refs+=("$("$BENCH_BIN/velo_page_client" "$bare_port" 8 2000)")
done
rss="$(awk '/^VmHWM/ { printf "%.3f", $2 / 1024 }' "/proc/$pid/status")"
bench_row "page server: version requests per second, 8 keep-alive connections" \
  "$(bench_median "${ours[@]}")" "$(bench_median "${refs[@]}")" "$rss"
