// The session's two fetch variants against the fake transfer server: the
// relay fetch (getFileSlice posted to the relay with the range as form
// fields) and the pre-signed fetch (a storage URL asked for per attempt,
// then the slice fetched from the storage port).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/algorithm/string/replace.hpp>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "testkit/transfer/DownloadActions.h"
#include "tests/transfer/download/DownloadSessionTest.h"

namespace {

using namespace velo::test;

// A loopback port nothing listens on (bound once, then closed).
uint16_t ClosedLocalPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    ADD_FAILURE() << "no loopback port";
  if (fd >= 0) close(fd);
  return ntohs(address.sin_port);
}

class RelayPresignedFetchTest : public DownloadSessionTest {
 protected:
  // The file goes through the relay at /relay.
  void UseRelay() { file->SetViaUrl(Utf8ToWide(peer->server->baseUrl() + "/relay")); }
  // A file of the job whose URL answers the pre-signed request (route
  // "/presign-json/" or "/presign/"), in a job that uses pre-signed URLs.
  void AddPresignedFile(int64_t start, int64_t end, int64_t written, const std::string& route, bool sliceFlag) {
    AddFile(start, end, written, peer->server->baseUrl() + route + "files/f.bin");
    options->preSignedUrl = true;
    file->SetUsePresignedUrl(sliceFlag);
  }
  void SetFaults(const std::string& rules) {
    std::string why;
    ASSERT_TRUE(peer->server->SetFaults(R"({"rules":[)" + rules + "]}", why)) << why;
  }
  bool ImageIsWholeFrom(int64_t start, int64_t end) {
    const std::string image = manager->Image("f1");
    return image.size() >= static_cast<size_t>(end + 1) &&
           image.substr(start, end - start + 1) == content.substr(start, end - start + 1);
  }
  void Reset() {
    TearDown();
    session.reset();
    manager.reset();
  }
};

TEST_F(RelayPresignedFetchTest, RelaySliceIsPostedWithItsRangeAsFormFields) {
  Start();
  AddFile(0, 1048575, 4096);
  UseRelay();
  RunSession(0, 1048575);
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(Records().empty()) << RecordText();
  EXPECT_TRUE(ImageIsWholeFrom(0, 1048575)) << manager->Image("f1").size();
  EXPECT_TRUE(slice->IsRequested());
  const auto lines = LinesOf("getFileSlice");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LoggedFieldNames(lines[0]),
            (std::vector<std::string>{"_action", "_startOffset", "_endOffset", "_destination"}));
  EXPECT_EQ(LoggedFieldValue(lines[0], "_startOffset"), "4096");
  EXPECT_EQ(LoggedFieldValue(lines[0], "_endOffset"), "1048575");
  EXPECT_EQ(LoggedFieldValue(lines[0], "_destination"), peer->server->baseUrl() + "/files/f.bin");
  EXPECT_FALSE(Has(lines[0], "\"Range\"")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "secret-cookie")) << "the relay is the transfer server";
  const std::string log = manager->WholeJobLog();
  EXPECT_TRUE(Has(log, "GetViaFileSlice\t" + peer->server->baseUrl() + "/relay\tf.bin\tstartOffset: 4096\tendOffset: "
                       "1048575\tDownload Start"))
      << log;
  EXPECT_TRUE(Has(log, "\tgetViaFileSlice Completed")) << log;
}

TEST_F(RelayPresignedFetchTest, RelayFailuresGiveTheirRecordsWithoutHeadRetry) {
  struct Case {
    const char* name;
    const char* rule;
    const wchar_t* type;  // empty: no record, the slice arrives whole
    int code;
    const wchar_t* message;
    int posts;
  };
  const std::vector<Case> cases = {
      // A redirect is not followed: an HTTP failure read as a tagged answer.
      {"redirect", R"({"action":"getFileSlice","nth":1,"redirect":"self"})", L"GetFileSlice", 302, L"moved", 1},
      // No slice-missing retry here.
      {"slice missing", R"({"action":"getFileSlice","nth":1,"status":403,"body":"The slice does not exist"})",
       L"GetFileSlice", 403, L"The slice does not exist", 1},
      {"custom code", R"({"action":"getFileSlice","nth":1,"status":500,"body":"<file_code>0123</file_code>"})",
       L"Custom", 123, nullptr, 1},
      {"code 0010", R"({"action":"getFileSlice","nth":1,"status":500,"body":"<file_code>0010</file_code>"})",
       L"GetFileSlice", 10, nullptr, 1},
      {"short Content-Length", R"({"action":"getFileSlice","nth":1,"contentLength":1000})", L"Curl", -1,
       L"Content-Length Error", 1},
      // Cut under its announced length: again at the tail, from where it
      // stopped.
      {"cut body", R"({"action":"getFileSlice","nth":1,"cutBodyAfterBytes":300000})", L"", 0, nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    SetFaults(c.rule);
    AddFile(1048576, 2097151, 0);
    UseRelay();
    RunSession(1048576, 2097151);
    ASSERT_TRUE(WaitDone());
    const auto failed = Records();
    if (std::wstring(c.type).empty()) {
      EXPECT_TRUE(failed.empty()) << RecordText();
      EXPECT_TRUE(ImageIsWholeFrom(1048576, 2097151)) << manager->Image("f1").size();
      const auto lines = LinesOf("getFileSlice");
      ASSERT_EQ(static_cast<int>(lines.size()), c.posts);
      EXPECT_NE(LoggedFieldValue(lines[1], "_startOffset"), "1048576") << "the second post starts past the cut";
    } else {
      ASSERT_EQ(failed.size(), 1u) << RecordText();
      EXPECT_EQ(failed[0].type, c.type);
      if (c.code >= 0) {
        EXPECT_EQ(failed[0].code, c.code);
      }
      if (c.message) {
        EXPECT_EQ(failed[0].message, c.message);
      }
      EXPECT_EQ(failed[0].step, L"getViaFileSlice");
      EXPECT_EQ(failed[0].url, Utf8ToWide(peer->server->baseUrl() + "/relay"));
      if (c.code == 10) {
        EXPECT_FALSE(failed[0].flag1);
      }
      EXPECT_TRUE(file->IsTransferPass());
      EXPECT_EQ(static_cast<int>(LinesOf("getFileSlice").size()), c.posts);
    }
    Reset();
  }
}

TEST_F(RelayPresignedFetchTest, EmptyRelayFileOfProvisionalSizeSendsNothing) {
  Start();
  AddFile(0, 0, 0);
  UseRelay();
  file->SetFileSize(0);
  file->isTempSize = true;
  RunSession(0, 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(Records().empty()) << RecordText();
  EXPECT_TRUE(slice->IsRequested());
  EXPECT_EQ(manager->WriteRequests(), 1);
  EXPECT_TRUE(LinesOf("getFileSlice").empty());
  EXPECT_TRUE(Has(manager->WholeJobLog(), "\tgetViaFileSlice Completed"));
}

TEST_F(RelayPresignedFetchTest, FlaggedSliceIsFetchedWithinTheSliceFromStorage) {
  Start();
  AddPresignedFile(1048576, 2097151, 100, "/presign-json/", true);
  RunSession(1048576, 2097151);
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(Records().empty()) << RecordText();
  EXPECT_TRUE(ImageIsWholeFrom(1048576, 2097151)) << manager->Image("f1").size();
  const auto asks = LinesOf("getPreSignedUrl");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_TRUE(Has(asks[0], "_StartOffset=1048676&_EndOffset=2097151&_IsSliceTransfer=true&_OrigStartOffset=1048576"))
      << asks[0];
  EXPECT_FALSE(Has(asks[0], "\"Range\"")) << asks[0];
  const auto fetches = LinesOf("storageGet");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_TRUE(Has(fetches[0], "[\"Range\",\"bytes=100-1048575\"]")) << fetches[0];
  // The storage port is another origin: no cookie goes there.
  EXPECT_FALSE(Has(fetches[0], "secret-cookie")) << fetches[0];
}

TEST_F(RelayPresignedFetchTest, PresignedAnswerForms) {
  struct Case {
    const char* name;
    const char* route;  // of the file URL
    // Replaces the answer of the request for the URL; "{storage}" stands
    // for the storage port's base. Empty: the server's own answer.
    std::string rule;
    const char* ask;    // the server's name of that request
    const char* fetch;  // and of the slice's fetch
    const char* logLine;
  };
  // Where a rule answers in place of the server, the file URL is a plain
  // content URL ("getFile" is the pre-signed request, a GET without a range).
  const std::vector<Case> cases = {
      {"URL text", "/presign/", "", "getPreSignedUrl", "storageGet", "\tCompleted\r\n"},
      {"JSON member", "/presign-json/", "", "getPreSignedUrl", "storageGet", "\tCompleted\r\n"},
      // The signature in the storage URL's query stays out of the job log.
      {"signed URL", "/", R"({"action":"getFile","status":200,"body":"{storage}/s/all/files/f.bin?{signature}"})",
       "getFile", "storageGet", "/s/all/files/f.bin\t"},
      // No usable URL: the slice comes from the file's URL.
      {"JSON without the member", "/", R"({"action":"getFile","status":200,"body":"{}"})", "getFile", "rangeSlice",
       "\tCompleted\r\n"},
      {"not JSON", "/", R"({"action":"getFile","status":200,"body":"nothing"})", "getFile", "rangeSlice",
       "\tError\r\n"},
      {"not a web URL", "/",
       R"({"action":"getFile","status":200,"body":"{\"presignedUrl\":\"file:///etc/passwd\"}"})", "getFile",
       "rangeSlice", "not an http or https URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    std::string rule = c.rule;
    const std::string signature = velo::testkit::SignedStorageQuery("all", "files/f.bin");
    boost::replace_all(rule, "{storage}", "http://127.0.0.1:" + std::to_string(peer->server->storagePort()));
    boost::replace_all(rule, "{signature}", signature);
    if (!rule.empty()) SetFaults(rule);
    AddPresignedFile(0, 1048575, 0, c.route, false);
    RunSession(0, 1048575);
    ASSERT_TRUE(WaitDone());
    EXPECT_TRUE(Records().empty()) << RecordText();
    EXPECT_TRUE(ImageIsWholeFrom(0, 1048575)) << manager->Image("f1").size();
    EXPECT_EQ(LinesOf(c.ask).size(), 1u);
    const auto fetches = LinesOf(c.fetch);
    ASSERT_EQ(fetches.size(), 1u);
    // Without the slice flag the range counts from the file's start.
    EXPECT_TRUE(Has(fetches[0], "[\"Range\",\"bytes=0-1048575\"]")) << fetches[0];
    const std::string log = manager->WholeJobLog();
    EXPECT_TRUE(Has(log, c.logLine)) << log;
    EXPECT_FALSE(Has(log, signature.substr(4, 20))) << log;
    Reset();
  }
}

TEST_F(RelayPresignedFetchTest, EncryptedPresignedAnswerIsRead) {
  velo::testkit::FakeTransferServerOptions serverOptions;
  serverOptions.jobKey = RandomText(32, 3);
  serverOptions.jobIv = RandomText(16, 4);
  serverOptions.download.encryptAnswers = true;
  Start(serverOptions);
  options->isEncryptMetaData = true;
  std::copy(serverOptions.jobKey.begin(), serverOptions.jobKey.end(), options->fileKey);
  std::copy(serverOptions.jobIv.begin(), serverOptions.jobIv.end(), options->fileIv);
  AddPresignedFile(0, 1048575, 0, "/presign-json/", true);
  RunSession(0, 1048575);
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(Records().empty()) << RecordText();
  EXPECT_TRUE(ImageIsWholeFrom(0, 1048575));
  EXPECT_EQ(LinesOf("storageGet").size(), 1u);
}

TEST_F(RelayPresignedFetchTest, PresignedRequestFailures) {
  // The slice is not valid (yet): asked for again at the head after the
  // pause, with a new pre-signed URL.
  Start();
  SetFaults(R"({"action":"getPreSignedUrl","nth":1,"status":403,"body":"The slice is not valid"})");
  AddPresignedFile(0, 1048575, 0, "/presign-json/", true);
  RunSession(0, 1048575, 20);
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(Records().empty()) << RecordText();
  EXPECT_TRUE(ImageIsWholeFrom(0, 1048575));
  EXPECT_EQ(LinesOf("getPreSignedUrl").size(), 2u);
  EXPECT_EQ(slice->GetErrorCount(), 1);
  Reset();

  // Another refusal fails the fetch with the request's record.
  Start();
  SetFaults(R"({"action":"getPreSignedUrl","status":500,"body":"busy"})");
  AddPresignedFile(0, 1048575, 0, "/presign-json/", true);
  RunSession(0, 1048575);
  ASSERT_TRUE(WaitDone());
  ASSERT_EQ(Records().size(), 1u) << RecordText();
  EXPECT_EQ(Records()[0].type, L"GetFileSlice");
  EXPECT_EQ(Records()[0].code, 500);
  EXPECT_EQ(Records()[0].message, L"busy");
  EXPECT_EQ(Records()[0].step, L"getPreSignedUrl");
  EXPECT_TRUE(LinesOf("storageGet").empty());
  Reset();

  // No connection: the "Curl" record of the request.
  Start();
  AddFile(0, 1048575, 0, "http://127.0.0.1:" + std::to_string(ClosedLocalPort()) + "/presign-json/files/f.bin");
  options->preSignedUrl = true;
  RunSession(0, 1048575);
  ASSERT_TRUE(WaitDone());
  ASSERT_EQ(Records().size(), 1u) << RecordText();
  EXPECT_EQ(Records()[0].type, L"Curl");
  EXPECT_EQ(Records()[0].code, 7);
  EXPECT_TRUE(Records()[0].flag1);
  EXPECT_EQ(Records()[0].step, L"getPreSignedUrl");
}

TEST_F(RelayPresignedFetchTest, EveryFetchFormEscapesTheNameAndKeepsQueryEscapes) {
  // The file's name holds "%20" and "#": escaped whole it is this file, read
  // as an escape it would be the decoy "p q#.bin". The query value holds an
  // escaped "&" and "=" that must reach the server as data.
  const std::string name = "p%20q#.bin", wireName = "p%2520q%23.bin", query = "tok=a%26b%3Dc";
  struct Case {
    const char* name;
    const char* route;     // of the file URL
    const char* relay;     // relay URL path, or null
    bool stream;
    bool sliceFlag;        // pre-signed: the file's slice flag
    const char* fetch;     // the server's name of the slice's fetch
    std::string target;    // what it must receive (a prefix)
    const char* ask;       // the pre-signed request, or null
    std::string askTarget;
  };
  const std::vector<Case> cases = {
      {"plain, Range header", "/files/", nullptr, false, false, "rangeSlice", "/files/" + wireName + "?" + query,
       nullptr, ""},
      {"plain, stream query", "/files/", nullptr, true, false, "streamSlice",
       "/files/" + wireName + "?" + query + "&_StartOffset=0&_EndOffset=1048575", nullptr, ""},
      {"relay", "/files/", "/relay/r%20s#", false, false, "getFileSlice", "/relay/r%2520s%23?" + query, nullptr, ""},
      {"pre-signed", "/presign/files/", nullptr, false, false, "storageGet",
       "/s/all/files/" + wireName + "?" + velo::testkit::SignedStorageQuery("all", "files/" + name),
       "getPreSignedUrl", "/presign/files/" + wireName + "?" + query},
      {"pre-signed slice", "/presign-json/files/", nullptr, false, true, "storageGet",
       "/s/0-1048575/files/" + wireName + "?" + velo::testkit::SignedStorageQuery("0-1048575", "files/" + name),
       "getPreSignedUrl",
       "/presign-json/files/" + wireName + "?" + query +
           "&_StartOffset=0&_EndOffset=1048575&_IsSliceTransfer=true&_OrigStartOffset=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    WriteFile(peer->root() / "serve" / name, content);
    WriteFile(peer->root() / "serve" / "p q#.bin", RandomText(kFileSize, 8));
    const std::string fileUrl = peer->server->baseUrl() + c.route + name + "?" + query;
    AddFile(0, 1048575, 0, fileUrl);
    if (c.relay) file->SetViaUrl(Utf8ToWide(peer->server->baseUrl() + c.relay + "?" + query));
    if (c.stream) options->downloadType = "stream";
    if (c.ask) {
      options->preSignedUrl = true;
      file->SetUsePresignedUrl(c.sliceFlag);
    }
    RunSession(0, 1048575);
    ASSERT_TRUE(WaitDone());
    EXPECT_TRUE(Records().empty()) << RecordText();
    EXPECT_TRUE(ImageIsWholeFrom(0, 1048575)) << "the bytes of another file arrived";
    const auto fetches = LinesOf(c.fetch);
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_TRUE(Has(fetches[0], "\"target\":\"" + c.target)) << fetches[0];
    if (c.relay) {
      // The relay gets the file URL as the job holds it.
      EXPECT_EQ(LoggedFieldValue(fetches[0], "_destination"), fileUrl);
    }
    if (c.ask) {
      const auto asks = LinesOf(c.ask);
      ASSERT_EQ(asks.size(), 1u);
      EXPECT_TRUE(Has(asks[0], "\"target\":\"" + c.askTarget + "\"")) << asks[0];
    }
    Reset();
  }
}

}  // namespace
