# Stop latency of the real service: velosvc installed (scripts/install.sh)
# and started as a service in a root of its own, its local servers on free
# ports and no tray program laid down, then the wall time of `velosvc -stop`
# from the stop control until the command sees the service stopped. The
# stop sequence runs `velomgr -stop` and waits for it, so the watchdog's own
# stop is part of the figure. Median of five starts and stops, in ms; the
# RSS is the running service's peak.
root="$BENCH_TMP/service-root"
bench_install_agent "$root" no-tray || exit 1
# The product's fixed ports may be taken on a shared machine; no tray
# program is started (it would outlive the service).
printf '{"listening_ports":"0","ssl_port":"0","websocket_server_port":0}\n' >"$BENCH_DATA/server.conf"
svc="$BENCH_BUILD/velosvc"
stops=() rss=()
for _ in 1 2 3 4 5; do
  "$svc" -start >"$root/start.log" 2>&1 || { cat "$root/start.log" >&2; exit 1; }
  pid="$(cut -d' ' -f1 "$root/run/velosvc.pid")"
  rss+=("$(awk '/^VmHWM/ { printf "%.3f", $2 / 1024 }' "/proc/$pid/status")")
  bench_measure "$svc" -stop
  stops+=("$(awk -v s="$MEASURE_SECONDS" 'BEGIN { printf "%.3f", s * 1000 }')")
done
"$svc" -uninstall >/dev/null 2>&1 || true
"$BENCH_BUILD/velomgr" -uninstall >/dev/null 2>&1 || true
bench_row "service stop: velosvc -stop until Stopped (ms)" "$(bench_median "${stops[@]}")" - \
  "$(bench_median "${rss[@]}")"
