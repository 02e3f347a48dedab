/*
 * Fills a page download record from its JSON request. The base class parses its keys first, and
 * ParseWebpageRequest then reads the page's own keys, replacing what the base left in the fields
 * they share.
 */
#include "transfer/model/WebpageDownloadTransferInfo.h"

CWebpageDownloadTransferInfo::CWebpageDownloadTransferInfo(const std::string& id) : CTransferDownloadInfo(id) {
  transferInfoType = TRANSFER_INFO_WEBPAGE_DOWNLOAD;
}

CWebpageDownloadTransferInfo::~CWebpageDownloadTransferInfo() = default;

void CWebpageDownloadTransferInfo::SetDuplicationFile(const std::wstring& word) {
  // An empty word keeps the handling already set instead of falling to confirm.
  if (word.empty()) return;
  duplicationFile = DuplicationFileFromWord(word, DUPLICATION_CONFIRM);
}

bool CWebpageDownloadTransferInfo::ParseWebpageRequest() {
  if (!ParseDownloadRequest()) return false;
  const WJsonValue& r = request;
  auto text = [](const WJsonValue& o, const wchar_t* k) { return WJsonValueToWString(WJsonMember(o, k), L""); };
  auto flag = [](const WJsonValue& o, const wchar_t* k, bool d) { return WJsonValueToBool(WJsonMember(o, k), d); };

  isStream = flag(r, L"isStream", false);
  downloadPath = text(r, L"downloadPath");
  controlID = text(r, L"controlID");
  // A security that is already true is kept, so "useCrypt" can switch encryption on but not off.
  if (!security) security = flag(r, L"useCrypt", false);

  const std::wstring resumeType = text(r, L"resumeType");
  if (!resumeType.empty()) SetDuplicationFile(resumeType);

  useOpenFolder = flag(r, L"useOpenFolder", false);
  downloadIntegrity = flag(r, L"downloadIntegrity", false);
  downloadIntegrityFile = flag(r, L"downloadIntegrityFile", false);
  language = WJsonValueToWString(WJsonMember(r, L"language"), L"en");
  resource = text(r, L"resource");
  virtualTransfer = flag(r, L"virtualTransfer", false);
  downloadUseDb = flag(r, L"useDb", true);
  useDb = downloadUseDb;
  massFileTransfer = flag(r, L"massFileTransfer", false);
  totalFileSize = WJsonValueToUint64(WJsonMember(r, L"totalFileSize"), 0);
  // The value passes through uint32_t, so only its low 32 bits are kept: 4294967297 becomes 1. The
  // field's present value serves as the default.
  browserCheckTime = static_cast<int32_t>(static_cast<uint32_t>(WJsonValueToUint64(
      WJsonMember(r, L"browserCheckTime"), static_cast<uint64_t>(static_cast<uint32_t>(browserCheckTime)))));
  karmoECM = flag(r, L"karmoECM", false);

  const WJsonValue& event = WJsonMember(r, L"downloadCompletedEvent");
  // With the key absent both fields keep their values; with it present, a missing "use" gives
  // false and a missing "url" empty text.
  if (r.FindMember(L"downloadCompletedEvent") != r.MemberEnd()) {
    useSendTransferCompleted = flag(event, L"use", false);
    transferCompletedUrl = text(event, L"url");
  }
  return true;
}
