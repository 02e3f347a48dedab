# The local HTTP server's file route: a 1 GiB "/preview" of a local file by
# curl -o from the real service (velosvc installed without a tray and
# started as a service in a root of its own, serving as the account it runs
# as, which may read the file), beside curl -o of the same file from the
# fake transfer server's /files in the same run.
# Seconds, median of three rounds taken in turns; the RSS figure is how much
# the service's peak grew over the rounds (the file is streamed, never held).
root="$BENCH_TMP/preview-root"
bench_install_agent "$root" no-tray || exit 1
port="$(bench_free_port)"
printf '{"listening_ports":"%s","ssl_port":"0","websocket_server_port":0,"fallback_ports":false}\n' \
  "$port" >"$BENCH_DATA/server.conf"
serve="$BENCH_TMP/preview-serve"
mkdir -p "$serve"
file="$serve/big.bin"
head -c 1073741824 /dev/urandom >"$file"
svc="$BENCH_BUILD/velosvc"
"$svc" -start >"$root/start.log" 2>&1 || { cat "$root/start.log" >&2; exit 1; }
pid="$(cut -d' ' -f1 "$root/run/velosvc.pid")"
"$BENCH_BUILD/fake_transfer_server" --root "$BENCH_TMP/preview-fake" --serve "$serve" >"$root/fake.out" 2>&1 &
fake=$!
stop_all() {
  kill "$fake" 2>/dev/null || true
  "$svc" -stop >/dev/null 2>&1 || true
  "$svc" -uninstall >/dev/null 2>&1 || true
  "$BENCH_BUILD/velomgr" -uninstall >/dev/null 2>&1 || true
}
trap stop_all EXIT
fake_port="$(bench_listening_port "$root/fake.out" "$fake" "fake transfer server")"
id="$(printf '%s' "$file" | base64 -w0 | sed 's/+/%2B/g; s|/|%2F|g; s/=/%3D/g')"
rss_before="$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")"
ours=() refs=()
for _ in 1 2 3; do
  bench_measure curl -s --noproxy '*' -o "$BENCH_TMP/preview.got" "http://127.0.0.1:$port/preview?id=$id"
  ours+=("$MEASURE_SECONDS")
  cmp -s "$file" "$BENCH_TMP/preview.got" || { echo "bench: /preview bytes differ" >&2; exit 1; }
  bench_measure curl -s --noproxy '*' -o "$BENCH_TMP/preview.got" "http://127.0.0.1:$fake_port/files/big.bin"
  refs+=("$MEASURE_SECONDS")
done
rm -f "$BENCH_TMP/preview.got" "$file"
rss_growth="$(awk -v a="$rss_before" '/^VmHWM/ { printf "%.3f", ($2 - a) / 1024 }' "/proc/$pid/status")"
bench_row "page server: 1 GiB /preview by curl -o, seconds (RSS: service peak growth)" \
  "$(bench_median "${ours[@]}")" "$(bench_median "${refs[@]}")" "$rss_growth"
