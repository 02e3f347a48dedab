#pragma once
// The per-file download actions: a GET to the file's own download URL with
// "_Action=DownloadStart", "DownloadComplete", "DownloadCancel" or
// "DownloadError" in its query, telling the server behind the file what
// became of it. Sent only by jobs with "isDownloadAction" set whose
// "downloadType" is "direct"; every other job sends nothing and succeeds.
//
// The request is built as the transfer-server requests are (options,
// cookie, custom headers, proxy, redirects under the common rule) but
// carries no form fields and no Accept or Cache-Control header. The tagged
// answer may refuse the file (any "file_customerrorcode" or "file_code",
// even "0", is a refusal), add custom and MRT values to the file and, for
// the start action, correct the file's size and the job's total.
//
// One object per action on the caller's thread (a schedule worker, the file
// writer, the manager at the end of the job); it borrows the job.
#include <boost/shared_ptr.hpp>
#include <map>
#include <string>

#include "request/AnswerTags.h"
#include "transfer/model/TransferErrorInfo.h"

class CJobContext;
class CPropertyDataBase;
class CTransferFileInfo;

enum class DownloadAction { kStart, kComplete, kCancel, kError };

class CDownloadFileActions {
 public:
  explicit CDownloadFileActions(CJobContext& job);

  // Whether the job sends the actions at all.
  static bool IsEnabled(const CPropertyDataBase& options);
  // The action's URL: the start action appends "?" to a URL without a query
  // and then "&_Action=DownloadStart"; the others append "?" or "&", their
  // "_Action=..." and the file's custom values as "&name=value" pairs.
  static std::wstring ActionUrl(DownloadAction action, const std::wstring& fileUrl,
                                const std::map<std::wstring, std::wstring>& customValues);

  // Sends the action (when enabled). False on a transport failure, a final
  // non-2xx answer or a refusal in the answer; error, when given, then
  // describes the failure (cancel and error actions pass none).
  bool Send(DownloadAction action, const boost::shared_ptr<CTransferFileInfo>& file, TransferErrorInfo* error);

 private:
  struct Texts;
  static const Texts& TextsOf(DownloadAction action);
  // Reads the answer's refusal code; true when there is one (then `code`
  // holds it, or `readable` is false when it is not a decimal number).
  static bool RefusalCode(const AnswerTagMap& tags, long& code, bool& readable);
  // The answer's custom and MRT values and, for the start action, the size.
  void ApplyAnswer(DownloadAction action, const boost::shared_ptr<CTransferFileInfo>& file,
                   const AnswerTagMap& tags);

  struct Exchange;
  // Fills the caller's record through setter, when a record is asked for.
  template <typename Setter>
  static void Fill(const Exchange& exchange, Setter&& setter);
  // The custom-error text of a refusal, in the basic log.
  void LogCustomText(const Exchange& exchange, long code, const AnswerTagMap& tags,
                     bool success);
  // The "Custom" record of a refusal with a readable code.
  void FillCustom(const Exchange& exchange, long code, const AnswerTagMap& tags);
  // The lines and "Curl" record of a transport failure.
  void FailTransport(const Exchange& exchange, int result, const std::wstring& httpLog);
  // A 2xx answer: true unless it refuses the file.
  bool TakeAnswer(const Exchange& exchange, const std::wstring& body, const std::wstring& httpLog);
  // The lines and record of a final non-2xx answer.
  void FailStatus(const Exchange& exchange, int status, const std::wstring& body, const std::wstring& httpLog);

  CJobContext& job;
};
