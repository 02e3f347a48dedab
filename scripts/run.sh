#!/usr/bin/env bash
# Sets up, builds and runs the agent in the foreground on an embedded
# default: all machine-wide state lives in .velotra-root inside the checkout.
# Ctrl-C stops it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$("$here/scripts/setup.sh" debug "$here/build/debug" | tail -n 1)"
cmake --build "$build" --target velosvc velomgr
export VELOTRA_ROOT="${VELOTRA_ROOT:-$here/.velotra-root}"
mkdir -p "$VELOTRA_ROOT"
exec "$build/velosvc" -consoleStart
