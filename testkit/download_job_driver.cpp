// Runs one download job of the agent from a JSON request, as a page thread
// would, and prints how it ended. The bench uses it to time the agent's
// download against the fake transfer server; a person can use it to try
// the agent's download.
//
//   download_job_driver REQUEST.json
//
// The request:
//   {"transferId": "job-1",                       the job's id
//    "downloadPath": "/data/in",                  the download folder
//    "files": [{"url": "http://127.0.0.1:N/files/a.bin",
//               "name": "a.bin", "size": 1234}],  files to fetch
//    "listings": ["http://127.0.0.1:N/list/docs"], listings whose files to fetch
//    "transferCompletedUrl": "",                  where the end-of-job notice goes
//    "options": {...}}                            job settings by their key names
//                                                 ("dss", "dsc", "downloadType",
//                                                 "limiteWriteBufferSize", ...)
//
// It prints "state <complete|error|cancel|pause>" and exits 0 when the job
// completed, 1 when it did not, 2 when the request cannot be read. SIGINT
// and SIGTERM stop the job (cancel).
#include <boost/make_shared.hpp>
#include <string>

#include "common/JsonValue.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "transfer/download/DownloadManagerThread.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "testkit/JobDriverSupport.h"

namespace {

constexpr char kProgram[] = "download_job_driver";

int Refuse(const std::string& why) { return velo::testkit::RefuseRequest(kProgram, why); }

}  // namespace

int main(int argc, char** argv) {
  WJsonDocument request;
  std::string why;
  const auto options = velo::testkit::ReadJobRequest(argc, argv, kProgram, request, why);
  if (!options) return Refuse(why);
  const std::wstring downloadPath = WJsonValueToWString(WJsonMember(request, L"downloadPath"), std::wstring());
  if (downloadPath.empty()) return Refuse("downloadPath is required");
  options->transferCompletedUrl = WJsonValueToWString(WJsonMember(request, L"transferCompletedUrl"), std::wstring());

  auto queue = boost::make_shared<CAdditionFileInfoQueue>();
  const WJsonValue& files = WJsonMember(request, L"files");
  if (files.IsArray()) {
    for (const WJsonValue& file : files.GetArray()) {
      auto record = boost::make_shared<CAdditionDownloadFileInfo>();
      record->url = WJsonValueToWString(WJsonMember(file, L"url"), std::wstring());
      record->printFileName = WJsonValueToWString(WJsonMember(file, L"name"), std::wstring());
      record->fileSize = WJsonValueToInt64(WJsonMember(file, L"size"), -1);
      record->path = downloadPath;
      queue->Push(record);
    }
  }
  const WJsonValue& listings = WJsonMember(request, L"listings");
  if (listings.IsArray()) {
    for (const WJsonValue& listing : listings.GetArray()) {
      auto record = boost::make_shared<CAdditionDownloadFileInfo>();
      record->url = WJsonValueToWString(listing, std::wstring());
      record->printFileName = L"listing";
      record->path = downloadPath;
      record->isVirtual = true;
      queue->Push(record);
    }
  }
  if (queue->GetCount() == 0) return Refuse("files or listings must name what to fetch");

  auto fileList = boost::make_shared<CFileInfoList>();
  fileList->downloadPath = downloadPath;
  auto manager = boost::make_shared<CDownloadManagerThread>(options, fileList, queue, nullptr);
  // A failed file ends the job: the first error decides.
  manager->SetErrorReportCallback([](TransferErrorInfo& error) {
    std::cerr << "download_job_driver: " << WideToUtf8(error.type) << " " << error.code << " "
              << WideToUtf8(error.message) << "\n";
    return true;
  });

  return velo::testkit::RunJobToEnd(*manager, kProgram);
}
