// The download session against the fake transfer server with a test file
// writer: ranged and stream fetches of resumed slices, the slice-missing
// retry, the table of failed answers, partial answers retried at their
// tail, and redirects.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_array.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "tests/transfer/download/DownloadSessionTest.h"
#include "transfer/download/DownloadTransferThread.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferItem.h"

namespace {

using namespace velo::test;

class DownloadTransferThreadTest : public DownloadSessionTest {};

TEST_F(DownloadTransferThreadTest, ResumedSliceAsksForItsRemainderByHeaderOrQuery) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "range header");
    Start();
    if (stream) options->downloadType = "stream";
    AddFile(0, 1048575, 4096);
    RunSession(0, 1048575);
    ASSERT_TRUE(WaitDone());
    EXPECT_TRUE(Records().empty()) << RecordText();
    EXPECT_TRUE(manager->Image("f1") == content.substr(0, 1048576)) << manager->Image("f1").size();
    EXPECT_TRUE(slice->IsRequested());
    const auto lines = LinesOf(stream ? "streamSlice" : "rangeSlice");
    ASSERT_EQ(lines.size(), 1u) << peer->LogLines().size();
    if (stream) {
      EXPECT_TRUE(Has(lines[0], "_StartOffset=4096&_EndOffset=1048575")) << lines[0];
      EXPECT_FALSE(Has(lines[0], "\"Range\"")) << lines[0];
    } else {
      EXPECT_TRUE(Has(lines[0], "[\"Range\",\"bytes=4096-1048575\"]")) << lines[0];
    }
    TearDown();
    session.reset();
    manager.reset();
  }
}

TEST_F(DownloadTransferThreadTest, MissingSliceIsAskedForAgainThenFailsWithoutProgress) {
  Start();
  std::string why;
  ASSERT_TRUE(peer->server->SetFaults(
      R"({"rules":[{"action":"rangeSlice","nth":1,"status":403,"body":"The slice does not exist"}]})", why))
      << why;
  AddFile(0, 1048575, 0);
  RunSession(0, 1048575, 20);
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(Records().empty()) << RecordText();
  EXPECT_TRUE(manager->Image("f1") == content.substr(0, 1048576)) << manager->Image("f1").size();
  EXPECT_EQ(LinesOf("rangeSlice").size(), 2u);
  EXPECT_EQ(slice->GetErrorCount(), 1);

  // Always missing while the job receives nothing: the answer after the
  // tenth retry fails the file.
  ASSERT_TRUE(peer->server->SetFaults(
      R"({"rules":[{"action":"rangeSlice","status":403,"body":"The slice does not exist"}]})", why))
      << why;
  TearDown();
  session.reset();
  manager.reset();
  Start();
  ASSERT_TRUE(peer->server->SetFaults(
      R"({"rules":[{"action":"rangeSlice","status":403,"body":"The slice does not exist"}]})", why))
      << why;
  AddFile(0, 1048575, 0);
  RunSession(0, 1048575, 20);
  ASSERT_TRUE(WaitDone());
  const auto failed = Records();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].type, L"FileAccess");
  EXPECT_EQ(failed[0].code, 20006);
  EXPECT_FALSE(failed[0].flag1);
  EXPECT_TRUE(file->IsTransferPass());
  EXPECT_EQ(LinesOf("rangeSlice").size(), 11u);
}

TEST_F(DownloadTransferThreadTest, FailedAnswersGiveTheirRecords) {
  struct Case {
    const char* name;
    const char* rule;
    int64_t written;      // bytes of the slice [1048576, 2097151] already written
    const wchar_t* type;  // empty: no record, the slice arrives whole
    int code;
    const wchar_t* message;
    int fetches;
    const char* logged;  // in the job's HTTP log, when given
  };
  const std::vector<Case> cases = {
      {"Content-Length 1000 for 2000 remaining", R"({"action":"rangeSlice","nth":1,"contentLength":1000})",
       1048576 - 2000, L"Curl", -1, L"Content-Length Error", 1,
       "Orignal Content-Length : 2000\tRecieve Content-Length : 1000"},
      {"custom code", R"({"action":"rangeSlice","nth":1,"status":500,"body":"<file_code>0123</file_code>"})", 0,
       L"Custom", 123, nullptr, 1, nullptr},
      {"code 0010", R"({"action":"rangeSlice","nth":1,"status":500,"body":"<file_code>0010</file_code>"})", 0,
       L"GetFileSlice", 10, nullptr, 1, nullptr},
      {"plain HTTP failure", R"({"action":"rangeSlice","nth":1,"status":404,"body":"gone"})", 0, L"GetFileSlice", 404,
       L"gone", 1, nullptr},
      {"cut body", R"({"action":"rangeSlice","nth":1,"cutBodyAfterBytes":300000})", 0, L"", 0, nullptr, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    std::string why;
    ASSERT_TRUE(peer->server->SetFaults(std::string(R"({"rules":[)") + c.rule + "]}", why)) << why;
    AddFile(1048576, 2097151, c.written);
    RunSession(1048576, 2097151);
    ASSERT_TRUE(WaitDone());
    const auto failed = Records();
    if (std::wstring(c.type).empty()) {
      EXPECT_TRUE(failed.empty());
      EXPECT_TRUE(manager->Image("f1").size() == content.size() && manager->Image("f1").substr(1048576) == content.substr(1048576))
          << manager->Image("f1").size();
      EXPECT_FALSE(file->IsTransferPass());
    } else {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].type, c.type);
      if (c.code >= 0) {
        EXPECT_EQ(failed[0].code, c.code);
      }
      if (c.message) {
        EXPECT_EQ(failed[0].message, c.message);
      }
      EXPECT_EQ(failed[0].step, L"getFileSlice");
      if (c.code == 10) {
        EXPECT_FALSE(failed[0].flag1);
      }
    }
    if (c.logged) {
      EXPECT_TRUE(Has(manager->WholeJobLog(), c.logged)) << manager->WholeJobLog();
    }
    EXPECT_EQ(static_cast<int>(LinesOf("rangeSlice").size()), c.fetches);
    TearDown();
    session.reset();
    manager.reset();
  }
}

// An item whose file left the job (finished, cancelled or passed over while
// the item waited) is dropped: the session gives its scheduled place back
// and goes on with the next item.
TEST_F(DownloadTransferThreadTest, ItemOfAFileThatLeftTheJobIsDropped) {
  Start();
  options->debugLog = true;
  AddFile(0, 1048575, 0);
  auto gone = boost::make_shared<CTransferItem>();
  gone->SetUniqueId("gone");
  gone->SetStartOffset(0);
  gone->SetEndOffset(1048575);
  manager->IncreaseScheduledSliceCount();
  manager->GetTransferItemQueue().Push(gone);
  RunSession(0, 1048575);
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(Records().empty()) << RecordText();
  EXPECT_TRUE(manager->Image("f1") == content.substr(0, 1048576)) << manager->Image("f1").size();
  EXPECT_EQ(LinesOf("rangeSlice").size(), 1u);
  EXPECT_TRUE(Has(manager->WholeJobLog(), "DownloadTransferThread\tgone\tErase FileInfo")) << manager->WholeJobLog();
}

// A slice whose earlier attempt still has a block on its way to the file
// is not asked for until the writer takes it; a stop meanwhile ends the
// wait at once, with no request.
TEST_F(DownloadTransferThreadTest, AStopEndsTheWaitForTheWriterToTakeTheSlicesBlocks) {
  Start();
  AddFile(0, 1048575, 0);
  slice->AddBuffer(boost::shared_array<char>(new char[1]), 1);
  RunSession(0, 1048575);
  EXPECT_FALSE(WaitDone(std::chrono::milliseconds(200))) << "the session is held";
  manager->Stop(false);
  // A wait that missed the stop would still end at its own look at the
  // slice, a second after it began: about 800 ms from here. The bound stays
  // well below that and far above a loaded machine's wake-up.
  EXPECT_TRUE(WaitDone(std::chrono::milliseconds(400)));
  EXPECT_TRUE(LinesOf("rangeSlice").empty());
  EXPECT_TRUE(Records().empty()) << RecordText();
}

TEST_F(DownloadTransferThreadTest, RedirectsAreBoundedAndCookiesStayWithTheFirstOrigin) {
  Start();
  std::string why;
  ASSERT_TRUE(peer->server->SetFaults(R"({"rules":[{"action":"rangeSlice","redirect":"chain"}]})", why)) << why;
  AddFile(0, 1048575, 0);
  RunSession(0, 1048575);
  ASSERT_TRUE(WaitDone());
  // The first request and five redirects.
  EXPECT_EQ(LinesOf("rangeSlice").size(), 6u);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].type, L"GetFileSlice");
  TearDown();
  session.reset();
  manager.reset();

  Start();
  ASSERT_TRUE(peer->server->SetFaults(
      "{\"rules\":[{\"action\":\"rangeSlice\",\"nth\":1,\"redirectPort\":" +
          std::to_string(peer->server->storagePort()) + "}]}",
      why))
      << why;
  AddFile(0, 1048575, 0);
  RunSession(0, 1048575);
  ASSERT_TRUE(WaitDone());
  const auto lines = peer->LogLines();
  std::vector<std::string> withCookie, without;
  for (const auto& line : lines) {
    if (!Has(line, "/files/f.bin")) continue;
    (Has(line, "secret-cookie") ? withCookie : without).push_back(line);
  }
  EXPECT_EQ(withCookie.size(), 1u);
  ASSERT_GE(without.size(), 1u);
  EXPECT_TRUE(Has(without[0], std::to_string(peer->server->storagePort()))) << without[0];
}

TEST_F(DownloadTransferThreadTest, SessionsLeaveThroughTheAdapterAddressesTheJobKept) {
  Start();
  options->multiAdapter = true;
  // 192.0.2.1 is no address of this machine: the job's probe drops it, and
  // the sessions spread over the two that reach the server.
  manager->UseAdapters({L"127.0.0.3", L"127.0.0.2", L"192.0.2.1"});
  AddFile(0, 1048575, 0);
  manager->DropUnreachableAdapters(file->GetUrl(0));
  EXPECT_EQ(manager->GetServerUrl(0), L"127.0.0.2");
  EXPECT_EQ(manager->GetServerUrl(1), L"127.0.0.3");
  EXPECT_EQ(manager->GetServerUrl(2), L"127.0.0.2");
  const auto second = boost::make_shared<CDownloadFileSlice>();
  second->SetTransferStartOffset(1048576);
  second->SetTransferEndOffset(kFileSize - 1);
  file->AddFileSlice(second);

  // Session 0 fetches the first slice and session 1 the second, each
  // called here while its own thread waits for items.
  auto sessionFor = [&](int32_t index) {
    return boost::make_shared<CDownloadTransferThread>(index, *manager, options, fileList,
                                                       &manager->GetTransferItemQueue());
  };
  const auto first = sessionFor(0);
  const auto other = sessionFor(1);
  auto fetch = [&](CDownloadTransferThread& thread, int64_t start, int64_t end) {
    auto item = boost::make_shared<CTransferItem>();
    item->SetUniqueId("f1");
    item->SetStartOffset(start);
    item->SetEndOffset(end);
    TransferErrorInfo error(options->retryTransferCount, options->retryTransferDelay);
    bool retry = false, front = false;
    EXPECT_TRUE(thread.ExecuteGetFileSlice(item, error, retry, front)) << WideToUtf8(error.message);
  };
  fetch(*first, 0, 1048575);
  fetch(*other, 1048576, kFileSize - 1);
  manager->GetTransferItemQueue().Stop(2);
  first->Join();
  other->Join();
  ASSERT_TRUE(WaitFor([&] { return manager->Image("f1").size() == content.size(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(manager->Image("f1") == content);

  const auto lines = LinesOf("rangeSlice");
  ASSERT_EQ(lines.size(), 2u);
  std::map<std::string, std::string> peerOf;  // by Range header
  for (const auto& line : lines) {
    const size_t at = line.find("\"peer\":\"");
    ASSERT_NE(at, std::string::npos) << line;
    const std::string peerAddress = line.substr(at + 8, line.find('"', at + 8) - at - 8);
    peerOf[Has(line, "bytes=0-") ? "first" : "second"] = peerAddress;
  }
  EXPECT_EQ(peerOf["first"], "127.0.0.2");
  EXPECT_EQ(peerOf["second"], "127.0.0.3");
}

}  // namespace
