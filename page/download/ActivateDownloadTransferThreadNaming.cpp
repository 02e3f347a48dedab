// CActivateDownloadTransferThread: what a download does about its target
// before the first byte is written: keep the name, number it, skip the file
// or continue a partial file an earlier transfer left behind, and the names
// of the files it writes.
#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <random>
#include <system_error>

#include <boost/format.hpp>
#include <boost/pointer_cast.hpp>

#include "common/PathHelper.h"
#include "common/PropertyDataBase.h"
#include "common/SecureRandom.h"
#include "common/StringConvert.h"
#include "common/VeloTransferLog.h"
#include "page/download/ActivateDownloadTransferThread.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/download/DownloadFileErrors.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferBaseInfo.h"

namespace {

constexpr int kTemporaryNumbers = 1000;

// The step named in the error of a file for which no temporary name is
// free.
constexpr wchar_t kTemporaryNameStep[] = L"MakeTemporaryFileName";
constexpr int32_t kNoTemporaryNameCode = 20001;

// A generator of this call only: a seed from the system's random source (the
// clock when it fails), so two jobs naming files in the same second do not
// draw the same numbers.
std::mt19937 CallGenerator() {
  uint32_t seed = 0;
  if (!SecureRandomBytes(&seed, sizeof(seed)))
    seed = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return std::mt19937(seed);
}

std::wstring TemporaryName(const std::wstring& name, int number) {
  return (boost::wformat(L"%s.vtx%d") % name % number).str();
}

enum class PathState { kAbsent, kPresent, kUnknown };

PathState Probe(const std::wstring& path) {
  std::error_code error;
  const bool present = std::filesystem::exists(std::filesystem::path(WideToUtf8(path)), error);
  if (error) return PathState::kUnknown;
  return present ? PathState::kPresent : PathState::kAbsent;
}

}  // namespace

std::wstring CActivateDownloadTransferThread::MakeTemporaryFileName(const std::wstring& folder,
                                                                    const std::wstring& name) {
  // Each number is tried once, in an order of this call's own: the search
  // ends, and two files of one folder rarely try the same number first.
  std::array<int, kTemporaryNumbers> numbers;
  std::iota(numbers.begin(), numbers.end(), 0);
  std::mt19937 generator = CallGenerator();
  std::shuffle(numbers.begin(), numbers.end(), generator);
  for (const int number : numbers) {
    const std::wstring candidate = TemporaryName(name, number);
    // A name that cannot be tested is taken as it is.
    if (Probe(JoinPathW(folder, candidate)) != PathState::kPresent) return candidate;
  }
  return std::wstring();
}

std::wstring CActivateDownloadTransferThread::MakeNumberedFileName(const std::wstring& folder,
                                                                   const std::wstring& name) {
  return MakeNumberedFileName(folder, name, {});
}

std::wstring CActivateDownloadTransferThread::MakeNumberedFileName(
    const std::wstring& folder, const std::wstring& name, const std::function<bool(const std::wstring& path)>& isOwn) {
  const size_t dot = name.rfind(L'.');
  const std::wstring base = dot == std::wstring::npos ? name : name.substr(0, dot);
  const std::wstring extension = dot == std::wstring::npos ? std::wstring() : name.substr(dot);
  std::mt19937 generator = CallGenerator();
  std::uniform_int_distribution<int> number(0, kTemporaryNumbers - 1);
  std::wstring candidate = name;
  for (int n = 1;; ++n) {
    const std::wstring path = JoinPathW(folder, candidate);
    const PathState target = Probe(path);
    if (target == PathState::kUnknown) return candidate;
    if (target == PathState::kAbsent) {
      // A name whose sampled partial file is there counts as taken: another
      // download may be writing it.
      const PathState partial = Probe(TemporaryName(path, number(generator)));
      if (partial != PathState::kPresent) return candidate;
    } else if (isOwn && isOwn(path)) {
      return candidate;
    }
    candidate = (boost::wformat(L"%s(%d)%s") % base % n % extension).str();
  }
}

bool CActivateDownloadTransferThread::IsUnclaimedOwnPlaceholder(const CDownloadFileInfo& file,
                                                                const std::wstring& path, std::wstring* partialName) {
  {
    boost::lock_guard<boost::mutex> lock(claimedTargetsLock);
    if (claimedTargets.count(path) != 0) return false;
  }
  return file.IsOwnPlaceholder(path, file.OwnerTag(transferId), partialName);
}

bool CActivateDownloadTransferThread::ResolveDuplicateFile(boost::shared_ptr<CFileInfoList> list,
                                                           boost::shared_ptr<CTransferFileInfo> entry, int& resume,
                                                           int& /*cancelAll*/) {
  bool resumed = false;
  const auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(entry);
  if (!file) return true;
  const auto store = CTransferInfoDBManager::GetInstance();
  const std::string domain = transferInfo->GetDomain();
  const std::wstring target = file->GetDownloadFullPath();
  std::wstring folder = file->GetDownloadPath();
  if (!file->GetFolderName().empty()) folder = JoinPathW(folder, file->GetFolderName());
  const std::wstring name = file->GetFileName();

  // The empty final-name file (and the partial file it names) that an
  // earlier run of this transfer made for this file, whose record is lost:
  // taken over under its name, never numbered around (the file would land
  // beside an empty one that passes for it, and its partial file would be
  // left behind).
  bool takenOver = false;
  const auto isOwn = [&](const std::wstring& path) { return IsUnclaimedOwnPlaceholder(*file, path, nullptr); };
  // The final target in the form the checks and the claims compare.
  const auto named = [&] { return JoinPathW(folder, file->GetNewFileName()); };
  // The name the partial file is made after.
  std::wstring partialBase = name;
  switch (transferInfo->duplicationFile) {
    case DUPLICATION_OVERWRITE:
      takenOver = !target.empty() && isOwn(named());
      break;
    case DUPLICATION_NOSEND:
      // An existing target skips the file; one that cannot be tested counts
      // as absent.
      if (!target.empty() && Probe(target) == PathState::kPresent) {
        if (!isOwn(named())) return false;
        takenOver = true;
      }
      break;
    case DUPLICATION_RELAY: {
      if (!file->IsTempSize() && transferInfo->useDb) {
        std::string earlierTransferId, earlierRowId;
        if (store->DeleteDownloadResumeFileInfoEntry(domain, list, file, earlierTransferId, earlierRowId) &&
            store->SelectResumeDownloadFileInfo(earlierTransferId, earlierRowId, file)) {
          file->resumeTransferId = earlierTransferId;
          file->resumeRowId = earlierRowId;
          resumed = true;
          resume = 1;
        }
      }
      takenOver = !resumed && !target.empty() && isOwn(named());
      break;
    }
    default: {
      // Numbering, confirm and any other value keep both files.
      const std::wstring numbered = MakeNumberedFileName(folder, name, isOwn);
      file->SetNewFileName(numbered);
      partialBase = numbered;
      takenOver = isOwn(named());
      break;
    }
  }
  if (!resumed && (transferInfo->duplicationFile != DUPLICATION_NOSEND || takenOver)) {
    std::wstring partial;
    // The partial file the taken-over file names is written again from its
    // start (no record says what it holds); any other is made anew.
    if (takenOver) {
      std::wstring recorded;
      if (IsUnclaimedOwnPlaceholder(*file, named(), &recorded) && !recorded.empty() &&
          file->IsOwnPartialFile(JoinPathW(folder, recorded), file->OwnerTag(transferId)))
        partial = recorded;
    }
    if (partial.empty()) partial = MakeTemporaryFileName(folder, partialBase);
    if (partial.empty()) return RefuseWithoutTemporaryName(*file, folder, partialBase);
    file->SetVelotraFileName(partial);
  }
  {
    boost::lock_guard<boost::mutex> lock(claimedTargetsLock);
    claimedTargets.insert(named());
  }
  store->InsertDownloadResumeFileInfo(transferId, domain, file);
  return true;
}

bool CActivateDownloadTransferThread::RefuseWithoutTemporaryName(CDownloadFileInfo& file, const std::wstring& folder,
                                                                 const std::wstring& name) {
  // Every name the file could be written through is taken: the file is not
  // downloaded and says why; the job's other files go on.
  const std::wstring path = JoinPathW(folder, name);
  const TransferErrorInfo error =
      MakeFileAccessError(*propertyData, file, kNoTemporaryNameCode, kTemporaryNameStep, path);
  file.SetTransferError(true);
  file.SetErrorTexts(error.FormatCode(), error.message, error.title);
  if (transferLog) transferLog->Write(1, 1, path + L"\tMakeTemporaryFileName\tno free name\r\n");
  return false;
}
