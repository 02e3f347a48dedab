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
//    "transferCompletedUrl": "",            where the end-of-job notice goes
//    "options": {...}}                      job settings by their key names
//                                           ("uss", "usc", "resumeInfoPath",
//                                           "useSendTransferCompleted", ...)
//
// It prints "state <complete|error|cancel|pause>" and exits 0 when the job
// completed, 1 when it did not, 2 when the request cannot be read. SIGINT
// and SIGTERM stop the job (cancel).
#include <boost/make_shared.hpp>
#include <string>

#include "common/JsonValue.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "testkit/JobDriverSupport.h"
#include "transfer/upload/UploadManagerThread.h"

namespace {

constexpr char kProgram[] = "upload_job_driver";

int Refuse(const std::string& why) { return velo::testkit::RefuseRequest(kProgram, why); }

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

  auto queue = boost::make_shared<CAdditionFileInfoQueue>();
  const WJsonValue& paths = WJsonMember(request, L"paths");
  if (!paths.IsArray() || paths.Empty()) return Refuse("paths must list the files to send");
  for (const WJsonValue& path : paths.GetArray()) {
    auto record = boost::make_shared<CAdditionUploadFileInfo>();
    record->url = uploadUrl;
    record->path = WJsonValueToWString(path, std::wstring());
    record->fileType = encrypt ? 1 : 0;
    queue->Push(record);
  }
  auto end = boost::make_shared<CAdditionUploadFileInfo>();
  end->isEndOfList = true;
  queue->Push(end);

  auto manager = boost::make_shared<CUploadManagerThread>(options, boost::make_shared<CFileInfoList>(), queue, nullptr);
  return velo::testkit::RunJobToEnd(*manager, kProgram);
}
