#pragma once
// The pieces the page-driven job threads (downloads and uploads) share when
// they write their files as JSON: the walk over the job's files, page by
// page, from the transfer state store or else from the in-memory list; the
// reading of the transfer's virtual files; and the frame of a callback
// document (the page's own members first, the job's after them, the
// request's custom object last).
#include <functional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/JsonValue.h"

class CFileInfoList;
class CTransferBaseInfo;
class CTransferFileInfo;

// Files are read in pages of at most this many, so a job with a very large
// stored list never holds all of them at once.
inline constexpr int kFilePageSize = 1000;

using StoredFilePage = std::function<std::vector<boost::shared_ptr<CTransferFileInfo>>(int offset, int count)>;

// Visits the job's files: `storedCount` rows read through `storedPage`
// (offset, count of at most kFilePageSize) or, when that count is 0, the
// files of `list`; a page the store gives empty is read from `list` at the
// same place. Empty entries are skipped; a page without files ends the walk
// (rows removed meanwhile would otherwise ask for the same page forever).
void WalkJobFilePages(int storedCount, const StoredFilePage& storedPage, const boost::shared_ptr<CFileInfoList>& list,
                      const std::function<void(const CTransferFileInfo&)>& visit);

// Visits the transfer's virtual files in the store, page by page; an empty
// page ends the reading.
void WalkVirtualFiles(const std::string& transferId, const std::function<void(const CTransferFileInfo&)>& visit);

// The callback document's start: the request's callbackRequestBody when it
// is a JSON object (anything else starts an empty object), then
// "transferResult" = status and "transferId". Members are appended: a name
// the page used already can stand twice.
void StartCallbackDocument(WJsonDocument& document, const CTransferBaseInfo& request, const std::wstring& status,
                           const std::string& transferId);

// "custom" with each member of the request's custom object as text (a value
// that is no string as its JSON text); nothing when it is no object.
void AddCustomMember(WJsonDocument& document, const CTransferBaseInfo& request);

// A file's state word in the job's results, tested in this order:
// "complete", "cancel", "error", with `withPass` "pass", else "wait".
const wchar_t* FileStateWord(const CTransferFileInfo& file, bool withPass);

// A wide JSON string of the text; a narrow (UTF-8) text converted first.
WJsonValue JsonText(const std::wstring& text, WJsonDocument::AllocatorType& allocator);
WJsonValue JsonNarrowText(const std::string& text, WJsonDocument::AllocatorType& allocator);
