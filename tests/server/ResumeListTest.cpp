// The resume list actions of "/webpage" with the real state store and the
// velotray stand-in as the user's tray: what a site's page reads of its
// last unfinished transfer, the file check, a repeated request id, another
// site's list, removal and a service stop during the check.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <rapidjson/document.h>

#include "server/MongooseServer.h"
#include "server/ReplyTexts.h"
#include "service/VelosvcConfig.h"
#include "store/TransferInfoDBManager.h"
#include "tests/server/MemoryConnection.h"
#include "tests/server/RawHttpClient.h"
#include "tests/server/ResumeStoreFixture.h"
#include "tests/tray/TrayFixture.h"
#include "tray/WebsocketTrayClient.h"

namespace fs = std::filesystem;
using velo::test::FormBody;
using velo::test::kTrayFixturePageOrigin;
using velo::test::RawHttpClient;
using velo::test::WaitFor;

namespace {

const std::string kDomain = std::string(kTrayFixturePageOrigin) + "/app/upload.html";

class ResumeList : public velo::test::ResumeStoreFixture {
 protected:
  static std::string Ask(const std::string& action, const std::string& param, bool page = true) {
    const std::string body = FormBody({{"_action", action}, {"_param", param}});
    RawHttpClient client(httpPort_);
    return client.Exchange("POST /webpage HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           (page ? std::string("Origin: ") + kTrayFixturePageOrigin + "\r\n" : std::string()) +
                           "Content-Type: multipart/form-data; boundary=B0undary\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  static std::string Get(const std::string& uuid, const std::string& resumeId, bool isUpload,
                         const std::string& domain = kDomain, bool page = true) {
    return Ask("getResumeListInfo", R"({"action":"getResumeListInfo","uuid":")" + uuid + R"(","domain":")" +
                                        domain + R"(","resumeId":")" + resumeId + R"(","isUpload":)" +
                                        (isUpload ? "true" : "false") + "}",
               page);
  }
  static std::string Answer(const std::string& body, bool page = true) {
    return SuccessReplyText(page ? kTrayFixturePageOrigin : "", body);
  }
  // The resume text inside an answer {"value":true,"param":"<text>"}.
  static std::string ResumeText(const std::string& reply) {
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    rapidjson::Document d;
    d.Parse(body.c_str());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("param") || !d["param"].IsString()) return "<" + body + ">";
    return d["param"].GetString();
  }
  // A stored upload list of the two files (the second one's size as given).
  std::wstring UploadList(const fs::path& a, const fs::path& b, int bSize) {
    return L"[{\"filePath\":\"" + std::wstring(a.wstring()) + L"\",\"fileSize\":5},{\"filePath\":\"" +
           b.wstring() + L"\",\"fileSize\":" + std::to_wstring(bSize) + L"}]";
  }

};

TEST_F(ResumeList, AnUploadRowMarksTheFilesThatChanged) {
  const fs::path kept = data_ / "kept.txt", gone = data_ / "gone.txt";
  velo::test::WriteFile(kept, "12345");
  ASSERT_TRUE(store_->UpsertDomainInfo(kDomain, "t-up", UploadList(kept, gone, 7), "R1", wuser_, true));
  WriteScript(R"("actions":{"sameFile":{"payload":"{\"value\":false}"}})");
  const std::string reply = Get("q1", "R1", true);
  EXPECT_EQ(ResumeText(reply),
            "{\"transferId\":\"t-up\",\"resumeId\":\"R1\",\"files\":\"[{\\\"filePath\\\":\\\"" + kept.string() +
                "\\\",\\\"fileSize\\\":5,\\\"isRemove\\\":false},{\\\"filePath\\\":\\\"" + gone.string() +
                "\\\",\\\"fileSize\\\":7,\\\"isRemove\\\":true}]\",\"isChangeFile\":true}")
      << reply;
  // The deleted file was asked of the user's tray; the kept one was not.
  EXPECT_TRUE(WaitRequest(R"({"action":"sameFile","filePath":")" + gone.string() +
                          R"(","fileSize":7,"userId":"","password":""})"));
  const auto texts = RequestTexts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& text) { return text.find("\"sameFile\"") != std::string::npos; }),
            1);

  // Every file as stored: nothing changed.
  velo::test::WriteFile(gone, "1234567");
  EXPECT_NE(ResumeText(Get("q2", "R1", true)).find("\"isChangeFile\":false"), std::string::npos);
}

TEST_F(ResumeList, ADownloadRowsFilesAreAnsweredAsStored) {
  ASSERT_TRUE(store_->UpsertDomainInfo(kDomain, "t-down", L"[{\"name\":\"caf\u00e9\"}]", "", wuser_, false));
  EXPECT_EQ(ResumeText(Get("q1", "", false)),
            "{\"transferId\":\"t-down\",\"files\":\"[{\\\"name\\\":\\\"caf\xc3\xa9\\\"}]\"}");
  // Nothing stored for the other direction, a missing uuid, another site.
  const std::string no = Answer("{\"value\":false}");
  EXPECT_EQ(Get("q2", "", true), no);
  EXPECT_EQ(Ask("getResumeListInfo", R"({"action":"getResumeListInfo","domain":")" + kDomain + "\"}"), no);
  EXPECT_EQ(Get("q3", "", false, "https://other.test/app"), no) << "another site's list";
  ASSERT_TRUE(store_->UpsertDomainInfo("https://other.test/app", "t-other", L"[]", "", wuser_, false));
  EXPECT_EQ(Get("q4", "", false, "https://other.test/app"), no) << "a page never reads another site's list";
  EXPECT_EQ(ResumeText(Get("q5", "", false, "https://other.test/app", false)),
            "{\"transferId\":\"t-other\",\"files\":\"[]\"}")
      << "a local program may";

  // Removal: another site's page cannot drop it; the site's own page can.
  const std::string remove =
      R"({"action":"removeResumeListInfo","domain":"https://other.test/app","resumeId":""})";
  EXPECT_EQ(Ask("removeResumeListInfo", remove), no);
  EXPECT_EQ(Ask("removeResumeListInfo",
                R"({"action":"removeResumeListInfo","domain":")" + kDomain + R"(","resumeId":""})"),
            Answer("{\"value\":true}"));
  EXPECT_EQ(Get("q6", "", false), no) << "the row is gone";
  EXPECT_EQ(ResumeText(Get("q7", "", false, "https://other.test/app", false)),
            "{\"transferId\":\"t-other\",\"files\":\"[]\"}");
}

// A page names its site by its whole origin or by its bare host, which
// stands for its own origin; every other host, port or scheme is another
// site's. A row an earlier version kept under the bare host itself (with no
// site) is still found and dropped under it.
TEST_F(ResumeList, ABareHostOrTheWholeOriginNamesThePagesOwnSite) {
  // As the page's upload keeps its row: under its origin.
  ASSERT_TRUE(store_->UpsertDomainInfo(kTrayFixturePageOrigin, "t-site", L"[]", "", wuser_, false));
  const std::string site = "{\"transferId\":\"t-site\",\"files\":\"[]\"}";
  const std::string no = Answer("{\"value\":false}");
  const struct {
    const char* domain;
    std::string answer;  // the resume text, or the whole reply
  } cases[] = {
      {"page.test", site},
      {"page.test:8000", site},
      {"http://page.test:8000", site},
      {"other.test", no},
      {"page.test:9000", no},
      {"test", no},
      {"https://page.test:8000", no},
      {"http://page.test:8000.other.test", no},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    const std::string reply = Get("d" + std::to_string(++n), "", false, c.domain);
    if (c.answer == no)
      EXPECT_EQ(reply, no);
    else
      EXPECT_EQ(ResumeText(reply), c.answer);
  }
  EXPECT_EQ(Ask("removeResumeListInfo", R"({"action":"removeResumeListInfo","domain":"other.test"})"), no);
  EXPECT_EQ(Ask("removeResumeListInfo", R"({"action":"removeResumeListInfo","domain":"page.test"})"),
            Answer("{\"value\":true}"));
  EXPECT_EQ(Get("d-gone", "", false, "http://page.test:8000"), no) << "dropped by its bare host";

  // Kept under the bare host by an earlier version.
  ASSERT_TRUE(store_->UpsertDomainInfo("page.test", "t-bare", L"[]", "R2", wuser_, false));
  EXPECT_EQ(ResumeText(Get("e1", "R2", false, "page.test")),
            "{\"transferId\":\"t-bare\",\"resumeId\":\"R2\",\"files\":\"[]\"}");
  EXPECT_EQ(Get("e2", "R2", false, "other.test"), no);
  EXPECT_EQ(Ask("removeResumeListInfo",
                R"({"action":"removeResumeListInfo","domain":"page.test","resumeId":"R2"})"),
            Answer("{\"value\":true}"));
  EXPECT_EQ(Get("e3", "R2", false, "page.test"), no);
}

TEST_F(ResumeList, ARepeatedIdTakesOverTheWait) {
  const fs::path gone = data_ / "gone.txt";
  ASSERT_TRUE(store_->UpsertDomainInfo(kDomain, "t-up", UploadList(data_ / "a", gone, 7), "", wuser_, true));
  WriteScript(R"("actions":{"sameFile":{"payload":"{\"value\":true}","delayMs":1500}})");
  auto first = std::async(std::launch::async, [] { return Get("same", "", true); });
  ASSERT_TRUE(WaitFor([&] { return !RequestTexts().empty(); }, 10000)) << "the first check asks the tray";
  const std::string second = Get("same", "", true);
  EXPECT_NE(ResumeText(second).find("\"transferId\":\"t-up\""), std::string::npos) << second;
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first.get(), Answer("{\"value\":false}")) << "the earlier request is answered at once, as failed";
}

TEST_F(ResumeList, AStopDuringTheCheckAnswersFalse) {
  const fs::path gone = data_ / "gone.txt";
  ASSERT_TRUE(store_->UpsertDomainInfo(kDomain, "t-up", UploadList(data_ / "a", gone, 7), "", wuser_, true));
  WriteScript(R"("actions":{"sameFile":{"payload":"{\"value\":true}","delayMs":1500}})");
  auto reply = std::async(std::launch::async, [] { return Get("s1", "", true); });
  ASSERT_TRUE(WaitFor([&] { return !RequestTexts().empty(); }, 10000));
  RestartServer();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reply.get(), Answer("{\"value\":false}"));
}

}  // namespace
