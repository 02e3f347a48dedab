#include "server/VeloResponseModule.h"

#include <civetweb.h>

#include "common/StringConvert.h"
#include "server/ReplyTexts.h"
#include "tray/VelotrayManager.h"

namespace {

int FieldFound(const char*, const char* filename, char*, size_t, void*) {
  // Files are never taken: the tray posts texts only.
  return filename != nullptr && *filename != '\0' ? MG_FORM_FIELD_STORAGE_SKIP
                                                  : MG_FORM_FIELD_STORAGE_GET;
}

}  // namespace

bool CVeloResponseModule::Parse(mg_connection* connection) {
  mg_form_data_handler handler{};
  handler.field_found = FieldFound;
  // A value may arrive in several pieces; they are joined here.
  handler.field_get = [](const char* key, const char* value, size_t length, void* self) -> int {
    auto* module = static_cast<CVeloResponseModule*>(self);
    std::string& field = module->fields_[key != nullptr ? key : ""];
    if (field.size() + length > kMaxFieldBytes) {
      module->tooLarge_ = true;
      return MG_FORM_FIELD_HANDLE_ABORT;
    }
    if (value != nullptr) field.append(value, length);
    return MG_FORM_FIELD_HANDLE_GET;
  };
  handler.user_data = this;
  const int fields = mg_handle_form_request(connection, &handler);
  return fields >= 0 && !tooLarge_;
}

std::wstring CVeloResponseModule::GetParameter(const std::string& name) const {
  const auto found = fields_.find(name);
  return found == fields_.end() ? std::wstring() : Utf8ToWide(found->second);
}

bool CVeloResponseModule::Process(mg_connection* connection) {
  const std::string answer;
  if (GetParameter("_action") == L"port") {
    const boost::shared_ptr<CVelotrayManager> tray = CVelotrayManager::GetInstance();
    const std::wstring userName = GetParameter("_userName");
    const std::wstring inputUserName = GetParameter("_inputUserName");
    const std::wstring port = GetParameter("_port");
    tray->SetTrayPort(userName, port);
    // The tray was started for a name other than its own account: the port
    // is known under both.
    if (inputUserName != userName) tray->SetTrayPort(inputUserName, port);
    tray->NotifyTrayStarted();
  } else {
    // Results the tray posts for a page request parked under "_id".
    static const std::pair<const wchar_t*, const char*> kResults[] = {
        {L"fileinfo", "_fileinfo"},
        {L"dirPath", "_dirPath"},
        {L"downloadPath", "_result"},
        {L"selectFolderPath", "_selectFolderPath"},
    };
    const std::wstring action = GetParameter("_action");
    for (const auto& [name, field] : kResults) {
      if (action != name) continue;
      const auto value = fields_.find(field);
      CVelotrayManager::GetInstance()->ReplyWaitingRequest(
          GetParameter("_id"), value == fields_.end() ? std::string() : value->second);
      break;
    }
  }
  WritePlainReply(connection, answer);
  return true;
}
