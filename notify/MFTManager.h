#pragma once
// CMFTManager: the MFT notifier, in the form that the service and the
// transfer threads need so far. It owns the MFT message store (the message
// file "mftInfo" and the property file "propertyDataInfo" below "<data
// folder>/mftInfo"), keeps the messages that jobs queue and the settings
// they register there, and counts the messages left when asked to retry
// them. The poller and the senders that reach the MFT server are still to
// come: until then no transfer has a sender, and the stored messages wait
// for one.
//
// Ownership: the process-wide pointer holds the notifier from GetInstance
// until ReleaseInstance.
// Concurrency: the store has its own locks; stopFlag is atomic.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <string>
#include <utility>
#include <vector>

#include "notify/MFTInfoDBManager.h"

class CMFTTransferInfo;
class CPropertyDataBase;

class CMFTManager {
 public:
  // The process-wide notifier, made on first use; making it opens its stores
  // below the configured data folder.
  static boost::shared_ptr<CMFTManager> GetInstance();
  // Sets the stop flag and empties the process-wide pointer.
  static void ReleaseInstance();

  CMFTManager();
  CMFTManager(const CMFTManager&) = delete;
  CMFTManager& operator=(const CMFTManager&) = delete;

  // Queues again every message left in the store of a transfer with
  // settings; returns how many there are.
  int RetryAllMftTransfer();

  // Keeps one message of the transfer (its action code and JSON text) for
  // the transfer's sender. Without contents it only asks for the sender to
  // exist, which then sends what is stored. False when a message could not
  // be stored.
  bool AddMFTInfo(int action, const std::wstring& contents, const std::string& transferId);
  // Stores the message (its JSON text as WriteJson left it; a server-info
  // message with its file's unique id) for the transfer's sender.
  bool InsertMFTInfo(const boost::shared_ptr<CMFTTransferInfo>& message);
  // Registers the transfer's job settings for its sender (the MFT server
  // URL, cookie, session id, origin and referer protected). flag: reserved,
  // the jobs pass 0.
  bool SavePropertyData(const boost::shared_ptr<CPropertyDataBase>& options, const std::string& transferId,
                        int flag);
  bool SavePropertyData(bool transferError, const std::string& transferId,
                        const boost::shared_ptr<CPropertyDataBase>& options);
  // Lets the transfer's sender drain its stored queue and end (nothing while
  // no sender runs).
  void SetEnableSend(const std::string& transferId, bool enable);
  // Whether a sender runs for the transfer.
  bool ExistTransferThread(const std::string& transferId);
  // The stored messages of the transfer outside idxList (0 when the store
  // is not open).
  int GetMFTInfoCount(const std::string& transferId, const std::string& idxList = std::string());
  // The stored messages of the transfer as (action, contents), oldest first.
  std::vector<std::pair<int, std::wstring>> SelectMFTInfo(const std::string& transferId);
  // The message store, which the senders use directly.
  CMFTInfoDBManager& GetStore() { return store; }

 private:
  CMFTInfoDBManager store;
  std::atomic<bool> stopFlag{false};
};
