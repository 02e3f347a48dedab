// Keying a store's download transfers again with another install secret:
// read with the secret in use, written with the one the switch puts in
// place (the older layout's tray store, keyed with the service's secret,
// carried over to the tray's own).
#include <filesystem>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "common/InstallSecret.h"
#include "common/StringConvert.h"
#include "tests/store/StoreTestSupport.h"
#include "transfer/model/DecryptFileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferDownloadInfo.h"

namespace {

namespace fs = std::filesystem;

// Writes one download transfer (a plain file, an encrypted file and one slice) while an older
// secret and MAC are in force, lets the store rekey it, and reads it all back through the same
// store object. The secret in force is a process-wide override, so order matters: it is set before
// the store writes anything, switched only inside the callback given to the rekey, and cleared in
// TearDown. Putting the older pair back at the end shows that the lookups really depend on it.
const std::string kOlderSecret(32, 'o');
const std::string kOwnSecret(32, 'n');
const std::string kOlderMac = "02:00:00:00:00:0a";
const std::string kOwnMac = "02:00:00:00:00:0b";

// Consecutive bytes from the seed: Block(1) is 1, 2, 3 and so on, Block(2) is 2, 3, 4. The two
// differ at every position, so a swap of current and next would show.
CipherBlock Block(uint8_t seed) {
  CipherBlock block{};
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(seed + i);
  return block;
}

// The crypt argument also picks the class, which is why the cast to CDecryptFileInfo in the test
// succeeds. Both ids derive from the one argument, so a second call with the same id makes a fresh
// object that finds the first one's row.
boost::shared_ptr<CDownloadFileInfo> File(const std::string& id, bool crypt) {
  boost::shared_ptr<CDownloadFileInfo> file(crypt ? new CDecryptFileInfo : new CDownloadFileInfo);
  file->SetUniqueId("unique-" + id);
  file->SetRowId("row-" + id);
  file->SetCrypt(crypt);
  file->SetUrl(L"https://down.example.test/" + Utf8ToWide(id));
  file->SetFileName(Utf8ToWide(id) + L".bin");
  file->SetNewFileName(Utf8ToWide(id) + L".bin");
  file->SetDownloadPath(L"/downloads");
  file->SetVelotraFileName(Utf8ToWide(id) + L".bin.vtx7");
  file->SetFileSize(4096);
  file->SetOrigFileSize(4096);
  file->SetTransferBytes(1024);
  file->SetFirstSchedule(true);
  return file;
}

class StoreRekeyTest : public velo::test::StoreTest {
 protected:
  // Runs even when an ASSERT ended the test early. Without the reset, later tests in this process
  // would go on with this test's secret.
  void TearDown() override {
    SetInstallSecretOverride(std::string(), std::string());
    StoreTest::TearDown();
  }
};

TEST_F(StoreRekeyTest, EveryDownloadReadsWithTheNewSecretOnly) {
  SetInstallSecretOverride(kOlderSecret, kOlderMac);
  const auto store = NewStore();
  ASSERT_TRUE(store->Initialize());
  boost::shared_ptr<CTransferDownloadInfo> request(new CTransferDownloadInfo("dl-1"));
  request->requestParams = LR"({"action":"download","rootpath":"/downloads","files":[]})";
  ASSERT_TRUE(request->ParseDownloadRequest());
  ASSERT_TRUE(store->ReplaceTransferBaseInfo(request));
  const auto plain = File("plain", false);
  const auto crypt = boost::dynamic_pointer_cast<CDecryptFileInfo>(File("crypt", true));
  auto slice = boost::make_shared<CDecryptFileSlice>();
  slice->SetTransferStartOffset(0);
  slice->SetTransferEndOffset(1023);
  slice->SetTotalTransferBytes(1024);
  slice->SetCurrent(Block(1));
  slice->SetNext(Block(2));
  crypt->AddFileSlice(slice);
  ASSERT_TRUE(store->OpenTransferDownloadFileInfoDB("dl-1"));
  ASSERT_TRUE(store->OpenTransferDownloadFileSliceDB("dl-1"));
  ASSERT_TRUE(store->UpsertTransferDownloadFileInfo("dl-1", "run-1", plain));
  ASSERT_TRUE(store->UpsertTransferDownloadFileInfo("dl-1", "run-1", crypt));
  ASSERT_TRUE(store->UpsertTransferDownloadFileSlice("dl-1", crypt, slice));
  store->CloseTransferDownloadFileInfoDB("dl-1");
  store->CloseTransferDownloadFileSliceDB("dl-1");

  ASSERT_TRUE(store->RekeyDownloadTransfers([] { SetInstallSecretOverride(kOwnSecret, kOwnMac); }));

  // With the new secret: the request, both file rows (found by their coded
  // keys) and the slice's blocks.
  const auto read = store->SelectTransferInfo("dl-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->GetRequestParams(), request->GetRequestParams());
  ASSERT_TRUE(store->OpenTransferDownloadFileInfoDB("dl-1"));
  ASSERT_TRUE(store->OpenTransferDownloadFileSliceDB("dl-1"));
  EXPECT_EQ(store->GetTransferDownloadFileInfoCount("dl-1", "run-1"), 2);
  for (const auto& file : {File("plain", false), File("crypt", true)}) {
    // Emptied so that the name can only come from the row. The expected one is rebuilt from the
    // unique id: substr(7) drops "unique-", so "unique-plain" gives "plain.bin.vtx7".
    file->SetVelotraFileName(L"");
    ASSERT_TRUE(store->SelectTransferDownloadFileInfo("dl-1", file)) << file->GetUniqueId();
    EXPECT_EQ(WideToUtf8(file->GetVelotraFileName()), file->GetUniqueId().substr(7) + ".bin.vtx7");
  }
  const auto stored =
      boost::dynamic_pointer_cast<CDecryptFileSlice>(store->SelectTransferDownloadFileSlice("dl-1", crypt, 0));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->GetCurrent(), Block(1));
  EXPECT_EQ(stored->GetNext(), Block(2));

  // With the older one nothing reads any more.
  SetInstallSecretOverride(kOlderSecret, kOlderMac);
  // The same calls succeeded a moment ago, so only the switched secret can make them fail.
  EXPECT_FALSE(store->SelectTransferDownloadFileInfo("dl-1", File("plain", false)));
  EXPECT_FALSE(store->SelectTransferDownloadFileSlice("dl-1", crypt, 0));
  store->CloseTransferDownloadFileInfoDB("dl-1");
  store->CloseTransferDownloadFileSliceDB("dl-1");
}

}  // namespace
