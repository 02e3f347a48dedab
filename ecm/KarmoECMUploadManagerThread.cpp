#include "ecm/KarmoECMUploadManagerThread.h"

#include <boost/make_shared.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <optional>

#include "common/JsonValue.h"
#include "common/KarmoECMUploadInfo.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "ecm/CreateKarmoECMUploadFileInfoThread.h"
#include "ecm/EcmPaths.h"
#include "ecm/EcmRequest.h"
#include "request/VeloCURL.h"
#include "transfer/model/AdditionFileInfoQueue.h"

namespace {

// The ECM settings of the job; empty ones when the job has none.
struct EcmSettings {
  std::string user;
  std::wstring regfolUrl;
  std::wstring authSettingUrl;
};

EcmSettings ReadEcmSettings(const CPropertyDataBase& options) {
  EcmSettings settings;
  if (const auto info = options.GetKarmoECMUploadInfo()) {
    settings.user = info->GetUser();
    settings.regfolUrl = info->GetRegfolUrl();
    settings.authSettingUrl = info->authSettingUrl;
  }
  return settings;
}

// Sends the exchange. Empty when a 2xx answer holding a JSON object came
// (in document); otherwise the call's result: true when the job ended
// meanwhile, false on a failure or an answer that is no JSON object.
std::optional<bool> SendForAnswer(CTransferManagerBaseThread& manager, const EcmExchange& exchange,
                                  WJsonDocument& document) {
  EcmAnswer answer;
  switch (SendEcmRequest(manager, exchange, answer)) {
    case EcmResult::kJobEnding:
      return true;
    case EcmResult::kFailed:
      return false;
    case EcmResult::kAnswered:
      break;
  }
  document.Parse(answer.body.c_str());
  if (document.HasParseError() || !document.IsObject()) return false;
  return std::nullopt;
}

bool IsSuccess(const WJsonValue& value) { return WJsonValueToWString(value, L"") == L"SUCCESS"; }

}  // namespace

CKarmoECMUploadManagerThread::CKarmoECMUploadManagerThread(boost::shared_ptr<CPropertyDataBase> options,
                                                           boost::shared_ptr<CFileInfoList> fileList,
                                                           boost::shared_ptr<CAdditionFileInfoQueue> additionQueue,
                                                           boost::shared_ptr<CAdditionFileInfoQueue> folderQueue,
                                                           boost::shared_ptr<CStringTable> messageTable)
    : CUploadManagerThread(std::move(options), std::move(fileList), std::move(additionQueue),
                           std::move(messageTable)),
      folderQueue(std::move(folderQueue)) {}

CKarmoECMUploadManagerThread::~CKarmoECMUploadManagerThread() {
  // The run calls this object's slots: it ends before the object does.
  Join();
}

bool CKarmoECMUploadManagerThread::CreateFileInfoThread() {
  boost::shared_ptr<CCreateKarmoECMUploadFileInfoThread> thread;
  {
    boost::lock_guard<boost::mutex> lock(threadListLock);
    if (fileInfoThread) return false;
    thread = boost::make_shared<CCreateKarmoECMUploadFileInfoThread>(this, options);
    fileInfoThread = thread;
  }
  return thread->Run();
}

bool CKarmoECMUploadManagerThread::IsFolderCreated(const std::wstring& serverPath) {
  boost::lock_guard<boost::mutex> lock(folderLock);
  return createdFolders.count(serverPath) > 0;
}

bool CKarmoECMUploadManagerThread::CreateFolder(const std::wstring& path) {
  // Held across the requests: two callers never ask for one folder at once.
  boost::lock_guard<boost::mutex> lock(folderLock);
  if (path.empty()) return true;
  const std::wstring serverPath = EcmServerPath(options->GetRootPath(), options->GetSubDir(), path);
  if (createdFolders.count(serverPath) > 0) return true;

  const EcmSettings settings = ReadEcmSettings(*options);
  const std::map<std::wstring, std::wstring> postData = options->GetPostDataMap();
  WriteTransferLog(1, 1, L"CreateFolder\t" + path + L" - Upload\r\n");
  EcmExchange exchange;
  exchange.name = L"CreateFolder";
  exchange.subject = path;
  exchange.url = settings.regfolUrl;
  exchange.writeFields = [&](CVeloCURL& client, const std::wstring& attemptUrl) {
    client.AddFormFieldA(L"user", settings.user, true);
    client.AddFormFieldA(L"userId", settings.user, true);
    client.AddFormField(true, L"path", serverPath);
    client.AddFormField(true, L"url", attemptUrl);
    client.AddFormFields(postData, true);
  };
  WJsonDocument document;
  if (const std::optional<bool> done = SendForAnswer(*this, exchange, document)) return *done;
  if (!IsSuccess(WJsonMember(document, L"status"))) return false;
  const std::string folderId = WJsonValueToString(WJsonMember(WJsonMember(document, L"data"), L"folderId"), "");
  if (folderId.empty()) return false;
  if (!GetAuthSetting("C", folderId)) return false;
  createdFolders.insert(serverPath);
  return true;
}

bool CKarmoECMUploadManagerThread::GetAuthSetting(const std::string& action, const std::string& folderId) {
  const EcmSettings settings = ReadEcmSettings(*options);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("actType");
  writer.String(action.c_str(), static_cast<rapidjson::SizeType>(action.size()));
  writer.Key("folderId");
  writer.String(folderId.c_str(), static_cast<rapidjson::SizeType>(folderId.size()));
  writer.Key("userId");
  writer.String(settings.user.c_str(), static_cast<rapidjson::SizeType>(settings.user.size()));
  writer.EndObject();
  const std::string body(buffer.GetString(), buffer.GetSize());

  WriteTransferLog(1, 1, Utf8ToWide("GetAuthSetting\t" + folderId + "\r\n"));
  EcmExchange exchange;
  exchange.name = L"GetAuthSetting";
  exchange.subject = Utf8ToWide(folderId);
  exchange.url = settings.authSettingUrl;
  exchange.jsonBody = true;
  // The one nameless field is the whole body, sent as it is: the server
  // reads the JSON text its content type announces.
  exchange.writeFields = [&](CVeloCURL& client, const std::wstring&) { client.AddFormFieldA(L"", body, false); };
  WJsonDocument document;
  if (const std::optional<bool> done = SendForAnswer(*this, exchange, document)) return *done;
  const WJsonValue& data = WJsonMember(document, L"data");
  if (data.IsNull()) return false;
  return IsSuccess(WJsonMember(data, L"status"));
}
