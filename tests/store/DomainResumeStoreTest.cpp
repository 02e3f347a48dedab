// The domain resume list in the shared "domain" file: an older table gains
// its later columns, rows survive a restart and are found only under their
// direction and resumeId rules, the stored values are coded with the host,
// and deletes.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/store/StoreTestSupport.h"
#include "transfer/model/RecordProtection.h"

namespace {

namespace fs = std::filesystem;
using velo::test::ColumnCount;
using velo::test::Sqlite3;

constexpr char kDomain[] = "https://files.example.test:8443/app/upload.html?lang=en";
constexpr char kHost[] = "files.example.test:8443";
const std::wstring kUser = L"O'Brien";

class DomainResumeStoreTest : public velo::test::StoreTest {
 protected:
  boost::shared_ptr<CTransferInfoDBManager> OpenStore() {
    auto store = NewStore();
    EXPECT_TRUE(store->Initialize());
    return store;
  }
  std::string Rows(const std::string& sql) { return Sqlite3(StoreFile("domain"), sql); }

  // The transferId the list gives for the arguments, "none" when it finds
  // nothing; the file list goes to files.
  static std::string Find(CTransferInfoDBManager& store, const std::string& domain, const std::string& resumeId,
                          bool isUpload, std::wstring* files = nullptr, const std::wstring& user = kUser) {
    std::string transferId = "none";
    std::wstring list = L"untouched";
    const bool found = store.SelectDomainInfo(domain, transferId, list, resumeId, user, isUpload);
    if (files != nullptr) *files = list;
    EXPECT_EQ(found, transferId != "none") << domain << " " << resumeId;
    if (!found) {
      EXPECT_EQ(list, L"untouched");
    }
    return transferId;
  }
};

TEST_F(DomainResumeStoreTest, AnOlderTableGainsTheFourColumnsAtTheNextOpen) {
  fs::create_directories(root_ / "transferInfo");
  Rows("CREATE TABLE domain_table(domain TEXT PRIMARY KEY, transferId TEXT, fileInfo TEXT);"
       "INSERT INTO domain_table VALUES('k', 'old-1', 'x')");
  ASSERT_EQ(ColumnCount(StoreFile("domain"), "domain_table"), 3);
  {
    const auto store = OpenStore();
    EXPECT_EQ(Rows("SELECT name || ' ' || type || ' ' || ifnull(dflt_value, '-') FROM pragma_table_info('domain_table')"),
              "domain TEXT -\ntransferId TEXT -\nfileInfo TEXT -\nisUpload INTEGER 1\nresumeId TEXT -\nsite TEXT -\n"
              "userName TEXT -");
    EXPECT_EQ(Rows("SELECT transferId, isUpload, quote(resumeId) FROM domain_table"), "old-1|1|NULL");
  }
  // Every later start finds the columns there and changes nothing.
  const auto store = OpenStore();
  EXPECT_EQ(ColumnCount(StoreFile("domain"), "domain_table"), 7);
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(DomainResumeStoreTest, ARowFoundAfterARestartOnlyUnderItsDirectionAndResumeIdRules) {
  {
    const auto store = OpenStore();
    // Without a resumeId a row stands for the domain text and user, whatever
    // the direction: the upload replaces the download.
    ASSERT_TRUE(store->UpsertDomainInfo(kDomain, "t-down", L"[{\"name\":\"a\"}]", "", kUser, false));
    ASSERT_TRUE(store->UpsertDomainInfo(kDomain, "t-up", L"[{\"name\":\"caf\u00e9\"}]", "", kUser, true));
    // With one, per resumeId and direction.
    ASSERT_TRUE(store->UpsertDomainInfo(kDomain, "t-r1-up", L"[1]", "R1", kUser, true));
    ASSERT_TRUE(store->UpsertDomainInfo(kDomain, "t-r1-down", L"[2]", "R1", kUser, false));
    ASSERT_TRUE(store->UpsertDomainInfo(kDomain, "t-r2-up", L"[3]", "R2", kUser, true));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM domain_table"), "4");
  }
  const auto store = OpenStore();
  std::wstring files;
  EXPECT_EQ(Find(*store, kDomain, "", true, &files), "t-up");
  EXPECT_EQ(files, L"[{\"name\":\"caf\u00e9\"}]");
  EXPECT_EQ(Find(*store, kDomain, "", false), "none");
  EXPECT_EQ(Find(*store, kDomain, "R1", true, &files), "t-r1-up");
  EXPECT_EQ(files, L"[1]");
  EXPECT_EQ(Find(*store, kDomain, "R1", false), "t-r1-down");
  EXPECT_EQ(Find(*store, kDomain, "R2", false), "none");
  EXPECT_EQ(Find(*store, kDomain, "R3", true), "none");
  // A resumeId is looked up by site: another page of the same host finds it,
  // another host or user does not.
  EXPECT_EQ(Find(*store, "https://files.example.test:8443/other", "R2", true), "t-r2-up");
  EXPECT_EQ(Find(*store, "https://files.example.test/app/upload.html?lang=en", "R2", true), "none");
  EXPECT_EQ(Find(*store, kDomain, "R2", true, nullptr, L"OBrien"), "none");
  // Without one the whole domain text counts.
  EXPECT_EQ(Find(*store, "https://files.example.test:8443/other", "", true), "none");

  // Deletes take the rows a select with the same arguments finds.
  EXPECT_TRUE(store->DeleteDomainInfo(kDomain, "R1", kUser, true));
  EXPECT_EQ(Find(*store, kDomain, "R1", true), "none");
  EXPECT_EQ(Find(*store, kDomain, "R1", false), "t-r1-down");
  EXPECT_TRUE(store->DeleteDomainInfo(kDomain, "", kUser, false));
  EXPECT_EQ(Find(*store, kDomain, "", true), "t-up") << "the row is an upload now";
  EXPECT_TRUE(store->DeleteDomainInfo(kDomain, "", kUser, true));
  EXPECT_EQ(Find(*store, kDomain, "", true), "none");
  EXPECT_TRUE(store->DeleteDomainInfo(kDomain, "R9", kUser, true)) << "no row matched";
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM domain_table"), "2");
}

TEST_F(DomainResumeStoreTest, ADeleteForATransferTakesOnlyTheRowsThatNameIt) {
  const auto store = OpenStore();
  ASSERT_TRUE(store->UpsertDomainInfo("page.test", "t-a", L"[]", "", kUser, true));
  ASSERT_TRUE(store->UpsertDomainInfo("page.test", "t-b", L"[]", "R1", kUser, true));
  EXPECT_TRUE(store->DeleteDomainInfoOfTransfer("page.test", "", kUser, true, "t-other"));
  EXPECT_TRUE(store->DeleteDomainInfoOfTransfer("page.test", "R1", kUser, true, "t-a"));
  EXPECT_EQ(Find(*store, "page.test", "", true), "t-a");
  EXPECT_EQ(Find(*store, "page.test", "R1", true), "t-b");
  EXPECT_TRUE(store->DeleteDomainInfoOfTransfer("page.test", "", kUser, true, "t-a"));
  EXPECT_TRUE(store->DeleteDomainInfoOfTransfer("page.test", "R1", kUser, true, "t-b"));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM domain_table"), "0");
}

TEST_F(DomainResumeStoreTest, ValuesAreCodedWithTheHostAndTheUserKeepsItsQuoteDoubled) {
  const auto store = OpenStore();
  ASSERT_TRUE(store->UpsertDomainInfo(kDomain, "t-1", L"[{\"secret\":\"name\"}]", "R1", kUser, true));
  const std::string key = std::string(kDomain) + "-O''Brien-R1-1";
  EXPECT_EQ(Rows("SELECT domain, transferId, resumeId, site, isUpload, userName FROM domain_table"),
            EncryptRecordString(kHost, key) + "|t-1|" + EncryptRecordString(kHost, "R1") + "|" +
                EncryptRecordString(kHost, kHost) + "|1|" + EncryptRecordString(kHost, "O''Brien"));
  EXPECT_EQ(Rows("SELECT fileInfo FROM domain_table"), EncryptRecordText(kHost, L"[{\"secret\":\"name\"}]"));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM domain_table WHERE fileInfo LIKE '%secret%'"), "0");

  // The same texts under two hosts differ, so two domain texts differing in
  // their path make two rows; a text without "http://" or "https://" has
  // the empty host and still stores and finds its row.
  ASSERT_TRUE(store->UpsertDomainInfo("https://files.example.test:8443/a", "t-2", L"[]", "", kUser, true));
  ASSERT_TRUE(store->UpsertDomainInfo("https://files.example.test:8443/b", "t-3", L"[]", "", kUser, true));
  ASSERT_TRUE(store->UpsertDomainInfo("files.example.test/c", "t-4", L"[4]", "", kUser, true));
  ASSERT_TRUE(store->UpsertDomainInfo("HTTPS://files.example.test/d", "t-5", L"[5]", "", kUser, true));
  EXPECT_EQ(Rows("SELECT COUNT(DISTINCT site), COUNT(*) FROM domain_table WHERE transferId IN ('t-2', 't-3')"),
            "1|2");
  EXPECT_EQ(Rows("SELECT transferId FROM domain_table WHERE site = '' ORDER BY transferId"), "t-4\nt-5");
  EXPECT_EQ(Rows("SELECT domain FROM domain_table WHERE transferId = 't-4'"),
            EncryptRecordString("", std::string("files.example.test/c-O''Brien")));
  EXPECT_EQ(Find(*store, "files.example.test/c", "", true), "t-4");
  EXPECT_EQ(Find(*store, "HTTPS://files.example.test/d", "", true), "t-5");
  EXPECT_EQ(Find(*store, "https://files.example.test:8443/a", "", true), "t-2");
}

TEST_F(DomainResumeStoreTest, EmptyDomainTextsRefusedIdsAndAClosedFile) {
  const auto closed = NewStore();
  std::string transferId = "kept";
  std::wstring files = L"kept";
  EXPECT_FALSE(closed->UpsertDomainInfo(kDomain, "t-1", L"[]", "", kUser, true));
  EXPECT_FALSE(closed->SelectDomainInfo(kDomain, transferId, files, "", kUser, true));
  EXPECT_FALSE(closed->DeleteDomainInfo(kDomain, "", kUser, true));
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_EQ(ErrorLog(), "");

  const auto store = OpenStore();
  ASSERT_TRUE(store->UpsertDomainInfo(kDomain, "t-1", L"[]", "", kUser, true));
  EXPECT_FALSE(store->UpsertDomainInfo("", "t-2", L"[]", "", kUser, true));
  EXPECT_FALSE(store->SelectDomainInfo("", transferId, files, "", kUser, true));
  EXPECT_TRUE(store->DeleteDomainInfo("", "", kUser, true)) << "runs, and matches nothing an upsert wrote";
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM domain_table"), "1");
  EXPECT_EQ(ErrorLog(), "");

  // The transferId goes back to a page and on into a folder name.
  EXPECT_FALSE(store->UpsertDomainInfo(kDomain, "../escape", L"[]", "", kUser, true));
  EXPECT_NE(ErrorLog().find("UpsertDomainInfo: refused transferId \"../escape\""), std::string::npos) << ErrorLog();
  Rows("UPDATE domain_table SET transferId = '../../etc'");
  EXPECT_FALSE(store->SelectDomainInfo(kDomain, transferId, files, "", kUser, true));
  EXPECT_EQ(transferId, "kept");
  EXPECT_EQ(files, L"kept");
}

}  // namespace
