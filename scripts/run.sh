#!/usr/bin/env bash
# Sets up, builds, installs (scripts/install.sh) and runs the agent in the
# foreground with `velosvc -consoleStart`. All machine-wide state lives in
# VELOTRA_ROOT, by default .velotra-root inside the checkout. Works with and
# without a terminal (from a script, a pipe, CI or nohup); Ctrl-C or SIGTERM
# stops it cleanly. Running it again starts again on the same state.
# The agent it runs is the optimised build (RelWithDebInfo, in build/release):
# the debug build is for stepping through, the test build for the sanitizers.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$("$here/scripts/setup.sh" release "$here/build/release" | tail -n 1)"
cmake --build "$build" --target velosvc velomgr veloinstall velotray
export VELOTRA_ROOT="${VELOTRA_ROOT:-$here/.velotra-root}"
mkdir -p "$VELOTRA_ROOT"
export VELOTRA_ROOT="$(cd "$VELOTRA_ROOT" && pwd)"
"$here/scripts/install.sh" "$build"
echo "velosvc: VELOTRA_ROOT $VELOTRA_ROOT; data folder and settings as listed above," \
     "service log in the log root's VELOTRA folder; stop with Ctrl-C or SIGTERM"
# exec: the agent itself receives Ctrl-C and SIGTERM and runs its stop order.
exec "$build/velosvc" -consoleStart
