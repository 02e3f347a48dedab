// The transfer actions of CVeloWebsocketModule (see VeloWebsocketModule.h):
// a page starts, follows, pauses and cancels its uploads and downloads, and
// adds files to a running upload. The requests are the page transfer
// requests that "/webpage" serves too (PageTransferRequests.h), so both APIs
// refuse and queue alike; this file reads the message and writes the
// WebSocket answers. Every answer goes back at once.
#include "common/StringConvert.h"
#include "server/PageRequestParams.h"
#include "server/PageTransferRequests.h"
#include "server/VeloWebsocketModule.h"

using page_params::Text;

namespace {

// The answer's "value" for a refused start; 0: none.
int CodeOf(page_transfer::Refusal refusal) {
  using page_transfer::Refusal;
  switch (refusal) {
    case Refusal::kNoFolder:
      return CVeloWebsocketModule::kErrorNoFolder;
    case Refusal::kProtectedFolder:
      return CVeloWebsocketModule::kErrorProtectedFolder;
    case Refusal::kBadTransferId:
    case Refusal::kTransferIdTaken:
    case Refusal::kRequestNotRead:
      return CVeloWebsocketModule::kErrorRequestNotRead;
    case Refusal::kNone:
    case Refusal::kNoManager:
    case Refusal::kJobBound:
      break;
  }
  return 0;
}

bool Names(const WJsonDocument& document, const wchar_t* action) { return Text(document, L"action") == action; }

}  // namespace

bool CVeloWebsocketModule::Upload(const WJsonDocument& document, const std::wstring& text, int& code) {
  if (!Names(document, L"upload")) return false;
  const page_transfer::Refusal refusal =
      page_transfer::QueueUpload(page_transfer::Page{origin, referer, UserName(), Account()}, document, text);
  code = CodeOf(refusal);
  return page_transfer::AnsweredAsQueued(refusal);
}

bool CVeloWebsocketModule::Download(const WJsonDocument& document, const std::wstring& text, int& code) {
  if (!Names(document, L"download")) return false;
  const page_transfer::Refusal refusal =
      page_transfer::QueueDownload(page_transfer::Page{origin, referer, UserName(), Account()}, document, text);
  code = CodeOf(refusal);
  return page_transfer::AnsweredAsQueued(refusal);
}

bool CVeloWebsocketModule::ImmediateOpen(const WJsonDocument& document, int& code) {
  if (!Names(document, L"immediateOpen")) return false;
  // The folder is added to a copy: the message's own document stays as
  // read.
  WJsonDocument request;
  request.CopyFrom(document, request.GetAllocator());
  const page_transfer::Refusal refusal =
      page_transfer::QueueImmediateOpen(page_transfer::Page{origin, referer, UserName(), Account()}, request);
  // A request the download cannot read is refused without a number.
  if (refusal != page_transfer::Refusal::kRequestNotRead) code = CodeOf(refusal);
  return page_transfer::AnsweredAsQueued(refusal);
}

bool CVeloWebsocketModule::WriteState(const WJsonDocument& document, const wchar_t* action, bool upload) {
  if (!Names(document, action)) return false;
  const std::wstring uuid = Text(document, L"uuid");
  std::wstring state;
  switch (page_transfer::ReadState(page_transfer::TransferIdOf(document), upload, Account(), state)) {
    case page_transfer::StateAnswer::kUnknown:
      return false;
    case page_transfer::StateAnswer::kQueued:
      reply = MakeObjectValueAnswer(uuid, action, true, L"transferState", L"Ready");
      return true;
    case page_transfer::StateAnswer::kKnown:
      reply = MakeTextValueAnswer(uuid, action, true, WideToUtf8(state));
      return true;
  }
  return false;
}

bool CVeloWebsocketModule::Steer(const WJsonDocument& document, const wchar_t* action, page_transfer::Steer steer) {
  if (!Names(document, action)) return false;
  const bool registered =
      page_transfer::SteerTransfer(page_transfer::TransferIdOf(document), Text(document, L"controlID"), steer,
                                   Account());
  reply = MakeObjectValueAnswer(Text(document, L"uuid"), action, true, L"hasTransferID", registered ? L"true" : L"false");
  return true;
}

bool CVeloWebsocketModule::UploadState(const WJsonDocument& document) {
  return WriteState(document, L"uploadState", true);
}

bool CVeloWebsocketModule::DownloadState(const WJsonDocument& document) {
  return WriteState(document, L"downloadState", false);
}

bool CVeloWebsocketModule::UploadCancel(const WJsonDocument& document) {
  return Steer(document, L"uploadCancel", page_transfer::Steer::kUploadCancel);
}

bool CVeloWebsocketModule::UploadPause(const WJsonDocument& document) {
  return Steer(document, L"uploadPause", page_transfer::Steer::kUploadPause);
}

bool CVeloWebsocketModule::DownloadCancel(const WJsonDocument& document) {
  return Steer(document, L"downloadCancel", page_transfer::Steer::kDownloadCancel);
}

bool CVeloWebsocketModule::DownloadPause(const WJsonDocument& document) {
  return Steer(document, L"downloadPause", page_transfer::Steer::kDownloadPause);
}

bool CVeloWebsocketModule::AddUploadFiles(const WJsonDocument& document, const std::wstring& text) {
  if (!Names(document, L"addUploadFiles")) return false;
  return page_transfer::AddUploadFiles(page_transfer::TransferIdOf(document), WideToUtf8(text), Account());
}
