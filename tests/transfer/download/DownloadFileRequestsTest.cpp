// The writer's integrity checks and completion notice against the fake
// transfer server: digests that agree and a scripted wrong one, the URL
// forms, and the notice's fields.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>

#include "common/StringConvert.h"
#include "tests/transfer/download/DownloadJobTest.h"
#include "transfer/download/DownloadFileRequests.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileSlice.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

// Drives the checks and the notice directly, with no job writing the file: Start places the bytes
// that the writer would have left in the partial file.
class DownloadFileRequestsTest : public DownloadJobTest {
 protected:
  void Start(const std::string& query = "") {
    StartJob("integrity");
    content = RandomText(3000000, 11);
    fs::create_directories(peer->root() / "serve");
    // The served file and the partial file get the same bytes, so the digests agree until a test
    // changes one side.
    WriteFile(peer->root() / "serve" / "f.bin", content);
    // The partial file holds what was received.
    WriteFile(downloads / "f.bin.vtx0", content);
    file = boost::dynamic_pointer_cast<CDownloadFileInfo>(CFileInfoList::CreateDownloadFileInfo(0, nullptr, nullptr));
    file->SetUniqueId("f1");
    file->SetUrl(Utf8ToWide(peer->server->baseUrl() + "/files/f.bin" + query));
    file->SetFileName(L"f.bin");
    file->SetNewFileName(L"f.bin");
    // Names the partial file, which has to be the f.bin.vtx0 written above, as the digest is taken
    // from that file.
    file->MakeVelotraFileName(VELOTRA_FILE_SUFFIX);
    file->SetDownloadPath(downloads.wstring());
    file->SetFileSize(static_cast<int64_t>(content.size()));
    file->SetFilePath((downloads / "f.bin").wstring());
    // This type and downloadIntegrity are both needed for a slice check to be sent; the first test
    // turns them off one at a time.
    options->downloadType = "stream";
    options->downloadIntegrity = true;
    options->downloadIntegrityFile = true;
    requests = std::make_unique<CDownloadFileRequests>(*manager, options);
  }

  boost::shared_ptr<CFileSlice> Slice(int64_t start, int64_t end) {
    auto slice = boost::make_shared<CDownloadFileSlice>();
    slice->SetTransferStartOffset(start);
    slice->SetTransferEndOffset(end);
    return slice;
  }

  std::string content;
  boost::shared_ptr<CDownloadFileInfo> file;
  // Built on *manager, which it must not outlive: a member of the derived fixture is destroyed
  // before the base's manager.
  std::unique_ptr<CDownloadFileRequests> requests;
};

TEST_F(DownloadFileRequestsTest, SliceAndFileDigestsAreComparedWithThePartialFile) {
  Start();
  EXPECT_TRUE(requests->SendIntegrity(file, Slice(0, 1048575)));
  // The whole file is asked for as the range 0 to size - 1, here 2999999, in the same request form
  // as a slice.
  EXPECT_TRUE(requests->SendFileIntegrity(file));
  const auto lines = LinesOf("integrity");
  ASSERT_EQ(lines.size(), 2u);
  // A URL without a query gets one before the range.
  EXPECT_TRUE(Has(lines[0], "/files/f.bin?_StartOffset=0&_EndOffset=1048575&_Integrity=true")) << lines[0];
  EXPECT_TRUE(Has(lines[1], "_StartOffset=0&_EndOffset=2999999&_Integrity=true")) << lines[1];

  // A scripted wrong digest: the slice is to be fetched again.
  std::string why;
  ASSERT_TRUE(peer->server->SetFaults(R"({"rules":[{"action":"integrity","nth":1,"wrongIntegrity":true}]})", why))
      << why;
  EXPECT_FALSE(requests->SendIntegrity(file, Slice(1048576, 2097151)));
  EXPECT_TRUE(Has(manager->WholeJobLog(), "\t integrity : ")) << manager->WholeJobLog();
  // A partial file that differs from what the server holds.
  WriteFile(downloads / "f.bin.vtx0", std::string(content.size(), 'x'));
  // The rule covered only the first integrity request after it was set, so this false comes from
  // the digests themselves.
  EXPECT_FALSE(requests->SendIntegrity(file, Slice(0, 99)));

  // Not asked for: nothing is sent.
  const size_t sent = LinesOf("integrity").size();
  // The type is compared with its case: "Stream" sends no check. True is returned, since a check
  // not asked for must not have the slice fetched again.
  options->downloadType = "Stream";
  EXPECT_TRUE(requests->SendIntegrity(file, Slice(0, 99)));
  // Set back, so that downloadIntegrity alone holds back the next check.
  options->downloadType = "stream";
  options->downloadIntegrity = false;
  EXPECT_TRUE(requests->SendIntegrity(file, Slice(0, 99)));
  EXPECT_EQ(LinesOf("integrity").size(), sent);
}

TEST_F(DownloadFileRequestsTest, IntegrityUrlForms) {
  // The joining character depends on the URL: "&" after a query, nothing after a bare "?", and "?"
  // when there is none.
  EXPECT_EQ(CDownloadFileRequests::IntegrityUrl(L"http://h/f?x=1", 0, 1048575),
            L"http://h/f?x=1&_StartOffset=0&_EndOffset=1048575&_Integrity=true");
  EXPECT_EQ(CDownloadFileRequests::IntegrityUrl(L"http://h/f?", 5, 9),
            L"http://h/f?_StartOffset=5&_EndOffset=9&_Integrity=true");
  EXPECT_EQ(CDownloadFileRequests::IntegrityUrl(L"http://h/f", 5, 9),
            L"http://h/f?_StartOffset=5&_EndOffset=9&_Integrity=true");
}

TEST_F(DownloadFileRequestsTest, CompletionNoticeCarriesTheFileFields) {
  Start();
  // Values from postDataMap follow the fixed fields; the comparison below checks the order as well
  // as the names.
  options->postDataMap[L"extra"] = L"1";
  EXPECT_TRUE(requests->SendDownloadFileCompleted(file));
  const auto lines = LinesOf("downloadFileCompleted");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LoggedFieldNames(lines[0]),
            (std::vector<std::string>{"_action", "_fileName", "_fileSize", "_filePath", "_transferId", "extra"}));
  EXPECT_EQ(LoggedFieldValue(lines[0], "_fileSize"), "3000000");
  EXPECT_EQ(LoggedFieldValue(lines[0], "_transferId"), "integrity");

  std::string why;
  ASSERT_TRUE(peer->server->SetFaults(R"({"rules":[{"action":"downloadFileCompleted","status":500,"body":"no"}]})",
                                      why))
      << why;
  // A 500 makes the call return false and leaves the status in the job log.
  EXPECT_FALSE(requests->SendDownloadFileCompleted(file));
  EXPECT_TRUE(Has(manager->WholeJobLog(), "\t HttpStatusCode : 500Http error\r\n"));
}

}  // namespace
