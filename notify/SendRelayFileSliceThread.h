#pragma once
// CSendRelayFileSliceThread: the relay slice sender of one relayed transfer.
// Its thread first asks the relay server to start the transfer's download
// ("startDownload") until the server accepts, then, at most a second apart,
// posts the files and slices the upload has finished since the last accepted
// message ("addDownloadFiles", from the transfer's sendRelayFileSlice rows,
// which are deleted once posted). Once the upload has ended (the finish
// flag), the messages say "_finish" "true"; when such a message has been
// accepted and no row is left, the transfer's relay row and its
// sendRelayFileSlice file are removed and the thread ends. A stop leaves
// both for the next start.
//
// Ownership: held through shared pointers by the notifier's table; the
// thread uses the object, so the destructor stops and joins it first. The
// notifier is held weakly: the sender never keeps it alive.
//
// Concurrency: any thread may set the finish flag, wake or stop the sender.
// finishMutex guards the finish flag; wakeMutex guards the stop and wake
// flags and is held while the thread looks at them before it waits, so a
// wake or stop is never lost. The started flag belongs to the thread.
// threadMutex guards the thread handle.
#include <atomic>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/weak_ptr.hpp>

namespace boost {
class thread;
}

class CSendRelayFileSliceManager;

class CSendRelayFileSliceThread {
 public:
  CSendRelayFileSliceThread(boost::weak_ptr<CSendRelayFileSliceManager> manager, std::string transferId,
                            std::wstring url, bool started, bool finish);
  // Stops and joins the thread.
  ~CSendRelayFileSliceThread();
  CSendRelayFileSliceThread(const CSendRelayFileSliceThread&) = delete;
  CSendRelayFileSliceThread& operator=(const CSendRelayFileSliceThread&) = delete;

  // Starts the sender's thread when it has none; true when it has one
  // afterwards. A second call does nothing.
  bool Start();
  // Makes the thread's next pass begin now.
  void Wake();
  void SetFinish(bool finish);
  bool IsFinish() const;
  // Sets the stop flag and wakes the thread; a running request is aborted.
  void SetStop();
  bool IsStop();
  // Joins the thread when there is one.
  void Join();
  // Whether the thread was started and has not ended.
  bool IsRunning();

  const std::string& GetTransferId() const { return transferId; }

 private:
  void Entry();
  // Waits up to a second, unless woken or stopped first.
  void WaitForPass();
  // One message; true when the server accepted it.
  bool SendMessage(const std::string& action, const std::string* fileList, bool finish);

  const boost::weak_ptr<CSendRelayFileSliceManager> manager;
  const std::string transferId;
  const std::wstring url;
  bool started;  // the thread's

  mutable boost::shared_mutex finishMutex;
  bool finish;  // finishMutex

  boost::mutex wakeMutex;
  boost::condition_variable wakeCondition;
  bool stopFlag = false;  // wakeMutex
  bool woken = false;     // wakeMutex

  std::atomic<bool> stopRequested{false};  // a copy of stopFlag for the request's abort test
  std::atomic<bool> ended{false};

  boost::mutex threadMutex;
  boost::shared_ptr<boost::thread> thread;  // threadMutex
};
