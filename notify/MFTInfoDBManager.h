#pragma once
// The MFT message store: the messages a transfer has queued for the MFT
// server and not yet delivered, and the settings to deliver them with, kept
// across restarts in two SQLite files of the folder "mftInfo" under the log
// folder:
//   "mftInfo"          mft_main_table, one row per message (idx ascending,
//                      never reused; contents protected),
//   "propertyDataInfo" mft_propertyData_table, one settings row per
//                      transfer (MFT server URL, cookie, session id, origin
//                      and referer protected).
// Protected columns use the stores' column codec keyed by the row's
// transferId; a value that cannot be protected fails its write, so nothing
// is stored in clear. Every statement binds its values; the only text put
// into a statement is an idx list of the queue's own form, checked first.
//
// Ownership: a member of the MFT manager; owns both connections and closes
// them on destruction. A file that failed to open stays closed, and every
// operation on it returns false, an empty list, 0 or an empty pointer.
//
// Locks (never both at once):
//   messageLock: every use of the message file; SelectMFTInfo decodes its
//     rows after letting it go.
//   propertyLock: the property file; shared by the two reads, exclusive for
//     the rest.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "store/SqliteFile.h"

class CMFTTransferInfo;
class CPropertyDataBase;

// One stored message read back.
class CMFTInfo {
 public:
  // Stores one column of a result row by its name; other names (isEnableSend
  // among them) are ignored. The texts of contents, fileList and
  // virtualFileList arrive decoded, as UTF-8.
  void SetColumn(const char* name, const char* value);
  // The MFT action name the sender posts; empty for an action without one.
  std::wstring GetActionName() const;

  int32_t idx = 0;
  std::string transferId;
  int32_t action = 0;
  std::wstring contents;
  std::wstring fileList;
  std::wstring virtualFileList;
  std::string fileId;
  int32_t sendFailureCount = 0;  // counted by the sender, not stored
};

class CMFTInfoDBManager {
 public:
  CMFTInfoDBManager() = default;
  ~CMFTInfoDBManager() = default;
  CMFTInfoDBManager(const CMFTInfoDBManager&) = delete;
  CMFTInfoDBManager& operator=(const CMFTInfoDBManager&) = delete;

  // Open "<root>/mftInfo/mftInfo" / ".../propertyDataInfo" (folder 0700,
  // files 0600) and make their tables, adding the columns of later versions.
  // On an open file only the table statements run again.
  bool OpenMFTInfoDB(const std::string& root);
  bool OpenPropertyDataDB(const std::string& root);

  // Stores one message: its action, transferId and JSON text (protected),
  // with isEnableSend 1 and, for a server-info message, its file's unique id.
  bool InsertMFTInfo(const boost::shared_ptr<CMFTTransferInfo>& message);
  bool DeleteMFTInfo(int idx);
  // Up to limit rows of the transfer in idx order (limit < 0: all), without
  // those of idxList (CMFTInfoQueue::GetQueuedIdxList's form; any other text
  // gives nothing and an error-log line). A row whose stored contents no
  // longer decode can never be delivered: it is deleted, with an error-log
  // line. When the codec cannot work at all nothing is read or deleted.
  std::vector<boost::shared_ptr<CMFTInfo>> SelectMFTInfo(int limit, const std::string& transferId,
                                                         const std::string& idxList);
  // The rows of the transfer outside idxList; 0 on an error.
  int CountMFTInfo(const std::string& transferId, const std::string& idxList);

  bool ReplacePropertyData(bool transferError, const std::string& transferId,
                           const boost::shared_ptr<CPropertyDataBase>& options);
  bool UpdateTransferError(bool transferError, const std::string& transferId);
  bool DeletePropertyData(const std::string& transferId);
  // New options with the stored settings over the defaults; empty when the
  // transfer has no row.
  boost::shared_ptr<CPropertyDataBase> SelectPropertyData(const std::string& transferId);
  // The transfers with a settings row.
  std::deque<std::string> SelectPropertyTransferIds();

  // Whether idxList is empty or exactly the queue's form: quoted decimal
  // integers separated by commas ("'3','7','12'").
  static bool IsIdxList(const std::string& idxList);

 private:
  // " AND idx NOT IN(<idxList>)" or nothing; false (logged) for a list of
  // another form.
  static bool NotInClause(const std::string& idxList, std::string& clause);

  boost::mutex messageLock;
  CSqliteFile messageFile;  // messageLock
  boost::shared_mutex propertyLock;
  CSqliteFile propertyFile;  // propertyLock
};
