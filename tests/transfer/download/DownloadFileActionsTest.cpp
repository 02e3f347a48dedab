// The per-file download actions against the fake transfer server: the
// action URLs, when they are sent at all, the answer table (refusal codes,
// custom values, the size correction), redirects and failures.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "tests/transfer/download/DownloadJobTest.h"
#include "transfer/download/DownloadFileActions.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"

namespace {

using namespace velo::test;

class DownloadFileActionsTest : public DownloadJobTest {
 protected:
  void Start(bool enabled = true) {
    StartJob("actions");
    options->isDownloadAction = enabled;
    options->cookie = "sid=secret-cookie";
    file = boost::dynamic_pointer_cast<CDownloadFileInfo>(CFileInfoList::CreateDownloadFileInfo(0, nullptr, nullptr));
    file->SetUniqueId("a1");
    file->SetUrl(Utf8ToWide(peer->server->baseUrl() + "/gen/1/1024/a.bin"));
    file->SetFileName(L"a.bin");
    file->SetNewFileName(L"a (1).bin");
    file->SetDownloadPath(downloads.wstring());
    file->SetFileSize(1024);
    fileList->AddFileInfo(file);
    manager->AddTotalBytes(1024);
  }

  void Script(const std::string& rules) {
    std::string why;
    ASSERT_TRUE(peer->server->SetFaults("{\"rules\":[" + rules + "]}", why)) << why;
  }

  // The targets the server saw for the action.
  std::vector<std::string> Targets(const std::string& action) {
    std::vector<std::string> out;
    for (const auto& line : LinesOf(action)) {
      const size_t at = line.find("\"target\":\"");
      if (at == std::string::npos) continue;
      out.push_back(line.substr(at + 10, line.find('"', at + 10) - at - 10));
    }
    return out;
  }

  boost::shared_ptr<CDownloadFileInfo> file;
};

TEST(DownloadFileActionUrlTest, QueriesOfTheFourActions) {
  const std::map<std::wstring, std::wstring> one = {{L"a", L"1"}};
  const std::map<std::wstring, std::wstring> spaced = {{L"k", L"x y&z"}, {L"n", L"2"}};
  struct Case {
    DownloadAction action;
    std::wstring url;
    std::map<std::wstring, std::wstring> values;
    std::wstring expected;
  };
  const std::vector<Case> cases = {
      {DownloadAction::kStart, L"http://h/f", one, L"http://h/f?&_Action=DownloadStart"},
      {DownloadAction::kStart, L"http://h/f?x=1", {}, L"http://h/f?x=1&_Action=DownloadStart"},
      {DownloadAction::kComplete, L"http://h/f", {}, L"http://h/f?_Action=DownloadComplete"},
      {DownloadAction::kComplete, L"http://h/f", one, L"http://h/f?_Action=DownloadComplete&a=1"},
      {DownloadAction::kCancel, L"http://h/f?x=1", one, L"http://h/f?x=1&_Action=DownloadCancel&a=1"},
      {DownloadAction::kError, L"http://h/f", spaced, L"http://h/f?_Action=DownloadError&k=x%20y%26z&n=2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, CDownloadFileActions::ActionUrl(c.action, c.url, c.values)) << WideToUtf8(c.url);
}

TEST_F(DownloadFileActionsTest, NothingIsSentUnlessEnabledForDirectDownloads) {
  Start(false);
  TransferErrorInfo error;
  EXPECT_TRUE(manager->SendStartDownloadFile(file, error));
  EXPECT_TRUE(manager->SendCompleteDownloadFile(file, error));
  options->isDownloadAction = true;
  options->downloadType = "stream";
  EXPECT_TRUE(manager->SendStartDownloadFile(file, error));
  manager->SendCancelDownloadFile(file);
  EXPECT_TRUE(LinesOf("DownloadStart").empty());
  EXPECT_TRUE(LinesOf("DownloadComplete").empty());
  EXPECT_TRUE(LinesOf("DownloadCancel").empty());
}

TEST_F(DownloadFileActionsTest, StartAndCompleteReachTheFileUrl) {
  Start();
  TransferErrorInfo error;
  ASSERT_TRUE(manager->SendStartDownloadFile(file, error));
  file->SetCustomValue(L"{\"a\":\"1\"}");
  ASSERT_TRUE(manager->SendCompleteDownloadFile(file, error));
  manager->SendCancelDownloadFile(file);
  manager->SendErrorDownloadFile(file);
  // The request layer's URL normaliser drops the empty pair of "?&".
  EXPECT_EQ(std::vector<std::string>{"/gen/1/1024/a.bin?_Action=DownloadStart"}, Targets("DownloadStart"));
  EXPECT_EQ(std::vector<std::string>{"/gen/1/1024/a.bin?_Action=DownloadComplete&a=1"}, Targets("DownloadComplete"));
  EXPECT_EQ(1u, Targets("DownloadCancel").size());
  EXPECT_EQ(1u, Targets("DownloadError").size());
  // A GET with the job's cookie and no form.
  const auto lines = LinesOf("DownloadStart");
  EXPECT_TRUE(Has(lines[0], "secret-cookie")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"method\":\"GET\"")) << lines[0];
  const std::string log = manager->WholeJobLog();
  EXPECT_TRUE(Has(log, "Download Start Action\t" + peer->server->baseUrl() + "/gen/1/1024/a.bin?&_Action=DownloadStart\tCompleted"))
      << log;
  EXPECT_TRUE(Has(log, "Download Complete Action\r\n\r\n")) << log;
}

TEST_F(DownloadFileActionsTest, TheStartAnswerCorrectsTheSizeAndAddsValues) {
  Start();
  Script(R"({"action":"DownloadStart","tags":{"file_customvalue":"{\"fileSize\":\"2048\",\"k\":\"v\"}",)"
         R"("mrt_customvalue":"{\"m\":\"1\"}"}})");
  const uint64_t totalBefore = manager->GetTotalBytes();
  TransferErrorInfo error;
  ASSERT_TRUE(manager->SendStartDownloadFile(file, error));
  EXPECT_EQ(2048, file->GetFileSize());
  EXPECT_EQ(totalBefore + 1024, manager->GetTotalBytes());
  EXPECT_EQ(L"v", file->GetCustomValueItem(L"k"));
  EXPECT_TRUE(Has(file->GetMrtInfoJson(), "\"m\"")) << file->GetMrtInfoJson();

  // The complete action takes values but never a size.
  Script(R"({"action":"DownloadComplete","tags":{"file_customvalue":"{\"fileSize\":\"10\"}"}})");
  ASSERT_TRUE(manager->SendCompleteDownloadFile(file, error));
  EXPECT_EQ(2048, file->GetFileSize());
  EXPECT_EQ(totalBefore + 1024, manager->GetTotalBytes());
}

TEST_F(DownloadFileActionsTest, AnswerTable) {
  struct Case {
    std::string name;
    std::string rule;  // for DownloadStart
    std::wstring type;
    int32_t code;
    bool flag1, flag2;
  };
  const std::vector<Case> cases = {
      {"file_code 0 in a 200", R"({"action":"DownloadStart","code":0})", L"Custom", 0, true, false},
      {"custom refusal, confirm FALSE, cancel True",
       R"({"action":"DownloadStart","customErrorCode":1234,"customMsg":"m","customDetail":"d","confirm":"FALSE","cancel":"True"})",
       L"Custom", 1234, false, true},
      {"500 without tags", R"({"action":"DownloadStart","status":500,"body":"down"})", L"Http", 500, true, false},
      {"404 with a custom code",
       R"({"action":"DownloadStart","status":404,"body":"<file_customerrorcode>1500</file_customerrorcode><file_custommsg>no</file_custommsg>"})",
       L"Custom", 1500, true, false},
      {"self redirects", R"({"action":"DownloadStart","redirect":"self"})", L"Http", 302, true, false},
      {"redirect chain", R"({"action":"DownloadStart","redirect":"chain"})", L"Http", 302, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    Script(c.rule);
    TransferErrorInfo error(10, 5);
    EXPECT_FALSE(manager->SendStartDownloadFile(file, error));
    EXPECT_EQ(c.type, error.type);
    EXPECT_EQ(c.code, error.code);
    EXPECT_EQ(c.flag1, error.flag1);
    EXPECT_EQ(c.flag2, error.flag2);
    EXPECT_EQ(L"sendStartDownloadFile", error.step);
    EXPECT_EQ(L"a (1).bin", error.filePath);
    if (c.name == "self redirects") {
      EXPECT_EQ(3u, LinesOf("DownloadStart").size());
    }
    if (c.name == "redirect chain") {
      EXPECT_EQ(6u, LinesOf("DownloadStart").size());
    }
    if (c.code == 1234) {
      EXPECT_EQ(L"m", error.title);
      EXPECT_EQ(L"d", error.message);
      EXPECT_TRUE(Has(manager->WholeJobLog(), "SendStartDownloadFile\n\n file_code\t\t\t: 1234\n"));
    }
    TearDown();
  }
}

TEST_F(DownloadFileActionsTest, AConnectionFailureIsACurlRecord) {
  Start();
  // A port nothing listens on: the server's, once it stopped.
  const std::string url = peer->server->baseUrl() + "/gen/1/1024/a.bin";
  peer->server.reset();
  file->SetUrl(Utf8ToWide(url));
  TransferErrorInfo error(10, 5);
  EXPECT_FALSE(manager->SendCompleteDownloadFile(file, error));
  EXPECT_EQ(L"Curl", error.type);
  EXPECT_EQ(7, error.code);
  EXPECT_EQ(L"sendCompleteDownloadFile", error.step);
  EXPECT_EQ(L"a1", error.idText);
  EXPECT_TRUE(Has(manager->WholeJobLog(), "Download Complete Action\t")) << manager->WholeJobLog();
}

}  // namespace
