// Building a file list from real temporary trees and from download entries.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>

#include "common/ErrorTexts.h"
#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "tests/support/TestSupport.h"
#include "transfer/model/DecompressFileInfo.h"
#include "transfer/model/DecryptFileInfo.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/NasDownloadFileInfo.h"
#include "transfer/model/FileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/UploadFileInfo.h"

namespace fs = std::filesystem;
using velo::test::TempDir;
using velo::test::WriteFile;

namespace {

// File lists are built here from real temporary folder trees and from download entries, and the
// resulting records are checked. For uploads, a chosen path goes through one of the Add calls, a
// walk finds files and empty folders, fileCheckCallback may add an integrity text or leave a
// record out, and the limits may end the walk. The upload tests share the PhotoTree layout and
// mostly read results back through Records and ByName. Download entries need no file on disk:
// their target path is formed from the entry and checked against the download folder. Hook and
// limits are members of the list, so they are set before the Add call they should affect.
std::wstring W(const fs::path& path) { return Utf8ToWide(path.string()); }

// Gives null for a record that is not an upload record. Most callers use the result unchecked, so
// it is meant for lists filled by upload calls.
boost::shared_ptr<CUploadFileInfo> Upload(const boost::shared_ptr<CFileInfo>& record) {
  return boost::dynamic_pointer_cast<CUploadFileInfo>(record);
}

// The range reaches far past the end of the lists built here, so that it takes in the whole list.
// List order is kept, which the walk order test relies on.
std::vector<boost::shared_ptr<CUploadFileInfo>> Records(const CFileInfoList& list) {
  std::vector<boost::shared_ptr<CUploadFileInfo>> records;
  for (const auto& record : list.GetFileInfoRange(0, 1 << 20)) records.push_back(Upload(record));
  return records;
}

// What a test compares of one upload record, keyed by its file name.
struct Seen {
  std::wstring folderName;
  bool isFolder;
  int64_t size;
  bool operator==(const Seen& o) const {
    return folderName == o.folderName && isFolder == o.isFolder && size == o.size;
  }
};

// Lets GoogleTest print a record in readable form when a comparison of maps fails.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "{folder \"" << WideToUtf8(s.folderName) << "\", " << (s.isFolder ? "folder" : "file") << ", "
             << s.size << "}";
}

// A map makes the comparison independent of the order in which the file system returns names. Two
// records with the same file name would fall together into one, so tests that care about
// duplicates check the record count as well.
std::map<std::string, Seen> ByName(const CFileInfoList& list) {
  std::map<std::string, Seen> seen;
  for (const auto& r : Records(list)) {
    seen[WideToUtf8(r->GetFileName())] = {r->GetFolderName(), r->IsFolder(), r->GetFileSize()};
  }
  return seen;
}

// ASSERT_EQ needs a function that returns void, and on failure it leaves this function alone, not
// the SetUp that called it.
void MakeFifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

// photos/                       the folder chosen
//   a.jpg          100 bytes
//   2020/b.jpg      32 bytes
//   2020/x/y/c.txt   3 bytes
//   empty/                      an empty sub-folder
//   pipe                        a FIFO: no readable file, even for root
//   up -> ..                    a link loop back to the folder above
//   self -> self                a link that resolves to nothing
class PhotoTree : public ::testing::Test {
 protected:
  void SetUp() override {
    photos = dir.path() / "photos";
    fs::create_directories(photos / "2020" / "x" / "y");
    fs::create_directories(photos / "empty");
    WriteFile(photos / "a.jpg", std::string(100, 'a'));
    WriteFile(photos / "2020" / "b.jpg", std::string(32, 'b'));
    WriteFile(photos / "2020" / "x" / "y" / "c.txt", "ccc");
    MakeFifo(photos / "pipe");
    // The target is relative to the link's own folder, so it leads to the temporary folder that
    // holds photos. Following it would bring the walk back to photos again.
    fs::create_directory_symlink("..", photos / "up");
    fs::create_symlink("self", photos / "self");
  }

  // A fresh entry for the whole tree with the default type, so a test can change its copy without
  // touching another's.
  UploadFileEntry Entry() const {
    UploadFileEntry entry;
    entry.url = L"https://transfer.example/up";
    entry.path = W(photos);
    return entry;
  }

  TempDir dir;
  fs::path photos;
  CFileInfoList list;
};

TEST_F(PhotoTree, FolderNamesAgainstTheBaseFolder) {
  struct Case {
    const char* what;
    bool includeTop;
    std::wstring basePath;  // relative to the temporary folder; "-" = none
    std::wstring top;       // expected folder-name prefix of the walked files
  };
  // The base path is the part cut off the front of each folder name. With the parent as base,
  // photos stays in the name; with photos itself as base, nothing of it is left unless the top
  // folder name is asked for.
  const std::vector<Case> cases = {
      {"no base", false, L"-", L""},
      {"top folder included", true, L"-", L"photos"},
      {"base is the parent with a trailing slash", false, L"/", L"photos"},
      {"base is the folder itself", false, L"/photos", L""},
      {"parent of a base that is the folder", true, L"/photos/", L"photos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CFileInfoList one;
    UploadFileEntry entry = Entry();
    entry.includeTopFolderName = c.includeTop;
    // The marker "-" leaves basePath unset. Other values are appended to the temporary folder, so
    // "/" stands for that folder with a trailing slash.
    if (c.basePath != L"-") entry.basePath = W(dir.path()) + c.basePath;
    one.AddUploadFileInfo(entry);
    // Folder names use backslashes and have no separator at the end: photos and 2020 give
    // photos\2020, while photos and an empty rest give photos.
    const auto join = [&](const std::wstring& rest) {
      if (c.top.empty()) return rest;
      return rest.empty() ? c.top : c.top + L"\\" + rest;
    };
    // The folder 2020 gets no record of its own because the names of its files already carry it.
    // An empty folder has no such file and is listed itself, under the name of the folder above
    // it. The FIFO and both links add nothing.
    const std::map<std::string, Seen> expected = {
        {"a.jpg", {join(L""), false, 100}},
        {"b.jpg", {join(L"2020"), false, 32}},
        {"c.txt", {join(L"2020\\x\\y"), false, 3}},
        {"empty", {join(L""), true, 0}},
    };
    EXPECT_EQ(ByName(one), expected);
    // The map would hide a file listed twice; the count does not.
    EXPECT_EQ(one.GetFileInfoCount(), 4u);
  }
}

TEST_F(PhotoTree, ChosenLinkToAFolderKeepsItsOwnName) {
  // The user picks "albums/chosen", a link to the photos folder: the folder
  // names are formed from the name the user picked, not from where it leads.
  fs::create_directories(dir.path() / "albums");
  fs::create_directory_symlink(photos, dir.path() / "albums" / "chosen");
  UploadFileEntry entry = Entry();
  entry.path = W(dir.path() / "albums" / "chosen");
  // With the top name included, the first part of each folder name shows which path was used:
  // chosen for the link, photos for its target.
  entry.includeTopFolderName = true;
  list.AddUploadFileInfo(entry);
  const std::map<std::string, Seen> expected = {
      {"a.jpg", {L"chosen", false, 100}},
      {"b.jpg", {L"chosen\\2020", false, 32}},
      {"c.txt", {L"chosen\\2020\\x\\y", false, 3}},
      {"empty", {L"chosen", true, 0}},
  };
  EXPECT_EQ(ByName(list), expected);
}

TEST_F(PhotoTree, WalkIsDepthFirstAndTheListKeepsItsOrder) {
  // The file system may return names in different orders, so the list is compared with the order
  // in which the hook was offered the paths, not with a fixed sequence.
  std::vector<std::wstring> offered;
  list.fileCheckCallback = [&](const std::wstring&, const std::wstring& path, const std::wstring&,
                               const std::wstring&, uint64_t, int64_t, bool, std::wstring&) {
    offered.push_back(path);
    // False keeps the record; true would leave it out.
    return false;
  };
  list.AddUploadFileInfo(Entry());
  std::vector<std::wstring> listed;
  for (const auto& r : Records(list)) listed.push_back(r->GetFilePath());
  EXPECT_EQ(listed, offered);
  // Everything under 2020 is listed together, before or after the rest.
  std::vector<bool> under2020;
  for (const auto& path : listed) under2020.push_back(path.find(L"/2020/") != std::wstring::npos);
  // The two are b.jpg and c.txt. Requiring both first also ensures that the search below finds
  // something.
  ASSERT_EQ(std::count(under2020.begin(), under2020.end(), true), 2);
  const auto first = std::find(under2020.begin(), under2020.end(), true);
  // Checked before first[1] is read. The next entry must be under 2020 as well, which fails if the
  // walk puts a file from elsewhere between the two.
  ASSERT_NE(first + 1, under2020.end());
  EXPECT_TRUE(first[1]);
  // Every record has its own UUID as uniqueId and map key.
  const std::wregex uuid(L"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& id : list.GetUniqueIdList()) {
    EXPECT_TRUE(std::regex_match(Utf8ToWide(id), uuid)) << id;
    // The id is the list's key and is also stored in the record, and the two must agree.
    EXPECT_EQ(list.FindFileInfo(id)->GetUniqueId(), id);
    EXPECT_EQ(list.FindFileInfo(id)->GetTempFileName().size(), 32u + 5u);
  }
}

TEST_F(PhotoTree, RecordsCarryTheEntryAndTheHookIntegrity) {
  WJsonDocument post;
  post.Parse(L"{\"k\":\"v\",\"n\":1}");
  WJsonDocument mrt;
  mrt.Parse(L"{\"m\":true}");
  UploadFileEntry entry = Entry();
  // A list of URLs is given as JSON text, here deliberately out of alphabetical order.
  entry.url = L"[\"https://b.example\",\"https://a.example\"]";
  entry.viaUrl = L"https://relay.example";
  entry.postData = &post;
  entry.mrtInfo = &mrt;
  entry.usePresignedUrl = true;
  entry.pageFileFlag = true;
  entry.rootFolderName = L"photos";
  entry.rowId = "row-1";
  entry.controlId = "ctl-1";
  entry.newFileName = L"renamed";  // walked files keep their own names
  entry.isCompress = true;         // and are not compressed
  std::vector<std::vector<std::wstring>> calls;
  list.fileCheckCallback = [&](const std::wstring& url, const std::wstring& path, const std::wstring& name,
                               const std::wstring& folder, uint64_t size, int64_t time, bool isFolder,
                               std::wstring& integrity) {
    // The real modification time changes from run to run, so it is reduced to whether there is
    // one.
    calls.push_back({url, path, name, folder, std::to_wstring(size), time > 0 ? L"t" : L"0", isFolder ? L"d" : L"f"});
    // The last parameter is an output: what the hook writes there becomes the record's integrity
    // text.
    integrity = L"abc";
    return false;
  };
  // This form passes on the two JSON documents, unlike the plain forms tested below.
  list.AddUploadFileInfoEx2(entry);
  ASSERT_EQ(list.GetFileInfoCount(), 4u);
  for (const auto& r : Records(list)) {
    SCOPED_TRACE(WideToUtf8(r->GetFilePath()));
    // The record holds the URLs sorted, while the hook still receives the text as it was given, as
    // the expected calls below show.
    EXPECT_EQ(r->GetUrlText(), L"[\"https://a.example\",\"https://b.example\"]");
    EXPECT_EQ(r->GetViaUrl(), L"https://relay.example");
    EXPECT_EQ(r->GetIntegrity(), L"abc");
    // Values that are not strings come out as strings: 1 becomes "1", and true in the next
    // document becomes "true".
    EXPECT_EQ(r->GetPostDataJson(), "{\"k\":\"v\",\"n\":\"1\"}");
    EXPECT_EQ(r->GetMrtInfoJson(), "{\"m\":\"true\"}");
    EXPECT_TRUE(r->IsUsePresignedUrl());
    EXPECT_EQ(r->GetRootFolderName(), L"photos");
    EXPECT_EQ(r->GetRowId(), "row-1");
    EXPECT_EQ(r->GetControlId(), "ctl-1");
    EXPECT_FALSE(r->IsCompress());
    EXPECT_TRUE(r->GetNewFileName().empty());
    EXPECT_FALSE(r->IsShouldTransferPass());
    EXPECT_EQ(r->IsPageFileFlag(), !r->IsFolder());  // folder records do not take it
    EXPECT_EQ(W(fs::path(WideToUtf8(r->GetFilePath())).filename()), r->GetFileName());
  }
  // The hook saw the entry's URL text, each file's size and time, and the
  // folder record with size and time 0.
  std::sort(calls.begin(), calls.end());
  const std::wstring url = entry.url;
  const std::wstring p = W(photos);
  const std::vector<std::vector<std::wstring>> expected = {
      {url, p + L"/2020/b.jpg", L"b.jpg", L"2020", L"32", L"t", L"f"},
      {url, p + L"/2020/x/y/c.txt", L"c.txt", L"2020\\x\\y", L"3", L"t", L"f"},
      {url, p + L"/a.jpg", L"a.jpg", L"", L"100", L"t", L"f"},
      {url, p + L"/empty", L"empty", L"", L"0", L"0", L"d"},
  };
  EXPECT_EQ(calls, expected);
}

TEST_F(PhotoTree, PlainFormsTakeNoFormFields) {
  WJsonDocument post;
  post.Parse(L"{\"k\":\"v\"}");
  UploadFileEntry entry = Entry();
  // Both documents are set, so empty texts below mean that the forms drop them and not that there
  // was nothing to pass on.
  entry.postData = &post;
  entry.mrtInfo = &post;
  list.AddUploadFileInfo(entry);
  list.AddUploadFileInfoEx(entry);  // same files again, under new uniqueIds
  // Four records from each call. Repeating a path is no duplicate, because each record gets a new
  // uniqueId.
  ASSERT_EQ(list.GetFileInfoCount(), 8u);
  for (const auto& r : Records(list)) {
    EXPECT_EQ(r->GetPostDataJson(), "");
    EXPECT_EQ(r->GetMrtInfoJson(), "");
  }
}

TEST_F(PhotoTree, HookThatLeavesEverythingOutLeavesTheListEmpty) {
  int calls = 0;
  list.fileCheckCallback = [&](const std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&,
                               uint64_t, int64_t, bool, std::wstring&) {
    ++calls;
    return true;
  };
  list.AddUploadFileInfo(Entry());
  EXPECT_EQ(list.GetFileInfoCount(), 0u);
  // Three files and the empty folder are offered. The FIFO and the links are dropped before the
  // hook is asked.
  EXPECT_EQ(calls, 4);
}

TEST_F(PhotoTree, FileCountLimitStopsTheWalkAndLaterCalls) {
  list.maxFileCount = 2;
  int calls = 0;
  list.fileCheckCallback = [&](const std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&,
                               uint64_t, int64_t, bool, std::wstring&) {
    ++calls;
    return false;
  };
  list.AddUploadFileInfo(Entry());
  EXPECT_EQ(list.GetFileInfoCount(), 2u);
  EXPECT_TRUE(list.isFileCountExceeded);
  // The general flag is set along with the one that names the limit.
  EXPECT_TRUE(list.isLimitExceeded);
  // The third record was offered and refused; the walk then stopped.
  EXPECT_EQ(calls, 3);
  // A full list turns the next call away before the hook is asked, so the call count below stays
  // at 3.
  UploadFileEntry single = Entry();
  single.path = W(photos / "a.jpg");
  list.AddUploadFileInfo(single);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(list.GetFileInfoCount(), 2u);
}

TEST_F(PhotoTree, TotalSizeLimitStopsTheWalk) {
  fs::path five = dir.path() / "five";
  fs::create_directory(five);
  for (int i = 0; i < 5; ++i) WriteFile(five / ("f" + std::to_string(i)), std::string(10, 'x'));
  // Files of 10 bytes each: two make 20, and a third would make 30 and pass 25. The refused file
  // is not added to the total, which stays at 20.
  list.maxTotalFileSize = 25;
  UploadFileEntry entry = Entry();
  entry.path = W(five);
  list.AddUploadFileInfo(entry);
  EXPECT_EQ(list.GetFileInfoCount(), 2u);
  EXPECT_EQ(list.totalFileSize, 20u);
  EXPECT_TRUE(list.isTotalFileSizeExceeded);
  // The specific flags tell the two limits apart.
  EXPECT_FALSE(list.isFileCountExceeded);
}

TEST_F(PhotoTree, HookFailureOnAFileGivesAPassRecordAndTheWalkGoesOn) {
  // A file that cannot be examined (here the filter itself fails on it) is
  // still listed, with size 0, to be passed over and reported.
  bool failed = false;
  list.fileCheckCallback = [&](const std::wstring&, const std::wstring&, const std::wstring& name,
                               const std::wstring&, uint64_t size, int64_t, bool, std::wstring& integrity) {
    // The file is offered twice. The first offer has its real size and throws; the second, for the
    // replacement record, has size 0 and gets past this condition, which is how the record comes
    // to carry the integrity text "i".
    if (name == L"a.jpg" && size > 0) {
      failed = true;
      throw fs::filesystem_error("examining", std::make_error_code(std::errc::permission_denied));
    }
    integrity = L"i";
    return false;
  };
  list.AddUploadFileInfo(Entry());
  EXPECT_TRUE(failed);
  // The failure costs no record: the other two files and the empty folder are listed as usual.
  ASSERT_EQ(list.GetFileInfoCount(), 4u);
  for (const auto& r : Records(list)) {
    SCOPED_TRACE(WideToUtf8(r->GetFileName()));
    const bool passed = r->GetFileName() == L"a.jpg";
    // The pass flag must be on the failed file alone, or files in good order would be skipped too.
    EXPECT_EQ(r->IsShouldTransferPass(), passed);
    if (passed) {
      EXPECT_EQ(r->GetFileSize(), 0);
      EXPECT_FALSE(r->IsFolder());
      EXPECT_EQ(r->GetIntegrity(), L"i");
      EXPECT_EQ(r->GetFilePath(), W(photos / "a.jpg"));
    }
  }
}

TEST_F(PhotoTree, EmptyChosenFolderIsOneFolderRecord) {
  UploadFileEntry entry = Entry();
  entry.path = W(photos / "empty") + L"/";  // a trailing slash is dropped
  entry.includeTopFolderName = true;
  list.AddUploadFileInfo(entry);
  ASSERT_EQ(list.GetFileInfoCount(), 1u);
  const auto r = Upload(list.GetFileInfoAt(0));
  EXPECT_TRUE(r->IsFolder());
  EXPECT_EQ(r->GetFileSize(), 0);
  // The chosen folder's own name goes into the file name. The folder name holds what lies above
  // it, which is nothing here, even with the top folder name asked for.
  EXPECT_EQ(r->GetFileName(), L"empty");
  EXPECT_EQ(r->GetFilePath(), W(photos / "empty"));
  EXPECT_EQ(r->GetFolderName(), L"");
}

TEST_F(PhotoTree, SingleFiles) {
  struct Case {
    const char* what;
    int form;  // 0 plain, 1 Ex (compress), 3 Ex3 (given size)
    std::wstring path;
    std::wstring basePath;
    bool readSizeFromDisk;
    std::wstring newFileName;
    int64_t size;
    std::wstring folderName;
    bool compress;
  };
  const std::wstring p = W(photos);
  const std::wstring d = W(dir.path());
  // The entry's size of 123 differs from the 100 bytes on disk, so the result shows which of the
  // two was used. A folder name appears only where the base lies above the file's own folder;
  // without a base, or with the parent as base, it is empty.
  const std::vector<Case> cases = {
      {"plain", 0, p + L"/a.jpg", L"", true, L"", 100, L"", false},
      {"size from the entry", 3, p + L"/a.jpg", L"", false, L"", 123, L"", false},
      {"size from disk through Ex3", 3, p + L"/a.jpg", L"", true, L"", 100, L"", false},
      {"compressed and renamed", 1, p + L"/2020/b.jpg", L"", true, L"b2.jpg", 32, L"", true},
      {"folder name from the base", 0, p + L"/2020/x/y/c.txt", d + L"/", true, L"", 3, L"photos\\2020\\x\\y", false},
      {"base equal to the parent", 0, p + L"/a.jpg", p, true, L"", 100, L"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CFileInfoList one;
    UploadFileEntry entry = Entry();
    entry.path = c.path;
    entry.basePath = c.basePath;
    entry.readSizeFromDisk = c.readSizeFromDisk;
    entry.fileSize = 123;
    entry.newFileName = c.newFileName;
    // Set for each case, but expected on the record in the Ex case alone, so a form that wrongly
    // takes it over is noticed.
    entry.isCompress = true;
    entry.pageFileFlag = true;
    if (c.form == 0) one.AddUploadFileInfo(entry);
    if (c.form == 1) one.AddUploadFileInfoEx(entry);
    if (c.form == 3) one.AddUploadFileInfoEx3(entry);
    ASSERT_EQ(one.GetFileInfoCount(), 1u);
    const auto r = Upload(one.GetFileInfoAt(0));
    EXPECT_EQ(r->GetFilePath(), c.path);
    // The file name stays the one on disk even when a new name is given; the new name is kept in
    // its own field.
    EXPECT_EQ(r->GetFileName(), W(fs::path(WideToUtf8(c.path)).filename()));
    EXPECT_EQ(r->GetFileSize(), c.size);
    EXPECT_EQ(r->GetFolderName(), c.folderName);
    EXPECT_EQ(r->IsCompress(), c.compress);
    EXPECT_EQ(r->GetNewFileName(), c.newFileName);
    EXPECT_TRUE(r->IsPageFileFlag());
    EXPECT_FALSE(r->IsFolder());
  }
}

TEST_F(PhotoTree, EntriesThatAddNothing) {
  // Keeps a readable regular file open, so that the descriptor path below leads to something real
  // and is turned away because of the way it is reached.
  const int held = ::open((photos / "a.jpg").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Reaches the descriptor folder under an ordinary name, so a check of the path's text alone
  // would not notice it.
  fs::create_directory_symlink("/proc/self/fd", photos / "descriptors");
  struct Case {
    const char* what;
    int type;
    std::wstring url;
    std::wstring path;
  };
  // The case URL "u" is not empty, so in the rows that use it the path is what keeps the entry
  // out.
  const std::vector<Case> cases = {
      {"empty URL", 0, L"", W(photos)},
      {"empty path", 0, L"u", L""},
      {"missing path", 0, L"u", W(photos / "missing")},
      {"FIFO", 0, L"u", W(photos / "pipe")},
      {"link that resolves to nothing", 0, L"u", W(photos / "self")},
      // The process's own open files, through the kernel's links.
      {"folder of descriptor links", 0, L"u", L"/proc/self/fd"},
      {"link to that folder", 0, L"u", W(photos / "descriptors")},
      {"descriptor link", 0, L"u", Utf8ToWide("/proc/self/fd/" + std::to_string(held))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CFileInfoList one;
    UploadFileEntry entry = Entry();
    entry.type = c.type;
    entry.url = c.url;
    entry.path = c.path;
    one.AddUploadFileInfo(entry);
    EXPECT_EQ(one.GetFileInfoCount(), 0u);
  }
  ::close(held);
  fs::remove(photos / "descriptors");
  // Type 3 needs no URL.
  UploadFileEntry entry = Entry();
  entry.type = 3;
  entry.url.clear();
  entry.path = W(photos / "a.jpg");
  list.AddUploadFileInfo(entry);
  EXPECT_EQ(list.GetFileInfoCount(), 1u);
}

TEST_F(PhotoTree, UnreadableFileAndFolderForAnOrdinaryUser) {
  // Permission bits do not stop root from reading, so the checks below would fail for it.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  // A file that cannot be read is left out silently; the walk goes on.
  fs::permissions(photos / "a.jpg", fs::perms::none);
  list.AddUploadFileInfo(Entry());
  // Restored at once because the same file is added by itself further down.
  fs::permissions(photos / "a.jpg", fs::perms::owner_all);
  const std::map<std::string, Seen> readable = {
      {"b.jpg", {L"2020", false, 32}},
      {"c.txt", {L"2020\\x\\y", false, 3}},
      {"empty", {L"", true, 0}},
  };
  EXPECT_EQ(ByName(list), readable);

  // A sub-folder that cannot be opened ends the walk there: what was listed
  // before it stays, nothing below it is listed, and later calls still work.
  CFileInfoList closedList;
  const fs::path closed = photos / "2020" / "x";
  // Without rights on x the walk cannot reach y and c.txt below it.
  fs::permissions(closed, fs::perms::none);
  closedList.AddUploadFileInfo(Entry());
  fs::permissions(closed, fs::perms::owner_all);
  const auto seen = ByName(closedList);
  EXPECT_EQ(seen.count("c.txt"), 0u);
  // How much was listed before the closed folder was met depends on the directory order, so the
  // test fixes an upper bound and not an exact set.
  EXPECT_LT(seen.size(), 4u);
  EXPECT_FALSE(closedList.isLimitExceeded);
  UploadFileEntry single = Entry();
  single.path = W(photos / "a.jpg");
  closedList.AddUploadFileInfo(single);
  // One more than before, even if the walk had already listed a.jpg, since the single file gets
  // its own uniqueId. The ended walk has not closed the list to later calls.
  EXPECT_EQ(closedList.GetFileInfoCount(), seen.size() + 1);
}

// The entry of a page names files with its account's rights: a file that
// account may not read is left out, a link leads nowhere it may not go, a
// folder it may not open ends the walk there (as for an ordinary user), and
// the records carry the account for the reads to come.
TEST_F(PhotoTree, TheEntrysAccountDecidesWhatIsListed) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's rights are taken by root only";
  // The other account has to be able to pass through the temporary folder, otherwise nothing at
  // all would be listed.
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(photos / "a.jpg", fs::perms(0600));
  // The link sits in a folder the account may read, but its target is readable by its owner alone,
  // so link.jpg must be missing from the expected map.
  fs::create_symlink(photos / "a.jpg", photos / "2020" / "link.jpg");
  UploadFileEntry entry = Entry();
  // A user and group other than root, with no further groups that could give extra rights.
  entry.account = std::make_shared<const velo::platform::FileAccount>(
      velo::platform::FileAccount::User(65534, 65534, {}));
  list.AddUploadFileInfo(entry);
  const std::map<std::string, Seen> readable = {
      {"b.jpg", {L"2020", false, 32}},
      {"c.txt", {L"2020\\x\\y", false, 3}},
      {"empty", {L"", true, 0}},
  };
  EXPECT_EQ(ByName(list), readable);
  // Shared pointers compare by address, so the records must refer to the entry's own account
  // object and not to an equal copy.
  for (const auto& record : list.GetFileInfoRange(0, static_cast<int>(list.GetFileInfoCount())))
    EXPECT_EQ(record->GetSourceAccountRef(), entry.account);

  // The same file chosen by itself is not listed either.
  CFileInfoList single;
  UploadFileEntry file = entry;
  file.path = W(photos / "a.jpg");
  single.AddUploadFileInfo(file);
  EXPECT_EQ(single.GetFileInfoCount(), 0u);

  // Leaves x open to its owner alone, so the account's walk cannot get down to c.txt.
  fs::permissions(photos / "2020" / "x", fs::perms(0700));
  CFileInfoList closed;
  closed.AddUploadFileInfo(entry);
  EXPECT_EQ(ByName(closed).count("c.txt"), 0u);
  // With the service's rights everything is listed.
  entry.account = nullptr;
  CFileInfoList service;
  service.AddUploadFileInfo(entry);
  EXPECT_EQ(ByName(service).count("a.jpg"), 1u);
  EXPECT_EQ(ByName(service).count("c.txt"), 1u);
}

TEST_F(PhotoTree, EncryptedSizes) {
  WriteFile(dir.path() / "zero", "");
  WriteFile(dir.path() / "sixteen", std::string(16, 's'));
  struct Case {
    const char* name;
    int64_t encrypted;
  };
  // Padding adds 1 to 16 bytes up to the next multiple of 16: 100 becomes 112, and a full 16
  // becomes 32 because a whole block is added. An empty file stays at 0.
  const std::vector<Case> cases = {{"photos/a.jpg", 112}, {"photos/2020/b.jpg", 48}, {"zero", 0}, {"sixteen", 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CFileInfoList one;
    UploadFileEntry entry = Entry();
    entry.type = 1;
    entry.path = W(dir.path() / c.name);
    one.AddUploadFileInfo(entry);
    ASSERT_EQ(one.GetFileInfoCount(), 1u);
    // Type 1 makes the list create encrypting records; for another type the cast gives null and
    // the next check ends the test.
    auto r = boost::dynamic_pointer_cast<CEncryptFileInfo>(one.GetFileInfoAt(0));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->IsCrypt());
    EXPECT_EQ(r->GetEncryptFileSize(), c.encrypted);
  }
  // Walked files get it too.
  UploadFileEntry entry = Entry();
  entry.type = 1;
  list.AddUploadFileInfo(entry);
  for (const auto& record : list.GetFileInfoRange(0, 10)) {
    auto r = boost::dynamic_pointer_cast<CEncryptFileInfo>(record);
    ASSERT_TRUE(r);
    const int64_t size = r->GetFileSize();
    // The same rule as a formula: 3 bytes give 3 + 16 - 3 = 16, and 32 give 32 + 16 - 0 = 48. The
    // empty folder has size 0 and stays at 0.
    EXPECT_EQ(r->GetEncryptFileSize(), size == 0 ? 0 : size + 16 - size % 16) << WideToUtf8(r->GetFileName());
  }
}

TEST(FileInfoListLocal, LocalUploadFileIsKnownBySizeOnly) {
  CFileInfoList list;
  bool hooked = false;
  list.fileCheckCallback = [&](const std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&,
                               uint64_t, int64_t, bool, std::wstring&) { return hooked = true; };
  // The first byte is 1 in the key and 2 in the IV, with the rest zero, which is enough to notice
  // the two being swapped.
  const unsigned char key[32] = {1};
  const unsigned char iv[16] = {2};
  list.AddLocalUploadFile(1, L"https://u.example", 4096, key, iv);
  EXPECT_FALSE(hooked);
  ASSERT_EQ(list.GetFileInfoCount(), 1u);
  auto r = boost::dynamic_pointer_cast<CEncryptFileInfo>(list.GetFileInfoAt(0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetFileSize(), 4096);
  EXPECT_EQ(r->GetUrlText(), L"https://u.example");
  // There is no file on disk to take a name from, so one generated text of 36 characters serves as
  // both name and path. It is separate from the uniqueId.
  EXPECT_EQ(r->GetFileName(), r->GetFilePath());
  EXPECT_EQ(r->GetFileName().size(), 36u);
  EXPECT_NE(Utf8ToWide(r->GetUniqueId()), r->GetFileName());
  EXPECT_EQ(r->GetKey()[0], 1);
  EXPECT_EQ(r->GetIv()[0], 2);
}

// ---- download entries ----

class DownloadEntries : public ::testing::Test {
 protected:
  // The size comes from the entry, as the file does not exist locally yet. No uniqueId is set, so
  // a test that needs a known one gives it.
  DownloadFileEntry Entry() const {
    DownloadFileEntry entry;
    entry.url = L"https://transfer.example/down";
    entry.fileName = L"report.pdf";
    entry.fileSize = 2048;
    entry.downloadPath = W(dir.path());
    return entry;
  }
  // A wrong count is recorded without stopping the test. The cast gives null for a record that is
  // not a download record, so callers check the result before using it.
  boost::shared_ptr<CDownloadFileInfo> Only() const {
    EXPECT_EQ(list.GetFileInfoCount(), 1u);
    return boost::dynamic_pointer_cast<CDownloadFileInfo>(list.GetFileInfoAt(0));
  }

  TempDir dir;
  CFileInfoList list;
};

TEST_F(DownloadEntries, RecordCarriesTheEntry) {
  WJsonDocument post;
  post.Parse(L"{\"p\":\"1\"}");
  DownloadFileEntry entry = Entry();
  entry.type = 1;
  entry.uniqueId = "given-id";
  entry.viaUrl = L"https://relay.example";
  entry.folderName = L"sub";
  entry.isTempSize = true;
  entry.postData = &post;
  entry.mrtInfo = &post;
  entry.controlId = "ctl";
  entry.execute = true;
  entry.usePresignedUrl = true;
  entry.isCompress = true;
  entry.serverHost = L"h";
  entry.serverId = L"i";
  entry.serverGroupId = L"g";
  entry.serverLatitude = L"1.5";
  entry.serverLongitude = L"2.5";
  std::vector<std::wstring> hook;
  list.fileCheckCallback = [&](const std::wstring& url, const std::wstring& path, const std::wstring& name,
                               const std::wstring& folder, uint64_t size, int64_t time, bool isFolder,
                               std::wstring& integrity) {
    hook = {url, path, name, folder, std::to_wstring(size), std::to_wstring(time), isFolder ? L"d" : L"f"};
    // Written to show that a download, unlike an upload, does not take the hook's integrity text;
    // the record's is expected to be empty.
    integrity = L"ignored";
    return false;
  };
  EXPECT_TRUE(list.AddDownloadFileInfo(entry));
  const auto r = Only();
  ASSERT_TRUE(r);
  // Type 1 selects the decrypting kind of download record.
  EXPECT_TRUE(boost::dynamic_pointer_cast<CDecryptFileInfo>(r));
  const std::wstring target = W(dir.path() / "sub" / "report.pdf");
  EXPECT_EQ(r->GetUniqueId(), "given-id");
  // The entry has no rowId of its own here; this form takes the uniqueId for it.
  EXPECT_EQ(r->GetRowId(), "given-id");
  EXPECT_EQ(r->GetControlId(), "ctl");
  EXPECT_EQ(r->GetUrlText(), L"https://transfer.example/down");
  EXPECT_EQ(r->GetViaUrl(), L"https://relay.example");
  EXPECT_EQ(r->GetFileName(), L"report.pdf");
  // A download sets the new name as well, equal to the file name, where an upload leaves it empty
  // unless one is given.
  EXPECT_EQ(r->GetNewFileName(), L"report.pdf");
  EXPECT_EQ(r->GetDownloadPath(), W(dir.path()));
  EXPECT_EQ(r->GetFolderName(), L"sub");
  EXPECT_EQ(r->GetFilePath(), target);
  EXPECT_EQ(r->GetFileSize(), 2048);
  EXPECT_EQ(r->GetOrigFileSize(), 2048u);
  EXPECT_TRUE(r->isTempSize);
  EXPECT_TRUE(r->IsExecute());
  EXPECT_TRUE(r->IsUsePresignedUrl());
  EXPECT_TRUE(r->IsCompress());
  EXPECT_TRUE(r->IsCrypt());
  EXPECT_EQ(r->GetServerHost(), L"h");
  EXPECT_EQ(r->GetServerId(), L"i");
  EXPECT_EQ(r->GetServerGroupId(), L"g");
  EXPECT_EQ(r->GetServerLatitude(), L"1.5");
  EXPECT_EQ(r->GetServerLongitude(), L"2.5");
  EXPECT_EQ(r->GetPostDataJson(), "{\"p\":\"1\"}");
  EXPECT_EQ(r->GetMrtInfoJson(), "{\"p\":\"1\"}");
  EXPECT_EQ(r->GetIntegrity(), L"");
  EXPECT_FALSE(r->IsShouldTransferPass());
  // For a download the hook gets the full target as path, the download folder in place of the
  // folder name, and 0 as time.
  EXPECT_EQ(hook, (std::vector<std::wstring>{L"https://transfer.example/down", target, L"report.pdf", W(dir.path()),
                                             L"2048", L"0", L"f"}));
}

TEST_F(DownloadEntries, NewUniqueIdBecomesTheRowId) {
  EXPECT_TRUE(list.AddDownloadFileInfo(Entry()));
  const auto r = Only();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetUniqueId().size(), 36u);
  // The generated id has to serve as rowId too, so that both name the same download.
  EXPECT_EQ(r->GetRowId(), r->GetUniqueId());
}

TEST_F(DownloadEntries, AnswerIsTheHookNotTheList) {
  DownloadFileEntry entry = Entry();
  entry.uniqueId = "same";
  // True says that the hook did not leave the entry out, not that a record was added. Callers who
  // need to know the latter have to look at the list.
  EXPECT_TRUE(list.AddDownloadFileInfo(entry));
  EXPECT_TRUE(list.AddDownloadFileInfo(entry));  // refused as a duplicate
  list.maxFileCount = 1;
  entry.uniqueId = "other";
  EXPECT_TRUE(list.AddDownloadFileInfoEx(entry));  // refused by the limit
  EXPECT_EQ(list.GetFileInfoCount(), 1u);
  list.fileCheckCallback = [](const std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&,
                              uint64_t, int64_t, bool, std::wstring&) { return true; };
  // The list is still full at this point, yet the answer turns to false, so the hook is asked even
  // about a record the list would refuse.
  entry.uniqueId = "left-out";
  EXPECT_FALSE(list.AddDownloadFileInfo(entry));
}

TEST_F(DownloadEntries, FormsFixTheirMembers) {
  WJsonDocument post;
  post.Parse(L"{\"p\":\"1\"}");
  // Each field is filled with something recognisable, so the checks show which ones a form passes
  // on and which it replaces.
  DownloadFileEntry entry = Entry();
  entry.type = 3;
  entry.uniqueId = "given";
  entry.rowId = "row";
  entry.postData = &post;
  entry.mrtInfo = &post;

  // This form keeps the entry's type, uniqueId and rowId and passes on mrtInfo, but drops
  // postData.
  ASSERT_TRUE(list.AddDownloadFileInfoEx(entry));
  auto ex = boost::dynamic_pointer_cast<CNasDownloadFileInfo>(list.FindFileInfo("given"));
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->GetPostDataJson(), "");
  EXPECT_EQ(ex->GetMrtInfoJson(), "{\"p\":\"1\"}");
  EXPECT_EQ(ex->GetRowId(), "row");

  // This form ignores type 3 and the given id and drops both documents; of the fields checked,
  // only rowId comes through. The new id is also why the second record is not refused as a
  // duplicate.
  ASSERT_TRUE(list.AddDownloadFileInfoEx2(entry));
  ASSERT_EQ(list.GetFileInfoCount(), 2u);
  const auto ex2 = list.GetFileInfoAt(1);
  // typeid needs the object itself to report its actual class; given the shared pointer, it would
  // report the pointer's type.
  const CFileInfo& second = *ex2;
  // Asks for exactly this class, since a dynamic cast would also accept the classes derived from
  // it.
  EXPECT_TRUE(typeid(second) == typeid(CDownloadFileInfo));
  EXPECT_NE(ex2->GetUniqueId(), "given");
  EXPECT_EQ(ex2->GetRowId(), "row");
  EXPECT_EQ(ex2->GetPostDataJson(), "");
  EXPECT_EQ(ex2->GetMrtInfoJson(), "");
}

TEST_F(DownloadEntries, TargetsOutsideTheDownloadFolderBecomeErrorRecords) {
  // Lies beside the download folder and really exists, so the link case leads to a place where a
  // file could be created.
  const fs::path outside = dir.path() / "outside";
  const fs::path downloads = dir.path() / "downloads";
  fs::create_directories(outside);
  fs::create_directories(downloads);
  fs::create_directory_symlink(outside, downloads / "link");
  struct Case {
    const char* what;
    std::wstring folderName;
    std::wstring fileName;
    std::wstring target;  // empty = refused
  };
  const std::wstring d = W(downloads);
  // Backslashes in a folder name separate folders, so a\b becomes a/b in the local path. For the
  // same reason, ..\..\outside has to be seen as climbing out and not as one odd folder name.
  const std::vector<Case> cases = {
      {"nested folder in the peer's form", L"a\\b", L"r.pdf", d + L"/a/b/r.pdf"},
      {"no folder", L"", L"r.pdf", d + L"/r.pdf"},
      {"folder climbing out", L"..\\..\\outside", L"r.pdf", L""},
      {"file name climbing out", L"", L"../r.pdf", L""},
      {"absolute folder", L"/etc", L"r.pdf", L""},
      {"link leading out", L"link", L"r.pdf", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CFileInfoList one;
    // Tells a hook that was not asked apart from one that was given an empty path, which is what
    // refused targets are expected to pass.
    std::wstring hookedPath = L"<none>";
    one.fileCheckCallback = [&](const std::wstring&, const std::wstring& path, const std::wstring&,
                                const std::wstring&, uint64_t, int64_t, bool, std::wstring&) {
      hookedPath = path;
      return false;
    };
    DownloadFileEntry entry = Entry();
    entry.downloadPath = d;
    entry.folderName = c.folderName;
    entry.fileName = c.fileName;
    // A refused target still answers true and still gets a record, so that the entry can be
    // reported as failed and does not just vanish.
    EXPECT_TRUE(one.AddDownloadFileInfo(entry));
    ASSERT_EQ(one.GetFileInfoCount(), 1u);
    auto r = boost::dynamic_pointer_cast<CDownloadFileInfo>(one.GetFileInfoAt(0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetFilePath(), c.target);
    EXPECT_EQ(hookedPath, c.target);
    // Refused records have an empty path and carry both the pass flag and the error flag; accepted
    // ones have neither flag.
    const bool refused = c.target.empty();
    EXPECT_EQ(r->IsShouldTransferPass(), refused);
    EXPECT_EQ(r->IsTransferError(), refused);
    if (refused) {
      EXPECT_EQ(r->GetErrorCode(), std::to_wstring(ERROR_CODE_FILE_ACCESS));
      // rfind with position 0 looks at the start alone, so this asks whether the message begins
      // with the fixed text and allows more to follow.
      EXPECT_EQ(r->GetErrorMessage().rfind(ERROR_MSG_UNSAFE_DOWNLOAD_NAME, 0), 0u) << WideToUtf8(r->GetErrorMessage());
    }
  }
  // Building the list must leave nothing behind in the folder the link leads to.
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
