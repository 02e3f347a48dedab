#pragma once
// CSendRelayFileSliceManager: the relay slice notifier. It owns one sender
// (notify/SendRelayFileSliceThread.h) per relayed transfer and a small
// store of its own, "<root>/transferInfo/relayFileSlice" with
// "relayFileSlice_table", one row per relayed transfer (its relay URL kept
// protected, whether the server accepted "startDownload", whether the
// upload has ended), so that unfinished transfers resume after a restart.
//
// Ownership: the process-wide pointer holds the notifier from GetInstance
// until ReleaseInstance, which stops and joins every sender. The table holds
// the senders, ended ones too, until the notifier goes.
//
// Concurrency: any thread may call the public operations. dbMutex guards
// the store's connection, tableMutex the sender table; they are never held
// together. The stop flag is set before the table is walked at a stop, and
// a sender is started only under tableMutex with the flag clear, so every
// started sender is joined.
#include <atomic>
#include <map>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "notify/SendRelayFileSliceThread.h"
#include "store/SqliteFile.h"

class CSendRelayFileSliceManager : public boost::enable_shared_from_this<CSendRelayFileSliceManager> {
 public:
  static boost::shared_ptr<CSendRelayFileSliceManager> GetInstance();
  // Stops every sender and empties the process-wide pointer.
  static void ReleaseInstance();

  CSendRelayFileSliceManager() = default;
  ~CSendRelayFileSliceManager();
  CSendRelayFileSliceManager(const CSendRelayFileSliceManager&) = delete;
  CSendRelayFileSliceManager& operator=(const CSendRelayFileSliceManager&) = delete;

  // Sets the stop flag, stops every sender and joins their threads.
  void Stop();

  // Opens the store below the folder (UTF-8) and creates its table when
  // missing; false when it cannot be opened or the table not made.
  bool OpenRelayFileSliceDB(const std::string& rootFolder);
  // The transfer's row with its URL, started and finish cleared; true and
  // nothing stored for an empty URL; false when the store is not open, the
  // URL cannot be protected or the statement fails.
  bool ReplaceRelayFileSlice(const std::string& transferId, const std::wstring& url);
  bool SetRelayFileSliceStarted(const std::string& transferId);
  bool SetRelayFileSliceFinish(const std::string& transferId);
  bool DeleteRelayFileSlice(const std::string& transferId);
  // True when the transfer's row says started.
  bool IsRelayFileSliceStarted(const std::string& transferId);
  // Starts a sender for every stored row; a sender already running for a
  // transfer is left as it is. False when the store is not open or cannot
  // be read.
  bool LoadRelayFileSlices();

  // Registers the transfer's sender (new, with that finish flag) or sets the
  // finish flag of the one it has, starts it when it has no thread yet and,
  // with finish, wakes it.
  void AddRelayFileSlice(const std::string& transferId, const std::wstring& url, bool finish);
  // Puts a loaded sender in the table and starts it.
  void AddSendThread(const boost::shared_ptr<CSendRelayFileSliceThread>& sender);

  // The transfer's sender, or empty (tests).
  boost::shared_ptr<CSendRelayFileSliceThread> FindSender(const std::string& transferId);

 private:
  std::atomic<bool> stopFlag{false};

  boost::mutex dbMutex;
  CSqliteFile sliceFile;  // dbMutex

  boost::mutex tableMutex;
  std::map<std::string, boost::shared_ptr<CSendRelayFileSliceThread>> senders;  // tableMutex
};
