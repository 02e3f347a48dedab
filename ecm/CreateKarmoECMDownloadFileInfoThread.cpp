/*
 * Walks folder trees on a document server and turns what it finds into download records. Entry
 * takes items from the job's addition queue and runs ListFolders on each, which calls ListFiles
 * for a folder's documents and keeps the folders still to visit on a stack. Both query the server
 * through PostListing and give their finds to AddEntry, which checks an entry before scheduling
 * it. A refused entry is only skipped, but a false from a listing or from WaitWhileBacklogged
 * travels up to Entry and ends that item's walk.
 */
#include "ecm/CreateKarmoECMDownloadFileInfoThread.h"

#include <boost/pointer_cast.hpp>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/BoundedJson.h"
#include "common/JsonValue.h"
#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "ecm/EcmRequest.h"
#include "request/Redaction.h"
#include "request/VeloCURL.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/JobContext.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"

namespace {

const wchar_t kLinePrefix[] = L"CCreateKarmoECMDownloadFileInfoThread - ";

// Tab, line feed and carriage return all lie below 0x20. The log lines use tabs between columns
// and end in a line break, so a text holding these could add columns or lines.
bool IsControl(wchar_t c) { return c < 0x20 || c == 0x7F; }
bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

bool HasControl(const std::wstring& text) {
  for (const wchar_t c : text)
    if (IsControl(c)) return true;
  return false;
}

// A server's text as a log line may hold it: no control character can
// break or forge a line.
std::wstring Printable(std::wstring text) {
  for (wchar_t& c : text)
    if (IsControl(c)) c = L'?';
  return text;
}

// Why a name from the server cannot stand as one file or folder name below
// the download folder; empty when it can.
std::wstring NameRefusal(const std::wstring& name) {
  if (name.empty()) return L"the entry has no name";
  for (const wchar_t c : name) {
    if (IsSeparator(c)) return L"the name holds a separator";
    if (IsControl(c)) return L"the name holds a control character";
  }
  if (name == L"." || name == L"..") return L"the name is \".\" or \"..\"";
  // "c:" and "C:x" are refused, while "1:x" and a lone "c" pass. On Windows a leading letter and
  // colon select a drive instead of naming a child.
  if (name.size() >= 2 && name[1] == L':' &&
      ((name[0] >= L'a' && name[0] <= L'z') || (name[0] >= L'A' && name[0] <= L'Z')))
    return L"the name has a drive form";
  return {};
}

// One row of a folder listing, copied out of the JSON because the walk still needs it after the
// Listing it came from is gone.
struct FolderObject {
  std::wstring folderPath;
  std::wstring name;
  std::string folderId;
  int childrenCount = 0;
};

}  // namespace

const std::wstring CCreateKarmoECMDownloadFileInfoThread::kNoFoldersMessage = L"조회 가능한 폴더가 없습니다.\n";

// One parsed answer, with the raw body kept for the log line in ListFiles. Data returns a
// reference into document, so it must not outlive the Listing.
struct CCreateKarmoECMDownloadFileInfoThread::Listing {
  WJsonDocument document;
  std::wstring body;

  bool IsSuccess() const { return WJsonValueToWString(WJsonMember(document, L"status"), L"") == L"SUCCESS"; }
  // The member of "data" (null when absent).
  const WJsonValue& Data(const wchar_t* name) const { return WJsonMember(WJsonMember(document, L"data"), name); }
};

CCreateKarmoECMDownloadFileInfoThread::CCreateKarmoECMDownloadFileInfoThread(
    CJobContext* job, boost::shared_ptr<CPropertyDataBase> options)
    : CCreateFileInfoBaseThread(job, std::move(options)) {}

CCreateKarmoECMDownloadFileInfoThread::~CCreateKarmoECMDownloadFileInfoThread() {
  // The body uses this object's operations: it ends before the object does.
  StopAndJoin();
}

void CCreateKarmoECMDownloadFileInfoThread::Entry() {
  SetInWork(false);
  for (;;) {
    if (IsStop()) {
      job->NotifyFileInfoAdded();
      return;
    }
    const boost::shared_ptr<CAdditionFileInfoQueue> queue = job->GetAdditionQueue();
    if (!queue || queue->GetCount() == 0) break;
    // Waiting before the Pop leaves the item in the queue until there is room. On false the
    // in-work flag is already cleared, so a plain return is enough.
    if (!WaitWhileBacklogged()) return;
    const boost::shared_ptr<CAdditionFileInfo> taken = queue->Pop([this] { return IsStop(); });
    SetInWork(true);
    // Pop also watches for a stop, so the stop is tested again before a walk starts; an item
    // popped by then is not walked.
    if (IsStop()) {
      SetInWork(false);
      return;
    }
    const auto item = boost::dynamic_pointer_cast<CAdditionKarmoECMDownloadFileInfo>(taken);
    // Nothing was taken although the queue had counted an item: pause, then let the loop look at
    // stop and queue again.
    if (!taken) {
      SetInWork(false);
      PauseUnlessStopped(kPollMilliseconds);
    } else if (item) {
      const bool listed = ListFolders(item->url, item->ecmUser, item->rowId, item, true);
      job->GetJobLog().Debug([&] {
        return kLinePrefix + item->url + L"\t" + Printable(item->printFileName) + (listed ? L"\r\n" : L"\tFailed\r\n");
      });
    } else if (!taken->isEndOfList) {
      // Items of another type are logged and skipped. An end-of-list item passes without a line,
      // and the loop goes on until the queue is empty.
      job->GetJobLog().Basic(
          [&] { return kLinePrefix + taken->url + L"\trefused\tnot a folder of the document server\r\n"; });
    }
    SetInWork(false);
  }
  // Marking the list complete also wakes the job's completion wait to look
  // at its end conditions again.
  job->SetFileListCompleted(true);
  // Comes after the completed flag, so whoever checks the job from here on finds the list already
  // closed.
  job->PostTransferCompletedItem(false);
  job->NotifyFileInfoAdded();
}

bool CCreateKarmoECMDownloadFileInfoThread::WaitWhileBacklogged() {
  if (!IsStop() && WaitForScheduleRoom()) return true;
  SetInWork(false);
  return false;
}

bool CCreateKarmoECMDownloadFileInfoThread::PostListing(const std::wstring& name, const std::wstring& url,
                                                        const std::wstring& user, const std::string& folderId,
                                                        int pageNumber, int pageSize, Listing& listing) {
  EcmExchange exchange;
  exchange.name = name;
  exchange.subject = Utf8ToWide(folderId);
  exchange.url = url;
  exchange.stopped = [this] { return IsStop(); };
  // SendEcmRequest runs this for each attempt, so a followed redirect gets the fields again. The
  // captures by reference hold because the request ends before PostListing returns.
  exchange.writeFields = [&](CVeloCURL& client, const std::wstring&) {
    client.AddFormField(true, L"user", user);
    client.AddFormFieldA(L"folder", folderId, true);
    // ListFolders passes 0 for both numbers, which keeps the paging fields out of a folder-list
    // request.
    if (pageSize > 0) {
      client.AddFormFieldA(L"pgsz", std::to_string(pageSize), true);
      client.AddFormFieldA(L"pgno", std::to_string(pageNumber), true);
    }
  };
  EcmAnswer answer;
  // A kFailed result alone does not end the call: a 404 or 500 whose body is a JSON object still
  // becomes a listing, and the caller then judges its "status" member. Status 0 means that no HTTP
  // answer came.
  const EcmResult result = SendEcmRequest(*job, exchange, answer);
  // The HTTP status is not judged: any answer with a body is read.
  if (result == EcmResult::kJobEnding || answer.status == 0 || answer.body.empty()) return false;
  listing.body = std::move(answer.body);
  return ParseBoundedWJson(listing.body, listing.document) && listing.document.IsObject();
}

bool CCreateKarmoECMDownloadFileInfoThread::ListFolders(
    const std::wstring& folderListUrl, const std::wstring& user, const std::string& folderId,
    const boost::shared_ptr<CAdditionKarmoECMDownloadFileInfo>& item, bool listOwnFiles) {
  const std::wstring& subFolder = item->GetText3();
  if (listOwnFiles) {
    bool found = false;
    if (!ListFiles(item->GetEcmText(), user, folderId, JoinPathW(subFolder, item->printFileName), 1, kPageSize, item,
                   found))
      return false;
  }

  // The walk keeps its path on the heap: however deep the server's tree,
  // the thread's small stack holds one level.
  std::vector<std::vector<FolderObject>> levels;
  // For each open level, next holds the index of the folder due there, so both vectors must grow
  // and shrink together. With siblings B and C, listing B's sub-folders pushes a level on top, and
  // C has its turn only when that level is popped.
  std::vector<size_t> next;
  // Success pushes exactly one level, which may be empty and is then popped on the loop's next
  // turn. On false nothing is pushed and the whole walk ends.
  auto listSubFolders = [&](const std::string& id, bool chosen) {
    Listing listing;
    if (!PostListing(L"ListFolders", folderListUrl, user, id, 0, 0, listing)) return false;
    if (!listing.IsSuccess()) {
      // Only the chosen folder may answer that it has no sub-folders: it
      // then stands for itself as a folder entry.
      if (!chosen || WJsonValueToWString(WJsonMember(listing.document, L"message"), L"") != kNoFoldersMessage)
        return false;
      AddEntry(*item, true, id, folderListUrl, item->printFileName, CleanUpFolderPath(subFolder), 0);
      // The empty level is popped at once by the loop below, so the walk ends as a success.
      levels.emplace_back();
      next.push_back(0);
      return true;
    }
    std::vector<FolderObject> folders;
    const WJsonValue& array = listing.Data(L"folders");
    if (array.IsArray())
      for (const auto& object : array.GetArray()) {
        // A tree that does not end is ended by the job's bound too.
        if (!TakeListedEntry(folderListUrl)) return false;
        FolderObject folder;
        folder.folderPath = WJsonValueToWString(WJsonMember(object, L"folderPath"), L"");
        folder.name = WJsonValueToWString(WJsonMember(object, L"name"), L"");
        folder.folderId = WJsonValueToString(WJsonMember(object, L"folderId"), "");
        folder.childrenCount = WJsonValueToInt(WJsonMember(object, L"childrenCount"), 0);
        folders.push_back(std::move(folder));
      }
    levels.push_back(std::move(folders));
    next.push_back(0);
    return true;
  };

  if (!listSubFolders(folderId, listOwnFiles)) return false;
  while (!levels.empty()) {
    if (next.back() == levels.back().size()) {
      levels.pop_back();
      next.pop_back();
      continue;
    }
    // The index moves on before the folder is handled, so a continue after a refusal reaches the
    // next sibling and not the same folder again.
    const FolderObject folder = levels.back()[next.back()++];
    if (!WaitWhileBacklogged()) return false;
    const std::wstring localFolder = LocalFolderName(subFolder, folder.folderPath, item->GetText2());
    std::wstring refusal = NameRefusal(folder.name);
    if (refusal.empty() && HasControl(localFolder)) refusal = L"the folder path holds a control character";
    // An empty localFolder names the download folder itself and needs no test. The name check does
    // not cover the folder path, which could still hold a ".." part.
    if (refusal.empty() && !localFolder.empty() &&
        GetRelativePath(item->path, JoinPathW(item->path, localFolder)).empty())
      refusal = L"the folder path \"" + localFolder + L"\" leads out of the download folder";
    if (!refusal.empty()) {
      LogRefused(*item, folder.name, refusal);
      continue;
    }
    bool found = false;
    if (!ListFiles(item->GetEcmText(), user, folder.folderId, localFolder, 1, kPageSize, item, found)) return false;
    // The server's count decides whether to descend; a missing childrenCount reads as 0, and no
    // sub-folders are asked for.
    if (folder.childrenCount != 0) {
      if (!listSubFolders(folder.folderId, false)) return false;
    } else if (!found) {
      // Neither documents nor sub-folders: the folder stands for itself,
      // below its parent's local folder.
      std::wstring parent = folder.folderPath;
      // Cuts the folder's own name off the end: "/docs/a/b" with name "b" leaves "/docs/a/", and
      // LocalFolderName drops the last slash. The min keeps the subtraction from wrapping when the
      // name is longer than the path.
      parent.erase(parent.size() - std::min(parent.size(), folder.name.size()));
      AddEntry(*item, true, folder.folderId, folderListUrl, folder.name,
               CleanUpFolderPath(LocalFolderName(subFolder, parent, item->GetText2())), 0);
    }
  }
  return true;
}

bool CCreateKarmoECMDownloadFileInfoThread::ListFiles(const std::wstring& fileListUrl, const std::wstring& user,
                                                      const std::string& folderId, const std::wstring& localFolder,
                                                      int pageNumber, int pageSize,
                                                      const boost::shared_ptr<CAdditionKarmoECMDownloadFileInfo>& item,
                                                      bool& found) {
  // A size below 1 would leave the paging fields out of the request and make the full-page test at
  // the end of the loop meaningless.
  if (pageSize < 1) return false;
  const std::wstring folderName = CleanUpFolderPath(localFolder);
  // Pages one after another; a full page asks for the next.
  for (int page = pageNumber;; ++page) {
    Listing listing;
    if (!PostListing(L"ListFiles", fileListUrl, user, folderId, page, pageSize, listing)) return false;
    if (!listing.IsSuccess()) return false;
    const WJsonValue& files = listing.Data(L"files");
    // An answer without a "files" array ends the listing as a success, on the first page or a
    // later one.
    if (!files.IsArray()) return true;
    if (!files.Empty())
      job->GetJobLog().Debug([&] {
        return Utf8ToWide(folderId) + L"\t" + localFolder + L"\t" + RedactSignedAnswerText(listing.body) + L"\r\n";
      });
    for (const auto& object : files.GetArray()) {
      if (!WaitWhileBacklogged()) return false;
      // A listing that does not end is ended by the job's bound.
      if (!TakeListedEntry(fileListUrl)) return false;
      // Set before AddEntry checks anything: a folder whose documents are all refused still counts
      // as having some and gets no folder entry of its own.
      if (page == pageNumber) found = true;
      std::wstring url = WJsonValueToWString(WJsonMember(object, L"downloadUrl"), L"");
      const std::wstring name = WJsonValueToWString(WJsonMember(object, L"name"), L"");
      const std::string fileId = WJsonValueToString(WJsonMember(object, L"fileId"), "");
      const uint64_t size = WJsonValueToUint64(WJsonMember(object, L"contentSize"), 0);
      if (item->isOrigin) url = OriginUrl(std::move(url), user);
      AddEntry(*item, false, fileId, url, name, folderName, size);
    }
    // With 100 per page, 250 documents come as 100, 100 and 50 and end at page 3, while exactly
    // 200 need a third, empty page. A page longer than asked for also ends the listing.
    if (static_cast<int>(files.Size()) != pageSize) return true;
  }
}

void CCreateKarmoECMDownloadFileInfoThread::AddEntry(const CAdditionKarmoECMDownloadFileInfo& item, bool folder,
                                                     const std::string& id, const std::wstring& url,
                                                     const std::wstring& name, const std::wstring& folderName,
                                                     uint64_t size) {
  // Each later test runs only while refusal is empty, so the first reason found is the one logged,
  // and the job is searched only for an ID that passed the plain-name test.
  std::wstring refusal = NameRefusal(name);
  // The ID names the record in the job's list and state: one plain name,
  // once per job.
  if (refusal.empty() && !IsPlainFolderName(id)) refusal = L"the ID \"" + Printable(Utf8ToWide(id)) + L"\" is not one plain name";
  if (refusal.empty() && job->FindFileInfo(id)) refusal = L"the ID " + Utf8ToWide(id) + L" is listed already";
  // The record takes a signed 64-bit size. 9223372036854775808 (2^63) would turn negative in the
  // cast below, so the largest size accepted is 2^63 - 1.
  if (refusal.empty() && size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    refusal = L"\"contentSize\" is not a size";
  if (!refusal.empty()) return LogRefused(item, name, refusal);

  auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(
      CFileInfoList::CreateDownloadFileInfo(item.fileType, item.fileKey.data(), item.fileIv.data()));
  if (!file) return;
  file->SetUniqueId(id);
  file->SetUrl(url);
  file->SetFileName(name);
  file->SetNewFileName(name);
  file->SetDownloadPath(item.GetText1());
  file->SetFileSize(static_cast<int64_t>(size));
  file->SetOrigFileSize(size);
  if (folder) file->SetFolder(true);
  file->SetFolderName(folderName);
  TransferErrorInfo targetError;
  // Asked for once the names, download path and folder name are set on the record. The checks
  // above saw the name alone; this one covers the complete target, folder part included.
  const std::wstring target = file->GetDownloadFullPath(&targetError);
  if (target.empty() || GetRelativePath(item.GetText1(), target).empty())
    return LogRefused(item, name,
                      targetError.detail.empty() ? L"the target leaves the download folder" : targetError.detail);
  file->SetFilePath(target);
  file->SetRowId(id);
  file->SetServerHost(item.GetText5());
  file->SetServerId(item.GetText6());
  file->SetServerGroupId(item.GetText7());
  file->SetServerLatitude(item.GetText8());
  file->SetServerLongitude(item.GetText9());
  file->SetUsePresignedUrl(item.usePresignedUrl);
  file->SetPostDataMap(item.GetPostData());
  file->SetMrtInfoMap(item.GetMrtInfo());
  if (!folder) file->isTempSize = item.isTempFileSize;

  std::wstring unused;
  // A true from the callback ends the entry here, and the record is not scheduled. The text it may
  // write to its last argument is not read.
  if (item.CallFolderCallback(url, target, name, item.GetText1(), size, 0, folder ? 1 : 0, unused)) return;
  job->AddFileToSchedule(file);
}

void CCreateKarmoECMDownloadFileInfoThread::LogRefused(const CAdditionKarmoECMDownloadFileInfo& item,
                                                       const std::wstring& name, const std::wstring& why) const {
  job->GetJobLog().Basic(
      [&] { return kLinePrefix + item.url + L"\t" + Printable(name) + L"\trefused\t" + Printable(why) + L"\r\n"; });
}

std::wstring CCreateKarmoECMDownloadFileInfoThread::OriginUrl(std::wstring url, const std::wstring& user) {
  // For user "u1", "/files/42/u1" first becomes "/orgfiles/42/u1", then loses "u1" and the slash
  // before it, which gives "/orgfiles/42". The 7 is the length of "/files/".
  const size_t at = url.find(L"/files/");
  if (at != std::wstring::npos) url.replace(at, 7, L"/orgfiles/");
  // The length test must come before the compare, since a URL shorter than the user would make the
  // start position wrap around.
  if (!user.empty() && url.size() >= user.size() && url.compare(url.size() - user.size(), user.size(), user) == 0) {
    url.erase(url.size() - user.size());
    if (!url.empty() && url.back() == L'/') url.pop_back();
  }
  return url;
}

std::wstring CCreateKarmoECMDownloadFileInfoThread::CleanUpFolderPath(std::wstring path) {
  // "a /b /c " first loses its final blank, then the blank before each slash, and ends as "a/b/c".
  // The search resumes where the last blank was cut.
  if (!path.empty() && path.back() == L' ') path.pop_back();
  for (size_t at = path.find(L" /"); at != std::wstring::npos; at = path.find(L" /", at)) path.erase(at, 1);
  return path;
}

std::wstring CCreateKarmoECMDownloadFileInfoThread::LocalFolderName(const std::wstring& subFolder,
                                                                    std::wstring serverPath,
                                                                    const std::wstring& basePath) {
  // A base path that does not occur leaves the server path whole. With base "/docs", "/docs/team/"
  // shrinks to "/team/", then to "team/", and the joined name loses its last slash. Blanks are
  // left in for CleanUpFolderPath.
  if (!basePath.empty()) {
    const size_t at = serverPath.find(basePath);
    if (at != std::wstring::npos) serverPath.erase(at, basePath.size());
  }
  // The rest is a path below the base: on Linux a leading slash would make
  // it absolute.
  size_t first = 0;
  while (first < serverPath.size() && IsSeparator(serverPath[first])) ++first;
  std::wstring local = JoinPathW(subFolder, serverPath.substr(first));
  while (!local.empty() && IsSeparator(local.back())) local.pop_back();
  return local;
}
