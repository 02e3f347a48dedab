// The tray actions of CVeloWebsocketModule (see VeloWebsocketModule.h): the
// file, folder and download-folder dialogs, adding local files, the default
// download path and the drop zone. The service shows no windows: each
// handler checks the request, takes its parameters (a parameter the page
// leaves out takes its default) and hands them with the page's session to
// the tray link, which writes the tray program's answer on the session
// later under the request's "uuid" and "action". A request without "uuid"
// could never be matched by the page, so it goes nowhere.
#include "server/VeloWebsocketModule.h"
#include "tray/VelotrayManager.h"

namespace {

std::wstring Text(const WJsonDocument& document, const wchar_t* name) {
  return WJsonValueToWString(WJsonMember(document, name), L"");
}

bool Flag(const WJsonDocument& document, const wchar_t* name, bool fallback) {
  return WJsonValueToBool(WJsonMember(document, name), fallback);
}

int Int(const WJsonDocument& document, const wchar_t* name, int fallback) {
  return WJsonValueToInt(WJsonMember(document, name), fallback);
}

long long Size(const WJsonDocument& document, const wchar_t* name) {
  return static_cast<long long>(WJsonValueToUint64(WJsonMember(document, name), 0));
}

// The request's "uuid" when the message names this action and has one;
// empty otherwise (the handler then ends with false).
std::wstring RequestId(const WJsonDocument& document, const wchar_t* action) {
  if (Text(document, L"action") != action) return {};
  return Text(document, L"uuid");
}

boost::shared_ptr<CVelotrayManager> Tray() { return CVelotrayManager::GetInstance(); }

}  // namespace

bool CVeloWebsocketModule::OpenFileDialog(const WJsonDocument& document,
                                          const boost::shared_ptr<CTrayPageSession>& session) {
  const std::wstring uuid = RequestId(document, L"openFileDialog");
  if (uuid.empty()) return false;
  TrayFileDialogRequest dialog;
  dialog.path = Text(document, L"path");
  dialog.allowExtension = Text(document, L"allowExtension");
  dialog.resource = Text(document, L"resource");
  dialog.isAddOneFile = Flag(document, L"isAddOneFile", false);
  dialog.addEmptyFile = Flag(document, L"addEmptyFile", true);
  dialog.useSignature = Flag(document, L"useSignature", false);
  return Tray()->OpenFileDialogWithSession(UserName(), session, uuid, "openFileDialog", dialog);
}

bool CVeloWebsocketModule::DirectoryDialog(const WJsonDocument& document,
                                           const boost::shared_ptr<CTrayPageSession>& session) {
  const std::wstring uuid = RequestId(document, L"directoryDialog");
  if (uuid.empty()) return false;
  TrayDirectoryDialogRequest dialog;
  dialog.defaultPath = Text(document, L"path");
  dialog.addEmptyDirectory = Flag(document, L"addEmptyDirectory", true);
  dialog.addEmptyFile = Flag(document, L"addEmptyFile", true);
  dialog.useSignature = Flag(document, L"useSignature", false);
  dialog.largeModeCount = Int(document, L"largeModeCount", -1);
  dialog.isGetFolderSize = Flag(document, L"isGetFolderSize", false);
  dialog.maxFileSize = Size(document, L"maxFileSize");
  dialog.resource = Text(document, L"resource");
  return Tray()->DirectoryDialogWithSession(UserName(), session, uuid, "directoryDialog", dialog);
}

bool CVeloWebsocketModule::DownloadPathDialog(const WJsonDocument& document,
                                              const boost::shared_ptr<CTrayPageSession>& session) {
  const std::wstring uuid = RequestId(document, L"downloadPathDialog");
  if (uuid.empty()) return false;
  return Tray()->DownloadPathDialogWithSession(UserName(), session, uuid, "downloadPathDialog",
                                               Text(document, L"resource"), Text(document, L"defaultPath"));
}

bool CVeloWebsocketModule::AddLocalFiles(const WJsonDocument& document,
                                         const boost::shared_ptr<CTrayPageSession>& session) {
  const std::wstring uuid = RequestId(document, L"addLocalFiles");
  if (uuid.empty()) return false;
  const std::wstring filePath = Text(document, L"filePath");
  if (filePath.empty()) return false;
  return Tray()->AddLocalFilesWithSession(UserName(), session, uuid, "addLocalFiles", filePath,
                                          Flag(document, L"useSignature", false));
}

bool CVeloWebsocketModule::GetDownloadPath(const WJsonDocument& document,
                                           const boost::shared_ptr<CTrayPageSession>& session) {
  const std::wstring uuid = RequestId(document, L"getDownloadPath");
  if (uuid.empty()) return false;
  return Tray()->GetDownloadPathWithSession(UserName(), session, uuid, "getDownloadPath");
}

bool CVeloWebsocketModule::ShowDropZone(const WJsonDocument& document,
                                        const boost::shared_ptr<CTrayPageSession>& session) {
  const std::wstring uuid = RequestId(document, L"showDropZone");
  if (uuid.empty()) return false;
  constexpr int kUnset = TrayDropZoneRequest::kNoGeometry;
  TrayDropZoneRequest zone;
  zone.dropId = Text(document, L"dropId");
  zone.x = Int(document, L"x", 0);
  zone.y = Int(document, L"y", 0);
  zone.width = Int(document, L"width", 0);
  zone.height = Int(document, L"height", 0);
  zone.newLeft = Int(document, L"newLeft", kUnset);
  zone.newTop = Int(document, L"newTop", kUnset);
  zone.newWidth = Int(document, L"newWidth", kUnset);
  zone.newHeight = Int(document, L"newHeight", kUnset);
  zone.availLeft = Int(document, L"availLeft", kUnset);
  zone.availTop = Int(document, L"availTop", kUnset);
  zone.screenX = Int(document, L"screenX", kUnset);
  zone.screenY = Int(document, L"screenY", kUnset);
  zone.screenWidth = Int(document, L"screenWidth", kUnset);
  zone.screenHeight = Int(document, L"screenHeight", kUnset);
  zone.mouseClientX = Int(document, L"mouseClientX", kUnset);
  zone.mouseClientY = Int(document, L"mouseClientY", kUnset);
  zone.mouseScreenX = Int(document, L"mouseScreenX", kUnset);
  zone.mouseScreenY = Int(document, L"mouseScreenY", kUnset);
  zone.zoom = WJsonValueToFloat(WJsonMember(document, L"zoom"), 0.0f);
  zone.chrome = Flag(document, L"isChrome", false);
  zone.addEmptyDirectory = Flag(document, L"addEmptyDirectory", true);
  zone.addEmptyFile = Flag(document, L"addEmptyFile", true);
  zone.debug = Flag(document, L"debug", false);
  zone.largeModeCount = Int(document, L"largeModeCount", -1);
  zone.isGetFolderSize = Flag(document, L"isGetFolderSize", false);
  zone.maxFileSize = Size(document, L"maxFileSize");
  zone.useSignature = Flag(document, L"useSignature", false);
  return Tray()->ShowDropZoneWithSession(UserName(), session, uuid, "showDropZone", zone);
}

bool CVeloWebsocketModule::HideDropZone(const WJsonDocument& document) {
  const std::wstring uuid = RequestId(document, L"hideDropZone");
  if (uuid.empty()) return false;
  return Tray()->HideDropZone(UserName(), uuid);
}

bool CVeloWebsocketModule::ExistDropZone(const WJsonDocument& document,
                                         const boost::shared_ptr<CTrayPageSession>& session) {
  const std::wstring uuid = RequestId(document, L"existDropZone");
  if (uuid.empty()) return false;
  return Tray()->ExistDropZoneWithSession(UserName(), uuid, session);
}
