// The decrypt workers on real partial files holding cipher texts made with
// OpenSSL (the fake peers' cipher, not the agent's): slices decrypted in
// file order in 1 MiB chunks, the padding table, resumed slices, the claim
// of a file, the stop while waiting, and an unreadable partial file.
//
// A test writer stands in for the file writer's decrypted path: each posted
// chunk is taken from its slice at once and written into the file's image
// at the slice's start plus its decrypt write size, the slice's current
// block is kept and a finished slice is marked completed.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/StringConvert.h"
#include "testkit/transfer/PeerCipher.h"
#include "tests/transfer/download/DownloadJobTest.h"
#include "transfer/download/DecryptThread.h"
#include "transfer/model/DecryptFileInfo.h"
#include "transfer/model/FileSlice.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

constexpr int64_t kMiB = 1048576;

class DecryptTestManager : public DownloadTestManager {
 public:
  using DownloadTestManager::DownloadTestManager;

  void PostDecryptedWriteRequest(const std::string& uniqueId, uint64_t count) override {
    AddBufferedBytes(count);
    boost::lock_guard<boost::mutex> lock(writerLock);
    posted[uniqueId].push_back(count);
    auto file = boost::dynamic_pointer_cast<CDecryptFileInfo>(FindFileInfo(uniqueId));
    if (!file) return;
    auto slice = boost::dynamic_pointer_cast<CDecryptFileSlice>(file->GetNextDecryptBufferSlice());
    if (!slice) return;
    auto buffer = slice->PopDecryptBuffer();
    if (!buffer) return;
    const int64_t at = slice->GetTransferStartOffset() + slice->GetDecryptWriteSize();
    std::string& image = images[uniqueId];
    if (image.size() < static_cast<size_t>(at + buffer->GetSize())) image.resize(at + buffer->GetSize());
    if (buffer->GetSize() > 0) image.replace(at, buffer->GetSize(), buffer->GetData().get(), buffer->GetSize());
    if (buffer->GetSize() >= 16) slice->SetCurrent(buffer->GetChainBlock());
    slice->AddDecryptWriteSize(buffer->GetSize());
    ReleaseBufferedBytes(static_cast<uint64_t>(buffer->GetSize()));
    if (slice->IsDecryptCompleted() && slice->GetDecryptBufferCount() == 0) {
      slice->SetTransferCompleted(true);
      ++completedSlices[uniqueId];
    }
  }

  std::vector<uint64_t> Posted(const std::string& uniqueId) {
    boost::lock_guard<boost::mutex> lock(writerLock);
    return posted[uniqueId];
  }
  int CompletedSlices(const std::string& uniqueId) {
    boost::lock_guard<boost::mutex> lock(writerLock);
    return completedSlices[uniqueId];
  }

  std::map<std::string, std::vector<uint64_t>> posted;  // writerLock
  std::map<std::string, int> completedSlices;           // writerLock
};

class DecryptThreadTest : public DownloadJobTest {
 protected:
  void SetUp() override {
    DownloadJobTest::SetUp();
    downloads = work.path() / "downloads";
    fs::create_directories(downloads);
    fileList = boost::make_shared<CFileInfoList>();
    fileList->downloadPath = downloads.wstring();
    options = DownloadJobOptions("decrypt");
    decryptManager = boost::make_shared<DecryptTestManager>(options, fileList, boost::make_shared<CAdditionFileInfoQueue>());
    key = std::string(32, '\0');
    iv = std::string(16, '\0');
    for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(0x11 * (i % 7) + i);
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<char>(0xa0 + i);
  }
  void TearDown() override {
    if (workers) StopWorkers();
    DownloadJobTest::TearDown();
  }

  // A file of the job whose partial file holds `cipher`, cut into slices of
  // sliceSize bytes, every slice ready for decryption.
  boost::shared_ptr<CDecryptFileInfo> AddFile(const std::string& id, const std::string& cipher, int64_t sliceSize,
                                              bool ready = true) {
    auto file = boost::make_shared<CDecryptFileInfo>();
    file->SetCrypt(true);
    file->SetKey(reinterpret_cast<const uint8_t*>(key.data()));
    file->SetIv(reinterpret_cast<const uint8_t*>(iv.data()));
    file->SetUniqueId(id);
    file->SetFileName(Utf8ToWide(id));
    file->SetNewFileName(Utf8ToWide(id));
    file->SetDownloadPath(downloads.wstring());
    file->MakeVelotraFileName(VELOTRA_FILE_SUFFIX);
    file->SetFileSize(static_cast<int64_t>(cipher.size()));
    file->SetSliceSize(sliceSize);
    WriteFile(downloads / (id + ".vtx0"), cipher);
    const int64_t size = static_cast<int64_t>(cipher.size());
    for (int64_t start = 0; start < size || (size == 0 && start == 0); start += std::max<int64_t>(sliceSize, 1)) {
      auto slice = boost::make_shared<CDecryptFileSlice>();
      slice->SetTransferStartOffset(start);
      slice->SetTransferEndOffset(size == 0 ? 0 : std::min(start + sliceSize, size) - 1);
      slice->SetReadyDecrypt(ready);
      file->AddFileSlice(slice);
      if (size == 0) break;
    }
    file->SetAllSlicesCreated(true);
    fileList->AddFileInfo(file);
    return file;
  }

  // As the job manager stops them: the workers' stop, then every wait for
  // buffer space is woken.
  void StopWorkers() {
    workers->Stop();
    decryptManager->StopTransferThreads();
    workers->Join();
  }

  void StartWorkers(int count) {
    workers = std::make_unique<CDecryptThread>(*decryptManager);
    workers->Run(count);
    ASSERT_EQ(count, workers->GetWorkerCount());
  }

  // Waits until every slice of the file was completed by the test writer.
  bool Decrypted(const boost::shared_ptr<CDecryptFileInfo>& file) {
    return WaitFor([&] { return file->IsAllFileSlicesCompleted(); });
  }

  std::string Image(const std::string& id, const boost::shared_ptr<CDecryptFileInfo>& file) {
    return decryptManager->Image(id).substr(0, file->GetDecryptSize());
  }

  // The cipher text of plain whose last block decrypts to exactly `tail`
  // (16 bytes): the padding block OpenSSL adds is dropped.
  std::string CipherEndingIn(const std::string& plain, const std::string& tail) {
    const std::string cipher = velo::testkit::AesEncrypt(key, iv, plain + tail);
    return cipher.substr(0, cipher.size() - 16);
  }

  std::string key, iv;
  boost::shared_ptr<DecryptTestManager> decryptManager;
  std::unique_ptr<CDecryptThread> workers;
};

TEST_F(DecryptThreadTest, DecryptsFilesOfEverySizeSliceBySlice) {
  struct Case {
    size_t plainSize;
    int64_t sliceSize;
  };
  const std::vector<Case> cases = {{1, 16},           {15, 16},   {16, 16},       {17, 32},
                                   {1000001, 262144}, {100, 16},  {3 * kMiB, kMiB}};
  StartWorkers(3);
  std::vector<boost::shared_ptr<CDecryptFileInfo>> files;
  std::vector<std::string> plains;
  for (size_t i = 0; i < cases.size(); ++i) {
    plains.push_back(RandomText(cases[i].plainSize, static_cast<unsigned>(i + 1)));
    const std::string cipher = velo::testkit::AesEncrypt(key, iv, plains.back());
    files.push_back(AddFile("f" + std::to_string(i), cipher, cases[i].sliceSize));
    workers->Push(files.back());
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("plain size " + std::to_string(cases[i].plainSize));
    ASSERT_TRUE(Decrypted(files[i]));
    EXPECT_EQ(cases[i].plainSize, files[i]->GetDecryptSize());
    EXPECT_TRUE(files[i]->GetDecryptFailure().empty());
    EXPECT_TRUE(Image(files[i]->GetUniqueId(), files[i]) == plains[i]);
    EXPECT_TRUE(files[i]->IsDecryptFinished());
    EXPECT_FALSE(files[i]->IsDecryptTaken());
  }
  EXPECT_EQ(0u, decryptManager->GetBufferedBytes());
}

TEST_F(DecryptThreadTest, ASliceGoesOutInChunksOfOneMebibyte) {
  // 2,621,440 cipher bytes in one slice: a plain text of 2,621,439 bytes.
  const std::string plain = RandomText(2621439, 9);
  const std::string cipher = velo::testkit::AesEncrypt(key, iv, plain);
  ASSERT_EQ(2621440u, cipher.size());
  auto file = AddFile("big", cipher, 2621440);
  StartWorkers(1);
  workers->Push(file);
  ASSERT_TRUE(Decrypted(file));
  // The last chunk loses its one padding byte.
  EXPECT_EQ((std::vector<uint64_t>{1048576, 1048576, 524287}), decryptManager->Posted("big"));
  EXPECT_TRUE(Image("big", file) == plain);
  auto slice = boost::dynamic_pointer_cast<CDecryptFileSlice>(file->FindFileSlice(0));
  ASSERT_TRUE(slice);
  const CipherBlock next = slice->GetNext();
  EXPECT_EQ(cipher.substr(cipher.size() - 16), std::string(next.begin(), next.end()));
}

TEST_F(DecryptThreadTest, PaddingTable) {
  struct Case {
    std::string name;
    std::string tail;  // the last plain block as decrypted
    int64_t removed;   // bytes the padding check takes off
    bool failure;
  };
  const std::vector<Case> cases = {
      {"five fives", std::string(11, 'x') + std::string(5, '\x05'), 5, false},
      {"sixteen sixteens", std::string(16, '\x10'), 16, false},
      {"last byte 0", std::string(15, 'x') + std::string(1, '\0'), 0, true},
      {"last byte 17", std::string(15, 'x') + std::string(1, '\x11'), 0, true},
      {"3 after other bytes", std::string(14, 'x') + "\x07\x03", 0, true},
  };
  StartWorkers(2);
  const std::string body = RandomText(64, 3);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string cipher = CipherEndingIn(body, cases[i].tail);
    auto file = AddFile("p" + std::to_string(i), cipher, 32);
    workers->Push(file);
    ASSERT_TRUE(Decrypted(file));
    EXPECT_EQ(cipher.size() - cases[i].removed, file->GetDecryptSize());
    EXPECT_EQ(cases[i].failure, !file->GetDecryptFailure().empty());
    const std::string whole = body + cases[i].tail;
    EXPECT_TRUE(Image(file->GetUniqueId(), file) == whole.substr(0, whole.size() - cases[i].removed));
  }
}

TEST_F(DecryptThreadTest, WrongKeyAndCutCipherTextAreDecryptFailures) {
  const std::string plain = RandomText(100000, 4);
  std::string cipher = velo::testkit::AesEncrypt(key, iv, plain);
  StartWorkers(2);
  auto cut = AddFile("cut", cipher.substr(0, cipher.size() - 5), 32768);
  workers->Push(cut);
  ASSERT_TRUE(Decrypted(cut));
  EXPECT_FALSE(cut->GetDecryptFailure().empty());

  key[0] = static_cast<char>(key[0] ^ 0x5a);
  auto wrong = AddFile("wrong", cipher, 32768);
  workers->Push(wrong);
  ASSERT_TRUE(Decrypted(wrong));
  EXPECT_FALSE(wrong->GetDecryptFailure().empty());
  EXPECT_FALSE(Image("wrong", wrong) == plain);
}

TEST_F(DecryptThreadTest, AnEmptyFileGetsOneEmptyChunk) {
  auto file = AddFile("empty", std::string(), 0);
  StartWorkers(1);
  workers->Push(file);
  ASSERT_TRUE(Decrypted(file));
  EXPECT_EQ((std::vector<uint64_t>{0}), decryptManager->Posted("empty"));
  EXPECT_EQ(0u, file->GetDecryptSize());
}

TEST_F(DecryptThreadTest, ResumedSlicesChainFromWhatWasWritten) {
  // Slices of 2 MiB + 16; the first slice had 1 MiB written back and the
  // second nothing, as a stopped job leaves them after a restore.
  const std::string plain = RandomText(5 * kMiB, 5);
  const std::string cipher = velo::testkit::AesEncrypt(key, iv, plain);
  const int64_t sliceSize = 2 * kMiB + 16;
  auto file = AddFile("resume", cipher, sliceSize);
  auto first = boost::dynamic_pointer_cast<CDecryptFileSlice>(file->FindFileSlice(0));
  ASSERT_TRUE(first);
  first->SetValue("decryptWriteSize", std::to_string(kMiB));
  first->SetValue("current", cipher.substr(kMiB - 16, 16));
  // The written part of the image, as the earlier run left it.
  decryptManager->images["resume"] = plain.substr(0, kMiB);
  StartWorkers(2);
  workers->Push(file);
  ASSERT_TRUE(Decrypted(file));
  EXPECT_TRUE(Image("resume", file) == plain);
  // The first slice went on from 1 MiB: the 1 MiB + 16 left in two chunks.
  const std::vector<uint64_t> posted = decryptManager->Posted("resume");
  ASSERT_LE(2u, posted.size());
  EXPECT_EQ(static_cast<uint64_t>(kMiB), posted[0]);
  EXPECT_EQ(16u, posted[1]);
}

TEST_F(DecryptThreadTest, AResumedLastChunkAlreadyWrittenCompletesTheFile) {
  // The last slice's final chunk (less its 5 padding bytes) was written back
  // before the job stopped; only its padding is still cipher text.
  const std::string plain = RandomText(16 * 3 + 11, 6);
  const std::string cipher = velo::testkit::AesEncrypt(key, iv, plain);
  auto file = AddFile("tail", cipher, 32);
  auto last = boost::dynamic_pointer_cast<CDecryptFileSlice>(file->FindFileSlice(32));
  auto first = boost::dynamic_pointer_cast<CDecryptFileSlice>(file->FindFileSlice(0));
  ASSERT_TRUE(last && first);
  first->SetTransferCompleted(true);
  first->SetValue("next", cipher.substr(16, 16));
  last->SetValue("decryptWriteSize", std::to_string(32 - 5));
  last->SetValue("current", cipher.substr(48, 16));
  decryptManager->images["tail"] = plain;
  StartWorkers(1);
  workers->Push(file);
  ASSERT_TRUE(Decrypted(file));
  EXPECT_EQ(plain.size(), file->GetDecryptSize());
  EXPECT_TRUE(file->GetDecryptFailure().empty());
  EXPECT_TRUE(Image("tail", file) == plain);
}

TEST_F(DecryptThreadTest, AFilePushedTwiceWhileHeldIsDecryptedOnce) {
  const std::string plain = RandomText(4 * kMiB, 8);
  const std::string cipher = velo::testkit::AesEncrypt(key, iv, plain);
  auto file = AddFile("twice", cipher, kMiB);
  StartWorkers(4);
  for (int i = 0; i < 6; ++i) workers->Push(file);
  ASSERT_TRUE(Decrypted(file));
  EXPECT_TRUE(Image("twice", file) == plain);
  EXPECT_EQ(5, decryptManager->CompletedSlices("twice"));
  EXPECT_EQ(5u, decryptManager->Posted("twice").size());
}

TEST_F(DecryptThreadTest, SlicesReadyLaterAreDecryptedWhenPushedAgain) {
  const std::string plain = RandomText(3 * 4096, 10);
  const std::string cipher = velo::testkit::AesEncrypt(key, iv, plain);
  auto file = AddFile("later", cipher, 4096, false);
  StartWorkers(2);
  // As the file writer does when each slice's last byte is in.
  for (int64_t start : {8192, 0, 4096, 12288}) {
    boost::dynamic_pointer_cast<CDecryptFileSlice>(file->FindFileSlice(start))->SetReadyDecrypt(true);
    workers->Push(file);
  }
  ASSERT_TRUE(Decrypted(file));
  EXPECT_TRUE(Image("later", file) == plain);
}

TEST_F(DecryptThreadTest, StopEndsWorkersWaitingOnTheQueueOrForBufferSpace) {
  StartWorkers(3);
  // Over the memory limit: a worker that takes this file waits for space.
  options->limiteWriteBufferSize = 1;
  decryptManager->AddBufferedBytes(100);
  auto file = AddFile("held", velo::testkit::AesEncrypt(key, iv, RandomText(64, 2)), 32);
  workers->Push(file);
  ASSERT_TRUE(WaitFor([&] { return file->IsDecryptTaken(); }));
  EXPECT_TRUE(FinishesWithin([&] { StopWorkers(); }, std::chrono::milliseconds(5000)));
  EXPECT_TRUE(decryptManager->Posted("held").empty());
}

TEST_F(DecryptThreadTest, AnUnreadablePartialFileIsAFileAccessFailureOfItsFile) {
  std::vector<TransferErrorInfo> records;
  boost::mutex recordLock;
  decryptManager->SetErrorStop(true);
  decryptManager->errorReportCallback = [&](TransferErrorInfo& error) {
    boost::lock_guard<boost::mutex> lock(recordLock);
    records.push_back(error);
    error.flag3 = true;
    return true;
  };
  const std::string cipher = velo::testkit::AesEncrypt(key, iv, RandomText(5000, 11));
  auto gone = AddFile("gone", cipher, 2048);
  fs::remove(downloads / "gone.vtx0");
  auto shortFile = AddFile("short", cipher, 2048);
  fs::resize_file(downloads / "short.vtx0", 3000);
  StartWorkers(2);
  workers->Push(gone);
  workers->Push(shortFile);
  // A file is marked passed before the job is marked failed: both are
  // waited for.
  ASSERT_TRUE(WaitFor([&] {
    return gone->IsTransferPass() && shortFile->IsTransferPass() && decryptManager->IsTransferFail();
  }));
  boost::lock_guard<boost::mutex> lock(recordLock);
  ASSERT_EQ(2u, records.size());
  for (const auto& record : records) {
    EXPECT_EQ(L"FileAccess", record.type);
    EXPECT_EQ(20003, record.code);
    EXPECT_EQ(L"DecryptFile Read", record.step);
  }
  EXPECT_TRUE(decryptManager->IsTransferFail());
  // The short file's first slice was whole and went out; nothing after.
  EXPECT_EQ((std::vector<uint64_t>{2048}), decryptManager->Posted("short"));
  EXPECT_TRUE(decryptManager->Posted("gone").empty());
}

}  // namespace
