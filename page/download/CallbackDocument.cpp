/*
 * Turns a job's files and its request into the pieces of a callback document. The two walks read
 * files in pages and pass them to a visitor, which runs on the caller's thread. The document
 * functions append to a document the caller owns; StartCallbackDocument must run before
 * AddCustomMember, because its parse replaces the document's root. Strings are copied into that
 * document's allocator, so the result does not depend on the request afterwards.
 */
#include "page/download/CallbackDocument.h"

#include <algorithm>

#include <boost/pointer_cast.hpp>

#include "common/StringConvert.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferBaseInfo.h"
#include "transfer/model/TransferFileInfo.h"

// The explicit length keeps embedded null characters, and the allocator argument makes rapidjson
// copy the text, so a temporary may be passed in.
WJsonValue JsonText(const std::wstring& text, WJsonDocument::AllocatorType& allocator) {
  return WJsonValue(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

WJsonValue JsonNarrowText(const std::string& text, WJsonDocument::AllocatorType& allocator) {
  return JsonText(Utf8ToWide(text), allocator);
}

const wchar_t* FileStateWord(const CTransferFileInfo& file, bool withPass) {
  if (file.IsTransferCompleted()) return L"complete";
  if (file.IsTransferCancel()) return L"cancel";
  if (file.IsTransferError()) return L"error";
  if (withPass && file.IsTransferPass()) return L"pass";
  return L"wait";
}

void WalkJobFilePages(int storedCount, const StoredFilePage& storedPage, const boost::shared_ptr<CFileInfoList>& list,
                      const std::function<void(const CTransferFileInfo&)>& visit) {
  int count = storedCount;
  if (count == 0 && list) count = static_cast<int>(list->GetFileInfoCount());
  for (int offset = 0; offset < count;) {
    // With 2500 files the walk asks for 1000, 1000 and then 500.
    const int wanted = std::min(kFilePageSize, count - offset);
    size_t read = 0, visited = 0;
    const auto stored = storedCount > 0 && storedPage ? storedPage(offset, wanted)
                                                      : std::vector<boost::shared_ptr<CTransferFileInfo>>();
    if (!stored.empty()) {
      read = stored.size();
      for (const auto& file : stored)
        if (file) {
          visit(*file);
          ++visited;
        }
    } else if (list) {
      const auto page = list->GetFileInfoRange(offset, wanted);
      read = page.size();
      for (const auto& file : page)
        if (const auto record = boost::dynamic_pointer_cast<CTransferFileInfo>(file)) {
          visit(*record);
          ++visited;
        }
    }
    if (visited == 0) break;
    // The step counts empty entries too, so offsets stay in line with the source: if 1000 were
    // wanted and 400 came, the next page starts at 400. The check above ensures that the offset
    // grows.
    offset += static_cast<int>(read);
  }
}

void WalkVirtualFiles(const std::string& transferId, const std::function<void(const CTransferFileInfo&)>& visit) {
  const auto store = CTransferInfoDBManager::GetInstance();
  const int count = store->GetVirtualFileInfoCount(transferId);
  for (int offset = 0; offset < count;) {
    const auto page = store->SelectVirtualFileInfoPage(transferId, offset, kFilePageSize);
    if (page.empty()) break;
    for (const auto& file : page)
      if (file) visit(*file);
    // A page of nothing but empty entries does not end this walk, unlike the one over the job's
    // files.
    offset += static_cast<int>(page.size());
  }
}

void StartCallbackDocument(WJsonDocument& document, const CTransferBaseInfo& request, const std::wstring& status,
                           const std::string& transferId) {
  // rapidjson reports an empty body as a parse error, so it takes the empty-object path as well.
  document.Parse(request.callbackRequestBody.c_str());
  // A body that is no object cannot take members: the document starts empty.
  if (document.HasParseError() || !document.IsObject()) document.SetObject();
  auto& allocator = document.GetAllocator();
  document.AddMember(WJsonValue(L"transferResult", allocator), JsonText(status, allocator), allocator);
  document.AddMember(WJsonValue(L"transferId", allocator), JsonNarrowText(transferId, allocator), allocator);
}

void AddCustomMember(WJsonDocument& document, const CTransferBaseInfo& request) {
  if (!request.custom.IsObject()) return;
  auto& allocator = document.GetAllocator();
  WJsonValue custom(rapidjson::kObjectType);
  for (const auto& member : request.custom.GetObject()) {
    // A string is taken directly because its JSON text would carry quotes and escapes; a number 12
    // becomes the text 12.
    const std::wstring value = member.value.IsString()
                                   ? std::wstring(member.value.GetString(), member.value.GetStringLength())
                                   : WJsonToText(member.value);
    custom.AddMember(WJsonValue(member.name, allocator), JsonText(value, allocator), allocator);
  }
  document.AddMember(WJsonValue(L"custom", allocator), custom, allocator);
}
