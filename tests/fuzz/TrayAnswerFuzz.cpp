// libFuzzer target for the routing of the tray's answers: whatever a tray
// program (or something on its port) sends on the session must be routed or
// dropped without a crash, every waiter must get at most one reply, and each
// reply must be a JSON object naming the waiter's uuid (as the map keys it:
// invalid UTF-8 in a uuid is skipped).
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/make_shared.hpp>
#include <rapidjson/document.h>

#include "common/StringConvert.h"
#include "tray/TrayAnswerDispatch.h"
#include "tests/fuzz/JobStack.h"

namespace {

class CountingPage : public CTrayPageSession {
 public:
  explicit CountingPage(std::string uuid) : uuid_(std::move(uuid)) {}
  void Reply(const std::string& text) override {
    if (++replies > 1) std::abort();
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("uuid") ||
        !document["uuid"].IsString() ||
        Utf8ToWide(std::string(document["uuid"].GetString(), document["uuid"].GetStringLength())) !=
            Utf8ToWide(uuid_))
      std::abort();
  }
  int replies = 0;

 private:
  const std::string uuid_;
};

class CountingConnection : public CTrayParkedRequest {
 public:
  int replies = 0;

 protected:
  void WriteReply(int status, const std::string&) override {
    if (++replies > 1 || (status != 200 && status != 500)) std::abort();
  }
  void WriteFileReply(const std::string&, const char*, std::size_t) override { std::abort(); }
  void WriteFileFailure() override { std::abort(); }
};

class NoKeyForwarder : public CTrayDispatchForwarder {
 public:
  bool HasSession() override { return true; }
  void Connect() override {}
  CryptoPP::RSA::PublicKey GetPublicKey() override { return {}; }
  bool Write(const std::string& json) override {
    rapidjson::Document document;
    document.Parse(json.c_str(), json.size());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("error")) std::abort();
    return true;
  }
  void RemoveExecuteCommand(const std::string&) override {}
  void RemoveFinishedCommands() override {}
};

struct Receiver : CTrayResumeReceiver {
  bool SetResumeDialogResult(const std::string&, const std::wstring&) override { return true; }
};

}  // namespace

static int FuzzOne(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    SetTrayDispatchForwarder(boost::make_shared<NoKeyForwarder>());
    SetTrayResumeReceiver(boost::make_shared<Receiver>());
    return true;
  }();
  (void)registered;
  const std::string input(reinterpret_cast<const char*>(data), size);
  CTrayAnswerDispatch dispatch([](const std::string&) {}, [](const std::string&) {});
  const char* actions[] = {"showDropZone", "getDownloadPath", "openAskResumeDialog", "fileSearchV1",
                           "insertDirectoryMonitor", "openFileDialog"};
  std::vector<boost::shared_ptr<CountingPage>> pages;
  for (int i = 0; i < 6; ++i) {
    const std::string uuid = "u" + std::to_string(i);
    pages.push_back(boost::make_shared<CountingPage>(uuid));
    dispatch.AddPendingRequest(std::wstring(uuid.begin(), uuid.end()), actions[i], pages.back());
  }
  const auto connection = boost::make_shared<CountingConnection>();
  dispatch.AddPendingHttpRequest(L"h", "fileSearchV2", connection);
  // The input is one message or, cut at line feeds, several in a row.
  size_t start = 0;
  while (start <= input.size()) {
    const size_t end = input.find('\n', start);
    dispatch.Dispatch(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  dispatch.EndAll();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunOnJobStack(FuzzOne, data, size);
}
