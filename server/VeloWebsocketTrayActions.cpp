// The tray actions of CVeloWebsocketModule (see VeloWebsocketModule.h): the
// file, folder and download-folder dialogs, adding local files, the default
// download path and the drop zone. The service shows no windows: each
// handler checks the request, takes its parameters (a parameter the page
// leaves out takes its default) and hands them with the page's session to
// the tray link, which writes the tray program's answer on the session
// later under the request's "uuid" and "action". A request without "uuid"
// could never be matched by the page, so it goes nowhere.
#include "server/PageRequestParams.h"
#include "server/VeloWebsocketModule.h"
#include "tray/VelotrayManager.h"

namespace {

using page_params::Flag;
using page_params::Text;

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
  return Tray()->OpenFileDialogWithSession(UserName(), session, uuid, "openFileDialog",
                                           page_params::FileDialog(document));
}

bool CVeloWebsocketModule::DirectoryDialog(const WJsonDocument& document,
                                           const boost::shared_ptr<CTrayPageSession>& session) {
  const std::wstring uuid = RequestId(document, L"directoryDialog");
  if (uuid.empty()) return false;
  return Tray()->DirectoryDialogWithSession(UserName(), session, uuid, "directoryDialog",
                                            page_params::DirectoryDialog(document));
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
  return Tray()->ShowDropZoneWithSession(UserName(), session, uuid, "showDropZone",
                                         page_params::DropZone(document));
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
