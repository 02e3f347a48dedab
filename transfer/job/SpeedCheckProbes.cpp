// CSpeedCheck's probes: the upload and download probe sessions, the fast
// probes and the one-shot upload probe, with their libcurl callbacks.

#include <algorithm>
#include <cstring>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "request/AnswerTags.h"
#include "request/ResponseData.h"
#include "transfer/job/SpeedCheck.h"
#include "transfer/model/FileInfo.h"

namespace {

// The name of the upload probes' body part; it has no extension, so the
// part goes out as "application/octet-stream".
constexpr wchar_t kPacketPartName[] = L"this\\is\\virtual\\file\\path";
// The upload probes' body: filler, never read from anywhere.
constexpr char kFiller = 'V';
// Past this "speedCheckTimeout" (or one-shot time limit) the upload body is
// the long one, so a fast line cannot finish it within the probe.
constexpr int kLongBodyThreshold = 5000;

// Integer division keeps the hundreds digit, so 200 and 206, the answer to a Range request, both
// give 2 and pass, while 301 gives 3 and 413 gives 4.
bool IsSuccessStatus(int status) { return status / 100 == 2; }

}  // namespace

// libcurl calls this for each chunk of an upload probe's body. Filler is counted as it is handed
// over, not when the server has received it. Returning 0 ends the body normally; the abort code
// makes the request end with CURLE_ABORTED_BY_CALLBACK, which the upload sessions and the one-shot
// probe take as a measurement and not as an error.
size_t SpeedPacketReadCallback(char* buffer, size_t size, size_t count, void* data) {
  auto& context = *static_cast<SpeedProbeContext*>(data);
  const size_t room = size * count;
  // The finished body is tested before the clock, so a body handed out in full still ends normally
  // when the time limit has passed meanwhile.
  if (room == 0 || context.bytesLeft == 0) return 0;
  if (context.IsTimeUp()) {
    // Nothing more is handed out, so nothing more is counted.
    context.timedOut = true;
    return CURL_READFUNC_ABORT;
  }
  // The smaller of the two sizes keeps bytesLeft from wrapping below zero: with room for 65536 and
  // 1000 bytes left, 1000 go out and the next call returns 0.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(room, context.bytesLeft));
  std::memset(buffer, kFiller, n);
  context.bytesLeft -= n;
  context.AddTransferBytes(n);
  return n;
}

// Download counterpart of the read callback: the data is dropped and only its size counts. The
// chunk has already crossed the line when this is called, so it is counted before the clock is
// looked at. Returning 0 for a chunk that holds data makes libcurl stop with CURLE_WRITE_ERROR,
// which checkSpeedFromFile expects at the time limit.
size_t SpeedFileWriteCallback(char* /*data*/, size_t size, size_t count, void* data) {
  auto& context = *static_cast<SpeedProbeContext*>(data);
  const size_t n = size * count;
  context.AddTransferBytes(n);
  if (context.IsTimeUp()) {
    context.timedOut = true;
    return 0;
  }
  return n;
}

// Makes one upload attempt with a request object of its own and copies the outcome into the
// Attempt, because the client and the answer are gone once this returns. The callers decide on
// repeats and redirects and pass the same context again.
CSpeedCheck::Attempt CSpeedCheck::PostPacket(RequestKind kind, const RedirectState& state, const std::wstring& address,
                                             SpeedProbeContext& context) {
  std::unique_ptr<CVeloCURL> client = NewRequest(kind, state.url, address, state.credentials);
  client->AddFormField(false, L"_action", L"speedCheck");
  client->SetReadCallback(nullptr, &SpeedPacketReadCallback);
  client->AddFormFile(kPacketPartName, &context, static_cast<int64_t>(context.bodySize));
  // Each attempt sends the whole body from its beginning, so what an earlier attempt left unsent
  // must not shorten this one.
  context.bytesLeft = context.bodySize;
  // The clock starts with the first attempt only; repeats and redirected posts run against the
  // same time limit. The one-shot probe sets started itself before its first call, so its limit
  // also covers setting up the request.
  if (!context.started) {
    context.Restart();
    context.started = true;
  }
  CResponseData answer(options->charset, false, nullptr, nullptr);
  client->SetHeaderData(&answer);
  client->SetWriteCallback(&answer, &WriteBodyToText);
  LogLine(L"checkSpeedFromPacket\t" + state.url + L"\r\n");
  const int result = client->SendStreamRequest();
  LogExchange(*client, answer);
  Attempt attempt;
  ReadAttempt(*client, answer, result, attempt);
  return attempt;
}

// Turns a session's tally into one mean in whole milliseconds: three requests of 100, 101 and 105
// ms sum to 306 and give 102. The empty tally has to leave first, since it would divide by zero,
// and such a session is not counted either.
bool CSpeedCheck::FinishSession(const ProbeTally& tally) {
  if (tally.count == 0) return false;
  AddResponseTime(static_cast<int>(tally.sum / tally.count));
  IncrementResponseCount();
  return true;
}

// Posts body after body to one URL until the time limit is reached or the server gives an answer
// that ends the session. Several sessions run this at once; context, state and tally are local to
// each, so only the totals behind the owner need locks.
bool CSpeedCheck::CheckSpeedFromPacket(int index) {
  if (!fileInfo) return false;
  SpeedProbeContext context;
  context.owner = this;
  // Only values above the threshold get the long body: 5000 still means 524288000 bytes, 5001
  // means 2147483647. This choice follows speedCheckTimeout, while the session's duration follows
  // speedCheckTime.
  context.bodySize = PacketBodySize(options->speedCheckTimeout > kLongBodyThreshold);
  context.bytesLeft = context.bodySize;
  context.timeLimit = options->speedCheckTime;
  RedirectState state;
  state.firstUrl = state.url = fileInfo->GetUrl(index);
  // The index selects both the URL and the local address, so parallel sessions can be spread over
  // them. Without local addresses an empty one is passed.
  const std::wstring address = localAddresses.GetCount() > 0 ? localAddresses.GetAddress(index) : std::wstring();

  ProbeTally tally;
  for (;;) {
    const Attempt attempt = PostPacket(RequestKind::kProbe, state, address, context);
    if (attempt.result == CURLE_OK) {
      if (IsSuccessStatus(attempt.status)) {
        tally.Add(attempt.transferTime);
        // follows counts the redirects of one request, so it starts again once a request is
        // through. The URL is not set back: later posts go straight to the redirect's target.
        state.follows = 0;
        if (context.timedOut) break;
        continue;
      }
      const RedirectStep step = NextRedirect(state, attempt);
      if (step == RedirectStep::kFollow) continue;
      if (step == RedirectStep::kStop) break;
      state.follows = 0;
      // A server that refuses the size is asked again; the time limit
      // bounds the repeats even when it answers before reading the body.
      if (attempt.status == 413 && !context.IsTimeUp()) continue;
      if (attempt.status != 413)
        LogLine(L"CSpeedCheck\t checkSpeedFromPacket\t FAILED\t(" + attempt.body + L")\r\n");
      break;
    }
    state.follows = 0;
    // The abort comes from the read callback at the time limit and is the usual end of a session.
    // Its transfer time is valid, so it joins the mean; for other transport errors there is only a
    // log line.
    if (attempt.result == CURLE_ABORTED_BY_CALLBACK) {
      tally.Add(attempt.transferTime);
    } else {
      LogLine(L"CSpeedCheck\t CheckSpeedFromPacket\t FAILED\t" + GetCurlErrorText(attempt.result) + L"\r\n");
    }
    // After a transport error the loop posts again until the limit is reached, so a dropped
    // connection does not end the session early. PostPacket has started the clock by this point,
    // which IsTimeUp relies on.
    if (context.IsTimeUp()) {
      context.timedOut = true;
      break;
    }
    if (context.timedOut) break;
  }
  return FinishSession(tally);
}

// Fetches the test file again and again until the time limit. With a limit of 3000 ms and a file
// that takes 800 ms, three fetches complete and a fourth is cut off after about 600 ms; the mean
// request time is then (3 x 800 + 600) / 4 = 750 ms. Folders and empty files are turned away
// because they have no bytes to time.
bool CSpeedCheck::checkSpeedFromFile(int index) {
  if (!fileInfo || fileInfo->IsFolder() || fileInfo->GetFileSize() <= 0) return false;
  const int64_t size = fileInfo->GetFileSize();
  const bool stream = options->downloadType == "stream";
  SpeedProbeContext context;
  context.owner = this;
  context.timeLimit = options->speedCheckTime;
  RedirectState state;
  state.firstUrl = state.url = fileInfo->GetUrl(index);
  const std::wstring address = localAddresses.GetCount() > 0 ? localAddresses.GetAddress(index) : std::wstring();

  ProbeTally tally;
  for (;;) {
    // The end is the file size itself: the server clamps it to the last
    // byte.
    const std::wstring requestUrl =
        stream ? AppendStreamRange(state.url, 0, size) + L"&fileSize=" + std::to_wstring(size) : state.url;
    LogLine(L"checkSpeedFromFile\t" + requestUrl + L"\r\n");
    std::unique_ptr<CVeloCURL> client = NewRequest(RequestKind::kProbe, requestUrl, address, state.credentials);
    // The range goes either into the URL (stream mode) or into this header, not into both. In
    // stream mode it is added to state.url afresh in each round, so repeats do not pile up ranges.
    if (!stream) client->AddHeader(L"Range", L"bytes=0-" + std::to_wstring(size));
    CResponseData answer(options->charset, false, nullptr, nullptr);
    client->SetHeaderData(&answer);
    client->SetWriteCallback(&context, &SpeedFileWriteCallback);
    if (!context.started) {
      context.Restart();
      context.started = true;
    }
    const int result = client->SendRequest(false, nullptr, nullptr, nullptr, nullptr);
    if (result == CURLE_OK) LogExchange(*client, answer);
    Attempt attempt;
    ReadAttempt(*client, answer, result, attempt);
    client.reset();

    if (result == CURLE_OK) {
      if (IsSuccessStatus(attempt.status)) {
        tally.Add(attempt.transferTime);
        state.follows = 0;
        if (context.timedOut) break;
        continue;
      }
      const RedirectStep step = NextRedirect(state, attempt);
      if (step == RedirectStep::kFollow) continue;
      if (step == RedirectStep::kStop) break;
      tally.Add(attempt.transferTime);
      LogLine(L"CSpeedCheck\t checkSpeedFromFile\t FAILED\t(" + std::to_wstring(attempt.status) + L")\r\n");
      break;
    }
    state.follows = 0;
    // CURLE_WRITE_ERROR is how the write callback's refusal at the time limit shows up here, and
    // CURLE_PARTIAL_FILE is a transfer that ended short of its announced size. Both moved data for
    // a known time and count as measurements. The time check below then decides whether the
    // session goes on.
    if (result == CURLE_PARTIAL_FILE || result == CURLE_WRITE_ERROR) {
      tally.Add(attempt.transferTime);
    } else {
      LogLine(L"CSpeedCheck\t checkSpeedFromFile\t FAILED\t" + GetCurlErrorText(result) + L"\r\n");
    }
    if (context.IsTimeUp()) {
      context.timedOut = true;
      break;
    }
  }
  return FinishSession(tally);
}

// Times one small form post to the first URL, without a filler body and without a chosen local
// address. The server must answer 2xx and also report file_code 0, so an ordinary web page does
// not pass as a transfer server. A transport error is not retried.
bool CSpeedCheck::CheckFastSpeedFromPacket(int& responseTime) {
  if (!fileInfo) return false;
  RedirectState state;
  state.firstUrl = state.url = fileInfo->GetUrl(0);
  for (;;) {
    // Cleared in each round, so every failure from here on leaves 0. After a redirect only the
    // last request's time is reported, not the sum of the chain.
    responseTime = 0;
    std::unique_ptr<CVeloCURL> client = NewRequest(RequestKind::kFast, state.url, L"", state.credentials);
    client->AddFormField(false, L"_action", L"speedCheck");
    CResponseData answer(options->charset, false, nullptr, nullptr);
    client->SetHeaderData(&answer);
    client->SetWriteCallback(&answer, &WriteBodyToText);
    LogLine(L"CheckFastSpeedFromPacket\t" + state.url + L"\r\n");
    const int result = client->SendRequest(false, nullptr, nullptr, nullptr, nullptr);
    LogExchange(*client, answer);
    Attempt attempt;
    ReadAttempt(*client, answer, result, attempt);
    client.reset();

    if (result != CURLE_OK) {
      LogLine(L"CSpeedCheck\t checkSpeedFromPacket\t FAILED\t" + GetCurlErrorText(result) + L"\r\n");
      return false;
    }
    if (IsSuccessStatus(attempt.status)) {
      AnswerTagMap tags;
      ParseAnswerTags(tags, attempt.body);
      int code = -1;
      std::wstring why;
      // A code that is not a whole number is a failed probe.
      if ((tags.count(L"file_code") > 0 || tags.count(L"file_customerrorcode") > 0) &&
          GetAnswerTagInt(tags, L"file_code", code, why) && code == 0) {
        responseTime = attempt.transferTime;
        return true;
      }
    } else if (NextRedirect(state, attempt) == RedirectStep::kFollow) {
      continue;
    }
    LogLine(L"CSpeedCheck\t checkSpeedFromPacket\t FAILED\t(" + std::to_wstring(attempt.status) + L")\r\n");
    return false;
  }
}

// Times a small ranged download from the first URL. Unlike the packet form it reads no result
// code: a 2xx status is enough.
bool CSpeedCheck::CheckFastSpeedFromFile(int& responseTime) {
  responseTime = 0;
  // An empty file has no first byte to ask for.
  if (!fileInfo || fileInfo->GetFileSize() <= 0) return false;
  const int64_t size = fileInfo->GetFileSize();
  // The last offset is inclusive: a file of 1000 bytes is asked for 0 to 193, which is 194 bytes,
  // and one of 50 bytes for 0 to 49.
  const int64_t last = size >= kFastRangeLastByte ? kFastRangeLastByte : size - 1;
  const bool stream = options->downloadType == "stream";
  RedirectState state;
  state.firstUrl = state.url = fileInfo->GetUrl(0);
  for (;;) {
    const std::wstring requestUrl = stream ? AppendStreamRange(state.url, 0, last) : state.url;
    LogLine(L"CheckFastSpeedFromFile\t" + requestUrl + L"\r\n");
    std::unique_ptr<CVeloCURL> client = NewRequest(RequestKind::kFast, requestUrl, L"", state.credentials);
    if (!stream) client->AddHeader(L"Range", L"bytes=0-" + std::to_wstring(last));
    CResponseData answer(options->charset, false, nullptr, nullptr);
    client->SetHeaderData(&answer);
    client->SetWriteCallback(&answer, &WriteBodyToBuffer);
    const int result = client->SendRequest(false, nullptr, nullptr, nullptr, nullptr);
    if (result == CURLE_OK) LogExchange(*client, answer);
    Attempt attempt;
    ReadAttempt(*client, answer, result, attempt);
    client.reset();

    if (result != CURLE_OK) {
      LogLine(L"CSpeedCheck\t checkSpeedFromFile\t FAILED\t" + GetCurlErrorText(result) + L"\r\n");
      return false;
    }
    if (IsSuccessStatus(attempt.status)) {
      responseTime = attempt.transferTime;
      return true;
    }
    if (NextRedirect(state, attempt) == RedirectStep::kFollow) continue;
    LogLine(L"CSpeedCheck\t checkSpeedFromFile\t FAILED\t(" + std::to_wstring(attempt.status) + L")\r\n");
    return false;
  }
}

// Reports through its outputs. transferTime is read as well as written: a 2xx answer adds to it
// and a failed attempt leaves it as it was, so it has to be 0 on entry for the test at the end to
// mean anything. bytes and bytesPerSecond are written only when the result is true.
bool CSpeedCheck::checkSpeedFromPacket(const std::wstring& url, int timeLimit, int& transferTime, uint64_t& bytes,
                                       uint64_t& bytesPerSecond, std::wstring& errorText) {
  SpeedProbeContext context;
  context.owner = this;
  context.bodySize = PacketBodySize(timeLimit > kLongBodyThreshold);
  context.bytesLeft = context.bodySize;
  context.timeLimit = timeLimit;
  context.Restart();
  context.started = true;
  RedirectState state;
  state.firstUrl = state.url = url;

  // Only the measured attempt's bytes count: a body refused with 413 or
  // redirected moved bytes outside the time that is reported.
  uint64_t measuredBytes = 0;
  for (;;) {
    // The object's total keeps growing over all attempts, so the difference around one call gives
    // that attempt's bytes. This holds only while no other session of the same object is moving
    // data.
    const uint64_t before = GetTotalBytes();
    const Attempt attempt = PostPacket(RequestKind::kOneShot, state, L"", context);
    measuredBytes = GetTotalBytes() - before;
    // Reaching the time limit is a successful end here: the line was too slow to finish the body,
    // and the bytes sent until then give the speed.
    if (attempt.result == CURLE_ABORTED_BY_CALLBACK) {
      transferTime = attempt.transferTime;
      break;
    }
    if (attempt.result != CURLE_OK) {
      errorText = GetCurlErrorText(attempt.result);
      LogLine(L"CSpeedCheck\t CheckSpeedFromPacket\t FAILED\t" + errorText + L"\r\n");
      break;
    }
    if (IsSuccessStatus(attempt.status)) {
      transferTime += attempt.transferTime;
      break;
    }
    const RedirectStep step = NextRedirect(state, attempt);
    if (step == RedirectStep::kFollow) continue;
    if (step == RedirectStep::kStop) {
      errorText = std::to_wstring(attempt.status) + L"-redirect error";
      break;
    }
    state.follows = 0;
    // The clock was started once before the loop, so repeats after a 413 share the one time limit
    // and stop when it is reached.
    if (attempt.status == 413 && !context.IsTimeUp()) continue;
    errorText = std::to_wstring(attempt.status) + L"-" + attempt.body;
    LogLine(L"CSpeedCheck\t checkSpeedFromPacket\t FAILED\t(" + attempt.body + L")\r\n");
    break;
  }
  // Less than a millisecond means that nothing usable was measured; it would also make the
  // division below one by zero.
  if (transferTime < 1) return false;
  bytes = measuredBytes;
  // Milliseconds become seconds before the division: 10000000 bytes in 4000 ms are 10000000 / 4.0
  // = 2500000 bytes per second.
  bytesPerSecond = static_cast<uint64_t>(static_cast<double>(bytes) / (transferTime / 1000.0));
  return true;
}
