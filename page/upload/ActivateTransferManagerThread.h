#pragma once
// CActivateTransferManagerThread: the manager that turns page requests into
// running transfer threads, in the minimal form that the service's start-up
// and control need: its thread pops queued requests until the stop-all
// request (18) arrives. Creating the transfer threads from the requests is
// for the page-driven uploads to fill in.
//
// Ownership: the process-wide pointer holds the manager from its first
// GetInstance for the rest of the process; the service joins `thread` after
// PushStopAll, and the destructor ends and joins it too.
// Concurrency: queueMutex guards requests; `thread` is started by GetInstance
// under a start lock of its own and joined by the service's control handler.
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <deque>

class CActivateTransferManagerThread {
 public:
  // The request that stops every running transfer thread and ends the
  // manager's thread.
  static constexpr int kRequestStopAll = 18;

  // The process-wide manager, made on first use; its thread is started
  // whenever it is not running.
  static boost::shared_ptr<CActivateTransferManagerThread> GetInstance();

  CActivateTransferManagerThread() = default;
  ~CActivateTransferManagerThread();
  CActivateTransferManagerThread(const CActivateTransferManagerThread&) = delete;
  CActivateTransferManagerThread& operator=(const CActivateTransferManagerThread&) = delete;

  // Queues the stop-all request.
  void PushStopAll();

  // The manager's thread; the service joins it when it is joinable.
  boost::thread thread;

 private:
  void Push(int request);
  void Run();

  boost::mutex queueMutex;
  boost::condition_variable queueChanged;
  std::deque<int> requests;
};
