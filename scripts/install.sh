#!/usr/bin/env bash
# Stands for the product's installer on this platform. Under VELOTRA_ROOT
# (default /var/lib/velotra) it lays down the program folder with the tray
# program and the folder of its port files, the configuration and data
# folder, the registry value that names it, velosvc.conf, server.conf with
# the default ports and the log root, never replacing a file or value that
# exists, then installs both services (velosvc -install, velomgr -install).
# Safe to run again: what is in place is kept, and an install made before
# the program folder existed moves to this layout (its settings and stores
# stay where they are).
#
# usage: scripts/install.sh [build-dir]   (folder holding velosvc, velomgr,
#        veloinstall and velotray; default build/debug, built when missing)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-}"
if [ -z "$build" ]; then
  build="$("$here/scripts/setup.sh" debug "$here/build/debug" | tail -n 1)"
  cmake --build "$build" --target velosvc velomgr veloinstall velotray
fi
build="$(cd "$build" && pwd)"
export VELOTRA_ROOT="${VELOTRA_ROOT:-/var/lib/velotra}"
mkdir -p "$VELOTRA_ROOT"
export VELOTRA_ROOT="$(cd "$VELOTRA_ROOT" && pwd)"

installed="$("$build/veloinstall")" || { printf '%s\n' "$installed"; exit 1; }
printf '%s\n' "$installed"
data="$(sed -n 's/^configuration and data folder: \(.*\) ([a-z]*)$/\1/p' <<<"$installed")"
program="$(sed -n 's/^program folder: \(.*\) ([a-z]*)$/\1/p' <<<"$installed")"
# The service starts the tray program, as each desktop user, from the
# program folder, which every account may enter: it is laid down there,
# root's and 0755 (replaced by a newer build, like any program file; a new
# file beside it is renamed into place, so a running tray keeps its own).
if [ -n "$program" ] && [ -x "$build/velotray" ]; then
  install -m 0755 "$build/velotray" "$program/.velotray.new"
  mv -f "$program/.velotray.new" "$program/velotray"
  echo "velotray: $program/velotray (installed)"
fi
# An earlier install kept the tray program and the port file of a tray
# started without a user in the data folder; neither is used there now.
if [ -n "$data" ]; then
  for old in velotray trayport; do
    if [ -f "$data/$old" ] || [ -L "$data/$old" ]; then
      rm -f "$data/$old"
      echo "$old: $data/$old (removed: now in $program)"
    fi
  done
fi

# The page origins the local servers answer (server.conf "allowed_origins"),
# from VELOTRA_ALLOWED_ORIGINS (blank- or comma-separated): written into a
# server.conf that lacks the key, never over a list that is there.
if [ -n "${VELOTRA_ALLOWED_ORIGINS:-}" ] && [ -n "$data" ] && [ -f "$data/server.conf" ]; then
  python3 - "$data/server.conf" "$VELOTRA_ALLOWED_ORIGINS" <<'PYTHON'
import json, os, sys
path, text = sys.argv[1], sys.argv[2]
origins = [o for o in text.replace(",", " ").split() if o]
with open(path, encoding="utf-8") as f:
    conf = json.load(f)
if not isinstance(conf, dict):
    sys.exit("install.sh: " + path + " is not a JSON object; allowed_origins not written")
if "allowed_origins" in conf:
    print("server.conf: allowed_origins kept " + json.dumps(conf["allowed_origins"]))
    sys.exit(0)
conf["allowed_origins"] = origins
side = path + ".new"
with open(side, "w", encoding="utf-8") as f:
    json.dump(conf, f)
os.chmod(side, os.stat(path).st_mode & 0o777)
os.replace(side, path)
print("server.conf: allowed_origins " + json.dumps(origins) + " (written)")
PYTHON
fi

# A service that is already installed is fine; anything else fails the step.
install_service() {
  local program="$1" output status=0
  output="$("$build/$program" -install 2>&1)" || status=$?
  printf '%s\n' "$output"
  if [ "$status" -ne 0 ] && ! grep -q "already installed" <<<"$output"; then
    echo "install.sh: $program -install failed" >&2
    return 1
  fi
}
# velomgr first, so that velosvc finds its image path when it installs.
install_service velomgr
install_service velosvc
