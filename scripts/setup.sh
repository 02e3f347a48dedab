#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, then
# configures a build directory. Safe to run again: apt-get skips what is
# already installed and CMake reconfigures in place.
#
# usage: scripts/setup.sh [debug|test|tsan|release|bench] [build-dir]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-test}"
build="${2:-$here/build/$kind}"

packages=(
  build-essential cmake ninja-build pkg-config
  # The linker of every build (several times faster than ld.bfd on the
  # sanitizer programs).
  lld
  libboost-dev libboost-thread-dev libboost-filesystem-dev libboost-locale-dev
  libboost-regex-dev libboost-date-time-dev
  libssl-dev libcurl4-openssl-dev libsqlite3-dev libcrypto++-dev rapidjson-dev
  libminiupnpc-dev zlib1g-dev libminizip-dev libwxgtk3.2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  media-types openssl tinyproxy clang libclang-rt-14-dev curl sqlite3
  # The local server's browser test runs Debian's Chromium headless.
  chromium
  # Archives the agent writes are read back by independent readers.
  unzip minizip python3
  # The page download bench row sets the agent beside aria2c -x4.
  aria2
  # Compiler cache: a second checkout or a rebuild after a small change
  # compiles only what changed.
  ccache
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The dispatch-server stand-in (testkit/dispatch) is a Sails app on Node.js:
# Debian's nodejs and npm only where node or npm is missing, then its locked
# packages into the app's own node_modules (never globally), again whenever
# the lock file is newer than what is installed.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends nodejs npm
fi
dispatch="$here/testkit/dispatch"
if [ ! -d "$dispatch/node_modules" ] || [ "$dispatch/package-lock.json" -nt "$dispatch/node_modules" ]; then
  (cd "$dispatch" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  touch "$dispatch/node_modules"
fi

tsan=OFF
case "$kind" in
  test)    type=Debug;          sanitize=ON ;;
  tsan)    type=Debug;          sanitize=OFF; tsan=ON ;;
  debug)   type=Debug;          sanitize=OFF ;;
  release) type=RelWithDebInfo; sanitize=OFF ;;
  # The benchmarks: optimised, no tests.
  bench)   type=Release;        sanitize=OFF ;;
  *) echo "unknown build kind: $kind (debug, test, tsan, release or bench)" >&2; exit 2 ;;
esac
extra=()
[ "$kind" = bench ] && extra=(-DVELO_BENCH=ON -DVELO_TESTS=OFF)
# The AddressSanitizer test build is compiled with clang: GCC puts a redzone
# and a registered record around every UndefinedBehaviorSanitizer datum, which
# made each test program's start (one per test) two to three times as long.
[ "$kind" = test ] && extra+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

# Every build goes through ccache, with paths inside the checkout hashed
# relative to it, so that a fresh clone elsewhere finds what another
# checkout compiled. A launcher set in the environment is kept.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
  launcher="env;CCACHE_BASEDIR=$here;ccache"
  extra+=(-DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
fi

cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE="$type" -DVELO_SANITIZE="$sanitize" -DVELO_TSAN="$tsan" "${extra[@]}" >/dev/null
echo "$build"
