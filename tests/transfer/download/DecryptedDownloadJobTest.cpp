// Whole encrypted download jobs against the fake transfer server, through the
// real manager, schedule, sessions, file writer and decrypt workers: cipher
// texts of every awkward length arrive as their plain text, a stopped job
// resumed from its slice records ends identical, and a wrong key, a cut
// cipher text or a partial file removed under the job each fail only their
// own file.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "tests/common/LogTestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/download/DownloadJobTest.h"
#include "tests/transfer/download/WholeDownloadJobTest.h"
#include "transfer/download/DownloadManagerThread.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/DecryptFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileRecordKeys.h"
#include "transfer/model/FileSlice.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One slice as the state store keeps it: its record keys and values.
using SliceRecord = std::map<std::string, std::string>;

SliceRecord RecordOf(const CDecryptFileSlice& slice) {
  const auto block = [](const CipherBlock& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); };
  return {{KEY_TRANSFER_START_OFFSET, std::to_string(slice.GetTransferStartOffset())},
          {KEY_TRANSFER_END_OFFSET, std::to_string(slice.GetTransferEndOffset())},
          {KEY_TOTAL_TRANSFER_BYTES, std::to_string(slice.GetTotalTransferBytes())},
          {KEY_SLICE_TRANSFER_BYTES, std::to_string(slice.GetTransferBytes())},
          {KEY_SLICE_IS_TRANSFER_COMPLETED, slice.IsTransferCompleted() ? "1" : "0"},
          {KEY_DECRYPT_WRITE_SIZE, std::to_string(slice.GetDecryptWriteSize())},
          {KEY_IS_READY_DECRYPT, slice.IsReadyDecrypt() ? "1" : "0"},
          {KEY_CURRENT, block(slice.GetCurrent())},
          {KEY_NEXT, block(slice.GetNext())}};
}

class DecryptedDownloadJobTest : public WholeDownloadJobTest {};

TEST_F(DecryptedDownloadJobTest, CipherTextsOfEveryLengthArriveAsTheirPlainText) {
  const std::vector<size_t> sizes = {0, 1, 15, 16, 1000001, 10485760};
  std::map<std::string, std::string> plain;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "p" + std::to_string(sizes[i]) + ".bin";
    plain[name] = Serve(name, sizes[i], static_cast<unsigned>(40 + i));
    AddEncrypted("/enc/files/" + name, CipherSize(sizes[i]), name);
  }
  std::vector<int> phases;
  Job(false);
  manager->SetTransferPhaseCallback([&](int phase) {
    std::lock_guard<std::mutex> lock(mutex);
    phases.push_back(phase);
    return 0;
  });
  RunJob();

  EXPECT_TRUE(Saw("complete")) << JobLog();
  EXPECT_TRUE(Errors().empty()) << WideToUtf8(Errors().front().message);
  for (const auto& [name, content] : plain) {
    EXPECT_EQ(fs::file_size(downloads / name), content.size()) << name;
    EXPECT_TRUE(ReadFile(downloads / name) == content) << name;
  }
  EXPECT_TRUE(NoPartialFiles());
  EXPECT_EQ(manager->GetDecryptWorkerCount(), 3);
  EXPECT_EQ(manager->GetOpenFileCount(), 0);
  EXPECT_EQ(manager->GetBufferedBytes(), 0u);
  // The decrypt phase is told only when a decrypted chunk is written after
  // every byte has arrived and no session is still counted active; when
  // decryption keeps up with the last session there is no such moment, so
  // its report is not required here. Data always flowed, and nothing else
  // is reported.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_NE(std::find(phases.begin(), phases.end(), 2), phases.end()) << "no transferring phase was reported";
  for (const int phase : phases) EXPECT_TRUE(phase == 1 || phase == 2) << phase;
}

TEST_F(DecryptedDownloadJobTest, AJobWithoutHighSpeedHasOneDecryptWorker) {
  const std::string content = Serve("one.bin", 3000, 3);
  AddEncrypted("/enc/files/one.bin", CipherSize(content.size()), "one.bin");
  options->isHighSpeed = false;
  Job(false);
  RunJob();
  EXPECT_TRUE(Saw("complete")) << JobLog();
  EXPECT_EQ(manager->GetDecryptWorkerCount(), 1);
  EXPECT_TRUE(ReadFile(downloads / "one.bin") == content);
}

TEST_F(DecryptedDownloadJobTest, WrongKeyAndCutCipherTextFailOnlyTheirFiles) {
  const std::string good = Serve("good.bin", 2500000, 51);
  Serve("wrong.bin", 1234567, 52);
  const std::string cutPlain = Serve("cut-plain.bin", 1500000, 53);
  // The cut cipher text, made by a tool that shares no code with the agent.
  const fs::path cipherFile = dir.path() / "cut.cipher";
  OpenSsl({"enc", "-aes-256-cbc", "-K", Hex(kKey), "-iv", Hex(kIv), "-in",
           (peer.root() / "serve" / "cut-plain.bin").string(), "-out", cipherFile.string()});
  std::string cipher = ReadFile(cipherFile);
  ASSERT_EQ(cipher.size(), CipherSize(cutPlain.size()));
  cipher.resize(cipher.size() - 5);
  WriteFile(peer.root() / "serve" / "cut.bin", cipher);

  AddEncrypted("/enc/files/good.bin", CipherSize(good.size()), "good.bin");
  std::string otherKey = kKey;
  std::reverse(otherKey.begin(), otherKey.end());
  AddEncrypted("/enc/files/wrong.bin", CipherSize(1234567), "wrong.bin", otherKey);
  AddEncrypted("/files/cut.bin", cipher.size(), "cut.bin");
  Job(true);
  RunJob();

  EXPECT_TRUE(Saw("end")) << JobLog();
  EXPECT_TRUE(ReadFile(downloads / "good.bin") == good);
  EXPECT_TRUE(NoFinalContent("wrong.bin"));
  EXPECT_TRUE(NoFinalContent("cut.bin"));
  EXPECT_TRUE(NoPartialFiles());
  const auto seen = Errors();
  ASSERT_EQ(seen.size(), 2u) << JobLog();
  std::vector<std::wstring> failed;
  for (const auto& error : seen) {
    EXPECT_EQ(error.type, L"Decrypt");
    EXPECT_EQ(error.code, 20009);
    failed.push_back(error.fileText);
  }
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::wstring>{L"cut.bin", L"wrong.bin"}));
  EXPECT_TRUE(manager->IsTransferFail());
  EXPECT_EQ(manager->GetOpenFileCount(), 0);
  EXPECT_EQ(manager->GetBufferedBytes(), 0u) << JobLog();
}

TEST_F(DecryptedDownloadJobTest, APartialFileRemovedUnderTheJobFailsThatFileAndTheJobEnds) {
  Serve("gone.bin", 4000000, 61);
  const std::string kept = Serve("kept.bin", 300000, 62);
  AddEncrypted("/enc/files/gone.bin", CipherSize(4000000), "gone.bin");
  AddEncrypted("/enc/files/kept.bin", CipherSize(kept.size()), "kept.bin");
  std::string why;
  ASSERT_TRUE(peer.server->SetFaults(
      R"({"rules":[{"action":"rangeSlice","rateBytesPerSecond":1048576}]})", why))
      << why;
  Job(true);
  ASSERT_TRUE(manager->Start(false, true));
  const fs::path partial = downloads / "gone.bin.vtx0";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(partial) && manager->GetTransferredBytes() > 0; }));
  fs::remove(partial);
  manager->Join();

  EXPECT_TRUE(Saw("end")) << JobLog();
  EXPECT_TRUE(ReadFile(downloads / "kept.bin") == kept);
  EXPECT_TRUE(NoFinalContent("gone.bin"));
  const auto seen = Errors();
  ASSERT_FALSE(seen.empty()) << JobLog();
  EXPECT_EQ(seen.front().type, L"FileAccess");
  EXPECT_EQ(seen.front().fileText, L"gone.bin");
  EXPECT_TRUE(manager->IsTransferFail());
  EXPECT_EQ(manager->GetOpenFileCount(), 0);
}

TEST_F(DecryptedDownloadJobTest, AStoppedJobResumedFromItsSliceRecordsEndsIdentical) {
  const std::string content = Serve("big.bin", 10485760, 71);
  const uint64_t cipherSize = CipherSize(content.size());
  // Slices of three decrypted chunks each, so that a stop can fall inside
  // a slice's decryption.
  options->dss = 3000000;
  AddEncrypted("/enc/files/big.bin", cipherSize, "big.bin");
  // The last slice (the cipher text from 9,000,000) comes so slowly that
  // it would take 45 s; the others take about 1.5 s each.
  constexpr int64_t kSlowSlice = 9000000;
  std::string why;
  ASSERT_TRUE(peer.server->SetFaults(
      R"({"rules":[{"action":"rangeSlice","offset":9000000,"rateBytesPerSecond":32768},)"
      R"({"action":"rangeSlice","rateBytesPerSecond":2097152}]})",
      why))
      << why;
  Job(false);
  ASSERT_TRUE(manager->Start(false, true));
  // Stopped once the first slice has been decrypted and written back, with
  // the slow slice asked of the server.
  const auto slowAsked = [&] {
    for (const auto& line : peer.LogLines())
      if (Has(line, "\"bytes=9000000-")) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor([&] {
    const auto file = OnlyFile();
    const auto first = file ? boost::dynamic_pointer_cast<CDecryptFileSlice>(file->FindFileSlice(0)) : nullptr;
    return first && first->GetDecryptWriteSize() > 0 && slowAsked();
  }));
  manager->Stop(false);
  // The stop does not wait for the slice in flight: the job ends long
  // before that slice could have arrived.
  auto joined = std::async(std::launch::async, [&] { manager->Join(); });
  ASSERT_EQ(joined.wait_for(20s), std::future_status::ready) << "the stop waited for the slow slice";
  joined.get();
  EXPECT_FALSE(OnlyFile()->FindFileSlice(kSlowSlice)->IsTransferCompleted());
  EXPECT_TRUE(Saw("cancel"));
  ASSERT_TRUE(fs::exists(downloads / "big.bin.vtx0"));

  // What the store would keep of the slices.
  std::map<int64_t, SliceRecord> stored;
  OnlyFile()->WithFileSlicesLocked([&](const auto& slices) {
    for (const auto& [start, slice] : slices)
      if (const auto decrypting = boost::dynamic_pointer_cast<CDecryptFileSlice>(slice))
        stored[start] = RecordOf(*decrypting);
  });
  ASSERT_FALSE(stored.empty());

  // The same file in a new job that takes its slices from the records.
  peer.server->SetFaults(R"({"rules":[]})", why);
  const size_t requestsBefore = peer.LogLines().size();
  queue = boost::make_shared<CAdditionFileInfoQueue>();
  AddEncrypted("/enc/files/big.bin", cipherSize, "big.bin");
  Job(false);
  manager->SetDuplicateFileCallback(
      [](boost::shared_ptr<CFileInfoList>, CTransferManagerBaseThread::FileInfoPtr, int& resume, int&) {
        resume = 1;
        return true;
      });
  manager->SetSaveFileCallback([&](CTransferManagerBaseThread::FileInfoPtr, uint64_t start) {
    const auto it = stored.find(static_cast<int64_t>(start));
    if (it == stored.end()) return CTransferManagerBaseThread::SlicePtr();
    auto slice = boost::make_shared<CDecryptFileSlice>();
    for (const auto& [key, value] : it->second) slice->SetValue(key.c_str(), value);
    return CTransferManagerBaseThread::SlicePtr(slice);
  });
  RunJob();

  EXPECT_TRUE(Saw("complete")) << JobLog();
  EXPECT_TRUE(Errors().empty());
  EXPECT_EQ(fs::file_size(downloads / "big.bin"), content.size());
  EXPECT_TRUE(ReadFile(downloads / "big.bin") == content);
  EXPECT_TRUE(NoPartialFiles());
  // The first slice's cipher bytes were all there: the new job fetched only
  // the rest.
  const auto lines = peer.LogLines();
  for (size_t i = requestsBefore; i < lines.size(); ++i)
    EXPECT_FALSE(Has(lines[i], "\"bytes=0-")) << lines[i];
}

}  // namespace
