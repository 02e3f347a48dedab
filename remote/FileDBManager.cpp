#include "remote/FileDBManager.h"

#include <boost/filesystem.hpp>
#include <boost/thread/locks.hpp>
#include <vector>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"
#include "store/SqliteFile.h"
#include "store/StoreStatements.h"

namespace {

const StoreColumn kFileColumns[] = {
    {"filePath", store_types::kKeyText}, {"scheduleId", store_types::kText}, {"fileName", store_types::kText},
    {"fileSize", store_types::kInteger}, {"integrity", store_types::kText},
};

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

bool CFileDBManager::OpenFileDataDB(const std::string& scheduleId) {
  if (!IsPlainFolderName(scheduleId) || rootFolder.empty()) return false;
  boost::lock_guard<boost::mutex> lock(storeMutex);
  if (connections.count(scheduleId)) return true;
  auto file = std::make_unique<CSqliteFile>();
  if (!file->OpenFile(JoinPathA(JoinPathA(rootFolder, "fileInfo"), scheduleId), "fileData",
                      CSqliteFile::kOpenReadWriteCreate, CSqliteFile::kServicePragmas) ||
      !CreateStoreTable(*file, "file_table", kFileColumns))
    return false;
  connections.emplace(scheduleId, std::move(file));
  return true;
}

void CFileDBManager::CloseFileDataDB(const std::string& scheduleId) {
  boost::lock_guard<boost::mutex> lock(storeMutex);
  connections.erase(scheduleId);
}

void CFileDBManager::RemoveAllFileData() {
  if (rootFolder.empty()) return;
  namespace fs = boost::filesystem;
  const fs::path folder = fs::path(JoinPathA(rootFolder, "fileInfo"));
  boost::system::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  std::vector<fs::path> schedules;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    CloseFileDataDB(it->path().filename().string());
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
  const auto it = connections.find(scheduleId);
  if (it == connections.end()) return false;
  return ExecuteLogged(*it->second,
                       "INSERT INTO file_table(filePath, scheduleId, fileName, fileSize, integrity) "
                       "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(filePath) DO UPDATE SET scheduleId = ?2, "
                       "fileName = ?3, fileSize = ?4, integrity = ?5",
                       {WideToUtf8(filePath), scheduleId, WideToUtf8(fileName), SqlValue::Integer(fileSize),
                        WideToUtf8(integrity)});
}

bool CFileDBManager::SelectFileInfo(const std::string& scheduleId, const std::wstring& filePath,
                                    FileDataInfo& info) {
  SqlRows rows;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    const auto it = connections.find(scheduleId);
    if (it == connections.end()) return false;
    if (!QueryLogged(*it->second, "SELECT filePath, fileName, fileSize, integrity FROM file_table WHERE filePath = ?1",
                     {WideToUtf8(filePath)}, rows))
      return false;
  }
  if (rows.rows.empty()) return false;
  const auto& row = rows.rows.front();
  if (row[0]) info.filePath = Utf8ToWide(*row[0]);
  if (row[1]) info.fileName = Utf8ToWide(*row[1]);
  if (row[2]) {
    // A size that does not read (a damaged or foreign file) counts as -1,
    // which no file's size equals.
    try {
      info.fileSize = std::stoll(*row[2]);
    } catch (const std::exception&) {
      info.fileSize = -1;
    }
  }
  if (row[3]) info.integrity = Utf8ToWide(*row[3]);
  return true;
}

bool IsModifiedFile(const std::string& scheduleId, const std::wstring& path, int64_t size) {
  const auto registry = CFileDBManager::GetInstance();
  FileDataInfo row;
  if (registry->SelectFileInfo(scheduleId, path, row)) return row.fileSize != size;
  const size_t cut = path.find_last_of(L'/');
  if (cut == std::wstring::npos || cut == 0) return false;
  FileDataInfo folder;
  return registry->SelectFileInfo(scheduleId, path.substr(0, cut), folder);
}
