#pragma once
// CMFTManager: the MFT notifier. It owns the MFT message store (the message
// file "mftInfo" and the property file "propertyDataInfo" below "<data
// folder>/mftInfo"), keeps one sender (CMFTTransferThread) per transfer
// that has messages to deliver, and runs a retry poller that, after a
// start, starts senders one at a time for the transfers whose messages are
// still stored.
//
// A page-driven job stores its settings (SavePropertyData), makes sure its
// sender runs (AddMFTInfo(false, false, id)), stores each message
// (InsertMFTInfo) and, at its end, lets the sender finish (SetEnableSend).
//
// Ownership: the process-wide pointer holds the notifier from GetInstance
// until ReleaseInstance; senders' threads hold it while they run.
// Locks, in nesting order: retryListLock, activeLock, wakeMutex; activeLock
// before threadMapLock. A sender that ends takes threadMapLock last,
// holding none of the others.
// StopAllTransferThreads joins after letting threadMapLock go, and no
// sender is registered once the stop was asked, so a poller-started sender
// waiting for activeLock never meets a join under the map lock.
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "notify/MFTInfoDBManager.h"

class CMFTTransferInfo;
class CMFTTransferThread;
class CPropertyDataBase;

class CMFTManager : public boost::enable_shared_from_this<CMFTManager> {
 public:
  // The process-wide notifier, made on first use; making it opens its stores
  // below the configured data folder.
  static boost::shared_ptr<CMFTManager> GetInstance();
  // Stops the poller and every sender and drops the process-wide pointer.
  static void ReleaseInstance();

  CMFTManager();
  ~CMFTManager();
  CMFTManager(const CMFTManager&) = delete;
  CMFTManager& operator=(const CMFTManager&) = delete;

  // Starts the retry poller unless it runs; returns the stored messages of
  // the transfers with settings (for the start-up log).
  int RetryAllMftTransfer();

  // Makes sure the transfer has a registered, running sender and sets its
  // flags; true only when this call started the sender's thread.
  bool AddMFTInfo(bool enableSend, bool retryOwned, std::string transferId);
  // Stores the message for the transfer's sender.
  bool InsertMFTInfo(const boost::shared_ptr<CMFTTransferInfo>& message);
  // Registers the transfer's job settings for its sender.
  bool SavePropertyData(bool transferError, std::string transferId, const boost::shared_ptr<CPropertyDataBase>& options);
  // The registered sender's enable-send flag; nothing without a sender.
  void SetEnableSend(bool enableSend, std::string transferId);
  bool ExistTransferThread(std::string transferId);
  boost::shared_ptr<CMFTTransferThread> FindTransferThread(std::string transferId);
  // The stored messages of the transfer outside idxList.
  int GetMFTInfoCount(std::string transferId, std::string idxList = std::string());
  // The stored messages of the transfer as (action, contents), oldest first.
  std::vector<std::pair<int, std::wstring>> SelectMFTInfo(const std::string& transferId);
  // Hand a transfer back to the poller: at the back / at the front.
  void AddRetryTransferId(std::string transferId);
  void InsertRetryTransferId(std::string transferId);
  // Stops and joins every sender and empties the registry.
  void StopAllTransferThreads();
  // The message store, which the senders use directly.
  CMFTInfoDBManager& GetStore() { return store; }

  // Called by a poller-started sender at its end: clears retrySenderActive
  // and wakes the poller.
  void RetrySenderEnded();
  // Called by a sender at its end: erases its entry when the map lock can be
  // taken at once, the entry is still this sender and it was not started
  // again meanwhile.
  void UnregisterIfFree(const std::string& transferId, CMFTTransferThread* sender);

 private:
  void Entry();
  void WakePoller();

  boost::shared_mutex threadMapLock;
  std::map<std::string, boost::shared_ptr<CMFTTransferThread>> threadMap;  // threadMapLock
  CMFTInfoDBManager store;
  std::atomic<bool> stopRequested{false};
  boost::mutex wakeMutex;
  boost::condition_variable wakeCondition;
  bool wakePending = false;  // wakeMutex: a notification kept for the next wait
  boost::mutex retryListLock;
  std::deque<std::string> retryTransferIds;  // retryListLock
  boost::mutex activeLock;
  bool retrySenderActive = false;  // activeLock
  boost::mutex retryThreadLock;
  boost::shared_ptr<boost::thread> retryThread;  // retryThreadLock
};
