#pragma once
// CTransferInfoDBManager: the transfer state store, in the minimal form that
// the service's start-up and control need. It has the store's life (one
// process-wide instance, Initialize, the cleanup thread, release) and opens
// the four shared files below "<root>/transferInfo" with their tables; the
// records themselves, the per-transfer files and the cleanup round are for
// the transfer state store to fill in.
//
// Ownership: the process-wide pointer holds the store from GetInstance until
// ReleaseInstance; the store closes its files and joins its cleanup thread
// when the last copy goes.
// Concurrency: fileMutex guards the four files; cleanupMutex guards
// stopCleanup and cleanupThread.
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <string>

#include "store/SqliteFile.h"

class CTransferInfoDBManager {
 public:
  // Seconds between two cleanup rounds, and the age after which a record goes.
  static constexpr long kCleanupPeriodSeconds = 86400;
  static constexpr long kCleanupMaxAgeSeconds = 2592000;

  // The process-wide store, made on first use (no file is opened then).
  static boost::shared_ptr<CTransferInfoDBManager> GetInstance();
  // Empties the process-wide pointer.
  static void ReleaseInstance();

  CTransferInfoDBManager() = default;
  ~CTransferInfoDBManager();
  CTransferInfoDBManager(const CTransferInfoDBManager&) = delete;
  CTransferInfoDBManager& operator=(const CTransferInfoDBManager&) = delete;

  // Opens the shared files below rootFolder/"transferInfo" (transfer records,
  // download resume records, domain and relay state) and creates their tables
  // when missing. Every file is tried; true when all four are open.
  bool Initialize();
  // Starts the cleanup thread once per store; later calls do nothing.
  void StartCleanupThread();

  // The folder that holds "transferInfo" (UTF-8), written by the service
  // start-up before Initialize.
  std::string rootFolder;

 private:
  void CleanupThreadProc();

  boost::mutex fileMutex;
  CSqliteFile transferInfoFile;
  CSqliteFile resumeFile;
  CSqliteFile domainFile;
  CSqliteFile relayFile;

  boost::mutex cleanupMutex;
  boost::condition_variable cleanupChanged;
  bool stopCleanup = false;
  boost::thread cleanupThread;
};
