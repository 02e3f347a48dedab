// The file registry of the schedules on real SQLite files below a temporary
// data folder: one row per path, quotes kept, the schedule folders it may
// name, the connection its users share, and what removing leaves; then
// IsModifiedFile against the rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "remote/FileDBManager.h"
#include "store/SqliteFile.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using velo::test::ReadFile;

// Writes a file, making its folders first.
void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  velo::test::WriteFile(path, bytes);
}

// How many descriptors of this process are open on the file.
int OpenDescriptors(const fs::path& file) {
  std::error_code ec;
  const fs::path wanted = fs::weakly_canonical(file, ec);
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    if (fs::read_symlink(entry.path(), linkError) == wanted) ++count;
  }
  return count;
}

// Every path below a folder, for comparing a tree before and after.
std::vector<std::string> Tree(const fs::path& folder) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    paths.push_back(it->path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

class FileDBManagerTest : public ::testing::Test {
 protected:
  FileDBManagerTest() {
    data = fs::canonical(root.path()) / "data";
    fs::create_directories(data);
    registry.rootFolder = data.string();
  }

  fs::path RegistryFile(const std::string& scheduleId) const { return data / "fileInfo" / scheduleId / "fileData"; }
  // A query on the registry file through a connection of its own.
  std::string Stored(const std::string& scheduleId, const std::string& sql) const {
    CSqliteFile file;
    if (!file.OpenExisting(RegistryFile(scheduleId).string(), "")) return "<no store>";
    SqlRows rows;
    if (!file.Query(sql, {}, rows) || rows.rows.empty() || !rows.rows[0][0]) return "<no row>";
    return *rows.rows[0][0];
  }

  velo::test::ScopedVeloRoot root;
  fs::path data;
  CFileDBManager registry;
};

TEST_F(FileDBManagerTest, OnePathIsOneRowAndQuotesComeBackUnchanged) {
  const std::wstring path = L"/data/it's \"quoted\" \uD55C.txt";
  const std::wstring name = L"it's \"quoted\" \uD55C.txt";
  FileDataInfo row;
  EXPECT_FALSE(registry.UpsertFileInfo("s1", path, name, 1, L"")) << "not open";
  EXPECT_FALSE(registry.SelectFileInfo("s1", path, row)) << "not open";
  EXPECT_FALSE(fs::exists(data / "fileInfo")) << "nothing is made before an open";

  ASSERT_TRUE(registry.OpenFileDataDB("s1"));
  ASSERT_TRUE(registry.UpsertFileInfo("s1", path, name, 10, L"md5-1"));
  ASSERT_TRUE(registry.UpsertFileInfo("s1", path, name, 20, L"it's md5-2"));
  EXPECT_EQ(Stored("s1", "SELECT COUNT(*) FROM file_table"), "1");
  EXPECT_EQ(Stored("s1", "SELECT scheduleId FROM file_table"), "s1");

  row.fileSize = 99;
  row.fileName = L"caller's";
  EXPECT_FALSE(registry.SelectFileInfo("s1", L"/data/never", row));
  EXPECT_EQ(row.fileSize, 99) << "a missing row leaves the record alone";
  EXPECT_EQ(row.fileName, L"caller's");
  ASSERT_TRUE(registry.SelectFileInfo("s1", path, row));
  EXPECT_EQ(row.filePath, path);
  EXPECT_EQ(row.fileName, name);
  EXPECT_EQ(row.fileSize, 20);
  EXPECT_EQ(row.integrity, L"it's md5-2");

  // Another schedule's registry is a file of its own and knows nothing of it.
  EXPECT_FALSE(registry.SelectFileInfo("s2", path, row));
  ASSERT_TRUE(registry.OpenFileDataDB("s2"));
  EXPECT_FALSE(registry.SelectFileInfo("s2", path, row));
}

// A size cell that is no number (a foreign or damaged file) reads as -1.
TEST_F(FileDBManagerTest, ASizeThatIsNoNumberReadsAsMinusOne) {
  ASSERT_TRUE(registry.OpenFileDataDB("s1"));
  {
    CSqliteFile file;
    ASSERT_TRUE(file.OpenFile((data / "fileInfo" / "s1").string(), "fileData", CSqliteFile::kOpenReadWriteCreate, ""));
    ASSERT_TRUE(file.Execute("INSERT INTO file_table(filePath, fileSize) VALUES('/x', 'twelve')"));
  }
  FileDataInfo row;
  ASSERT_TRUE(registry.SelectFileInfo("s1", L"/x", row));
  EXPECT_EQ(row.fileSize, -1);
  EXPECT_TRUE(row.fileName.empty()) << "a NULL cell is skipped";
}

TEST_F(FileDBManagerTest, UsersShareOneConnectionThatClosesWithTheLast) {
  const fs::path file = RegistryFile("s1");
  ASSERT_TRUE(registry.OpenFileDataDB("s1"));
  ASSERT_TRUE(registry.OpenFileDataDB("s1")) << "a second user";
  EXPECT_EQ(OpenDescriptors(file), 1) << "no second connection";

  // The first user leaves: the other still writes and reads.
  registry.CloseFileDataDB("s1");
  FileDataInfo row;
  ASSERT_TRUE(registry.UpsertFileInfo("s1", L"/w/a.txt", L"a.txt", 3, L""));
  ASSERT_TRUE(registry.SelectFileInfo("s1", L"/w/a.txt", row));
  EXPECT_EQ(OpenDescriptors(file), 1);

  registry.CloseFileDataDB("s1");
  EXPECT_EQ(OpenDescriptors(file), 0);
  EXPECT_FALSE(registry.UpsertFileInfo("s1", L"/w/b.txt", L"b.txt", 3, L""));
  EXPECT_FALSE(registry.SelectFileInfo("s1", L"/w/a.txt", row));
  registry.CloseFileDataDB("s1");  // one close too many changes nothing
  ASSERT_TRUE(registry.OpenFileDataDB("s1"));
  EXPECT_TRUE(registry.SelectFileInfo("s1", L"/w/a.txt", row)) << "rows stay on disk";
}

TEST_F(FileDBManagerTest, RemovingAnOpenRegistryClosesItAtOnceAndDeletesFileAndFolder) {
  const fs::path file = RegistryFile("s1");
  ASSERT_TRUE(registry.OpenFileDataDB("s1"));
  ASSERT_TRUE(registry.OpenFileDataDB("s1"));
  ASSERT_TRUE(registry.UpsertFileInfo("s1", L"/w/a.txt", L"a.txt", 3, L""));
  ASSERT_TRUE(registry.OpenFileDataDB("s2"));

  registry.RemoveFileDataDB("s1");
  EXPECT_EQ(OpenDescriptors(file), 0) << "both users' connection is closed";
  EXPECT_FALSE(fs::exists(file.parent_path())) << "file and folder are gone";
  FileDataInfo row;
  EXPECT_FALSE(registry.SelectFileInfo("s1", L"/w/a.txt", row));
  EXPECT_TRUE(fs::exists(RegistryFile("s2")));

  // A folder that holds something else besides stays, without the registry.
  ASSERT_TRUE(registry.OpenFileDataDB("s3"));
  WriteFile(data / "fileInfo" / "s3" / "other", "x");
  registry.RemoveFileDataDB("s3");
  EXPECT_FALSE(fs::exists(RegistryFile("s3")));
  EXPECT_EQ(ReadFile(data / "fileInfo" / "s3" / "other"), "x");
  registry.RemoveFileDataDB("never");  // nothing there: nothing happens
}

// A scheduleId names a folder only when it is a plain folder name: others
// neither create nor delete anything, wherever they would lead.
TEST_F(FileDBManagerTest, ScheduleIdsThatAreNoPlainFolderNameCreateAndDeleteNothing) {
  // What the ids would reach: a file beside fileInfo, one in a sub-folder,
  // and files named like the registry in fileInfo itself.
  WriteFile(data / "x" / "fileData", "outside");
  WriteFile(data / "fileInfo" / "a" / "b" / "fileData", "nested");
  WriteFile(data / "fileInfo" / "fileData", "store level");
  const std::vector<std::string> before = Tree(root.path());
  for (const std::string id : {"../x", "a/b", "", ".", "..", "/abs"}) {
    SCOPED_TRACE("\"" + id + "\"");
    EXPECT_FALSE(registry.OpenFileDataDB(id));
    registry.RemoveFileDataDB(id);
    EXPECT_FALSE(registry.UpsertFileInfo(id, L"/p", L"p", 1, L""));
    registry.CloseFileDataDB(id);
    EXPECT_EQ(Tree(root.path()), before);
  }
  EXPECT_EQ(ReadFile(data / "x" / "fileData"), "outside");

  // Without a data folder nothing is made relative to the working folder.
  CFileDBManager rootless;
  EXPECT_FALSE(rootless.OpenFileDataDB("s1"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "fileInfo"));
}

// Removing every registry: the schedule folders go with their connections
// closed; the plain store files beside them, and whatever a link in
// "fileInfo" points at, stay.
TEST_F(FileDBManagerTest, RemovingAllLeavesOnlyThePlainFilesOfFileInfo) {
  ASSERT_TRUE(registry.OpenFileDataDB("s1"));
  ASSERT_TRUE(registry.OpenFileDataDB("s1"));
  ASSERT_TRUE(registry.OpenFileDataDB("s2"));
  WriteFile(data / "fileInfo" / "s2" / "deeper" / "file", "x");
  WriteFile(data / "fileInfo" / "directoryMonitor", "store");
  WriteFile(data / "fileInfo" / "realTime", "store");
  WriteFile(data / "elsewhere" / "keep", "kept");
  fs::create_directory_symlink(data / "elsewhere", data / "fileInfo" / "link");

  registry.RemoveAllFileData();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data / "fileInfo")) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"directoryMonitor", "link", "realTime"}));
  EXPECT_EQ(ReadFile(data / "elsewhere" / "keep"), "kept");
  EXPECT_EQ(OpenDescriptors(RegistryFile("s1")), 0);
  FileDataInfo row;
  EXPECT_FALSE(registry.UpsertFileInfo("s1", L"/p", L"p", 1, L"")) << "closed for every user";
  ASSERT_TRUE(registry.OpenFileDataDB("s1")) << "a fresh registry";
  EXPECT_FALSE(registry.SelectFileInfo("s1", L"/p", row));
}

// A registry is the account's whose open made it, also once it was closed
// and after the registry manager went (a restart): another account's open
// is refused and counts no user, so that account neither reads nor writes
// the rows; the one account's uses share the connection. A registry an
// earlier version made (no owner record) goes to its first opener; the
// account nobody could be found for neither opens nor makes one.
TEST_F(FileDBManagerTest, ARegistryIsTheAccountsThatOpenedItFirst) {
  using velo::platform::FileAccount;
  const FileAccount first = FileAccount::User(1001, 1001, {1001});
  const FileAccount sameUserOtherGroups = FileAccount::User(1001, 100, {100, 27});
  const FileAccount other = FileAccount::User(1002, 1002, {1002});
  ASSERT_TRUE(registry.OpenFileDataDB("s1", first));
  ASSERT_TRUE(registry.UpsertFileInfo("s1", L"/home/first/a.txt", L"a.txt", 1, L""));
  const struct {
    FileAccount account;
    bool opens;
    const char* who;
  } cases[] = {
      {first, true, "the owner again"},
      {sameUserOtherGroups, true, "the owner with other groups"},
      {other, false, "another account"},
      {FileAccount::Service(), false, "the service"},
      {FileAccount::Nobody(), false, "nobody"},
  };
  for (int run = 0; run < 2; ++run) {
    // The second run asks a new manager about the registry on disk.
    CFileDBManager fresh;
    fresh.rootFolder = data.string();
    CFileDBManager& manager = run == 0 ? registry : fresh;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.who) + (run == 0 ? ", connection open" : ", after a restart"));
      EXPECT_EQ(manager.OpenFileDataDB("s1", c.account), c.opens);
    }
    FileDataInfo row;
    if (run == 1) EXPECT_TRUE(manager.SelectFileInfo("s1", L"/home/first/a.txt", row));
  }
  // The refused opens counted no user: the owner's two uses close it.
  registry.CloseFileDataDB("s1");
  registry.CloseFileDataDB("s1");
  registry.CloseFileDataDB("s1");
  EXPECT_EQ(OpenDescriptors(RegistryFile("s1")), 0);
  EXPECT_EQ(Stored("s1", "SELECT requester FROM owner_table"), first.ToText());

  // The service's own registry is the service's alone.
  ASSERT_TRUE(registry.OpenFileDataDB("machine"));
  EXPECT_FALSE(registry.OpenFileDataDB("machine", first));
  // Nobody makes nothing.
  EXPECT_FALSE(registry.OpenFileDataDB("unmade", FileAccount::Nobody()));
  EXPECT_FALSE(fs::exists(RegistryFile("unmade")));

  // An earlier version's registry, with rows and no owner record.
  {
    CSqliteFile file;
    ASSERT_TRUE(file.OpenFile((data / "fileInfo" / "earlier").string(), "fileData", CSqliteFile::kOpenReadWriteCreate,
                              CSqliteFile::kStorePragmas));
    ASSERT_TRUE(file.Execute("CREATE TABLE file_table(filePath TEXT PRIMARY KEY, scheduleId TEXT, fileName TEXT, "
                             "fileSize INTEGER, integrity TEXT)"));
    ASSERT_TRUE(file.Execute("INSERT INTO file_table VALUES('/w/old.txt', 'earlier', 'old.txt', 3, '')"));
  }
  ASSERT_TRUE(registry.OpenFileDataDB("earlier", other));
  EXPECT_FALSE(registry.OpenFileDataDB("earlier", first));
  FileDataInfo row;
  EXPECT_TRUE(registry.SelectFileInfo("earlier", L"/w/old.txt", row)) << "its rows stay";
}

// IsModifiedFile against the process registry: a known file counts when its
// size changed, an unknown one when its folder is known.
TEST(IsModifiedFileTest, KnownFilesBySizeUnknownFilesByTheirFolder) {
  velo::test::ScopedVeloRoot root;
  CFileDBManager::ReleaseInstance();
  const auto registry = CFileDBManager::GetInstance();
  registry->rootFolder = (root.path() / "data").string();
  ASSERT_TRUE(registry->OpenFileDataDB("s1"));
  ASSERT_TRUE(registry->UpsertFileInfo("s1", L"/w", L"w", 0, L""));
  ASSERT_TRUE(registry->UpsertFileInfo("s1", L"/w/known.txt", L"known.txt", 13, L""));
  ASSERT_TRUE(registry->UpsertFileInfo("s1", L"/", L"", 0, L""));
  const struct {
    const char* scheduleId;
    const wchar_t* path;
    int64_t size;
    bool modified;
  } cases[] = {
      {"s1", L"/w/known.txt", 13, false},   // known, same size
      {"s1", L"/w/known.txt", 0, true},     // known, other size
      {"s1", L"/w/new.txt", 5, true},       // unknown, in a known folder
      {"s1", L"/w/new.txt", 0, true},       // even when empty
      {"s1", L"/w/sub/new.txt", 5, false},  // unknown, in an unknown folder
      {"s1", L"/top.txt", 1, true},         // its folder is "/", which is known
      {"s1", L"no-folder", 1, false},
      {"s2", L"/w/new.txt", 5, false},      // a registry that is not open
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsModifiedFile(c.scheduleId, c.path, c.size), c.modified)
        << c.scheduleId << " " << std::string(c.path, c.path + wcslen(c.path)) << " " << c.size;
  CFileDBManager::ReleaseInstance();
}

}  // namespace
