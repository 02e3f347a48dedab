// Runs one upload job of the agent from a JSON request, as a page thread
// would, and prints how it ended. Tests use it to kill an upload in the
// middle (SIGKILL) and start it again; a person can use it to try the
// agent's upload against the fake transfer server.
//
//   upload_job_driver REQUEST.json
//
// The request:
//   {"transferId": "job-1",                 the job's id (a resume keeps it)
//    "uploadUrl": "http://127.0.0.1:N/",    the transfer server
//    "paths": ["/data/a.bin", "/data/dir"], files and folders to send
//    "encrypt": false,                      send the files encrypted
//    "fileKey": "<64 hex>", "fileIv": "<32 hex>",
//                                           the job's key and IV for them
//                                           (a run without gets fresh ones)
//    "storeFolder": "/var/tmp/state",       keep the job's file and slice
//                                           rows in the transfer state store
//                                           below this folder, as a page
//                                           thread does, so that a run
//                                           after a kill goes on from them
//                                           (files only, no folders)
//    "transferCompletedUrl": "",            where the end-of-job notice goes
//    "ecm": {"user": "u", "regfolUrl": "...", "authSettingUrl": "...",
//            "docTitle": "", "isMulti": false, "isAvailableZipUpload": false,
//            "rootPath": "/docs/"}
//                                           send the files as documents to
//                                           the KARMO document server (ECM):
//                                           uploadUrl is then its document
//                                           upload URL and rootPath the
//                                           server folder they go to
//    "options": {...}}                      job settings by their key names
//                                           ("uss", "usc", "resumeInfoPath",
//                                           "useSendTransferCompleted", ...)
//
// It prints "rss-at-start <KiB>" (its resident size before the job starts,
// for a bench beside the job's peak) on stderr and
// "state <complete|error|cancel|pause>" and exits 0 when the job
// completed, 1 when it did not, 2 when the request cannot be read. SIGINT
// and SIGTERM stop the job (cancel).
#include <array>
#include <fstream>
#include <iostream>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "common/JsonValue.h"
#include "common/KarmoECMUploadInfo.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/UuidHelper.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/UploadFileInfo.h"
#include "testkit/JobDriverSupport.h"
#include "ecm/KarmoECMUploadManagerThread.h"
#include "transfer/upload/UploadManagerThread.h"

namespace {

constexpr char kProgram[] = "upload_job_driver";

int Refuse(const std::string& why) { return velo::testkit::RefuseRequest(kProgram, why); }

// The bytes of a hex text of exactly out.size() bytes; false otherwise.
template <size_t N>
bool FromHex(const std::string& text, std::array<uint8_t, N>& out) {
  if (text.size() != N * 2) return false;
  for (size_t i = 0; i < N; ++i) {
    const std::string pair = text.substr(i * 2, 2);
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    out[i] = static_cast<uint8_t>(std::stoul(pair, nullptr, 16));
  }
  return true;
}

// The page thread's part of a stored job: each file gets its row back (its
// uniqueId among the rest, which keys its slice rows) or a new one, before
// the job lists it.
boost::shared_ptr<CUploadFileInfo> StoredFileRecord(CTransferInfoDBManager& store, const std::string& transferId,
                                                    const std::string& insertId, const std::wstring& url,
                                                    const std::wstring& path, bool encrypt,
                                                    const CAdditionUploadFileInfo& keys) {
  std::error_code ec;
  const std::filesystem::path native(WideToUtf8(path));
  if (!std::filesystem::is_regular_file(native, ec)) return {};
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(native, ec));
  if (ec) return {};
  auto file = boost::dynamic_pointer_cast<CUploadFileInfo>(
      CFileInfoList::CreateUploadFileInfo(encrypt ? 1 : 0, keys.fileKey.data(), keys.fileIv.data()));
  file->SetUniqueId(CreateUuidA());
  file->SetUrl(url);
  file->SetFileName(Utf8ToWide(native.filename().string()));
  file->SetFilePath(path);
  file->SetFileSize(size);
  if (auto* encrypted = dynamic_cast<CEncryptFileInfo*>(file.get()))
    encrypted->SetEncryptFileSize(CEncryptFileInfo::GetEncryptedSize(size));
  if (!store.SelectTransferFileInfo(transferId, file) || !store.UpsertTransferFileInfo(transferId, insertId, file))
    return {};
  return file;
}

// The resident set of this process in KiB, 0 when it cannot be read.
uint64_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  uint64_t value = 0;
  while (status >> key) {
    if (key == "VmRSS:" && status >> value) return value;
    status.ignore(4096, '\n');
  }
  return 0;
}

// The ECM settings of the request into the job options; false when the
// request has none.
bool ReadEcmSettings(const WJsonValue& request, CPropertyDataBase& options) {
  const WJsonValue& ecm = WJsonMember(request, L"ecm");
  if (!ecm.IsObject()) return false;
  auto settings = boost::make_shared<CKarmoECMUploadInfo>();
  settings->user = WJsonValueToString(WJsonMember(ecm, L"user"), std::string());
  settings->regfolUrl = WJsonValueToWString(WJsonMember(ecm, L"regfolUrl"), std::wstring());
  settings->authSettingUrl = WJsonValueToWString(WJsonMember(ecm, L"authSettingUrl"), std::wstring());
  settings->SetDocTitle(WJsonValueToWString(WJsonMember(ecm, L"docTitle"), std::wstring()));
  settings->isMulti = WJsonValueToBool(WJsonMember(ecm, L"isMulti"), false);
  settings->isAvailableZipUpload = WJsonValueToBool(WJsonMember(ecm, L"isAvailableZipUpload"), false);
  options.karmoECMUploadInfo = settings;
  options.rootPath = WJsonValueToWString(WJsonMember(ecm, L"rootPath"), std::wstring());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  WJsonDocument request;
  std::string why;
  const auto options = velo::testkit::ReadJobRequest(argc, argv, kProgram, request, why);
  if (!options) return Refuse(why);
  const std::wstring uploadUrl = WJsonValueToWString(WJsonMember(request, L"uploadUrl"), std::wstring());
  if (uploadUrl.empty()) return Refuse("uploadUrl is required");
  options->SetTransferServers(uploadUrl);
  options->transferCompletedUrl = WJsonValueToWString(WJsonMember(request, L"transferCompletedUrl"), std::wstring());
  const bool encrypt = WJsonValueToBool(WJsonMember(request, L"encrypt"), false);
  CAdditionUploadFileInfo keys;
  const std::string keyText = WJsonValueToString(WJsonMember(request, L"fileKey"), std::string());
  const std::string ivText = WJsonValueToString(WJsonMember(request, L"fileIv"), std::string());
  if (!keyText.empty() && !FromHex(keyText, keys.fileKey)) return Refuse("fileKey takes 64 hex digits");
  if (!ivText.empty() && !FromHex(ivText, keys.fileIv)) return Refuse("fileIv takes 32 hex digits");
  const std::string storeFolder = WJsonValueToString(WJsonMember(request, L"storeFolder"), std::string());
  const std::string transferId = options->transferId;

  auto queue = boost::make_shared<CAdditionFileInfoQueue>();
  auto fileList = boost::make_shared<CFileInfoList>();
  const WJsonValue& paths = WJsonMember(request, L"paths");
  if (!paths.IsArray() || paths.Empty()) return Refuse("paths must list the files to send");
  boost::shared_ptr<CTransferInfoDBManager> store;
  if (!storeFolder.empty()) {
    store.reset(new CTransferInfoDBManager);
    store->rootFolder = storeFolder;
    if (!store->OpenTransferUploadFileInfoDB(transferId) || !store->OpenTransferUploadFileSliceDB(transferId))
      return Refuse("the store below " + storeFolder + " cannot be opened");
  }
  const std::string insertId = CreateUuidA();
  for (const WJsonValue& path : paths.GetArray()) {
    const std::wstring source = WJsonValueToWString(path, std::wstring());
    if (store) {
      const auto file = StoredFileRecord(*store, transferId, insertId, uploadUrl, source, encrypt, keys);
      if (!file || !fileList->AddFileInfo(file)) return Refuse("cannot list the file " + WideToUtf8(source));
      continue;
    }
    auto record = boost::make_shared<CAdditionUploadFileInfo>();
    record->url = uploadUrl;
    record->path = source;
    record->fileType = encrypt ? 1 : 0;
    record->fileKey = keys.fileKey;
    record->fileIv = keys.fileIv;
    queue->Push(record);
  }
  auto end = boost::make_shared<CAdditionUploadFileInfo>();
  end->isEndOfList = true;
  queue->Push(end);

  // A document-server job lists its chosen files as a page's are, with no
  // folder queue: the files go to the upload's root folder.
  const boost::shared_ptr<CUploadManagerThread> manager =
      ReadEcmSettings(request, *options)
          ? boost::make_shared<CKarmoECMUploadManagerThread>(options, fileList, queue, nullptr, nullptr)
          : boost::make_shared<CUploadManagerThread>(options, fileList, queue, nullptr);
  if (store) {
    // What the page thread stores as the job reports: a file's row at each
    // status, all its slices at each progress notice, a slice when it is
    // handed out or answered; the schedule asks for a stored slice.
    using FileInfoPtr = CTransferManagerBaseThread::FileInfoPtr;
    using SlicePtr = CTransferManagerBaseThread::SlicePtr;
    manager->fileStatusCallback = [&](FileInfoPtr file) {
      const auto upload = boost::dynamic_pointer_cast<CUploadFileInfo>(file);
      return upload && store->UpsertTransferFileInfo(transferId, insertId, upload);
    };
    manager->fileProgressCallback = [&](FileInfoPtr file) { return store->SaveTransferFileSlices(transferId, file); };
    manager->SetSliceTransferredCallback(
        [&](FileInfoPtr file, SlicePtr slice) { return store->UpsertTransferFileSlice(transferId, file, slice); });
    manager->SetSaveFileCallback(
        [&](FileInfoPtr file, uint64_t start) { return store->SelectTransferFileSlice(transferId, file, start); });
  }
  std::cerr << "rss-at-start " << ResidentKiB() << std::endl;
  return velo::testkit::RunJobToEnd(*manager, kProgram);
}
