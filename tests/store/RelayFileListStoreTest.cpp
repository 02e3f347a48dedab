// Relay file lists in the store's shared "relay" file: a list survives a
// restart field for field, a row is rewritten whole, damaged values load as
// unset, deletes, and what happens before the file is open or without the
// install secret.
#include <filesystem>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "common/InstallSecret.h"
#include "tests/store/StoreTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace pt = boost::posix_time;
using velo::test::Sqlite3;
using velo::test::WriteFile;

// The row's key in relayFileList_table, where it stands readable, and the key text with which url
// and fileInfo are coded.
constexpr char kTransferId[] = "0b6a7c1e-2f44-4a8e-9c3d-5e6f7a8b9c0d";

boost::shared_ptr<CRelayFileList> SampleList(const std::string& transferId) {
  boost::shared_ptr<CRelayFileList> list(new CRelayFileList(
      transferId, L"https://relay.example.test/list?token=SECRET1&n=\u00e9",
      LR"({"transferId":"t","targetDeviceId":"dev","files":[{"fileName":"O'Neil \u4e2d.txt"}]})", 3));
  // A leap day and microseconds: a time cut to seconds on its way through the file would no longer
  // equal this one.
  list->firstTransferTime = pt::ptime(boost::gregorian::date(2024, 2, 29), pt::time_duration(13, 4, 5, 123456));
  return list;
}

// Fields are compared one by one so that a failure names the field. Two unset times count as
// equal, which the lists without a lastTransferTime rely on.
void ExpectSame(const CRelayFileList& actual, const CRelayFileList& expected) {
  EXPECT_EQ(actual.transferId, expected.transferId);
  EXPECT_EQ(actual.url, expected.url);
  EXPECT_EQ(actual.fileInfo, expected.fileInfo);
  EXPECT_EQ(actual.retry, expected.retry);
  EXPECT_EQ(actual.firstTransferTime, expected.firstTransferTime);
  EXPECT_EQ(actual.lastTransferTime, expected.lastTransferTime);
}

class RelayFileListStoreTest : public velo::test::StoreTest {
 protected:
  // Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
  // returns the store.
  boost::shared_ptr<CTransferInfoDBManager> OpenStore() {
    auto store = NewStore();
    EXPECT_TRUE(store->Initialize());
    return store;
  }
  std::string Relay(const std::string& sql) { return Sqlite3(StoreFile("relay"), sql); }
};

TEST_F(RelayFileListStoreTest, AListSurvivesARestartFieldForField) {
  const auto original = SampleList(kTransferId);
  {
    // The block ends the first store's life before the second opens, so what is loaded later can
    // come only from the file.
    const auto store = OpenStore();
    ASSERT_TRUE(store->ReplaceRelayFileList(original));
  }
  // Times are stored as readable text with the month by name and the fraction of the second. The
  // unset one prints as nothing between the two bars.
  EXPECT_EQ(Relay("SELECT firstTransferTime, lastTransferTime, retry FROM relayFileList_table"),
            "2024-Feb-29 13:04:05.123456||3");
  EXPECT_EQ(Relay("SELECT typeof(retry) FROM relayFileList_table"), "integer");
  // The texts are kept coded, with the transferId as key text.
  const std::string coded = Relay("SELECT url || fileInfo FROM relayFileList_table");
  EXPECT_EQ(coded.find("SECRET1"), std::string::npos);
  EXPECT_EQ(coded.find("targetDeviceId"), std::string::npos);

  const auto store = OpenStore();
  const auto loaded = store->SelectRelayFileList(kTransferId);
  ASSERT_TRUE(loaded);
  ExpectSame(*loaded, *original);
  EXPECT_TRUE(loaded->lastTransferTime.is_not_a_date_time());
  const auto all = store->SelectAllRelayFileLists();
  ASSERT_EQ(all.size(), 1u);
  ExpectSame(*all[0], *original);

  // A later attempt rewrites the whole row; the table keeps one row for it.
  const auto updated = SampleList(kTransferId);
  updated->retry = 4;
  updated->url = L"https://relay.example.test/other";
  updated->lastTransferTime = pt::ptime(boost::gregorian::date(2024, 3, 1), pt::time_duration(0, 0, 1));
  // The key is the transferId, so the new url, retry and time land in the existing row. The count
  // of 1 below would be 2 if the row had been added.
  ASSERT_TRUE(store->ReplaceRelayFileList(updated));
  EXPECT_EQ(Relay("SELECT COUNT(*), lastTransferTime, retry FROM relayFileList_table"), "1|2024-Mar-01 00:00:01|4");
  ExpectSame(*store->SelectRelayFileList(kTransferId), *updated);
}

TEST_F(RelayFileListStoreTest, DamagedValuesLoadAsUnsetAndTheOtherRowsToo) {
  const auto store = OpenStore();
  ASSERT_TRUE(store->ReplaceRelayFileList(SampleList("good")));
  ASSERT_TRUE(store->ReplaceRelayFileList(SampleList("damaged")));
  const auto noUrl = SampleList("no-url");
  noUrl->url.clear();
  ASSERT_TRUE(store->ReplaceRelayFileList(noUrl));
  // SQLite keeps a text that is no number even in an integer column, so retry really holds 'x' and
  // the loader has to cope with it.
  Relay("UPDATE relayFileList_table SET firstTransferTime = '2024-Foo-99 xx', lastTransferTime = 'soon', "
        "retry = 'x' WHERE transferId = 'damaged'");
  Relay("INSERT INTO relayFileList_table(transferId, url) VALUES('', 'QUJD')");

  const auto all = store->SelectAllRelayFileLists();
  // Four rows are in the table and three load: damage in a value costs that value, while a row
  // without its key is dropped whole.
  ASSERT_EQ(all.size(), 3u) << "the row without a transferId is left out";
  for (const auto& list : all) {
    SCOPED_TRACE(list->transferId);
    // The text does not depend on the id passed to SampleList, so any sample serves for
    // comparison. The damaged row passes too, as its coded texts were not touched.
    EXPECT_EQ(list->fileInfo, SampleList("x")->fileInfo);
    if (list->transferId == "damaged") {
      EXPECT_TRUE(list->firstTransferTime.is_not_a_date_time());
      EXPECT_TRUE(list->lastTransferTime.is_not_a_date_time());
      EXPECT_EQ(list->retry, 0);
    } else {
      // The cleared url must come back empty, which shows that an empty text passes the coding
      // both ways.
      ExpectSame(*list, list->transferId == "no-url" ? *noUrl : *SampleList("good"));
    }
  }
  // The load of a single list treats damage in the same way as the load of all: a list with unset
  // fields and not a null pointer.
  const auto damaged = store->SelectRelayFileList("damaged");
  ASSERT_TRUE(damaged);
  EXPECT_TRUE(damaged->firstTransferTime.is_not_a_date_time());
  EXPECT_EQ(damaged->url, SampleList("x")->url);
  EXPECT_NE(ErrorLog().find("relay file list damaged: firstTransferTime is no time"), std::string::npos)
      << ErrorLog();
}

TEST_F(RelayFileListStoreTest, ADeleteTakesTheRowAndAnUnknownIdChangesNothing) {
  const auto store = OpenStore();
  EXPECT_TRUE(store->SelectAllRelayFileLists().empty());
  EXPECT_FALSE(store->SelectRelayFileList(kTransferId));
  ASSERT_TRUE(store->ReplaceRelayFileList(SampleList("a")));
  ASSERT_TRUE(store->ReplaceRelayFileList(SampleList("b")));
  // True tells that the statement ran and not that a row went, so a caller cannot learn from it
  // whether the id existed.
  EXPECT_TRUE(store->DeleteRelayFileList("unknown")) << "the statement ran";
  EXPECT_EQ(Relay("SELECT COUNT(*) FROM relayFileList_table"), "2");
  EXPECT_TRUE(store->DeleteRelayFileList("a"));
  EXPECT_FALSE(store->SelectRelayFileList("a"));
  EXPECT_TRUE(store->SelectRelayFileList("b"));
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(RelayFileListStoreTest, NothingHappensBeforeTheFileIsOpenOrWithoutTheSecret) {
  // Never initialized, so there is no relay file. The calls give their empty results, and even the
  // store's root folder is not made.
  const auto closed = NewStore();
  EXPECT_FALSE(closed->ReplaceRelayFileList(SampleList("a")));
  EXPECT_FALSE(closed->DeleteRelayFileList("a"));
  EXPECT_TRUE(closed->SelectAllRelayFileLists().empty());
  EXPECT_FALSE(closed->SelectRelayFileList("a"));
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_EQ(ErrorLog(), "");

  const auto store = OpenStore();
  // A list without an id and a null pointer are both turned down, though the file is open now.
  EXPECT_FALSE(store->ReplaceRelayFileList(SampleList("")));
  EXPECT_FALSE(store->ReplaceRelayFileList(boost::shared_ptr<CRelayFileList>()));
  const fs::path damaged = veloRoot_.path() / "damaged-config";
  fs::create_directories(damaged / "keys");
  // A key of five characters stands for a damaged secret. The write must fail on it before a row
  // is made, as the texts could otherwise be stored only unprotected.
  WriteFile(damaged / "keys" / "record.key", "short");
  SetInstallSecretFolder(damaged.string());
  // The result is kept and checked after the folder is set back, because the setting reaches
  // beyond this store and must not outlast the test.
  const bool written = store->ReplaceRelayFileList(SampleList("a"));
  SetInstallSecretFolder("");  // back to the default below the test's root
  EXPECT_FALSE(written);
  EXPECT_EQ(Relay("SELECT COUNT(*) FROM relayFileList_table"), "0");
  EXPECT_NE(ErrorLog().find("ReplaceRelayFileList a: the texts cannot be protected"), std::string::npos);
}

}  // namespace
