#include "startup/TrayProgramWatch.h"

#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <map>
#include <set>
#include <vector>

#include "common/StringConvert.h"
#include "page/download/WebpageDownloadTransferThread.h"
#include "page/upload/ActivateTransferManagerThread.h"
#include "platform/ProcessControl.h"
#include "platform/ProcessOwner.h"
#include "service/ComponentLog.h"
#include "service/VelosvcConfig.h"
#include "tray/TrayIdentity.h"
#include "tray/VelotrayManager.h"
#include "tray/WebsocketTrayClient.h"

namespace {

constexpr auto kWatchPeriod = boost::chrono::milliseconds(1000);

boost::mutex watchMutex;
boost::condition_variable watchWake;
bool watchStop = false;                      // watchMutex
boost::shared_ptr<boost::thread> watchThread;  // watchMutex

// Replaces the trays of the replaced program that run for one account.
void ReplaceTraysOf(uid_t uid, const std::vector<pid_t>& trays) {
  std::string name;
  int error = 0;
  if (velo::platform::LookupUserName(uid, name, error) != velo::platform::UserLookup::kFound) {
    // No account to start a new tray for: the old ones are ended all the
    // same, so no process of a replaced program is left.
    for (const pid_t pid : trays) velo::platform::EndProcess(pid, kTerminateTrayWaitMs);
    return;
  }
  const std::wstring account = Utf8ToWide(name);
  std::vector<boost::shared_ptr<CWebpageDownloadTransferThread>> moved;
  for (const auto& job : CActivateTransferManagerThread::GetInstance()->TrayWebpageDownloads())
    if (velo::tray::TrayAccountFor(job->GetUserName()) == account && job->MarkHandOver()) moved.push_back(job);

  for (const pid_t pid : trays) velo::platform::EndProcess(pid, kTerminateTrayWaitMs);
  const boost::shared_ptr<CVelotrayManager> tray = CVelotrayManager::GetInstance();
  for (const auto& [userName, port] : tray->GetTrayPorts())
    if (velo::tray::TrayAccountFor(userName) == account) tray->RemoveTrayPort(userName);
  tray->EnsureTrayRunning(account);
  WriteComponentLogWith([&] {
    return L"velotray replaced for " + account + L": the tray program was updated; " +
           std::to_wstring(moved.size()) + L" page download(s) handed to the new tray\r\n";
  });

  for (const auto& job : moved) job->HandOverAgain();
  // The machine's tray holds the dispatch server's verify key.
  const std::wstring configured = CVelosvcConfig::GetInstance()->GetUserName();
  if (velo::tray::TrayAccountFor(configured) == account) CWebsocketTrayClient::GetInstance()->Connect(configured);
}

void RunWatch() {
  for (;;) {
    {
      boost::unique_lock<boost::mutex> lock(watchMutex);
      watchWake.wait_for(lock, kWatchPeriod, [] { return watchStop; });
      if (watchStop) return;
    }
    CheckTrayProgram();
  }
}

}  // namespace

bool CheckTrayProgram() {
  velo::tray::NoteInstalledTrayProgram();
  std::map<uid_t, std::vector<pid_t>> byAccount;
  for (const auto& [pid, uid] : velo::tray::ReplacedTrayProcesses()) byAccount[uid].push_back(pid);
  for (const auto& [uid, trays] : byAccount) {
    {
      // A stop ends the replacements: what is left is replaced at the next
      // start.
      boost::lock_guard<boost::mutex> lock(watchMutex);
      if (watchStop) break;
    }
    ReplaceTraysOf(uid, trays);
  }
  return !byAccount.empty();
}

void StopTrayProgramWatch() {
  boost::shared_ptr<boost::thread> thread;
  {
    boost::lock_guard<boost::mutex> lock(watchMutex);
    watchStop = true;
    thread.swap(watchThread);
  }
  watchWake.notify_all();
  if (thread && thread->joinable()) thread->join();
}

void StartTrayProgramWatch() {
  StopTrayProgramWatch();
  // The program as it is now: what replaces it later is an update.
  velo::tray::NoteInstalledTrayProgram();
  boost::lock_guard<boost::mutex> lock(watchMutex);
  watchStop = false;
  watchThread = boost::make_shared<boost::thread>(RunWatch);
}
