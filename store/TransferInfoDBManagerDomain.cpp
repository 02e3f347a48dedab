// The domain resume list of CTransferInfoDBManager: "domain_table" of the
// shared file "domain". For the domain text of a web page and a user (and,
// when the page names a resume id, for that id and the direction), the last
// persistent transfer such a page started and its file list, so that a page
// of the same site can ask what it may resume, and drop it again.
//
// Every stored value but the transferId is coded with the domain text's
// host as key text, so it reads back only for the site that wrote it; the
// coding is deterministic, so rows are found by coding the asked values the
// same way. The key of a row is the coded form of
//   <domain text>-<user>                          without a resumeId,
//   <domain text>-<user>-<resumeId>-<1|0>         with one (1 = upload),
// the user name in UTF-8 with every single quote doubled (the stored form
// of the user, kept so that files of every version agree).
#include <algorithm>

#include <boost/thread/locks.hpp>

#include "common/StringConvert.h"
#include "store/StoreRowValues.h"
#include "store/StoreStatements.h"
#include "store/TransferInfoDBManager.h"
#include "store/TransferStoreNames.h"
#include "transfer/model/RecordProtection.h"

namespace {

namespace n = store_names;

const std::string kTable = n::TABLE_DOMAIN;

// The host of an "http://" or "https://" domain text (exact case): what
// follows "://" up to the first "/" after it; the empty text for any other.
std::string DomainHost(const std::string& domain) {
  if (domain.rfind("http://", 0) != 0 && domain.rfind("https://", 0) != 0) return std::string();
  const std::string rest = domain.substr(domain.find("://") + 3);
  const size_t slash = rest.find('/');
  return slash == std::string::npos || slash == 0 ? rest : rest.substr(0, slash);
}

std::string UserText(const std::wstring& userName) {
  std::string text;
  for (const char c : WideToUtf8(userName)) {
    text.push_back(c);
    if (c == '\'') text.push_back('\'');
  }
  return text;
}

const char* DirectionText(bool isUpload) { return isUpload ? "1" : "0"; }

// The condition of a select or delete and its bound values; false when a
// value cannot be coded (it would match nothing, or the wrong rows).
bool DomainCondition(const std::string& domain, const std::string& resumeId, const std::wstring& userName,
                     bool isUpload, std::string& condition, std::vector<SqlValue>& bound) {
  const std::string host = DomainHost(domain);
  const std::string user = UserText(userName);
  const auto coded = [&](const std::string& text, std::string& out) {
    out = EncryptRecordString(host, text);
    return !out.empty() || text.empty();
  };
  std::string key, codedResumeId, codedHost, codedUser;
  const int64_t direction = isUpload ? 1 : 0;
  if (resumeId.empty()) {
    if (!coded(domain + "-" + user, key)) return false;
    condition = std::string(n::COLUMN_DOMAIN) + " = ?1 AND " + n::COLUMN_IS_UPLOAD + " = ?2";
    bound = {key, SqlValue::Integer(direction)};
    return true;
  }
  if (!coded(resumeId, codedResumeId) || !coded(host, codedHost) || !coded(user, codedUser)) return false;
  condition = std::string(n::COLUMN_RESUME_ID) + " = ?1 AND " + n::COLUMN_SITE + " = ?2 AND " + n::COLUMN_IS_UPLOAD +
              " = ?3 AND " + n::COLUMN_USER_NAME + " = ?4";
  bound = {codedResumeId, codedHost, SqlValue::Integer(direction), codedUser};
  return true;
}

// The transferIds the rows of a one-column query name, each once, other
// than `except`.
std::vector<std::string> TransferIdsOf(const SqlRows& rows, const std::string& except) {
  std::vector<std::string> ids;
  for (const auto& row : rows.rows) {
    const std::string id = row.empty() ? std::string() : row[0].value_or(std::string());
    if (!id.empty() && id != except && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

}  // namespace

bool CTransferInfoDBManager::UpsertDomainInfo(std::string domain, std::string transferId, std::wstring fileList,
                                              std::string resumeId, std::wstring userName, bool isUpload) {
  // The transfer the row named before, which it no longer names after.
  std::vector<std::string> replaced;
  {
    boost::lock_guard<boost::mutex> lock(domainMutex);
    if (!domainDB.IsOpen() || domain.empty()) return false;
    if (!CheckTransferId("UpsertDomainInfo", transferId)) return false;
    const std::string host = DomainHost(domain);
    const std::string user = UserText(userName);
    std::string keyText = domain + "-" + user;
    if (!resumeId.empty()) keyText += "-" + resumeId + "-" + DirectionText(isUpload);
    StoreRowValues values(host);
    values.CodedString(n::COLUMN_DOMAIN, keyText);
    values.Plain(n::COLUMN_TRANSFER_ID, transferId);
    values.Coded(n::COLUMN_FILE_INFO, fileList);
    values.CodedString(n::COLUMN_RESUME_ID, resumeId);
    values.CodedString(n::COLUMN_SITE, host);
    values.Flag(n::COLUMN_IS_UPLOAD, isUpload);
    values.CodedString(n::COLUMN_USER_NAME, user);
    if (values.Failed() != nullptr) {
      WriteStoreErrorLog(std::string("UpsertDomainInfo ") + transferId + ": " + values.Failed() +
                         " cannot be protected; the resume entry is not stored");
      return false;
    }
    std::vector<SqlValue> bound;
    const std::string upsert = values.UpsertStatement(kTable, n::COLUMN_DOMAIN, {n::COLUMN_DOMAIN}, bound);
    SqlRows rows;
    if (QueryLogged(domainDB,
                    "SELECT " + std::string(n::COLUMN_TRANSFER_ID) + " FROM " + kTable + " WHERE " +
                        n::COLUMN_DOMAIN + " = ?1",
                    {bound.front()}, rows))
      replaced = TransferIdsOf(rows, transferId);
    if (!ExecuteLogged(domainDB, upsert, bound)) return false;
  }
  for (const std::string& id : replaced) NotifyStateRemoved(id);
  return true;
}

bool CTransferInfoDBManager::SelectDomainInfo(std::string domain, std::string& transferId, std::wstring& fileList,
                                              std::string resumeId, std::wstring userName, bool isUpload) {
  boost::lock_guard<boost::mutex> lock(domainMutex);
  if (!domainDB.IsOpen() || domain.empty()) return false;
  std::string condition;
  std::vector<SqlValue> bound;
  if (!DomainCondition(domain, resumeId, userName, isUpload, condition, bound)) return false;
  SqlRows rows;
  if (!QueryLogged(domainDB, "SELECT * from " + kTable + " WHERE " + condition + " ORDER BY rowid", bound, rows))
    return false;
  const std::string host = DomainHost(domain);
  const int idColumn = rows.Find(n::COLUMN_TRANSFER_ID);
  const int fileInfoColumn = rows.Find(n::COLUMN_FILE_INFO);
  bool found = false;
  // Should several rows match, the last one stands.
  for (const auto& row : rows.rows) {
    const std::string id = idColumn >= 0 && row[idColumn] ? *row[idColumn] : std::string();
    // The id goes back to the page and on into the transfer's folder name.
    if (!CheckTransferId("SelectDomainInfo", id)) continue;
    transferId = id;
    if (fileInfoColumn >= 0 && row[fileInfoColumn]) fileList = DecryptRecordText(host, *row[fileInfoColumn]);
    found = true;
  }
  return found;
}

bool CTransferInfoDBManager::DeleteDomainInfo(std::string domain, std::string resumeId, std::wstring userName,
                                              bool isUpload) {
  return DeleteDomainRows(domain, resumeId, userName, isUpload, nullptr);
}

bool CTransferInfoDBManager::DeleteDomainInfoOfTransfer(std::string domain, std::string resumeId,
                                                        std::wstring userName, bool isUpload,
                                                        std::string transferId) {
  return DeleteDomainRows(domain, resumeId, userName, isUpload, &transferId);
}

bool CTransferInfoDBManager::DeleteDomainRows(const std::string& domain, const std::string& resumeId,
                                              const std::wstring& userName, bool isUpload,
                                              const std::string* transferId) {
  std::vector<std::string> deleted;
  {
    boost::lock_guard<boost::mutex> lock(domainMutex);
    if (!domainDB.IsOpen()) return false;
    std::string condition;
    std::vector<SqlValue> bound;
    if (!DomainCondition(domain, resumeId, userName, isUpload, condition, bound)) {
      WriteStoreErrorLog("DeleteDomainInfo: the resume entry's values cannot be protected; nothing is deleted");
      return false;
    }
    if (transferId != nullptr) {
      // The transferId is kept plain.
      bound.push_back(*transferId);
      condition += std::string(" AND ") + n::COLUMN_TRANSFER_ID + " = ?" + std::to_string(bound.size());
    }
    SqlRows rows;
    if (QueryLogged(domainDB, "SELECT " + std::string(n::COLUMN_TRANSFER_ID) + " FROM " + kTable + " WHERE " + condition,
                    bound, rows))
      deleted = TransferIdsOf(rows, std::string());
    if (!ExecuteLogged(domainDB, "DELETE FROM " + kTable + " WHERE " + condition, bound)) return false;
  }
  for (const std::string& id : deleted) NotifyStateRemoved(id);
  return true;
}
