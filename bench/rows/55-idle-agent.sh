# The idle agent: velosvc installed (scripts/install.sh, the tray program
# laid down) and started as a service in a root of its own, its local
# servers on free ports, no transfer and no configured user (on a machine
# without a graphical session no tray can be started, and the service looks
# for one every second). After a 5 s settling pause, over 60 s: the CPU
# time the service used (user and system time from /proc/<pid>/stat) as a
# share of one core, beside the 0.2 % bound, and the log lines it wrote
# (every file under the log root), beside a bound of 5 lines a minute. The
# RSS is the service's peak.
# time bound: 180
root="$BENCH_TMP/idle-root"
bench_install_agent "$root"
printf '{"listening_ports":"0","ssl_port":"0","websocket_server_port":0}\n' >"$BENCH_DATA/server.conf"
svc="$BENCH_BUILD/velosvc"
"$svc" -start >"$root/start.log" 2>&1 || { cat "$root/start.log" >&2; exit 1; }
pid="$(cut -d' ' -f1 "$root/run/velosvc.pid")"
# utime + stime in clock ticks: the fields after the name's closing ")".
ticks() { sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }'; }
lines() { find "$root/Logs" -type f -exec cat {} + 2>/dev/null | wc -l; }
sleep 5
t0="$(ticks)" l0="$(lines)" s0="$(date +%s.%N)"
sleep 60
t1="$(ticks)" l1="$(lines)" s1="$(date +%s.%N)"
rss="$(awk '/^VmHWM/ { printf "%.3f", $2 / 1024 }' "/proc/$pid/status")"
"$svc" -stop >/dev/null 2>&1 || true
"$svc" -uninstall >/dev/null 2>&1 || true
"$BENCH_BUILD/velomgr" -uninstall >/dev/null 2>&1 || true
hz="$(getconf CLK_TCK)"
cpu="$(awk -v t="$((t1 - t0))" -v hz="$hz" -v a="$s0" -v b="$s1" 'BEGIN { printf "%.3f", 100 * t / hz / (b - a) }')"
bench_row "idle velosvc: CPU over 60 s (% of one core) vs 0.2 % bound" "$cpu" 0.2 "$rss"
bench_row "idle velosvc: log lines written in 60 s vs 5 a minute" "$((l1 - l0))" 5 -
