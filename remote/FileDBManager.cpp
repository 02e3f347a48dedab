#include "remote/FileDBManager.h"

#include <boost/filesystem.hpp>
#include <boost/thread/locks.hpp>
#include <vector>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/VeloSingleton.h"
#include "remote/RealTimeScheduleManager.h"
#include "service/ComponentLog.h"
#include "store/SqliteFile.h"
#include "store/StoreRowValues.h"
#include "store/StoreStatements.h"

namespace {

namespace fs = boost::filesystem;

const StoreColumn kFileColumns[] = {
    {"filePath", store_types::kKeyText}, {"scheduleId", store_types::kText}, {"fileName", store_types::kText},
    {"fileSize", store_types::kInteger}, {"integrity", store_types::kText},
};
// The account the registry belongs to: one row, written by the open that
// made the registry (or the first open of a registry an earlier version
// made, which recorded none), in FileAccount's stored form.
const StoreColumn kOwnerColumns[] = {{"requester", store_types::kText}};
constexpr char kOwnerTable[] = "owner_table";

// The cell of a named column in a row; null when the column is missing or
// the cell is NULL.
const std::string* Cell(const SqlRows& rows, size_t row, const char* column) {
  const int index = rows.Find(column);
  if (index < 0) return nullptr;
  const auto& cell = rows.rows[row][static_cast<size_t>(index)];
  return cell ? &*cell : nullptr;
}

}  // namespace

CFileDBManager::CFileDBManager() = default;
CFileDBManager::~CFileDBManager() = default;

boost::shared_ptr<CFileDBManager> CFileDBManager::GetInstance() {
  bool created = false;
  boost::shared_ptr<CFileDBManager> instance = CVeloSingleton<CFileDBManager>::Get(&created);
  if (created) WriteComponentLog(L"CFileDBManager::GetInstance created\r\n");
  return instance;
}

void CFileDBManager::ReleaseInstance() {
  const boost::shared_ptr<CFileDBManager> released = CVeloSingleton<CFileDBManager>::Release();
  if (released) WriteComponentLog(L"CFileDBManager::ReleaseInstance\r\n");
}

std::string CFileDBManager::FileInfoFolder() const {
  // Without a data folder nothing is made relative to the working folder.
  return rootFolder.empty() ? std::string() : JoinPathA(rootFolder, "fileInfo");
}

bool CFileDBManager::OpenFileDataDB(const std::string& scheduleId, const velo::platform::FileAccount& user) {
  const std::string fileInfo = FileInfoFolder();
  // The account nobody could be found for owns nothing, nor makes anything.
  if (!IsPlainFolderName(scheduleId) || fileInfo.empty() || user.IsNobody()) return false;
  boost::lock_guard<boost::mutex> lock(storeMutex);
  const auto open = connections.find(scheduleId);
  if (open != connections.end()) {
    if (!IsSameScheduleOwner(open->second.owner, user)) return false;
    if (!CreateStoreTable(*open->second.file, "file_table", kFileColumns)) return false;
    ++open->second.users;
    return true;
  }
  auto file = std::make_unique<CSqliteFile>();
  if (!file->OpenFile(JoinPathA(fileInfo, scheduleId), "fileData", CSqliteFile::kOpenReadWriteCreate,
                      CSqliteFile::kStorePragmas) ||
      !CreateStoreTable(*file, "file_table", kFileColumns))
    return false;
  const std::optional<velo::platform::FileAccount> owner = ClaimOwner(*file, user);
  if (!owner || !IsSameScheduleOwner(*owner, user)) return false;
  connections.emplace(scheduleId, Registry{std::move(file), 1, *owner});
  return true;
}

std::optional<velo::platform::FileAccount> CFileDBManager::ClaimOwner(CSqliteFile& file,
                                                                     const velo::platform::FileAccount& user) {
  if (!CreateStoreTable(file, kOwnerTable, kOwnerColumns)) return std::nullopt;
  SqlRows rows;
  if (!QueryLogged(file, std::string("SELECT requester FROM ") + kOwnerTable + " ORDER BY rowid LIMIT 1", {}, rows))
    return std::nullopt;
  if (!rows.rows.empty()) {
    // A value that does not read names nobody, whom no account is.
    const auto& stored = rows.rows.front().front();
    return velo::platform::FileAccount::FromText(stored.value_or(std::string()));
  }
  if (!ExecuteLogged(file, std::string("INSERT INTO ") + kOwnerTable + "(requester) VALUES(?1)", {user.ToText()}))
    return std::nullopt;
  return user;
}

void CFileDBManager::CloseFileDataDB(const std::string& scheduleId) {
  boost::lock_guard<boost::mutex> lock(storeMutex);
  const auto open = connections.find(scheduleId);
  if (open != connections.end() && --open->second.users <= 0) connections.erase(open);
}

void CFileDBManager::ForgetConnection(const std::string& scheduleId) {
  boost::lock_guard<boost::mutex> lock(storeMutex);
  connections.erase(scheduleId);
}

void CFileDBManager::RemoveFileDataDB(const std::string& scheduleId) {
  const std::string fileInfo = FileInfoFolder();
  if (!IsPlainFolderName(scheduleId) || fileInfo.empty()) return;
  boost::lock_guard<boost::mutex> lock(storeMutex);
  connections.erase(scheduleId);
  const fs::path folder(JoinPathA(fileInfo, scheduleId));
  boost::system::error_code ec;
  // Only a real folder: a link in its place would lead the deletion elsewhere.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  // The write-ahead files go with the registry file (SQLite leaves them when
  // another process still had the file open).
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = folder / (std::string("fileData") + suffix);
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    if (!fs::remove(file, ec) || ec) return;
  }
  if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
}

void CFileDBManager::RemoveAllFileData() {
  const std::string fileInfo = FileInfoFolder();
  if (fileInfo.empty()) return;
  const fs::path folder(fileInfo);
  boost::system::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  std::vector<fs::path> schedules;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Each schedule's connection is closed before its folder goes.
    ForgetConnection(it->path().filename().string());
    // A link is never followed out of the folder: only real folders go.
    if (fs::is_directory(fs::symlink_status(it->path(), ec))) schedules.push_back(it->path());
  }
  for (const fs::path& schedule : schedules) {
    fs::remove_all(schedule, ec);
    if (ec) return;
  }
}

bool CFileDBManager::UpsertFileInfo(const std::string& scheduleId, const std::wstring& filePath,
                                    const std::wstring& fileName, int64_t fileSize, const std::wstring& integrity) {
  boost::lock_guard<boost::mutex> lock(storeMutex);
  const auto open = connections.find(scheduleId);
  if (open == connections.end()) return false;
  return ExecuteLogged(*open->second.file,
                       "INSERT INTO file_table(filePath, scheduleId, fileName, fileSize, integrity) "
                       "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(filePath) DO UPDATE SET scheduleId = ?2, "
                       "fileName = ?3, fileSize = ?4, integrity = ?5 WHERE filePath = ?1",
                       {WideToUtf8(filePath), scheduleId, WideToUtf8(fileName), SqlValue::Integer(fileSize),
                        WideToUtf8(integrity)});
}

bool CFileDBManager::SelectFileInfo(const std::string& scheduleId, const std::wstring& filePath,
                                    FileDataInfo& info) {
  SqlRows rows;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    const auto open = connections.find(scheduleId);
    if (open == connections.end()) return false;
    if (!QueryLogged(*open->second.file, "SELECT * FROM file_table WHERE filePath = ?1", {WideToUtf8(filePath)},
                     rows))
      return false;
  }
  if (rows.rows.empty()) return false;
  if (const std::string* path = Cell(rows, 0, "filePath")) info.filePath = Utf8ToWide(*path);
  if (const std::string* name = Cell(rows, 0, "fileName")) info.fileName = Utf8ToWide(*name);
  if (const std::string* integrity = Cell(rows, 0, "integrity")) info.integrity = Utf8ToWide(*integrity);
  if (const std::string* size = Cell(rows, 0, "fileSize")) {
    // A size that does not read (a damaged or foreign file) counts as -1,
    // which no file's size equals.
    int64_t value = 0;
    info.fileSize = ReadStoreInteger(*size, value) ? value : -1;
  }
  return true;
}

bool IsModifiedFile(const std::string& scheduleId, const std::wstring& path, int64_t size) {
  const auto registry = CFileDBManager::GetInstance();
  FileDataInfo row;
  if (registry->SelectFileInfo(scheduleId, path, row)) return row.fileSize != size;
  const size_t cut = path.find_last_of(L'/');
  if (cut == std::wstring::npos) return false;
  // A file directly in "/" has "/" as its folder, as the folder rows keep it.
  FileDataInfo folder;
  return registry->SelectFileInfo(scheduleId, cut == 0 ? std::wstring(L"/") : path.substr(0, cut), folder);
}
