// The page download job on its own: the options it hands over (the page's
// integrity, time-out and virtual-transfer values; the service-only values
// left as they were), the page state words, the resume answer kept for a
// dialog no one waits on, and the document-server (ECM) download as the
// tray runs it: no files of its own, one folder record per entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "common/CryptoHelper.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "page/download/WebpageDownloadTransferThread.h"
#include "tests/page/ActivateTestSupport.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/WebpageDownloadTransferInfo.h"

namespace {

using velo::test::ActivateEnvironment;

// Builds and parses a request around a fixed id and download path. `members` is raw JSON text
// spliced in before the closing brace, so it must be empty or begin with a comma. The parse result
// isn't checked here, so a malformed splice shows only in the expectations of the calling test.
boost::shared_ptr<CWebpageDownloadTransferInfo> PageRequest(const std::string& members) {
  auto info = boost::make_shared<CWebpageDownloadTransferInfo>("opt-1");
  info->requestParams = Utf8ToWide(R"({"action":"download","transferID":"opt-1","downloadPath":"/tmp/x")" +
                                   members + "}");
  info->ParseWebpageRequest();
  return info;
}

TEST(WebpageDownloadTransferThread, OptionsCarryThePagesValuesAndLeaveTheServiceOnlyOnes) {
  ActivateEnvironment env;
  // 32 key bytes and 16 iv bytes, in Base64 so that they can stand inside a JSON string. No byte
  // is zero, so a key or iv copied into the options would break the all-zero checks below.
  const std::string key = Base64Encode(std::string(32, 'K'));
  const std::string iv = Base64Encode(std::string(16, 'V'));
  const struct {
    const char* why;
    std::string members;
    // One expected value for five options: the two integrity flags, which the page names one by
    // one, and the three disable flags, for which it sends the single member "virtualTransfer".
    bool pageFlags;
    // Without a "timeout" member the minimum is 60 seconds and both per-byte values are 0, so the
    // second case pins the defaults.
    int minSeconds;
    int secondsPerBytes;
    uint64_t bytes;
  } cases[] = {
      {"the page's values",
       R"(,"downloadIntegrity":true,"downloadIntegrityFile":true,"virtualTransfer":true,)"
       R"("timeout":{"minSeconds":90,"seconds":7,"bytes":4096},"advanced":{"key":")" +
           key + R"(","iv":")" + iv +
           R"("},"downloadSliceInfoUrl":"http://relay.test/s","relayTransferId":"relay-1","newRelayTransfer":true,)"
           R"("useDownloadFileSliceCompleted":true)",
       true, 90, 7, 4096},
      {"no page values: the request's defaults", "", false, 60, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets a fresh request and job, so no value of the first case can reach the second.
    CWebpageDownloadTransferThread job(PageRequest(c.members));
    job.MakePropertyData();
    const CPropertyDataBase& options = *job.GetPropertyData();
    EXPECT_EQ(options.downloadIntegrity, c.pageFlags);
    EXPECT_EQ(options.downloadIntegrityFile, c.pageFlags);
    EXPECT_EQ(options.disableClientIO, c.pageFlags);
    EXPECT_EQ(options.disableServerIO, c.pageFlags);
    EXPECT_EQ(options.disableDB, c.pageFlags);
    EXPECT_EQ(options.socketTimeoutSecond, c.minSeconds);
    EXPECT_EQ(options.socketTimeoutSecondsPerBytes, c.secondsPerBytes);
    EXPECT_EQ(options.socketTimeoutBytes, c.bytes);
    // What the tray never takes from these options keeps its value.
    EXPECT_TRUE(std::all_of(std::begin(options.fileKey), std::end(options.fileKey), [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(std::begin(options.fileIv), std::end(options.fileIv), [](auto b) { return b == 0; }));
    // The first case does send a slice info URL, a relay id and both related flags, so these four
    // checks show that the values are left behind, not merely absent from the request.
    EXPECT_TRUE(options.downloadSliceInfoUrl.empty());
    EXPECT_TRUE(options.relayTransferId.empty());
    EXPECT_FALSE(options.newRelayTransfer);
    EXPECT_FALSE(options.isDownloadFileSliceCompleted);
    EXPECT_TRUE(options.reportServerInfo);
    // The base's copies are made.
    EXPECT_EQ(options.transferId, "opt-1");
  }
}

TEST(WebpageDownloadTransferThread, StateWordsAndUnknownNumbersReadReady) {
  // 0 to 5 have their own words. 6, 7 and -1 stand for numbers outside that range on either side,
  // which read as Ready instead of failing.
  const struct {
    int state;
    const wchar_t* word;
  } cases[] = {{0, L"Ready"},  {1, L"Transferring"}, {2, L"Complete"}, {3, L"Cancel"},
               {4, L"Pause"},  {5, L"Error"},        {6, L"Ready"},    {7, L"Ready"},
               {-1, L"Ready"}};
  for (const auto& c : cases) EXPECT_EQ(CWebpageDownloadTransferThread::StateWord(c.state), c.word) << c.state;
}

// Two sides must both sign off, in either order: each call returns true only if the other side has
// already done so. The test runs one order, resets, then runs the opposite one.
TEST(WebpageDownloadTransferThread, TheHandShakeReleasesOnTheSecondSideAndARestartClearsIt) {
  ActivateEnvironment env;
  CWebpageDownloadTransferThread job(PageRequest(""));
  EXPECT_FALSE(job.SetEraseRequested());
  EXPECT_TRUE(job.SetFinalStateReported());
  // Without the reset the erase request from above would still count, and the next
  // SetFinalStateReported would return true.
  job.ResetTransfer();
  EXPECT_FALSE(job.SetFinalStateReported());
  EXPECT_TRUE(job.SetEraseRequested());

  // The resume answer stays for a signal no one waits on.
  job.SetResumeAnswer(L"{\"result\":\"overwrite\"}");
  // The signal succeeds with no waiter, and the answer is read after it to show that signalling
  // doesn't use it up.
  EXPECT_TRUE(job.SignalResumeDialogResult());
  EXPECT_EQ(job.GetResumeAnswer(), L"{\"result\":\"overwrite\"}");
}


// The download job the tray runs, with the ECM folder records open.
class EcmDownloadJob : public CActivateDownloadTransferThread {
 public:
  using CActivateDownloadTransferThread::CActivateDownloadTransferThread;
  using CActivateDownloadTransferThread::EcmFolderQueue;
  using CActivateDownloadTransferThread::IsEcmDownload;
};

TEST(WebpageDownloadTransferThread, AnEcmDownloadListsNoFilesAndQueuesOneFolderRecordPerEntry) {
  ActivateEnvironment env;
  const std::string key = Base64Encode(std::string(32, 'K'));
  const std::string iv = Base64Encode(std::string(16, 'V'));
  auto info = boost::make_shared<CWebpageDownloadTransferInfo>("ecm-1");
  info->requestParams = Utf8ToWide(
      R"({"action":"download","transferID":"ecm-1","downloadPath":"/tmp/in","karmoECM":true,)"
      R"("advanced":{"security":true,"key":")" + key + R"(","iv":")" + iv + R"("},"files":[)"
      R"({"rowID":"F7","printFileName":"Reports","userlvUrl":"http://ecm.test/folders","pageUrl":"http://ecm.test/files",)"
      R"("user":"alice","basePath":"/root","subFolder":"Out","isOrigin":true,"isTempFileSize":true,)"
      R"("serverHost":"h","serverId":"i","serverGroupId":"g","serverLatitude":"la","serverLongitude":"lo",)"
      R"("postData":{"p":"1"},"mrtInfo":{"m":"2"}},{"rowID":"F8"}]})");
  ASSERT_TRUE(info->ParseWebpageRequest());
  // Has to follow the parse, which is what fills downloadPath from the JSON.
  info->rootPath = info->downloadPath;  // as the tray sets it

  EcmDownloadJob job(info);
  job.MakePropertyData();
  ASSERT_TRUE(job.IsEcmDownload());
  ASSERT_TRUE(job.ParseFileList());
  EXPECT_EQ(job.GetFileInfoList()->GetListCount(), 0u) << "the entries name folders, not files";
  EXPECT_EQ(job.GetFileInfoList()->downloadPath, L"/tmp/in");

  // The queue is held in a local because each call builds a new one: popping from this one leaves
  // the later call's count at 2.
  const auto queue = job.EcmFolderQueue();
  ASSERT_EQ(queue->GetCount(), 2);
  // Records come out in the order of the request's entries, F7 before F8. The cast yields null for
  // a record of another type, so both pointers are asserted before use.
  const auto first = boost::dynamic_pointer_cast<CAdditionKarmoECMDownloadFileInfo>(queue->Pop());
  const auto second = boost::dynamic_pointer_cast<CAdditionKarmoECMDownloadFileInfo>(queue->Pop());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->rowId, "F7");
  EXPECT_EQ(first->printFileName, L"Reports");
  // The entry has two addresses: "userlvUrl" becomes the record's url, while "pageUrl" goes to the
  // ECM text.
  EXPECT_EQ(first->url, L"http://ecm.test/folders");
  EXPECT_EQ(first->GetEcmText(), L"http://ecm.test/files");
  EXPECT_EQ(first->ecmUser, L"alice");
  // The first text is the request's download path, the same for each entry; the next two are the
  // entry's own "basePath" and "subFolder".
  EXPECT_EQ(first->GetText1(), L"/tmp/in");
  EXPECT_EQ(first->GetText2(), L"/root");
  EXPECT_EQ(first->GetText3(), L"Out");
  EXPECT_TRUE(first->isOrigin);
  EXPECT_TRUE(first->isTempFileSize);
  // The entry names no type, key or iv: these come from the request's "advanced" block, which
  // applies to the whole job.
  EXPECT_EQ(first->fileType, 1) << "the job decrypts";
  EXPECT_EQ(std::string(first->fileKey.begin(), first->fileKey.end()), std::string(32, 'K'));
  EXPECT_EQ(std::string(first->fileIv.begin(), first->fileIv.end()), std::string(16, 'V'));
  // Joined in order, "h", "i", "g", "la" and "lo" give "higlalo"; two swapped fields would change
  // the text.
  EXPECT_EQ(first->GetText5() + first->GetText6() + first->GetText7() + first->GetText8() + first->GetText9(),
            L"higlalo");
  EXPECT_EQ(first->GetPostData(), (CAdditionFileInfo::FieldMap{{L"p", L"1"}}));
  EXPECT_EQ(first->GetMrtInfo(), (CAdditionFileInfo::FieldMap{{L"m", L"2"}}));
  // An entry that names less gets empty texts and clear flags.
  EXPECT_EQ(second->rowId, "F8");
  EXPECT_TRUE(second->url.empty() && second->GetEcmText().empty() && second->ecmUser.empty());
  EXPECT_FALSE(second->isOrigin);
  // Each run gets a queue of its own.
  EXPECT_EQ(job.EcmFolderQueue()->GetCount(), 2);

  // Without the flag the same entries are files of the request.
  auto plain = boost::make_shared<CWebpageDownloadTransferInfo>("plain-1");
  plain->requestParams = Utf8ToWide(R"({"action":"download","transferID":"plain-1","downloadPath":"/tmp/in",)"
                                    R"("files":[{"fileId":"a","printFileName":"a.bin","fileSize":3}]})");
  ASSERT_TRUE(plain->ParseWebpageRequest());
  plain->rootPath = plain->downloadPath;
  EcmDownloadJob plainJob(plain);
  plainJob.MakePropertyData();
  // This request has no "karmoECM" member, so its one entry lands in the file list, where the ECM
  // job above had none.
  EXPECT_FALSE(plainJob.IsEcmDownload());
  ASSERT_TRUE(plainJob.ParseFileList());
  EXPECT_EQ(plainJob.GetFileInfoList()->GetListCount(), 1u);
}

}  // namespace
