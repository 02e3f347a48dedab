// The tray actions of CVeloWebpageModule (see VeloWebpageModule.h): the
// dialogs and the drop zone, answered later by the user's tray on this
// connection; the tray queries; and the file questions, which the service
// answers itself where it can and otherwise asks the tray.
#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "server/PageQueries.h"
#include "server/PageRequestParams.h"
#include "server/VeloWebpageModule.h"
#include "tray/VelotrayManager.h"

using page_params::Flag;
using page_params::Text;

namespace {

// Parses "_param" and checks that its "action" names the action; false for
// a text that is no request or names another action. An array has no
// members.
bool ReadParam(const std::wstring& param, const wchar_t* action, WJsonDocument& document) {
  // Parsing comes first because the member look-up below needs a filled document. Each action
  // calls this before it reads any other member.
  if (!page_params::Parse(param, document)) return false;
  // A missing "action" reads as the empty text, which equals none of the names passed here:
  // {"uuid":"a"} alone is refused by every action in this file.
  return WJsonValueToWString(WJsonMember(document, L"action"), L"") == action;
}

// The returned pointer is a temporary that keeps the manager alive until the end of the calling
// statement.
boost::shared_ptr<CVelotrayManager> Tray() { return CVelotrayManager::GetInstance(); }

}  // namespace

// Everything the dialog needs is read from the parameters first, so an incomplete request returns
// false before HandToTray is reached.
bool CVeloWebpageModule::OpenFileDialog(CHttpConnection& connection, const std::wstring& param) {
  WJsonDocument d;
  if (!ReadParam(param, L"openFileDialog", d)) return false;
  const std::wstring uuid = Text(d, L"uuid");
  if (uuid.empty()) return false;
  const TrayFileDialogRequest dialog = page_params::FileDialog(d);
  // The lambda captures uuid and dialog by reference. They live in this stack frame, so it must
  // not be kept and run after this method has returned.
  return HandToTray(connection, uuid, [&](boost::shared_ptr<CTrayParkedRequest> parked) {
    // The parked request is moved on, so the lambda's own pointer must not be used after this
    // call.
    return Tray()->OpenFileDialog(UserName(), std::move(parked), uuid, dialog);
  });
}

// Takes the same steps as OpenFileDialog; only the action name, the request type and the tray call
// differ.
bool CVeloWebpageModule::DirectoryDialog(CHttpConnection& connection, const std::wstring& param) {
  WJsonDocument d;
  if (!ReadParam(param, L"directoryDialog", d)) return false;
  const std::wstring uuid = Text(d, L"uuid");
  if (uuid.empty()) return false;
  const TrayDirectoryDialogRequest dialog = page_params::DirectoryDialog(d);
  return HandToTray(connection, uuid, [&](boost::shared_ptr<CTrayParkedRequest> parked) {
    return Tray()->DirectoryDialog(UserName(), std::move(parked), uuid, dialog);
  });
}

bool CVeloWebpageModule::DownloadPathDialog(CHttpConnection& connection, const std::wstring& param) {
  WJsonDocument d;
  if (!ReadParam(param, L"downloadPathDialog", d)) return false;
  const std::wstring uuid = Text(d, L"uuid");
  if (uuid.empty()) return false;
  // Only uuid is required here: an empty defaultPath or resource does not stop the request.
  const std::wstring defaultPath = Text(d, L"defaultPath");
  const std::wstring resource = Text(d, L"resource");
  return HandToTray(connection, uuid, [&](boost::shared_ptr<CTrayParkedRequest> parked) {
    // resource goes before defaultPath. Both are wide strings, so swapping them would still
    // compile.
    return Tray()->DownloadPathDialog(UserName(), std::move(parked), uuid, resource, defaultPath);
  });
}

bool CVeloWebpageModule::AddLocalFiles(CHttpConnection& connection, const std::wstring& param) {
  WJsonDocument d;
  if (!ReadParam(param, L"addLocalFiles", d)) return false;
  const std::wstring uuid = Text(d, L"uuid");
  const std::wstring filePath = Text(d, L"filePath");
  // Unlike the dialogs, this action needs two members: a uuid without a filePath is refused before
  // anything is handed on.
  if (uuid.empty() || filePath.empty()) return false;
  const bool useSignature = Flag(d, L"useSignature", false);
  return HandToTray(connection, uuid, [&](boost::shared_ptr<CTrayParkedRequest> parked) {
    return Tray()->AddLocalFiles(UserName(), std::move(parked), uuid, filePath, useSignature);
  });
}

bool CVeloWebpageModule::ShowDropZone(CHttpConnection& connection, const std::wstring& param) {
  WJsonDocument d;
  if (!ReadParam(param, L"showDropZone", d)) return false;
  const std::wstring uuid = Text(d, L"uuid");
  if (uuid.empty()) return false;
  const TrayDropZoneRequest zone = page_params::DropZone(d);
  return HandToTray(connection, uuid, [&](boost::shared_ptr<CTrayParkedRequest> parked) {
    return Tray()->ShowDropZone(UserName(), std::move(parked), uuid, zone);
  });
}

// Needs no uuid, since the path comes back through the out parameter within this call. Refused
// parameters leave path untouched; a tray result without a path overwrites it with the empty text
// and returns false.
bool CVeloWebpageModule::GetDownloadPath(const std::wstring& param, std::wstring& path) {
  WJsonDocument d;
  if (!ReadParam(param, L"getDownloadPath", d)) return false;
  path = Tray()->GetDownloadPath(UserName());
  return !path.empty();
}

bool CVeloWebpageModule::HideDropZone(const std::wstring& param) {
  WJsonDocument d;
  if (!ReadParam(param, L"hideDropZone", d)) return false;
  const std::wstring uuid = Text(d, L"uuid");
  // The && keeps an empty uuid from reaching the tray manager.
  return !uuid.empty() && Tray()->HideDropZone(UserName(), uuid);
}

// False can mean refused parameters, an empty uuid or the tray manager's own no; the caller cannot
// tell them apart.
bool CVeloWebpageModule::ExistDropZone(const std::wstring& param) {
  WJsonDocument d;
  if (!ReadParam(param, L"existDropZone", d)) return false;
  const std::wstring uuid = Text(d, L"uuid");
  return !uuid.empty() && Tray()->ExistDropZone(UserName(), uuid);
}

// CVeloWebsocketModule::OpenFolder makes the same page_queries call, so a change there alters both
// modules.
bool CVeloWebpageModule::OpenFolder(const std::wstring& param) {
  WJsonDocument d;
  if (!ReadParam(param, L"openFolder", d)) return false;
  return page_queries::OpenFolder(UserName(), Account(), Text(d, L"folderPath"));
}

bool CVeloWebpageModule::ExistPath(const std::wstring& param) {
  WJsonDocument d;
  if (!ReadParam(param, L"existPath", d)) return false;
  // The member is "path" here and in CheckImageFile, but "folderPath" in OpenFolder.
  return page_queries::ExistPath(UserName(), Account(), Text(d, L"path"));
}

// As in ExistPath, false stands both for refused parameters and for a negative result of the
// query.
bool CVeloWebpageModule::CheckImageFile(const std::wstring& param) {
  WJsonDocument d;
  if (!ReadParam(param, L"checkImageFile", d)) return false;
  return page_queries::CheckImageFile(UserName(), Account(), Text(d, L"path"));
}
