/*
 * Turns a command's parameters into reach and speed measurements and sends the figures back as
 * JSON text. A handler reads its parameters with defaults, runs the request or the CSpeedCheck on
 * the calling thread and builds its reply in an Answer. The connect check joins two independent
 * looks, one at a URL and one at a source folder; for the folder the service tries first and the
 * user's tray is asked when that is not enough. Job options are loaded, adjusted and then handed
 * to CSpeedCheck, in that order.
 */
#include "remote/RemoteConnectCommands.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include <boost/make_shared.hpp>

#include "common/JsonValue.h"
#include "common/PropertyDataBase.h"
#include "remote/RemoteFileCommands.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"
#include "service/VelosvcConfig.h"
#include "transfer/job/SpeedCheck.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/model/FileInfo.h"
#include "tray/VelotrayManager.h"

namespace fs = std::filesystem;

namespace {

// The URL test: a peer that does not connect within 10 s, or answer within
// 30 s, is not reached.
constexpr int kConnectTimeoutSeconds = 10;
constexpr int kRequestTimeoutSeconds = 30;

constexpr int kDefaultSessionCount = 1;
constexpr int kDefaultSpeedCheckTime = 1500;  // ms
constexpr int kDefaultSampleInterval = 200;   // ms
constexpr uint64_t kDefaultTestFileSize = 2097152;
// Together with the slice size below, the defaults come to 16 x 2097152 = 33554432 bytes for one
// V2 check.
constexpr int kDefaultSliceCount = 16;
constexpr uint64_t kDefaultSliceSize = 2097152;

// Falls back to empty text, so callers treat a missing parameter and an empty one alike.
std::wstring TextParam(const RemoteCommandArgs& args, const wchar_t* name) {
  return WJsonValueToWString(WJsonMember(args.param, name), L"");
}
int IntParam(const RemoteCommandArgs& args, const wchar_t* name, int defaultValue) {
  return WJsonValueToInt(WJsonMember(args.param, name), defaultValue);
}
uint64_t SizeParam(const RemoteCommandArgs& args, const wchar_t* name, uint64_t defaultValue) {
  return WJsonValueToUint64(WJsonMember(args.param, name), defaultValue);
}

// A compact answer object, members in the order added.
class Answer {
 public:
  // The document has to become an object before the first Add, as members cannot be added to a
  // null value.
  Answer() { document_.SetObject(); }
  template <class T>
  Answer& Add(const wchar_t* name, T value) {
    // The name is copied into the document's allocator. The value goes through WJsonValue's
    // one-argument constructor, so T has to be a plain number or bool; strings go through Text,
    // which copies them.
    document_.AddMember(WJsonValue(name, document_.GetAllocator()), WJsonValue(value), document_.GetAllocator());
    return *this;
  }
  Answer& Text(const wchar_t* name, const std::wstring& text) {
    auto& allocator = document_.GetAllocator();
    // Copied with the allocator because the document outlives the caller's string. Being read
    // through c_str(), the text ends at its first NUL.
    document_.AddMember(WJsonValue(name, allocator), WJsonValue(text.c_str(), allocator), allocator);
    return *this;
  }
  std::wstring ToText() const { return WJsonToText(document_); }

 private:
  WJsonDocument document_;
};

std::wstring NoUrlAnswer() {
  return CExecuteCommandThread::MakeResult(false, L"errorMessage", L"ERROR_SPEEDCHECK_NO_URL");
}

// Cuts off rather than rounds: 1999 microseconds give 1, and anything under 1000 gives 0.
int64_t WholeMilliseconds(std::chrono::microseconds duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Whether the server at url answers this PC's form post.
bool UrlReached(const std::wstring& url, const std::wstring& uniqueId) {
  CVeloCURL client("", kConnectTimeoutSeconds, kRequestTimeoutSeconds, false, "", "", true);
  client.SetUrl(false, url, L"");
  client.AddHeader(L"Accept", TRANSFER_ACCEPT_TYPES);
  client.AddHeader(L"Cache-Control", L"no-cache");
  client.AddFormField(false, L"_action", L"deviceId");
  CResponseData answer("UTF-8", false, nullptr, nullptr);
  // The same object collects headers and body, and the client holds just its address, so it has to
  // stay alive until SendRequest has returned.
  client.SetHeaderData(&answer);
  client.SetWriteCallback(&answer, &WriteBodyToText);
  const int result = client.SendRequest(false, nullptr, nullptr, nullptr, nullptr);
  // An error page cut short for its size was still an answer.
  if (result != CURLE_OK && !answer.errorBodyCut) return false;
  // A server that fails on the probe is there all the same.
  if (answer.GetStatusCode() == 500) return true;
  // The body must equal the id exactly; an extra line break would already count as not reached.
  // Without an id, whatever got past the result check above is enough.
  return uniqueId.empty() || answer.GetBody() == uniqueId;
}

// When existPath is false, errorMessage tells why and freeDiskSpace is not sent; when it is true,
// the reverse holds.
struct PathLookResult {
  bool existPath = false;
  uint64_t freeDiskSpace = 0;
  std::wstring errorMessage;
};

// A source folder the service reads itself is answered here; one it cannot
// see (or cannot read) is the user's tray's to find.
PathLookResult LookAtSourcePath(const CExecuteCommandThread& command, const RemoteCommandArgs& args,
                                const std::wstring& path) {
  PathLookResult result;
  const auto settings = CVelosvcConfig::GetInstance()->Settings();
  if (settings->fix_path && !IsSameLocalPath(settings->orig_path, path)) {
    // Transfers are bound to the configured folder: the tray is not asked.
    result.errorMessage = L"ERROR_EXISTSDIR_PERMISSION_DENIED";
    return result;
  }
  LocalPathLook look;
  // Carries the code of a thrown file-system error past the catch: the tray still gets its chance,
  // and the code is needed later if the tray finds nothing either.
  std::error_code failure;
  try {
    LookAtOriginPath(path, look);
  } catch (const fs::filesystem_error& e) {
    failure = e.code();
  }
  // All three conditions are needed: after an exception the fields of look may be half filled, and
  // a folder that exists but cannot be read must still go to the tray.
  if (!failure && look.exists && look.readable) {
    result.existPath = true;
    result.freeDiskSpace = look.freeDiskSpace;
    return result;
  }
  // A variable of its own, since the tray call fills an unsigned long long by reference and
  // uint64_t can be a different type of the same size.
  unsigned long long trayFree = 0;
  result.existPath = CVelotrayManager::GetInstance()->ExistFileWithDiskSpace(
      command.UserName(), path, true, trayFree, result.errorMessage, TextParam(args, L"nId"),
      TextParam(args, L"nPass"));
  result.freeDiskSpace = trayFree;
  // The tray's own message wins. Without one, a thrown error decides, so EACCES becomes
  // ERROR_EXISTSDIR_PERMISSION_DENIED, and a look that ended normally is worded from its flags.
  if (!result.existPath && result.errorMessage.empty())
    result.errorMessage = failure ? ExistDirErrorMessage(L"ExistDir", failure.value()) : LocalRefusalMessage(look);
  return result;
}

// The virtual upload announces sliceCount x sliceSize bytes: a size past
// what the request can name is no measurement.
bool SliceTotalFits(int sliceCount, uint64_t sliceSize) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A negative count is judged by its magnitude. It is widened to 64 bits before the sign changes,
  // because negating the smallest int would overflow.
  const uint64_t count =
      sliceCount < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(sliceCount)) : static_cast<uint64_t>(sliceCount);
  // Divides instead of multiplying, so the test itself cannot overflow. For 16 slices the largest
  // size that passes is 9223372036854775807 / 16 = 576460752303423487. A count of 0 is let through
  // before the division.
  return sliceSize <= kMax && (count == 0 || sliceSize <= kMax / count);
}

template <class Handler>
void Put(const wchar_t* action, Handler handler) {
  CExecuteCommandThread::RegisterAction(action, handler);
}

}  // namespace

void CRemoteConnectCommands::CheckConnect(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  const std::wstring url = TextParam(args, L"url");
  bool reached = false;
  if (!url.empty()) {
    // Parse runs before sliceTransfer is read, and the folder look further down comes after it as
    // well. With an empty url it is not called here, and the folder is judged by the settings as
    // they stand.
    const auto config = CVelosvcConfig::GetInstance();
    config->Parse();
    // Slice transfers go through the relay, so a direct reach does not
    // count: nothing is sent.
    if (!config->Settings()->sliceTransfer) reached = UrlReached(url, TextParam(args, L"UniqueId"));
  }
  const std::wstring path = TextParam(args, L"path");
  // The shape of the reply depends on the request: without a path it is a bare bool, with one it
  // is an object holding both results.
  if (path.empty()) {
    command.SendResultBool(reached);
    return;
  }
  const PathLookResult look = LookAtSourcePath(command, args, path);
  Answer answer;
  answer.Add(L"checkConnect", reached).Add(L"existPath", look.existPath);
  if (look.existPath)
    answer.Add(L"freeDiskSpace", static_cast<int64_t>(look.freeDiskSpace));
  else
    answer.Text(L"errorMessage", look.errorMessage);
  command.SendResult(answer.ToText());
}

void CRemoteConnectCommands::SpeedCheck(CExecuteCommandThread& command, const RemoteCommandArgs& args, bool upload) {
  const std::wstring url = TextParam(args, L"url");
  if (url.empty()) {
    command.SendResult(NoUrlAnswer());
    return;
  }
  const int sessionCount = IntParam(args, L"sessionCount", kDefaultSessionCount);
  const int speedCheckTime = IntParam(args, L"speedCheckTime", kDefaultSpeedCheckTime);
  const int sampleInterval = IntParam(args, L"calculateTransferSpeedTime", kDefaultSampleInterval);
  const boost::shared_ptr<CPropertyDataBase> options = CVelosvcConfig::GetInstance()->LoadJobOptions();
  const auto file = boost::make_shared<CFileInfo>();
  file->SetUrl(url);
  if (!upload) {
    // The size and stream parameters are read for downloads alone; an upload ignores them even if
    // the command carries them.
    file->SetFileSize(static_cast<int64_t>(SizeParam(args, L"fileSize", kDefaultTestFileSize)));
    if (WJsonValueToBool(WJsonMember(args.param, L"isStream"), false)) options->downloadType = "stream";
  }
  // Set before the CSpeedCheck is built, so that the check starts from the finished options.
  options->SetSpeedCheckTime(speedCheckTime);

  CSpeedCheck check(options, file, upload);
  double mbytePerSecond = 0;
  double mbitPerSecond = 0;
  int responseTime = 0;
  // The three result variables are sent only after a true return; on failure their zeros stay
  // unreported.
  if (!check.CheckSpeed(sessionCount, sampleInterval, mbytePerSecond, mbitPerSecond, responseTime, 0, 0)) {
    command.SendResult(CExecuteCommandThread::MakeResult(false, L"errorMessage", L"ERROR_SPEEDCHECK_FAILED"));
    return;
  }
  Answer answer;
  answer.Add(L"value", true)
      .Add(L"mbytePerSecond", mbytePerSecond)
      .Add(L"mbitPerSecond", mbitPerSecond)
      .Add(L"responseTime", responseTime);
  command.SendResult(answer.ToText());
}

void CRemoteConnectCommands::SpeedCheckV2(CExecuteCommandThread& command, const RemoteCommandArgs& args,
                                          bool upload) {
  const std::wstring url = TextParam(args, L"url");
  if (url.empty()) {
    command.SendResult(NoUrlAnswer());
    return;
  }
  const int sliceCount = IntParam(args, L"sliceCount", kDefaultSliceCount);
  const uint64_t sliceSize = SizeParam(args, L"sliceSize", kDefaultSliceSize);
  const std::wstring failed = CExecuteCommandThread::MakeResult(false);
  // Has to come before the casts to int64_t below: a sliceSize of 9223372036854775808 would turn
  // negative there. A refused size gets the same reply as a failed measurement.
  if (!SliceTotalFits(sliceCount, sliceSize)) {
    command.SendResult(failed);
    return;
  }
  CSpeedCheck check(CVelosvcConfig::GetInstance()->LoadJobOptions());
  Answer answer;
  answer.Add(L"value", true);
  // The answer is filled in whether or not the measurement succeeded; this flag decides at the end
  // if it is sent or dropped for the plain failure reply.
  bool measured = false;
  if (upload) {
    VirtualUploadResult result;
    measured = check.StartVirtualUpload(result, url, sliceCount, static_cast<int64_t>(sliceSize)).success;
    // The steps are cut to milliseconds one by one, so their sum can fall short of the real total:
    // 1500 and 1500 microseconds are sent as 1 and 1, not 3 together.
    answer.Add(L"getServerInfo", WholeMilliseconds(result.serverInfoTime))
        .Add(L"getFileInfo", WholeMilliseconds(result.fileInfoTime))
        .Add(L"attachFile", WholeMilliseconds(result.uploadTime))
        .Add(L"attachFileCompleted", WholeMilliseconds(result.completedTime));
  } else {
    VirtualDownloadResult result;
    measured = check.CheckVirtualDownloadSpeed(result, url, sliceCount, static_cast<int64_t>(sliceSize)).success;
    answer.Add(L"getFileSlice", WholeMilliseconds(result.downloadTime));
  }
  command.SendResult(measured ? answer.ToText() : failed);
}

void CRemoteConnectCommands::CheckRelayServer(CExecuteCommandThread& command, const RemoteCommandArgs& args) {
  const WJsonValue& info = WJsonMember(args.param, L"info");
  if (!info.IsArray()) return;
  // The relays are probed one after another, and a reply leaves before the next probe starts.
  // Three entries give three replies, an empty list gives none.
  for (const WJsonValue& entry : info.GetArray()) {
    const std::wstring id = WJsonValueToWString(WJsonMember(entry, L"id"), L"");
    const std::wstring url = WJsonValueToWString(WJsonMember(entry, L"url"), L"");
    // Loaded anew for each relay, then given the short time-outs in place of the configured ones
    // before the check is built.
    const boost::shared_ptr<CPropertyDataBase> options = CVelosvcConfig::GetInstance()->LoadJobOptions();
    options->connectTimeoutSecond = kRelayTimeoutSeconds;
    options->socketTimeoutSecond = kRelayTimeoutSeconds;
    CSpeedCheck check(options);
    int responseTime = 0;
    uint64_t bytes = 0;
    uint64_t bytesPerSecond = 0;
    std::wstring errorText;
    Answer answer;
    if (check.checkSpeedFromPacket(url, kRelayProbeTime, responseTime, bytes, bytesPerSecond, errorText)) {
      answer.Add(L"value", true)
          .Text(L"id", id)
          .Add(L"responseTime", responseTime)
          .Add(L"transferBytes", static_cast<int64_t>(bytes))
          .Add(L"transferSpeed", static_cast<int64_t>(bytesPerSecond));
    } else {
      // The id is echoed on failure too, since several replies answer one command and the receiver
      // needs it to tell which relay is meant.
      answer.Add(L"value", false).Text(L"id", id).Text(L"errorMessage", errorText);
    }
    command.SendResult(answer.ToText());
  }
}

void RegisterRemoteConnectCommands() {
  using C = CExecuteCommandThread;
  using A = RemoteCommandArgs;
  using F = CRemoteConnectCommands;
  // Handlers are called with the command and its arguments. CheckConnect and CheckRelayServer fit
  // that as they are; the speed checks need a lambda that fixes the direction, so one function
  // serves two action names.
  Put(L"checkConnect", &F::CheckConnect);
  Put(L"uploadSpeedCheck", [](C& c, const A& a) { F::SpeedCheck(c, a, true); });
  Put(L"downloadSpeedCheck", [](C& c, const A& a) { F::SpeedCheck(c, a, false); });
  Put(L"uploadSpeedCheckV2", [](C& c, const A& a) { F::SpeedCheckV2(c, a, true); });
  Put(L"downloadSpeedCheckV2", [](C& c, const A& a) { F::SpeedCheckV2(c, a, false); });
  Put(L"checkRelayServer", &F::CheckRelayServer);
}
