#include "programs/velotray/DownloadRunner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/BoundedJson.h"
#include "common/InstallSecret.h"
#include "common/JsonValue.h"
#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloLog.h"
#include "programs/velotray/TrayDownloadJob.h"
#include "store/OlderTrayStore.h"
#include "store/SqliteFile.h"
#include "store/TransferInfoDBManager.h"
#include "store/TransferStoreNames.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/model/TransferDownloadInfo.h"
#include "transfer/model/WebpageDownloadTransferInfo.h"
#include "tray/VelotrayManager.h"

namespace velotray {

namespace {

constexpr int kCommandDownload = 2;
constexpr int kPageDownload = 4;
constexpr int kPostAttempts = 60;
constexpr int kPostRetryMs = 1000;
constexpr int kPostTimeoutMs = 10000;

std::string Member(const rapidjson::Document& request, const char* name) {
  if (!request.IsObject() || !request.HasMember(name)) return {};
  const rapidjson::Value& value = request[name];
  if (value.IsString()) return std::string(value.GetString(), value.GetStringLength());
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

int IntMember(const rapidjson::Document& request, const char* name) {
  if (!request.IsObject() || !request.HasMember(name)) return 0;
  const rapidjson::Value& value = request[name];
  if (value.IsInt()) return value.GetInt();
  if (value.IsString()) return std::atoi(value.GetString());
  return 0;
}

uint64_t Uint64Member(const rapidjson::Document& request, const char* name) {
  if (!request.IsObject() || !request.HasMember(name) || !request[name].IsUint64()) return 0;
  return request[name].GetUint64();
}

bool FlagMember(const rapidjson::Document& request, const char* name) {
  return request.IsObject() && request.HasMember(name) && request[name].IsBool() && request[name].GetBool();
}

// Makes each missing folder of the path, the new ones owner only.
bool MakeFolders(const std::string& path, std::string* error) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = part + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// The folder a download goes to must be one this user may write; the job's
// list builder keeps every file inside it.
bool IsWritableFolder(const std::wstring& folder) {
  if (folder.empty()) return false;
  const std::string path = WideToUtf8(folder);
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

const char* StateWord(int state) {
  switch (state) {
    case 1: return "Transferring";
    case 2: return "Complete";
    case 3: return "Cancel";
    case 4: return "Pause";
    case 5: return "Error";
    default: return "Ready";
  }
}

const char* PhaseWord(int state) {
  switch (state) {
    case 0: return "transferPreparation";
    case 1: return "transferring";
    case 2: return "transferCompleted";
    case 5: return "errorSocket";
    default: return "";
  }
}

const char* ResultAction(int state) {
  switch (state) {
    case 2: return "resultCompleted";
    case 3: return "resultCancel";
    default: return "resultError";
  }
}

std::string ControlId(const CTransferBaseInfo& info) {
  const auto* page = dynamic_cast<const CWebpageDownloadTransferInfo*>(&info);
  return page != nullptr ? WideToUtf8(page->controlID) : std::string();
}

}  // namespace

DownloadRunner::DownloadRunner(boost::asio::io_context& io, TrayLog& log, unsigned short httpPort,
                               std::string stateFolder)
    : io_(io), log_(log), httpPort_(httpPort), stateFolder_(std::move(stateFolder)) {}

DownloadRunner::~DownloadRunner() { Shutdown(); }

std::string DownloadRunner::UserStateFolder() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/')
    return JoinPathA(state, kTrayStateFolderName);
  const char* home = std::getenv("HOME");
  return CVelotrayManager::TrayStateFolderIn(home != nullptr ? home : "");
}

bool DownloadRunner::PrepareStateFolder(const std::string& folder, std::string* error) {
  if (folder.empty()) {
    *error = "no state folder (neither XDG_STATE_HOME nor HOME is an absolute path)";
    return false;
  }
  if (!MakeFolders(folder, error)) return false;
  // The store, its secret and the logs are this user's alone: the folder
  // must be a real folder of this user's, kept to the user.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *error = folder + ": not a folder";
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    *error = folder + ": the folder belongs to another account";
    return false;
  }
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    *error = folder + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void DownloadRunner::TakeHandedSecret(std::string text) {
  std::fill(handedSecret_.begin(), handedSecret_.end(), '\0');
  handedSecret_ = std::move(text);
  std::fill(text.begin(), text.end(), '\0');
}

bool DownloadRunner::UseHandedSecret() {
  std::string secret, mac;
  const bool handed = ReadInstallSecretHandOver(handedSecret_, &secret, &mac);
  std::fill(handedSecret_.begin(), handedSecret_.end(), '\0');
  handedSecret_.clear();
  if (!handed || !IsOlderLayoutTrayStore(stateFolder_)) return false;
  // The store is opened and read with the service's secret; the tray's own
  // is made only once the rows are read (CarryOverStore).
  SetInstallSecretOverride(secret, mac);
  std::fill(secret.begin(), secret.end(), '\0');
  return true;
}

void DownloadRunner::CarryOverStore() {
  const bool carried = CTransferInfoDBManager::GetInstance()->RekeyDownloadTransfers([] {
    SetInstallSecretOverride(std::string(), std::string());
    std::string own;
    GetInstallSecret(own);
    std::fill(own.begin(), own.end(), '\0');
  });
  SetInstallSecretOverride(std::string(), std::string());
  log_.Line("store", [&](TrayLog::Writer& w) {
    w.Key("carriedOver");
    w.Bool(carried);
  });
  if (!carried) {
    CVeloLog log;
    log.Write(CVeloLog::kError, CVeloLog::kLine,
              Utf8ToWide("the store in " + stateFolder_ +
                         " was keyed with the service's secret and could not all be keyed again\r\n"));
  }
}

bool DownloadRunner::OpenStore(std::string* error) {
  if (storeOpen_) return true;
  if (!PrepareStateFolder(stateFolder_, error)) return false;
  // An older layout's store has no secret of its own beside it yet: it is
  // opened with the service's, handed over, and keyed again first.
  const bool olderStore = !handedSecret_.empty() && UseHandedSecret();
  // The protected columns need the tray's own secret and the address it
  // keeps beside it: without them the rows could not be written (and a
  // download would run unrecorded).
  std::string secret, mac;
  if (!olderStore && (!GetInstallSecret(secret) || !GetInstallMacText(mac))) {
    *error = GetInstallSecretPath() + ": the store's secret cannot be made or read";
    return false;
  }
  secret.assign(secret.size(), '\0');
  const auto store = CTransferInfoDBManager::GetInstance();
  store->rootFolder = stateFolder_;
  if (!store->Initialize()) {
    SetInstallSecretOverride(std::string(), std::string());
    *error = stateFolder_ + ": the transfer state store does not open";
    return false;
  }
  if (olderStore) CarryOverStore();
  storeOpen_ = true;
  return true;
}

bool DownloadRunner::StoreWritable(std::string* error) {
  // A second connection to the store's shared file asks for its write lock
  // and gives it back: no row changes. SQLite opens a file it may not write
  // read-only without a word, so only a write tells. A lock another writer
  // holds means the file takes writes.
  CSqliteFile probe;
  const std::string folder = JoinPathA(stateFolder_, store_names::FOLDER_TRANSFER_INFO);
  std::string why;
  if (!probe.OpenFile(folder, store_names::FILE_TRANSFER_INFO, CSqliteFile::kOpenReadWriteCreate,
                      CSqliteFile::kStorePragmas)) {
    *error = folder + ": the transfer state store does not open";
    return false;
  }
  if (probe.Execute("BEGIN IMMEDIATE;", {}, &why)) {
    probe.Execute("ROLLBACK;");
    return true;
  }
  if (why.find("locked") != std::string::npos || why.find("busy") != std::string::npos) return true;
  *error = folder + ": the transfer state store takes no write (" + why + ")";
  return false;
}

void DownloadRunner::LogStoreFailure(const std::string& transferId, const std::string& why) {
  log_.Line("store", [&](TrayLog::Writer& w) {
    w.Key("transferId");
    w.String(transferId.c_str());
    w.Key("error");
    w.String(why.c_str());
  });
  CVeloLog log;
  log.Write(CVeloLog::kError, CVeloLog::kLine,
            Utf8ToWide("transfer " + transferId + " not run: " + why + "\r\n"));
}

void DownloadRunner::OnStoreFailed(const std::string& transferId) {
  CVeloLog log;
  log.Write(CVeloLog::kError, CVeloLog::kLine,
            Utf8ToWide("transfer " + transferId + " stopped: its rows cannot be written to the store in " +
                       stateFolder_ + "\r\n"));
  boost::asio::post(io_, [this, transferId] {
    log_.Line("store", [&](TrayLog::Writer& w) {
      w.Key("transferId");
      w.String(transferId.c_str());
      w.Key("error");
      w.String("rows not written");
    });
    const auto job = FindJob(transferId);
    if (job && !shutDown_ && job->IsRunning() && job->Outcome() == 0) job->StopTransfer(false, false);
  });
}

std::optional<std::string> DownloadRunner::Answer(const std::string& action, const rapidjson::Document& request) {
  if (shutDown_) return std::nullopt;
  if (action == "transferStart") {
    const int type = IntMember(request, "transferType");
    if (type != kPageDownload && type != kCommandDownload) return std::nullopt;
    return Start(request);
  }
  if (action == "downloadState") return State(Member(request, "transferId"));
  if (action != "transferPause" && action != "transferCancel" && action != "addDownloadFiles") return std::nullopt;
  const auto job = FindJob(Member(request, "transferId"));
  if (!job) return std::nullopt;
  if (action == "transferPause") return Pause(job);
  if (action == "transferCancel") return Cancel(job);
  return AddFiles(job, request);
}

std::string DownloadRunner::Start(const rapidjson::Document& request) {
  const std::string id = Member(request, "transferId");
  const int type = IntMember(request, "transferType");
  // The stand-in opens no downloaded file, whatever the flag asks.
  log_.Line("download", [&](TrayLog::Writer& w) {
    w.Key("transferId");
    w.String(id.c_str());
    w.Key("transferType");
    w.Int(type);
    w.Key("execute");
    w.Bool(FlagMember(request, "execute"));
  });
  if (id.empty()) return "false";
  // Only a download whose rows can be written runs: one that ran
  // unrecorded could not be resumed after the tray ended, and its next
  // start would fetch it whole again beside its partial file.
  if (std::string why; !OpenStore(&why) || !StoreWritable(&why)) {
    LogStoreFailure(id, why);
    return "false";
  }

  if (const auto job = FindJob(id)) {
    // A paused job goes on from where it stopped; a running or ending one
    // stays as it is.
    if (!job->IsRunning() && job->IsPauseRequested() && job->Outcome() == 0) {
      job->GetTransferInfo()->resume = true;
      job->ClearOutcome();
      return job->Start() ? "true" : "false";
    }
    return "true";
  }
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (const auto done = finished_.find(id); done != finished_.end()) {
      const Finished finished = done->second;
      guard.unlock();
      // The service lost the end (it restarted meanwhile): it hears it again.
      PostResults(id, finished);
      return "true";
    }
  }

  boost::shared_ptr<CTransferDownloadInfo> info;
  if (type == kPageDownload) {
    const auto page = boost::make_shared<CWebpageDownloadTransferInfo>(id);
    page->requestParams = Utf8ToWide(Member(request, "param"));
    if (!page->ParseWebpageRequest()) return "false";
    if (page->rootPath.empty()) page->rootPath = page->downloadPath;
    info = page;
  } else {
    info = boost::make_shared<CTransferDownloadInfo>(id);
    info->requestParams = Utf8ToWide(Member(request, "param"));
    if (!info->ParseDownloadRequest()) return "false";
  }
  info->origin = Member(request, "origin");
  info->referer = Member(request, "referer");
  info->isRetryTransfer = FlagMember(request, "retryTransfer");
  // The service keeps the MFT reports of what it hands over; this process
  // has no MFT queue of its own.
  info->monitorServer.clear();
  if (!IsWritableFolder(info->rootPath)) return "false";

  const auto job = boost::make_shared<TrayDownloadJob>(info, *this);
  job->UseLogLevel(Uint64Member(request, "logLevel"));
  job->LogRequest(info->requestParams);
  {
    std::lock_guard<std::mutex> guard(lock_);
    jobs_[id] = job;
  }
  if (job->Start()) return "true";
  std::lock_guard<std::mutex> guard(lock_);
  jobs_.erase(id);
  return "false";
}

DownloadProgress DownloadRunner::Progress(TrayDownloadJob& job) {
  DownloadProgress progress;
  if (const int outcome = job.Outcome(); outcome != 0)
    progress.state = outcome;
  else if (!job.IsRunning() && job.IsPauseRequested())
    progress.state = 4;
  else
    progress.state = job.HasStarted() ? 1 : 0;
  if (const auto manager = job.GetManager()) {
    progress.totalBytes = manager->GetProgress().GetTotalBytes();
    progress.transferBytes = manager->GetProgress().GetTransferredBytes();
    progress.speed = progress.state == 1 ? manager->GetTransferProgress(progress.transferBytes, false, 0) : 0;
    progress.totalFileCount = manager->GetTotalFileCount();
    progress.completedFileCount = manager->GetProgress().GetCompletedFileCount();
  }
  return progress;
}

std::string DownloadRunner::StateText(const std::string& transferId, const std::string& controlId,
                                      const DownloadProgress& progress) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  const std::string ip = WideToUtf8(GetLocalIpAddress());
  w.StartObject();
  w.Key("controlID");
  w.String(controlId.c_str());
  w.Key("transferID");
  w.String(transferId.c_str());
  w.Key("transferBytes");
  w.Uint64(progress.transferBytes);
  w.Key("totalBytes");
  w.Uint64(progress.totalBytes);
  w.Key("transferSpeed");
  w.Uint64(progress.speed);
  w.Key("totalFileCount");
  w.Int(progress.totalFileCount);
  w.Key("transferCompletedFileCount");
  w.Int(progress.completedFileCount);
  w.Key("transferState");
  w.String(StateWord(progress.state));
  w.Key("client_ip");
  w.String(ip.c_str());
  w.Key("resourceID");
  w.String(PhaseWord(progress.state));
  w.Key("resourceCode");
  w.String(progress.state == 5 ? "0" : "");
  w.Key("customError");
  w.Null();
  w.Key("stopRetrying");
  w.Bool(false);
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string DownloadRunner::State(const std::string& transferId) {
  std::string controlId;
  DownloadProgress progress;
  if (const auto job = FindJob(transferId)) {
    controlId = ControlId(*job->GetTransferInfo());
    progress = Progress(*job);
  } else {
    std::lock_guard<std::mutex> guard(lock_);
    const auto done = finished_.find(transferId);
    // Not a transfer of this process (a tray started again after it was
    // killed): an answer the service cannot read, as if this tray were
    // gone, so it drops its job and the page's next "download" hands the
    // transfer over again, which resumes it from the store.
    if (done == finished_.end()) return "false";
    controlId = done->second.controlId;
    progress = done->second.progress;
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  const std::string text = StateText(transferId, controlId, progress);
  w.StartObject();
  w.Key("webpageTransferState");
  w.Int(progress.state);
  w.Key("transferStateString");
  w.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string DownloadRunner::Pause(const boost::shared_ptr<TrayDownloadJob>& job) {
  if (job->IsRunning() && job->Outcome() == 0) job->StopTransfer(true, false);
  return "true";
}

std::string DownloadRunner::Cancel(const boost::shared_ptr<TrayDownloadJob>& job) {
  if (job->Outcome() != 0) return "true";
  if (job->IsRunning()) {
    // The run ends as a cancel and asks for its erase.
    job->StopTransfer(false, false);
    return "true";
  }
  // A paused job has no run to end it.
  job->SetOutcome(3);
  Finish(job->GetTransferId());
  return "true";
}

std::string DownloadRunner::AddFiles(const boost::shared_ptr<TrayDownloadJob>& job,
                                     const rapidjson::Document& request) {
  const std::wstring text = Utf8ToWide(Member(request, "param"));
  WJsonDocument param;
  if (!ParseBoundedWJson(text, param) || !param.IsObject()) return "false";
  const bool isFinish = WJsonValueToBool(WJsonMember(param, L"isFinish"), false);
  return job->AddDownloadFiles(WJsonMember(param, L"fileInfoList"), isFinish, text) ? "true" : "false";
}

boost::shared_ptr<TrayDownloadJob> DownloadRunner::FindJob(const std::string& transferId) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = jobs_.find(transferId);
  return found == jobs_.end() ? nullptr : found->second;
}

void DownloadRunner::OnJobStarted(const std::string& transferId) {
  boost::asio::post(io_, [this, transferId] { PostStart(transferId); });
}

void DownloadRunner::OnJobErased(const std::string& transferId) {
  boost::asio::post(io_, [this, transferId] { Finish(transferId); });
}

void DownloadRunner::PostStart(const std::string& transferId) {
  const auto job = FindJob(transferId);
  if (!job || shutDown_) return;
  const auto info = job->GetTransferInfo();
  QueuePost({{"_action", "resultStart"},
             {"_transferType", std::to_string(info->transferInfoType)},
             {"_transferId", transferId},
             {"_param", StateText(transferId, ControlId(*info), Progress(*job))}});
}

void DownloadRunner::Finish(const std::string& transferId) {
  const auto job = FindJob(transferId);
  if (!job || shutDown_) return;
  int state = job->Outcome();
  if (state == 0) {
    // Stopped before its manager ran: a pause keeps the job for a resume.
    if (job->IsPauseRequested()) return;
    state = job->IsStopRequested() ? 3 : 5;
    job->SetOutcome(state);
  }
  Finished finished;
  finished.transferType = job->GetTransferInfo()->transferInfoType;
  finished.controlId = ControlId(*job->GetTransferInfo());
  finished.progress = Progress(*job);
  finished.progress.state = state;
  finished.resultText = StateText(transferId, finished.controlId, finished.progress);
  {
    std::lock_guard<std::mutex> guard(lock_);
    jobs_.erase(transferId);
    finished_[transferId] = finished;
  }
  // A completed job removed its rows itself; a cancelled one will not
  // resume. A failed one keeps them, so a new start goes on from its slices.
  if (state == 3) job->RemoveTransferRecords();
  job->WaitForExit();
  PostResults(transferId, finished);
}

void DownloadRunner::PostResults(const std::string& transferId, const Finished& finished) {
  const std::string type = std::to_string(finished.transferType);
  QueuePost({{"_action", ResultAction(finished.progress.state)},
             {"_transferType", type},
             {"_transferId", transferId},
             {"_param", finished.resultText}});
  QueuePost({{"_action", "eraseTransferThread"}, {"_transferType", type}, {"_transferId", transferId}});
}

void DownloadRunner::QueuePost(FormFields fields) {
  posts_.push_back(std::move(fields));
  if (posting_) return;
  posting_ = true;
  SendNextPost(0);
}

void DownloadRunner::SendNextPost(int attempt) {
  if (shutDown_ || posts_.empty()) {
    posting_ = false;
    return;
  }
  PostForm(io_, httpPort_, "/trayTransferResult", posts_.front(), kPostTimeoutMs,
           [this, attempt](int status, const std::string& error) {
             const std::string action = posts_.empty() ? std::string() : posts_.front().front().second;
             log_.Line("post", [&](TrayLog::Writer& w) {
               w.Key("path");
               w.String("/trayTransferResult");
               w.Key("action");
               w.String(action.c_str());
               w.Key("status");
               w.Int(status);
               if (!error.empty()) {
                 w.Key("error");
                 w.String(error.c_str());
               }
             });
             // No server answered (the service restarts): the same post
             // again in a second. An answer, even a refusal, ends it.
             if (status == 0 && attempt + 1 < kPostAttempts && !shutDown_) {
               auto timer = std::make_shared<boost::asio::steady_timer>(io_);
               timer->expires_after(std::chrono::milliseconds(kPostRetryMs));
               timer->async_wait([this, timer, attempt](boost::system::error_code) { SendNextPost(attempt + 1); });
               return;
             }
             if (!posts_.empty()) posts_.pop_front();
             SendNextPost(0);
           });
}

void DownloadRunner::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  std::vector<boost::shared_ptr<TrayDownloadJob>> jobs;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& entry : jobs_) jobs.push_back(entry.second);
  }
  // Every run ends as a pause, its request kept: the next start resumes.
  for (const auto& job : jobs)
    if (job->IsRunning()) job->StopTransfer(true, false);
  for (const auto& job : jobs) job->WaitForExit();
  jobs.clear();
  std::map<std::string, boost::shared_ptr<TrayDownloadJob>> released;
  {
    std::lock_guard<std::mutex> guard(lock_);
    released.swap(jobs_);
  }
  released.clear();
  if (storeOpen_) CTransferInfoDBManager::ReleaseInstance();
  storeOpen_ = false;
}

}  // namespace velotray
