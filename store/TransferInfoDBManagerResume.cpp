// The download resume records of CTransferInfoDBManager: the shared file
// "downloadResumeFileInfo" lists, per file identity (the site that asked,
// the file's name, its target folder and its size), the partial files that
// transfers left, so that a later download of the same file continues one
// of them instead of starting anew, whatever transfer it belongs to.
//
// A row's value is a compact JSON object keyed by partial-file path; each
// member is {"transferId","uniqueId","rowId","velotraFilePath","insertTime"}
// in that order, all strings. The release operations find their rows with a
// LIKE search on that text, so the text form is part of the file format:
// no blanks, and only '"', '\' and control characters escaped.
//
// What is read back from this file is not trusted further than the file: a
// transferId that is not one plain folder name (it names the earlier
// transfer's store folder), or a partial file that does not lie in the
// asking file's download folder, makes its entry unusable (with a log line),
// and nothing is looked up outside that folder. A rowId names no file or
// folder: it is only ever matched as the text it is, in bound statements.
#include <ctime>
#include <filesystem>

#include <boost/thread/locks.hpp>
#include <rapidjson/document.h>

#include "common/BoundedJson.h"
#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "common/VeloJsonWriter.h"
#include "store/StoreStatements.h"
#include "store/TransferInfoDBManager.h"
#include "store/TransferStoreNames.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"

namespace {

namespace n = store_names;

const std::string kTable = n::TABLE_DOWNLOAD_RESUME_FILE_INFO;

// Member names of one entry, in the order they are written.
constexpr char kEntryTransferId[] = "transferId";
constexpr char kEntryUniqueId[] = "uniqueId";
constexpr char kEntryRowId[] = "rowId";
constexpr char kEntryVelotraFilePath[] = "velotraFilePath";
constexpr char kEntryInsertTime[] = "insertTime";

// The escape character of the LIKE searches: "%" and "_" in a path are
// letters, not wildcards.
constexpr char kLikeEscape = '!';

// Today's UTC date as the number YYYYMMDD.
int TodayUtc() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  return (parts.tm_year + 1900) * 10000 + (parts.tm_mon + 1) * 100 + parts.tm_mday;
}

// The compact text of a string as it stands between the quotes of the JSON
// value (the same writer that writes the value escapes it).
std::string JsonStringBody(const std::string& text) {
  rapidjson::Value value(rapidjson::StringRef(text.data(), text.size()));
  std::string quoted = VeloJsonText(value);
  return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : std::string();
}

// "%<text>%" for LIKE ... ESCAPE, with the wildcards and the escape
// character of text taken literally.
std::string ContainsPattern(const std::string& text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == kLikeEscape) pattern += kLikeEscape;
    pattern += c;
  }
  return pattern + "%";
}

// A member of an entry as text; empty when missing or not a string.
std::string EntryText(const rapidjson::Value& entry, const char* name) {
  if (!entry.IsObject()) return {};
  const auto found = entry.FindMember(name);
  if (found == entry.MemberEnd() || !found->value.IsString()) return {};
  return std::string(found->value.GetString(), found->value.GetStringLength());
}

// A stored value as an object; false when it does not parse or is no object.
bool ParseResumeValue(const std::string& text, rapidjson::Document& value) {
  return !text.empty() && ParseBoundedJson(text, value) && value.IsObject();
}

// True when path (UTF-8) lies inside the folder: absolute, without "." or
// ".." parts, and below the folder also once links are followed.
bool LiesInFolder(const std::string& path, const std::wstring& folder) {
  namespace fs = std::filesystem;
  if (folder.empty() || path.empty() || path.front() != '/') return false;
  for (const auto& part : fs::path(path))
    if (part == "." || part == "..") return false;
  std::wstring root = NormalizeFolderPath(folder);
  if (root.empty()) return false;
  if (root.back() != L'/') root.push_back(L'/');
  const std::wstring target = NormalizeFolderPath(Utf8ToWide(path));
  return target.size() > root.size() && target.compare(0, root.size(), root) == 0;
}

// A failed select, insert or update: the statement, then SQLite's message.
bool QueryResume(CSqliteFile& db, const std::string& sql, const std::vector<SqlValue>& values, SqlRows& rows) {
  std::string error;
  if (db.Query(sql, values, rows, &error)) return true;
  WriteStoreErrorLog(sql);
  WriteStoreErrorLog(error);
  return false;
}

bool UpdateResume(CSqliteFile& db, const std::string& sql, const std::vector<SqlValue>& values) {
  std::string error;
  if (db.Execute(sql, values, &error)) return true;
  WriteStoreErrorLog(sql);
  WriteStoreErrorLog(error);
  return false;
}

// Writes a changed value back to its row: an empty object deletes the row.
// A failure is logged; the caller goes on.
void WriteBackResumeRow(CSqliteFile& db, const std::string& key, const rapidjson::Value& value) {
  const std::string text = VeloJsonText(value);
  if (text == "{}") {
    ExecuteLogged(db, "DELETE FROM " + kTable + " WHERE " + n::COLUMN_UUID + " = ?1", {key});
    return;
  }
  UpdateResume(db, "UPDATE " + kTable + " SET " + n::COLUMN_VALUE + " = ?1 WHERE " + n::COLUMN_UUID + " = ?2",
               {text, key});
}

// The rows whose value holds text (as the JSON stores it); false when the
// query fails or finds none.
bool FindResumeRows(CSqliteFile& db, const std::string& text, SqlRows& rows) {
  return QueryResume(db,
                     "SELECT " + std::string(n::COLUMN_UUID) + ", " + n::COLUMN_VALUE + " from " + kTable + " WHERE " +
                         n::COLUMN_VALUE + " LIKE ?1 ESCAPE '" + kLikeEscape + "'",
                     {ContainsPattern(text)}, rows) &&
         !rows.rows.empty();
}

}  // namespace

std::string CTransferInfoDBManager::DownloadResumeKey(const std::string& domain, const CDownloadFileInfo& file) {
  return domain + "-" + WideToUtf8(file.GetFileName()) + "-" + WideToUtf8(file.GetDownloadPath()) + "-" +
         std::to_string(file.GetOrigFileSize());
}

std::string CTransferInfoDBManager::SelectResumeValue(const std::string& key) {
  SqlRows rows;
  if (!QueryResume(resumeDB,
                   "SELECT " + std::string(n::COLUMN_VALUE) + " from " + kTable + " WHERE " + n::COLUMN_UUID + " = ?1",
                   {key}, rows) ||
      rows.rows.empty())
    return {};
  const auto& value = rows.rows.back()[0];
  return value ? *value : std::string();
}

std::string CTransferInfoDBManager::SelectDownloadResumeFileInfo(std::string domain,
                                                                 boost::shared_ptr<CDownloadFileInfo> file) {
  if (!file) return {};
  boost::shared_lock<boost::shared_mutex> lock(resumeLock);
  if (!resumeDB.IsOpen()) return {};
  return SelectResumeValue(DownloadResumeKey(domain, *file));
}

bool CTransferInfoDBManager::InsertDownloadResumeFileInfo(std::string transferId, std::string domain,
                                                          boost::shared_ptr<CDownloadFileInfo> file) {
  if (!file) return false;
  boost::unique_lock<boost::shared_mutex> lock(resumeLock);
  if (!resumeDB.IsOpen()) return false;
  if (!CheckTransferId("InsertDownloadResumeFileInfo", transferId)) return false;
  // A partial file whose name the download folder refuses is never recorded.
  const std::string path = WideToUtf8(file->GetVelotraFilePath());
  if (path.empty()) {
    WriteStoreErrorLog("InsertDownloadResumeFileInfo " + transferId + ": the file " + file->GetUniqueId() +
                       " has no partial file in its download folder; nothing is recorded");
    return false;
  }
  const std::string key = DownloadResumeKey(domain, *file);
  const int today = TodayUtc();

  rapidjson::Document value;
  if (!ParseResumeValue(SelectResumeValue(key), value)) value.SetObject();
  auto& allocator = value.GetAllocator();
  value.RemoveMember(path.c_str());
  rapidjson::Value entry(rapidjson::kObjectType);
  const auto text = [&allocator](const std::string& s) { return rapidjson::Value(s.c_str(), s.size(), allocator); };
  entry.AddMember(rapidjson::StringRef(kEntryTransferId), text(transferId), allocator);
  entry.AddMember(rapidjson::StringRef(kEntryUniqueId), text(file->GetUniqueId()), allocator);
  entry.AddMember(rapidjson::StringRef(kEntryRowId), text(file->GetRowId()), allocator);
  entry.AddMember(rapidjson::StringRef(kEntryVelotraFilePath), text(path), allocator);
  entry.AddMember(rapidjson::StringRef(kEntryInsertTime), text(std::to_string(today)), allocator);
  value.AddMember(text(path), entry, allocator);

  const std::string json = VeloJsonText(value);
  // An existing row keeps the date of its first insert.
  return UpdateResume(resumeDB,
                      "INSERT INTO " + kTable + "(" + n::COLUMN_UUID + ", " + n::COLUMN_VALUE + ", " +
                          n::COLUMN_INSERT_TIME + ") values(?1, ?2, ?3) ON CONFLICT(" + n::COLUMN_UUID +
                          ") DO UPDATE SET " + n::COLUMN_VALUE + " = ?2 WHERE " + n::COLUMN_UUID + " = ?1",
                      {key, json, SqlValue::Integer(today)});
}

bool CTransferInfoDBManager::DeleteDownloadResumeFileInfoEntry(std::string domain,
                                                               boost::shared_ptr<CFileInfoList> fileList,
                                                               boost::shared_ptr<CDownloadFileInfo> file,
                                                               std::string& transferId, std::string& rowId) {
  if (!file) return false;
  boost::unique_lock<boost::shared_mutex> lock(resumeLock);
  if (!resumeDB.IsOpen()) return false;
  const std::string key = DownloadResumeKey(domain, *file);
  rapidjson::Document value;
  if (!ParseResumeValue(SelectResumeValue(key), value)) return false;

  const std::wstring downloadFolder = file->GetDownloadPath();
  const std::string uniqueId = file->GetUniqueId();
  bool found = false;
  bool changed = false;
  for (auto member = value.MemberBegin(); member != value.MemberEnd();) {
    const std::string path(member->name.GetString(), member->name.GetStringLength());
    if (path.empty()) {
      ++member;
      continue;
    }
    if (!LiesInFolder(path, downloadFolder)) {
      WriteStoreErrorLog("DeleteDownloadResumeFileInfoEntry: refused the partial file \"" + path +
                         "\", which is not in the download folder \"" + WideToUtf8(downloadFolder) + "\"");
      ++member;
      continue;
    }
    std::error_code error;
    const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, error));
    if (!exists || error) {
      // The partial file is gone: RemoveMember moves the last member here,
      // which is examined next.
      member = value.RemoveMember(member);
      changed = true;
      continue;
    }
    const std::string entryUniqueId = EntryText(member->value, kEntryUniqueId);
    if (entryUniqueId != uniqueId && fileList && fileList->HasFileInfo(entryUniqueId)) {
      // The partial file of another file of this job.
      ++member;
      continue;
    }
    const std::string entryTransferId = EntryText(member->value, kEntryTransferId);
    if (!IsPlainFolderName(entryTransferId)) {
      WriteStoreErrorLog("DeleteDownloadResumeFileInfoEntry: refused the entry of \"" + path +
                         "\", whose transferId is not one plain folder name");
      ++member;
      continue;
    }
    transferId = entryTransferId;
    rowId = EntryText(member->value, kEntryRowId);
    found = true;
    break;
  }
  if (changed) WriteBackResumeRow(resumeDB, key, value);
  return found;
}

bool CTransferInfoDBManager::DeleteDownloadResumeFileInfoByUniqueId(std::wstring path, std::string uniqueId) {
  boost::unique_lock<boost::shared_mutex> lock(resumeLock);
  if (!resumeDB.IsOpen()) return false;
  const std::string partialFile = WideToUtf8(path);
  SqlRows rows;
  if (!FindResumeRows(resumeDB, JsonStringBody(partialFile), rows)) return false;
  for (const auto& row : rows.rows) {
    if (!row[0] || !row[1]) continue;
    rapidjson::Document value;
    if (!ParseResumeValue(*row[1], value)) continue;
    // LIKE also matches rows that only resemble the path: the exact key decides.
    const auto member = value.FindMember(partialFile.c_str());
    if (member == value.MemberEnd() || EntryText(member->value, kEntryUniqueId) == uniqueId) continue;
    value.RemoveMember(member);
    WriteBackResumeRow(resumeDB, *row[0], value);
  }
  return true;
}

bool CTransferInfoDBManager::DeleteDownloadResumeFileInfoByTransferId(std::string transferId) {
  boost::unique_lock<boost::shared_mutex> lock(resumeLock);
  if (!resumeDB.IsOpen()) return false;
  if (!CheckTransferId("DeleteDownloadResumeFileInfoByTransferId", transferId)) return false;
  SqlRows rows;
  if (!FindResumeRows(resumeDB,
                      "\"" + std::string(kEntryTransferId) + "\":\"" + JsonStringBody(transferId) + "\"", rows))
    return false;
  for (const auto& row : rows.rows) {
    if (!row[0] || !row[1]) continue;
    rapidjson::Document value;
    if (!ParseResumeValue(*row[1], value)) continue;
    for (auto member = value.MemberBegin(); member != value.MemberEnd();) {
      if (EntryText(member->value, kEntryTransferId) == transferId)
        member = value.RemoveMember(member);
      else
        ++member;
    }
    WriteBackResumeRow(resumeDB, *row[0], value);
  }
  return true;
}
