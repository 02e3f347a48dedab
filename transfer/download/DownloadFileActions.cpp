/*
 * Carries one action to the server behind a file and turns the reply into a yes or no, log lines
 * and, if asked for, an error record. Send builds the action's URL and loops over redirects with a
 * new client and answer for each hop. The loop ends in one of three places: FailTransport when
 * libcurl failed, TakeAnswer for a 2xx, FailStatus for the rest. An Exchange on Send's stack hands
 * these the action, the file, the caller's record and the URL last asked. A 2xx is not yet a
 * success: its tags may still refuse the file, and they may change the file and the job's total.
 */
#include "transfer/download/DownloadFileActions.h"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>
#include <cerrno>
#include <cwchar>
#include <memory>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "request/AnswerTags.h"
#include "request/Redaction.h"
#include "request/RedirectPolicy.h"
#include "request/ResponseData.h"
#include "request/UrlBuilder.h"
#include "request/VeloCURL.h"
#include "transfer/download/DownloadFileRequests.h"
#include "transfer/job/JobContext.h"
#include "transfer/job/EffectiveUrl.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/model/TransferFileInfo.h"

// One row of fixed texts and switches per action. The pointers refer to string literals, so a row
// owns nothing and can be shared freely.
struct CDownloadFileActions::Texts {
  const wchar_t* query;     // "_Action=..."
  const wchar_t* label;     // log label
  const wchar_t* function;  // name in the custom-error text
  const wchar_t* step;      // failing step of the record; null: no record
  bool sizeCorrection;      // the answer's "fileSize" corrects the file's size
  bool successTextEndsWithLineBreak;  // the custom-error text after a 2xx ends "\r\n"
};

// The rows are function statics, so the returned reference stays valid for the whole run and an
// Exchange may keep it. The error action leaves the switch by break so that a value outside the
// enum also gets a row.
const CDownloadFileActions::Texts& CDownloadFileActions::TextsOf(DownloadAction action) {
  static const Texts start{L"_Action=DownloadStart", L"Download Start Action", L"SendStartDownloadFile",
                           L"sendStartDownloadFile", true, true};
  static const Texts complete{L"_Action=DownloadComplete", L"Download Complete Action", L"SendCompleteDownloadFile",
                              L"sendCompleteDownloadFile", false, true};
  static const Texts cancel{L"_Action=DownloadCancel", L"Download Cancel Action", L"SendCancelDownloadFile",
                            nullptr, false, false};
  static const Texts error{L"_Action=DownloadError", L"Download Error Action", L"SendErrorDownloadFile", nullptr,
                           false, false};
  switch (action) {
    case DownloadAction::kStart:
      return start;
    case DownloadAction::kComplete:
      return complete;
    case DownloadAction::kCancel:
      return cancel;
    case DownloadAction::kError:
      break;
  }
  return error;
}

CDownloadFileActions::CDownloadFileActions(CJobContext& job) : job(job) {}

bool CDownloadFileActions::IsEnabled(const CPropertyDataBase& options) {
  return options.isDownloadAction && options.GetDownloadType() == "direct";
}

// For "/f" the start action gives "/f?&_Action=DownloadStart" and the complete action
// "/f?_Action=DownloadComplete"; for "/f?id=3" both go on with "&_Action=...". The start action
// returns before the custom values are looked at, so they are not sent with it.
std::wstring CDownloadFileActions::ActionUrl(DownloadAction action, const std::wstring& fileUrl,
                                             const std::map<std::wstring, std::wstring>& customValues) {
  const Texts& texts = TextsOf(action);
  std::wstring url = fileUrl;
  const bool hasQuery = url.find(L'?') != std::wstring::npos;
  if (action == DownloadAction::kStart) {
    // A URL without a query gets "?" directly followed by "&".
    if (!hasQuery) url += L"?";
    return url + L"&" + texts.query;
  }
  url += hasQuery ? L"&" : L"?";
  url += texts.query;
  if (!customValues.empty()) url += MakeQueryString(customValues, url);
  return url;
}

// Looks at "file_customerrorcode" first and at "file_code" only when that is empty. "17" gives
// code 17; "0" gives code 0 and is still a refusal; "12a" stops the parse at the "a" and gives
// code 0 with readable false. Without any code both outputs are left untouched, so the callers set
// them beforehand.
bool CDownloadFileActions::RefusalCode(const AnswerTagMap& tags, long& code,
                                       bool& readable) {
  std::wstring text = GetAnswerTag(tags, L"file_customerrorcode");
  if (text.empty()) text = GetAnswerTag(tags, L"file_code");
  if (text.empty()) return false;
  // Unlike the transfer-server requests, any code at all is a refusal; one
  // that is not a decimal number still refuses, without a number.
  wchar_t* end = nullptr;
  // wcstol sets errno on overflow but does not clear it on success; a value left from an earlier
  // call would make a good number look unreadable.
  errno = 0;
  code = std::wcstol(text.c_str(), &end, 10);
  readable = errno == 0 && end != text.c_str() && *end == L'\0';
  if (!readable) code = 0;
  return true;
}

// The custom and MRT values are stored for each action, the size is corrected for the start action
// only. Both the file and the job's total change here, so they have to move together.
void CDownloadFileActions::ApplyAnswer(DownloadAction action, const boost::shared_ptr<CTransferFileInfo>& file,
                                       const AnswerTagMap& tags) {
  file->SetCustomValue(GetAnswerTag(tags, L"file_customvalue"));
  file->SetMrtInfo(GetAnswerTag(tags, L"mrt_customvalue"));
  if (!TextsOf(action).sizeCorrection) return;
  // Looked up among the file's custom values, so it has to come after SetCustomValue has stored
  // this answer's.
  const std::wstring sizeText = file->GetCustomValueItem(L"fileSize");
  if (sizeText.empty()) return;
  wchar_t* end = nullptr;
  errno = 0;
  const long long size = std::wcstoll(sizeText.c_str(), &end, 10);
  // The whole text must be a number that fits and is not negative: "0" is taken, while "-5" and
  // "10MB" are logged and leave the file's size and the total as they were.
  if (errno != 0 || end == sizeText.c_str() || *end != L'\0' || size < 0) {
    job.GetJobLog().Basic([&] {
      return L"Download Start Action\t" + file->GetFileName() + L"\tfileSize " + sizeText + L" is not a size\r\n";
    });
    return;
  }
  const int64_t before = file->GetFileSize();
  if (size == before) return;
  file->SetFileSize(size);
  // The job's total moves by the difference, either way; it never passes
  // below zero.
  if (size > before) {
    job.AddTotalBytes(static_cast<uint64_t>(size - before));
  } else {
    // Capping the decrease at the current total keeps the unsigned sum from wrapping: with a size
    // going from 100 to 70, a total of 500 loses 30, but a total of 20 loses just 20.
    const uint64_t less = std::min<uint64_t>(static_cast<uint64_t>(before - size), job.GetTotalBytes());
    // The two's complement of the decrease: adding 2^64 - 30 to a 64-bit unsigned total takes 30
    // off it.
    job.AddTotalBytes(~less + 1);
  }
}

// One action's exchange: what its attempts, lines and record share.
struct CDownloadFileActions::Exchange {
  DownloadAction action;
  // A reference to Send's own parameter, so an Exchange must not outlive that call.
  const boost::shared_ptr<CTransferFileInfo>& file;
  TransferErrorInfo* error;  // null: no record is asked for
  const Texts& texts;
  std::wstring newFileName;
  std::wstring url;  // of the answered attempt
};

// With the actions disabled or no file there is nothing to tell, which counts as success and
// leaves the caller's record untouched. Otherwise the result is that of the last hop.
bool CDownloadFileActions::Send(DownloadAction action, const boost::shared_ptr<CTransferFileInfo>& file,
                                TransferErrorInfo* error) {
  const boost::shared_ptr<CPropertyDataBase> options = job.GetOptions();
  if (!file || !IsEnabled(*options)) return true;
  Exchange exchange{action, file, error, TextsOf(action), file->GetNewFileName(), {}};
  // Kept unchanged through the loop, because each redirect is judged against the first URL as well
  // as the current one.
  const std::wstring firstUrl = ActionUrl(action, file->GetUrl(0), file->GetCustomValue());
  exchange.url = firstUrl;
  // Once a hop has cleared this it stays false for the rest of the chain, even if a later target
  // leads back to the first origin.
  bool credentials = true;
  int redirects = 0;
  for (;;) {
    // An alias of exchange.url, not a copy: assigning the redirect target below changes it too, so
    // the old URL must not be needed after that.
    const std::wstring& url = exchange.url;
    CVeloCURL client(options->browserInfo, options->connectTimeoutSecond, options->socketTimeoutSecond,
                     options->useProxy, options->proxyUserID, options->proxyPassword, true);
    client.proxyUrlProvider = job.GetProxyLookup();
    // A negative size is raised to 0 before the cast; as an unsigned number it would be close to
    // 2^64 and stretch a size-dependent timeout to its limit.
    client.SetTimeout(FileSocketTimeout(*options, static_cast<uint64_t>(std::max<int64_t>(file->GetFileSize(), 0))));
    client.SetMaxRecvSpeed(options->GetSessionLimitRate());
    client.SetUrl(true, url, L"");
    // The job's cookie and custom headers stay with the first origin.
    PrepareJobClient(client, *options, credentials);
    auto answer = std::make_unique<CResponseData>("UTF-8", false, nullptr, nullptr);
    answer->maxBufferedBody = TransferRequestPlan::kMaxTaggedAnswerBytes;
    client.SetHeaderData(answer.get());
    client.SetWriteCallback(answer.get(), &WriteBodyToText);
    const int result = client.SendRequest(false, nullptr, nullptr, nullptr, nullptr);

    const std::wstring body = answer->IsStatusOk() ? answer->GetBody() : Utf8ToWide(answer->bodyText);
    const std::wstring httpLog = std::wstring(exchange.texts.label) + L"\r\n\r\n" + client.GetRequestText() + L"\r\n" +
                                 answer->GetHeaderText() + RedactAnswerText(body);
    // Checked before the status, since an answer that broke off may still carry a 2xx status line.
    if (result != CURLE_OK) {
      FailTransport(exchange, result, httpLog);
      return false;
    }
    if (answer->IsStatusOk()) return TakeAnswer(exchange, body, httpLog);

    const std::wstring target = client.GetRedirectUrl();
    // Both the URL asked for and the one libcurl reports in the end are compared, so that a
    // redirect back to the same place is recognised under either form.
    const bool self = target == url || target == EffectiveUrl(client);
    // When there is no target, or it may not be followed, control falls through to FailStatus and
    // the 3xx itself becomes the failure's status.
    if (!target.empty() && CTransferRequest::MayFollowRedirect(redirects, self)) {
      const RedirectDecision decision = DecideRedirect(firstUrl, url, target);
      if (decision.follow) {
        ++redirects;
        credentials = credentials && decision.credentials;
        exchange.url = target;
        continue;
      }
      job.GetJobLog().Basic(
          [&] { return std::wstring(exchange.texts.label) + L"\t" + decision.refusal + L"\t" + target + L"\r\n"; });
    }
    FailStatus(exchange, answer->GetStatusCode(), body, httpLog);
    return false;
  }
}

// Runs the setter at once or not at all, so the lambdas may capture locals by reference. The test
// of the step matters as well: the cancel and error rows have none, and their null pointer must
// not reach SetStep.
template <typename Setter>
void CDownloadFileActions::Fill(const Exchange& exchange, Setter&& setter) {
  if (exchange.error && exchange.texts.step) setter(*exchange.error);
}

// An unreadable code shows up as 0, as RefusalCode left it. The finished text is redacted as a
// whole because the messages in it come from the server.
void CDownloadFileActions::LogCustomText(const Exchange& exchange, long code, const AnswerTagMap& tags, bool success) {
  job.GetJobLog().Basic([&] {
    std::wstring text = (boost::wformat(L"%ls\n\n file_code\t\t\t: %ld\nfile_custommsg\t\t\t: %ls\n"
                                        L"file_customdetail\t\t: %ls\nfile_confirm\t\t\t: %ls\ncustom Error") %
                         exchange.texts.function % code % GetAnswerTag(tags, L"file_custommsg") %
                         GetAnswerTag(tags, L"file_customdetail") % GetAnswerTag(tags, L"file_confirm"))
                            .str();
    text += success && exchange.texts.successTextEndsWithLineBreak ? L"\r\n" : L"\n";
    return RedactAnswerText(text);
  });
}

// Sets neither URL, extra, detail nor step. FailStatus relies on this: it fills those first and
// they survive when this puts the answer's own error over the "Http" one.
void CDownloadFileActions::FillCustom(const Exchange& exchange, long code, const AnswerTagMap& tags) {
  Fill(exchange, [&](TransferErrorInfo& record) {
    record.SetType(L"Custom");
    record.SetTitle(GetAnswerTag(tags, L"file_custommsg"));
    record.SetCode(static_cast<int32_t>(code));
    record.SetMessage(GetAnswerTag(tags, L"file_customdetail"));
    record.SetFileName(exchange.file->GetFileName());
    record.SetTextA(exchange.file->GetUniqueId());
    // The two flags have opposite defaults: the first is set unless the tag says "false", the
    // second only if its tag says "true", in upper or lower case.
    record.SetFlag1(!boost::iequals(GetAnswerTag(tags, L"file_confirm"), L"false"));
    record.SetFlag2(boost::iequals(GetAnswerTag(tags, L"file_cancel"), L"true"));
  });
}

// The curl result serves as the record's code. The URL is that of the hop that failed, which after
// a redirect is not the file's own.
void CDownloadFileActions::FailTransport(const Exchange& exchange, int result, const std::wstring& httpLog) {
  const std::wstring curlText = GetCurlErrorText(result);
  job.GetJobLog().Basic(
      [&] { return std::wstring(exchange.texts.label) + L"\t" + exchange.url + L"\t" + curlText + L"\tFailed\r\n"; });
  job.GetJobLog().Http([&] { return httpLog; });
  Fill(exchange, [&](TransferErrorInfo& record) {
    record.SetType(L"Curl");
    record.SetTitle(job.GetMessageText(L"ID_ERRTITLE_HTTP_CONNECT_INFO_FAIL"));
    record.SetCode(result);
    record.SetMessage(curlText);
    record.SetFileName(exchange.file->GetFileName());
    record.SetTextA(exchange.file->GetUniqueId());
    record.SetUrl(exchange.url);
    record.SetExtra(exchange.newFileName);
    record.SetDetail(curlText);
    record.SetStep(exchange.texts.step);
  });
}

bool CDownloadFileActions::TakeAnswer(const Exchange& exchange, const std::wstring& body, const std::wstring& httpLog) {
  job.GetJobLog().Basic(
      [&] { return std::wstring(exchange.texts.label) + L"\t" + exchange.url + L"\tCompleted\r\n"; });
  job.GetJobLog().Http([&] { return httpLog; });
  AnswerTagMap tags;
  std::wstring tooLong;
  ParseAnswerTags(tags, body, &tooLong);
  long code = 0;
  bool readable = true;
  bool accepted = true;
  const bool refused = RefusalCode(tags, code, readable);
  // A value past its bound makes the whole answer a refusal without a
  // readable code.
  if (!tooLong.empty())
    job.GetJobLog().Basic(
        [&] { return std::wstring(exchange.texts.label) + L"\t" + exchange.url + L"\t" + tooLong + L"\r\n"; });
  // With a readable code and no overlong value the record becomes a full "Custom" one. In the
  // other cases only the four fields below are set, and type, title and code stay as the caller
  // passed them in.
  if (refused || !tooLong.empty()) {
    accepted = false;
    if (refused) LogCustomText(exchange, code, tags, true);
    if (refused && readable && tooLong.empty()) FillCustom(exchange, code, tags);
    Fill(exchange, [&](TransferErrorInfo& record) {
      record.SetUrl(exchange.url);
      record.SetExtra(exchange.newFileName);
      record.SetDetail(RedactAnswerText(body));
      record.SetStep(exchange.texts.step);
    });
  }
  // Reached for a refusal too, so a refusing answer still updates the file's values and, for the
  // start action, its size.
  ApplyAnswer(exchange.action, exchange.file, tags);
  return accepted;
}

// Fills the record in two passes: a 404 whose answer has "file_code" 17 ends as type "Custom" with
// code 17 and keeps the URL and body from the first pass, while a code of "x1" leaves it at "Http"
// and 404. ApplyAnswer is not called, so such an answer changes neither the file nor the total.
void CDownloadFileActions::FailStatus(const Exchange& exchange, int status, const std::wstring& body,
                                      const std::wstring& httpLog) {
  job.GetJobLog().Basic(
      [&] { return std::wstring(exchange.texts.label) + L"\t" + exchange.url + L"\tFailed\r\n"; });
  job.GetJobLog().Http([&] { return httpLog; });
  Fill(exchange, [&](TransferErrorInfo& record) {
    // The status is the failure's code unless the answer names its own.
    record.SetType(L"Http");
    record.SetTitle(job.GetMessageText(L"ID_ERRTITLE_SEND_INFO_FAIL"));
    record.SetCode(status);
    record.SetFileName(exchange.file->GetFileName());
    record.SetTextA(exchange.file->GetUniqueId());
    record.SetUrl(exchange.url);
    record.SetExtra(exchange.newFileName);
    record.SetDetail(RedactAnswerText(body));
    record.SetStep(exchange.texts.step);
  });
  AnswerTagMap tags;
  ParseAnswerTags(tags, body);
  long code = 0;
  bool readable = true;
  if (RefusalCode(tags, code, readable)) {
    LogCustomText(exchange, code, tags, false);
    if (readable) FillCustom(exchange, code, tags);
  }
}
