#pragma once
// CMFTManager: the MFT notifier, in the minimal form that the service and
// the transfer threads need. It opens its two stores below "<data
// folder>/mftInfo" (the message file "mftInfo" and the property file
// "propertyDataInfo") with their tables, keeps the messages that jobs queue
// and the settings they register there, and counts the messages left when
// asked to retry them. The poller and the senders that reach the MFT server
// are for the notification services to fill in: until then no transfer has
// a sender, and the stored messages wait for one.
//
// Ownership: the process-wide pointer holds the notifier from GetInstance
// until ReleaseInstance.
// Concurrency: storeMutex guards both files; stopFlag is atomic.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <string>
#include <utility>
#include <vector>
#include <boost/thread/mutex.hpp>

#include "store/SqliteFile.h"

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

  // Queues again every message left in the store; returns how many there
  // are (-1 when the store is not open).
  int RetryAllMftTransfer();

  // Keeps one message of the transfer (its action code and JSON text) for
  // the transfer's sender. Without contents it only asks for the sender to
  // exist, which then sends what is stored. False when a message could not
  // be stored.
  bool AddMFTInfo(int action, const std::wstring& contents, const std::string& transferId);
  // Registers the transfer's job settings for its sender. Stored with the
  // cookie, session id and proxy password masked: the settings file is not
  // a place for secrets. flag: reserved, the jobs pass 0.
  bool SavePropertyData(const boost::shared_ptr<CPropertyDataBase>& options, const std::string& transferId,
                        int flag);
  // Lets the transfer's sender drain its stored queue and end (nothing while
  // no sender runs).
  void SetEnableSend(const std::string& transferId, bool enable);
  // Whether a sender runs for the transfer.
  bool ExistTransferThread(const std::string& transferId);
  // The stored messages of the transfer (-1 when the store is not open).
  int GetMFTInfoCount(const std::string& transferId);
  // The stored messages of the transfer as (action, contents), oldest first.
  std::vector<std::pair<int, std::wstring>> SelectMFTInfo(const std::string& transferId);

 private:
  std::atomic<bool> stopFlag{false};
  boost::mutex storeMutex;
  CSqliteFile messageFile;
  CSqliteFile propertyFile;
};
