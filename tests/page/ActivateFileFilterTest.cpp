// The send-file-type filters of scheduled command uploads: the wildcard
// match, the "name" filter's expressions and wildcard fall-back, the modes
// that compare a file with the schedule's file registry, and the folder row
// a real-time upload records for its listed folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/FileChecksum.h"
#include "common/StringConvert.h"
#include "page/upload/ActivateTransferThread.h"
#include "page/upload/WildcardMatch.h"
#include "remote/FileDBManager.h"
#include "tests/page/ActivateTestSupport.h"
#include "transfer/model/TransferInfo.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

// One row of the match table: the text, the pattern and whether the pattern covers the whole text.
// Both strings are wide, as the matcher takes them.
struct WildcardCase {
  const wchar_t* text;
  const wchar_t* pattern;
  bool matched;
};

class WildcardMatchTest : public ::testing::TestWithParam<WildcardCase> {};

// The object starts as not matched. Match() both returns its result and leaves it in the matched
// field, so the two are checked against the same expected value.
TEST_P(WildcardMatchTest, WholeTextAgainstWholePattern) {
  CWildcardMatch match(GetParam().text, GetParam().pattern);
  EXPECT_FALSE(match.matched);
  EXPECT_EQ(match.Match(), GetParam().matched);
  EXPECT_EQ(match.matched, GetParam().matched);
}

// A star may take no characters, so "**" matches an empty text, while "?" needs exactly one. In
// "m*iss*ppi" the first star takes nothing and the second takes "issi". "*.jpg" fails on
// "a.jpg.png" because ".png" is left over once the pattern ends. The last row shows that "?"
// counts a wide character, not a byte of its encoding.
INSTANTIATE_TEST_SUITE_P(Table, WildcardMatchTest,
                         ::testing::Values(WildcardCase{L"report.txt", L"*.txt", true},
                                           WildcardCase{L"report.txt", L"r?port.*", true},
                                           WildcardCase{L"report.txt", L"*", true},
                                           WildcardCase{L"report.txt", L"*.TXT", false},
                                           WildcardCase{L"report.txt", L"report", false},
                                           WildcardCase{L"report", L"report.txt", false},
                                           WildcardCase{L"mississippi", L"*sip*", true},
                                           WildcardCase{L"mississippi", L"m*iss*ppi", true},
                                           WildcardCase{L"mississippi", L"m*x*", false},
                                           WildcardCase{L"a.jpg.png", L"*.jpg", false},
                                           WildcardCase{L"ab", L"a?", true},
                                           WildcardCase{L"a", L"a?", false},
                                           WildcardCase{L"", L"**", true},
                                           WildcardCase{L"", L"?", false},
                                           WildcardCase{L"\uD55C\uAE00.jpg", L"??.jpg", true}));

// The thread's filter with the request's mode, expression and schedule.
struct Filter {
  explicit Filter(const boost::shared_ptr<CTransferInfo>& info) : thread(info) {}
  // True: the file is left out.
  bool LeavesOut(const fs::path& path, uint64_t size, std::wstring* integrity = nullptr) {
    // The check fills this through its last argument. It goes to the caller only on request, since
    // the name cases have no use for it.
    std::wstring digest;
    // The check is called directly on the test's own thread. It gets the full path, the bare name
    // and the parent folder separately, and the size comes from the caller, so a case can name a
    // file that is not on disk.
    const bool out = thread.CheckModifiedFile(L"http://127.0.0.1:9/up", Utf8ToWide(path.string()),
                                              Utf8ToWide(path.filename().string()),
                                              Utf8ToWide(path.parent_path().string()), size, 0, false, digest);
    if (integrity) *integrity = digest;
    return out;
  }
  CActivateTransferThread thread;
};

class ActivateFileFilterTest : public ::testing::Test {
 protected:
  // The environment member is already built when this body runs, so the registry's root can point
  // into its data folder before a test opens a schedule.
  ActivateFileFilterTest() {
    registry = CFileDBManager::GetInstance();
    registry->rootFolder = env.data.string();
  }
  // The singleton is released first. The members then go in reverse order, so the fixture's own
  // reference to the registry is dropped before the environment that holds its files.
  ~ActivateFileFilterTest() override { CFileDBManager::ReleaseInstance(); }

  // The file list stays empty because the filter tests pass their paths straight to the check. The
  // extra text is spliced into the request's JSON, so it must be empty or begin with a comma.
  boost::shared_ptr<CTransferInfo> Request(const std::string& id, const std::string& extra) {
    return UploadRequest(id, "http://127.0.0.1:9/up", "[]", 262144, extra);
  }

  // Keep this declared before the registry: the order sets which of the two is destroyed last.
  ActivateEnvironment env;
  boost::shared_ptr<CFileDBManager> registry;
};

TEST_F(ActivateFileFilterTest, NameFilterKeepsOnlyMatchingNames) {
  // The expressions are pasted into JSON text, so each backslash is doubled once more here: the
  // request's "\\." reaches the filter as "\.", a literal dot.
  const struct {
    const char* expression;
    bool ignoreCase;
    const char* name;
    bool kept;
  } cases[] = {
      {R"(.*\\.jpg)", false, "photo.jpg", true},
      {R"(.*\\.jpg)", false, "photo.JPG", false},
      {R"(.*\\.jpg)", true, "photo.JPG", true},
      {R"(.*\\.jpg)", false, "photo.jpg.txt", false},  // the whole name must match
      {"(report|summary)_[0-9]+\\\\.pdf", false, "summary_12.pdf", true},
      // Two wildcard patterns: no expression (a leading "*" repeats nothing).
      {"*.jpg;*.png", false, "a.png", true},
      {"*.jpg;*.png", false, "a.jpg", true},
      {"*.jpg;*.png", false, "a.gif", false},
      {"*.jpg;*.png", true, "A.PNG", false},  // the wildcard fall-back is case-sensitive
      // No expression and no wildcard: nothing is kept, not even its own text.
      {"report(", false, "report(", false},
      {"report(;*.txt", false, "notes.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expression) + " / " + c.name);
    const auto info = Request("name-filter",
                              std::string(R"(,"send-filetype":"name","send-filetype-cus":")") + c.expression +
                                  R"(","ignoreCase":)" + (c.ignoreCase ? "true" : "false"));
    ASSERT_TRUE(info);
    ASSERT_EQ(info->specificFile, SPECIFIC_FILE_NAME);
    Filter filter(info);
    // None of these names is created on disk and the size is an arbitrary 10, so only the name can
    // decide. The table says "kept" while the check says "left out", hence the negation.
    EXPECT_EQ(filter.LeavesOut(env.root.path() / c.name, 10), !c.kept);
  }
}

TEST_F(ActivateFileFilterTest, ScheduleModesCompareWithTheRegistry) {
  const fs::path folder = env.root.path() / "watched";
  const fs::path known = folder / "known.txt";
  const fs::path changed = folder / "changed.txt";
  const fs::path fresh = folder / "fresh.txt";
  const fs::path elsewhere = env.root.path() / "other" / "fresh.txt";
  fs::create_directories(folder);
  fs::create_directories(elsewhere.parent_path());
  // The sizes in the cases below are the lengths of these texts: 13, 27, 5 and 9 bytes.
  WriteFile(known, "known content");
  WriteFile(changed, "changed content, now longer");
  WriteFile(fresh, "fresh");
  WriteFile(elsewhere, "elsewhere");
  const std::wstring knownMd5 = CFileChecksum(Utf8ToWide(known.string())).GetMd5(0, 0);
  // An empty digest would make the stored row and the integrity comparison meaningless, so the
  // test stops here unless it has the 32 characters of a hex MD5.
  ASSERT_EQ(knownMd5.size(), 32u);

  ASSERT_TRUE(registry->OpenFileDataDB("sched-1"));
  // The folder has a row of its own, with size 0 and no digest. It is what lets the real-time mode
  // accept fresh.txt, while the "other" folder has no row and its file is left out.
  ASSERT_TRUE(registry->UpsertFileInfo("sched-1", Utf8ToWide(folder.string()), L"watched", 0, L""));
  ASSERT_TRUE(registry->UpsertFileInfo("sched-1", Utf8ToWide(known.string()), L"known.txt", 13, knownMd5));
  // This row is stale in both respects, 15 against 27 bytes and "old" against the real digest. The
  // size, integrity and real-time modes therefore keep the file, but "new" asks only whether the
  // path is known and leaves it out.
  ASSERT_TRUE(registry->UpsertFileInfo("sched-1", Utf8ToWide(changed.string()), L"changed.txt", 15, L"old"));

  const struct {
    const char* mode;
    eSpecificFile value;
    const fs::path* file;
    uint64_t size;
    bool leftOut;
  } cases[] = {
      {"size", SPECIFIC_FILE_SIZE, &known, 13, true},
      {"size", SPECIFIC_FILE_SIZE, &changed, 27, false},
      {"size", SPECIFIC_FILE_SIZE, &fresh, 5, false},
      {"new", SPECIFIC_FILE_NEW, &known, 13, true},
      {"new", SPECIFIC_FILE_NEW, &changed, 27, true},
      {"new", SPECIFIC_FILE_NEW, &fresh, 5, false},
      {"integrity", SPECIFIC_FILE_INTEGRITY, &known, 13, true},
      {"integrity", SPECIFIC_FILE_INTEGRITY, &changed, 27, false},
      {"integrity", SPECIFIC_FILE_INTEGRITY, &fresh, 5, false},
      {"realTime", SPECIFIC_FILE_REAL_TIME, &known, 13, true},
      {"realTime", SPECIFIC_FILE_REAL_TIME, &changed, 27, false},
      {"realTime", SPECIFIC_FILE_REAL_TIME, &fresh, 5, false},         // new in a known folder
      {"realTime", SPECIFIC_FILE_REAL_TIME, &elsewhere, 9, true},      // new in an unknown folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.file->filename().string());
    auto info = Request("modes", R"(,"scheduleId":"sched-1")");
    ASSERT_TRUE(info);
    // The mode is set on the parsed request before the thread is built from it; the table's mode
    // text serves only the trace.
    info->specificFile = c.value;
    Filter filter(info);
    std::wstring integrity;
    EXPECT_EQ(filter.LeavesOut(*c.file, c.size, &integrity), c.leftOut);
    // The integrity mode hands back the file's digest even for fresh.txt, which has no row to
    // compare with. The other modes must leave it empty.
    if (c.value == SPECIFIC_FILE_INTEGRITY)
      EXPECT_EQ(integrity, CFileChecksum(Utf8ToWide(c.file->string())).GetMd5(0, 0)) << "found or not";
    else
      EXPECT_TRUE(integrity.empty());

    // Without a schedule these modes keep every file.
    auto unscheduled = Request("modes", "");
    ASSERT_TRUE(unscheduled);
    unscheduled->specificFile = c.value;
    Filter plain(unscheduled);
    EXPECT_FALSE(plain.LeavesOut(*c.file, c.size));
  }

  // No filter keeps everything, also a file the registry knows.
  auto none = Request("none", R"(,"scheduleId":"sched-1")");
  ASSERT_TRUE(none);
  // The same file and size are left out under each of the four modes above, so it is the missing
  // filter that keeps it here.
  EXPECT_FALSE(Filter(none).LeavesOut(known, 13));
}

TEST_F(ActivateFileFilterTest, RegistryKeepsOnePathRowAndRefusesForeignScheduleIds) {
  // Both kinds of quote, a space and a Korean letter must survive storing and lookup unchanged.
  const std::wstring path = L"/data/it's \"quoted\" \uD55C.txt";
  FileDataInfo row;
  EXPECT_FALSE(registry->UpsertFileInfo("sched-2", path, L"x", 1, L"")) << "not open";
  EXPECT_FALSE(registry->SelectFileInfo("sched-2", path, row));
  // The id becomes a folder name below "fileInfo", so ids that are empty, climb up or contain a
  // separator are refused. "../escape" would otherwise land directly in the data folder, which the
  // next check looks at.
  for (const char* foreign : {"../escape", "a/b", "", ".."}) EXPECT_FALSE(registry->OpenFileDataDB(foreign)) << foreign;
  EXPECT_FALSE(fs::exists(env.data / "escape"));

  ASSERT_TRUE(registry->OpenFileDataDB("sched-2"));
  ASSERT_TRUE(registry->OpenFileDataDB("sched-2")) << "a second open shares the first";
  EXPECT_TRUE(fs::is_regular_file(env.data / "fileInfo" / "sched-2" / "fileData"));
  ASSERT_TRUE(registry->UpsertFileInfo("sched-2", path, L"it's", 10, L"i1"));
  // The second write for the same path replaces the first: size 20 and "i2" are read back below,
  // not 10 and "i1".
  ASSERT_TRUE(registry->UpsertFileInfo("sched-2", path, L"it's", 20, L"i2"));
  // A marker value, so that a failed lookup that still wrote to the record would show.
  row.fileSize = 99;
  EXPECT_FALSE(registry->SelectFileInfo("sched-2", L"/data/never", row));
  EXPECT_EQ(row.fileSize, 99) << "a missing row leaves the record alone";
  ASSERT_TRUE(registry->SelectFileInfo("sched-2", path, row));
  EXPECT_EQ(row.filePath, path);
  EXPECT_EQ(row.fileName, L"it's");
  EXPECT_EQ(row.fileSize, 20);
  EXPECT_EQ(row.integrity, L"i2");

  // Each open counts: the registry closes with the second close.
  registry->CloseFileDataDB("sched-2");
  EXPECT_TRUE(registry->SelectFileInfo("sched-2", path, row));
  registry->CloseFileDataDB("sched-2");
  EXPECT_FALSE(registry->SelectFileInfo("sched-2", path, row));
  ASSERT_TRUE(registry->OpenFileDataDB("sched-2"));
  EXPECT_TRUE(registry->SelectFileInfo("sched-2", path, row)) << "rows stay on disk";
}

// The plain list of a real-time schedule records each listed folder, so a
// file that appears in it later counts as new.
TEST_F(ActivateFileFilterTest, RealTimeListRecordsItsListedFolder) {
  const fs::path folder = env.root.path() / "live";
  fs::create_directories(folder);
  WriteFile(folder / "one.txt", "1");
  // The two schedules list the same folder and differ only in mode, and only the real-time one may
  // record it.
  const struct {
    const char* schedule;
    const char* extra;
    bool recorded;
  } cases[] = {
      {"sched-3", R"(,"scheduleId":"sched-3","send-filetype":"realTime")", true},
      {"sched-4", R"(,"scheduleId":"sched-4","send-filetype":"size")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule);
    // The registry must be open before the list is parsed, because a row cannot be written for a
    // schedule that is not open.
    ASSERT_TRUE(registry->OpenFileDataDB(c.schedule));
    // The folder is listed with a trailing slash, yet its row is looked up below without one and
    // carries the name "live".
    const auto info = UploadRequest(c.schedule, "http://127.0.0.1:9/up", "[" + JsonQuote(folder.string() + "/") + "]",
                                    262144, c.extra);
    ASSERT_TRUE(info);
    CActivateTransferThread thread(info);
    ASSERT_TRUE(thread.ParseFileList(info->GetFilesJson(), true));
    FileDataInfo row;
    EXPECT_EQ(registry->SelectFileInfo(c.schedule, Utf8ToWide(folder.string()), row), c.recorded);
    if (c.recorded) {
      EXPECT_EQ(row.fileName, L"live");
      EXPECT_EQ(row.fileSize, 0);
    }
    // new.txt is never created, so the answer has to come from the registry: its folder has a row
    // under sched-3 and none under sched-4. True here means the file counts as new, the opposite
    // sense to the filter's "left out".
    EXPECT_EQ(IsModifiedFile(c.schedule, Utf8ToWide((folder / "new.txt").string()), 3), c.recorded);
  }
}

}  // namespace
