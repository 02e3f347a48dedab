#include "common/VeloTransferLog.h"

#include <openssl/evp.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "common/CryptoHelper.h"
#include "common/PathHelper.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/VeloLogFile.h"
#include "platform/NoFollowFile.h"

namespace {

constexpr int kLogOpenFlags = _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY;

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  return HexEncodeLower(digest, size);
}

}  // namespace

std::string CVeloTransferLog::TransferFolderName(const std::string& id) {
  if (id.empty()) return "";
  if (IsPlainFolderName(id)) return id;
  // The id may come from a page or a command: anything that is not one plain
  // path component ("../x", "/etc", "a/b", "..", very long texts) must not
  // steer the log files, yet one transfer must always find one folder.
  const std::string hex = Sha256Hex(id);
  // Should the digest ever fail, a fixed name still keeps the files inside.
  return hex.empty() ? "~unnamed" : "~sha256-" + hex;
}

CVeloTransferLog::CVeloTransferLog(bool detailOnly, boost::shared_ptr<CPropertyDataBase> options)
    : CVeloLog(detailOnly, std::move(options)) {
  if (this->options) transferId = this->options->GetTransferId();
  CVeloLog::RefreshNames();
  Init();
}

CVeloTransferLog::~CVeloTransferLog() = default;

void CVeloTransferLog::Init() {
  // Level order, as in the service log.
  std::array<boost::unique_lock<boost::mutex>, kKindCount> locks;
  for (int i = 0; i < kKindCount; ++i) locks[i] = boost::unique_lock<boost::mutex>(kindMutexes[i]);

  // LogFolderA reads the root under its shared lock. The folder is created by
  // the first entry, not here.
  const std::string folderA = JoinPathA(LogFolderA(), TransferFolderName(transferId));
  folder = Utf8ToWide(folderA);
  const std::tm date = boost::posix_time::to_tm(boost::posix_time::second_clock::local_time());
  const auto dated = DatedFileNames(date);
  for (int i = 0; i < kKindCount; ++i) names[i] = JoinPathW(folder, dated[i]);

  for (int i = kKindCount - 1; i >= 0; --i) locks[i].unlock();
}

bool CVeloTransferLog::PassesLevel(int level) const {
  return PassesSwitches(level) && (level != kMftTransfer || mtLog);
}

void CVeloTransferLog::WriteLevelEntry(int level, const std::wstring& entry) {
  switch (level) {
    case kBasic: WriteBasicFile(entry); break;
    case kHttp: WriteHttpFile(entry); break;
    case kDebug: WriteDebugFile(entry); break;
    case kMftTransfer: WriteMftTransferFile(entry); break;
    case kError: WriteErrorFile(entry); break;
    case kTransferError: WriteTransferErrorFile(entry); break;
    default: break;
  }
}

void CVeloTransferLog::WriteA(int level, std::string text, int flags) {
  Write(level, flags, Utf8ToWide(text));
}

bool CVeloTransferLog::WriteKindFile(int kind, const std::wstring& entry) {
  boost::lock_guard<boost::mutex> lock(kindMutexes[kind]);
  if (!files[kind] || files[kind]->GetPath() != names[kind]) {
    boost::unique_lock<boost::shared_mutex> reopen(reopenMutex);
    boost::system::error_code ec;
    const boost::filesystem::path folderPath(WideToUtf8(folder));
    // A folder that cannot be made is not the writer's problem: the open
    // below fails and the kind stays silent.
    const boost::filesystem::file_status status = boost::filesystem::status(folderPath, ec);
    if (status.type() != boost::filesystem::status_error && !boost::filesystem::exists(status))
      velo::platform::CreateStateFolders(folderPath.string(), 0777);
    // Never appended through a link planted in the log folders.
    files[kind] = boost::make_shared<CVeloLogFile>();
    files[kind]->OpenState(names[kind], kLogOpenFlags);
  }
  files[kind]->WriteEntry(0, entry);
  return true;
}

void CVeloTransferLog::CloseFiles() {
  for (int kind = 0; kind < kKindCount; ++kind) {
    boost::lock_guard<boost::mutex> lock(kindMutexes[kind]);
    files[kind].reset();
  }
}

bool CVeloTransferLog::WriteBasicFile(const std::wstring& entry) { return WriteKindFile(0, entry); }
bool CVeloTransferLog::WriteHttpFile(const std::wstring& entry) { return WriteKindFile(1, entry); }
bool CVeloTransferLog::WriteDebugFile(const std::wstring& entry) { return WriteKindFile(2, entry); }
bool CVeloTransferLog::WriteMftTransferFile(const std::wstring& entry) { return WriteKindFile(3, entry); }
bool CVeloTransferLog::WriteErrorFile(const std::wstring& entry) { return WriteKindFile(4, entry); }
bool CVeloTransferLog::WriteTransferErrorFile(const std::wstring& entry) {
  return WriteKindFile(5, entry);
}
