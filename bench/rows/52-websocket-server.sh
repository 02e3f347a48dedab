# The local WebSocket server's round trips: 200 wss sessions open at once
# to the real service (velosvc installed and started as a service in a root
# of its own, no tray program laid down), each sending the page's "version"
# request when its last answer is in; the client drives them asynchronously
# on 4 threads, so its own wake-ups do not outweigh the server. Beside it, in
# the same run, the "/webpage" version rate of the local HTTP server
# (velo_page_client on 8 keep-alive connections, as the page server row
# measures it). Round trips per second and p99 latency are the median of
# three rounds taken in turns; the RSS is the service's peak, reached with
# the 200 sessions open.
root="$BENCH_TMP/websocket-server-root"
bench_install_agent "$root" no-tray || exit 1
http_port="$(bench_free_port)"
ws_port="$(bench_free_port)"
printf '{"listening_ports":"%s","ssl_port":"0","websocket_server_port":%s,"fallback_ports":false}\n' \
  "$http_port" "$ws_port" >"$BENCH_DATA/server.conf"
svc="$BENCH_BUILD/velosvc"
"$svc" -start >"$root/start.log" 2>&1 || { cat "$root/start.log" >&2; exit 1; }
pid="$(cut -d' ' -f1 "$root/run/velosvc.pid")"
stop_all() {
  "$svc" -stop >/dev/null 2>&1 || true
  "$svc" -uninstall >/dev/null 2>&1 || true
  "$BENCH_BUILD/velomgr" -uninstall >/dev/null 2>&1 || true
}
trap stop_all EXIT
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $ws_port), 1)" 2>/dev/null && break
  sleep 0.1
done
rates=() p99s=() refs=()
for _ in 1 2 3; do
  line="$("$BENCH_BIN/velo_ws_client" "$ws_port" 200 200)"
  rates+=("$(cut -f1 <<<"$line")")
  p99s+=("$(cut -f2 <<<"$line")")
  refs+=("$("$BENCH_BIN/velo_page_client" "$http_port" 8 2000)")
done
rss="$(awk '/^VmHWM/ { printf "%.3f", $2 / 1024 }' "/proc/$pid/status")"
bench_row "websocket server: version round trips per second, 200 wss sessions (ref: /webpage requests per second)" \
  "$(bench_median "${rates[@]}")" "$(bench_median "${refs[@]}")" "$rss"
bench_row "websocket server: p99 round trip ms, 200 wss sessions" "$(bench_median "${p99s[@]}")" - "$rss"
