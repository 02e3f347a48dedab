#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan on) and runs each
# for a fixed time on a copy of its seed corpus. A crash or sanitizer report
# fails the script; the input that caused it is left in the build folder.
#
# usage: scripts/fuzz.sh [seconds-per-target] [build-dir]
# Targets: the tagged answer parser, the page request JSON (bounded parser),
# the HTTP answer parser (header and body callbacks), the URL normaliser, the
# settings texts, the routing of the tray's answers, the download listing
# pages with the relay's slice-info answers, the upload resume text, the
# local server's multipart reader, the watchdog's netstat lines and the
# dispatch link's reading of the server's messages.
# Each input runs on a thread with a transfer job thread's stack (100 KiB,
# tests/fuzz/JobStack.h), where these parsers run in the service.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
build="${2:-$here/build/fuzz}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"

flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -fsanitize-ignorelist="$here/tests/fuzz/sanitizer_ignore.txt"
       -I"$here" -DBOOST_ALLOW_DEPRECATED_HEADERS)

# The targets are built at once, at most one per processor (each is one
# clang run), and run at once as well: each fuzzing run is one process.
jobs="$(nproc)"
pids=()
names=()
# Waits for the started jobs; the output of a failed one is shown and the
# script fails after all have ended.
wait_all() {
  local failed=0 i
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      failed=1
      echo "fuzz.sh: ${names[$i]} failed:" >&2
      cat "$build/${names[$i]}.$1.log" >&2
    fi
  done
  pids=()
  names=()
  return "$failed"
}
# Starts a job once fewer than $jobs run.
start() {
  local name="$1" kind="$2"; shift 2
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  "$@" >"$build/$name.$kind.log" 2>&1 &
  pids+=("$!")
  names+=("$name")
}

# target name, then its sources (the target file first).
build_target() {
  local name="$1"; shift
  start "$name" build clang++ "${flags[@]}" "$@" -o "$build/$name"
}
build_target answer_tags_fuzz \
  "$here/tests/fuzz/AnswerTagsFuzz.cpp" "$here/request/AnswerTags.cpp" "$here/request/AnswerBounds.cpp" "$here/common/StringConvert.cpp" \
  -lboost_locale
build_target page_request_fuzz \
  "$here/tests/fuzz/PageRequestFuzz.cpp" "$here/common/BoundedJson.cpp" "$here/common/JsonValue.cpp" \
  "$here/common/StringConvert.cpp"
build_target http_answer_fuzz \
  "$here/tests/fuzz/HttpAnswerFuzz.cpp" "$here/request/ResponseData.cpp" "$here/common/CryptoHelper.cpp" \
  "$here/common/StringConvert.cpp" -lcryptopp -lboost_locale
build_target url_normalize_fuzz \
  "$here/tests/fuzz/UrlNormalizeFuzz.cpp" "$here/request/UrlBuilder.cpp" "$here/common/StringConvert.cpp" \
  -lcurl
build_target settings_json_fuzz \
  "$here/tests/fuzz/SettingsJsonFuzz.cpp" "$here/common/BoundedJson.cpp" \
  "$here/common/PropertyDataBase.cpp" "$here/common/PropertyDataBaseJson.cpp" \
  "$here/common/SpeedRange.cpp" "$here/common/KarmoECMUploadInfo.cpp" \
  "$here/common/JsonValue.cpp" "$here/common/StringConvert.cpp" -lboost_filesystem -lboost_thread
build_target download_listing_fuzz \
  "$here/tests/fuzz/DownloadListingFuzz.cpp" "$here/transfer/download/DownloadListing.cpp" "$here/request/AnswerBounds.cpp" "$here/common/BoundedJson.cpp" \
  "$here/common/StreamedJson.cpp" "$here/common/JsonValue.cpp" "$here/common/StringConvert.cpp" -lboost_locale
build_target tray_answer_fuzz \
  "$here/tests/fuzz/TrayAnswerFuzz.cpp" "$here/tray/TrayAnswerDispatch.cpp" "$here/tray/TrayLinkPeers.cpp" "$here/tray/TrayParkedRequest.cpp" \
  "$here/common/CryptoHelper.cpp" "$here/common/StringConvert.cpp" -lcryptopp -lboost_locale
build_target multipart_reader_fuzz \
  "$here/tests/fuzz/MultipartReaderFuzz.cpp" "$here/server/VeloParser.cpp" "$here/common/StringConvert.cpp"
build_target upload_resume_fuzz \
  "$here/tests/fuzz/UploadResumeFuzz.cpp" "$here/transfer/upload/UploadResumeRecord.cpp" \
  "$here/common/StreamedJson.cpp" "$here/common/BoundedJson.cpp" "$here/common/JsonValue.cpp" "$here/common/StringConvert.cpp" -lboost_locale
build_target netstat_line_fuzz \
  "$here/tests/fuzz/NetstatLineFuzz.cpp" "$here/watchdog/NetstatPort.cpp" "$here/watchdog/VelomgrJson.cpp"

build_target sails_frame_fuzz \
  "$here/tests/fuzz/SailsFrameFuzz.cpp" "$here/remote/SailsFrame.cpp" "$here/common/BoundedJson.cpp" \
  "$here/common/JsonValue.cpp" "$here/common/StringConvert.cpp" -lboost_locale

wait_all build

fuzz_once() {
  local name="$1" corpus="$2" dict="$3"
  local work="$build/$name.corpus"
  # Work on a copy, so that new inputs do not pile up in the repository.
  mkdir -p "$work"
  cp -n "$corpus"/* "$work"/ 2>/dev/null || true
  (cd "$build" && ASAN_OPTIONS=detect_leaks=1 "./$name" -max_total_time="$seconds" \
     -dict="$dict" -print_final_stats=1 "$work")
}
targets=(answer_tags page_request http_answer url_normalize settings_json tray_answer download_listing upload_resume
         multipart_reader netstat_line sails_frame)
for target in "${targets[@]}"; do
  start "${target}_fuzz" run fuzz_once "${target}_fuzz" "$here/tests/fuzz/corpus/$target" "$here/tests/fuzz/$target.dict"
done
status=0
wait_all run || status=1
for target in "${targets[@]}"; do
  echo "${target}_fuzz: $(grep -E '^(stat::number_of_executed_units|Done )' "$build/${target}_fuzz.run.log" | tr '\n' ' ')"
done
exit "$status"
