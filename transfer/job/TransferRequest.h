#pragma once
// The common shape of a transfer-server request: every request of the job
// managers, schedule threads and sessions is set up, sent, redirected, read
// and turned into an error record here; a request names only what differs
// (TransferRequestPlan) and judges the answer's code itself.
//
//   1. client from the options ("browserInfo", time-outs, proxy settings,
//      value escaping off), the job's proxy look-up, the options' charset;
//   2. URL; 3. Origin, referer, user agent, cookie, no-proxy hosts;
//   4. "Accept", "Cache-Control", then the job's custom headers;
//   5. a session's adapter address;
//   6. fields: _action, [_velotra, _product], _transferId, the request's
//      own, [_public], [the post-data map];
//   7. the answer object: AES-decrypting ("isEncryptMetaData") or, for a
//      public-key answer, RSA-decrypting with a key pair made for that
//      attempt (every redirected attempt sends a new "_public");
//   8. sent with the options' key pair and the meta key pair from
//      getServerInfo (preferred when both exist);
//   9. transport failure -> "Curl" record; 10. the exchange in the HTTP log;
//  11. a non-2xx status: redirects followed (request/RedirectPolicy.h),
//      else an HTTP-failure record; 12-13. tags parsed and the code read.
//
// Secrets never reach the log or an error text: the trace masks cookies,
// verify keys and custom headers, answers mask meta keys
// (request/Redaction.h).
//
// One object per request on the calling thread; it borrows the job.
#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>
#include <cryptopp/rsa.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "request/AnswerTags.h"
#include "transfer/model/TransferErrorInfo.h"

class CJobContext;
class CPropertyDataBase;
class CResponseData;
class CVeloCURL;

// The "Accept" header of every transfer-server request.
inline constexpr wchar_t TRANSFER_ACCEPT_TYPES[] =
    L"image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
    L"application/vnd.ms-excel, application/vnd.ms-powerpoint, application/msword, */*";

// The receive buffer of every transfer-server request: slices and listings
// arrive in few large pieces. The memory is only touched as far as an answer
// fills it.
inline constexpr long kTransferReceiveBufferSize = 10485760L;

using RequestField = std::pair<std::wstring, std::wstring>;

// The job's side of a request to one of its servers: Origin, referer and
// user agent; with `credentials` (the first origin of the request) the
// cookie and the job's custom headers; the transfer receive buffer and the
// no-proxy hosts.
void PrepareJobClient(CVeloCURL& client, const CPropertyDataBase& options, bool credentials);

struct TransferRequestPlan {
  std::wstring action;         // "_action"; the request's name in log lines and the step
  std::wstring logName;        // the exchange's name in the HTTP log; empty: action
  std::wstring url;            // first URL (redirects replace it)
  std::wstring port;           // replaces every attempt's port when not empty
  std::wstring errorCategory;  // category of an HTTP failure
  bool sendProduct = true;     // "_velotra" and "_product"
  std::vector<RequestField> fields;  // the request's own, in sending order
  bool publicKeyAnswer = false;      // send "_public", read an RSA answer
  bool sendPostData = false;         // the options' post-data map last
  // The request's name in failure lines and the failing step when it is not
  // its "_action"; empty: action.
  std::wstring requestName;
  bool sendVelotra = true;  // with sendProduct: "_velotra" before "_product"
  // The values go encrypted exactly when getServerInfo stored a meta key
  // pair, whatever "isEncryptMetaData" says.
  bool encryptWithMetaKeyOnly = false;
  bool logExchange = true;  // the exchange in the HTTP log (level 2)
  // The answer may hand out pre-signed storage URLs: every text made of it
  // (the HTTP log, error records) leaves out their queries, which carry
  // their signatures.
  bool answerHandsOutSignedUrls = false;
  std::wstring adapterAddress;       // a session's outgoing address, or empty
  // Further set-up of the client after the fields (time-outs, PUT); run
  // again for every redirected attempt.
  std::function<void(CVeloCURL&)> prepare;
  // A request whose fields do not follow the standard sequence (file
  // requests interleave theirs with a file part) writes all of them itself:
  // the shape then adds none. publicKey: the "_public" text of a public-key
  // answer; credentials: whether "_cookie" may go to this attempt's URL.
  std::function<void(CVeloCURL& client, const std::string& publicKey, bool credentials)> writeFields;
  // The local path a file request is about: its log lines name it (see
  // CTransferRequest::Send).
  std::wstring logPath;
  // The start of a transport failure's line for the attempt's URL, in place
  // of the action and URL (or logPath).
  std::function<std::wstring(const std::wstring& url)> transportFailureSubject;
  // Between libcurl's error text and "<name> Failed" in that line (the
  // download form of the completion notice writes them together).
  std::wstring transportFailureSeparator = L"\t";
  // Asked on a transport failure: true when the failure is expected (the
  // job is ending), so it is neither logged nor recorded.
  std::function<bool()> quietTransportFailure;
  // Asked while the request runs: true cuts it short (the job stopped), as
  // a transport failure. Empty: the client's own hook applies (a new
  // client has none, so the notices a job sends after its stop run to
  // their end); set, it stays on a session's client.
  std::function<bool()> stopRequested;
  // Largest 2xx answer body held for the parse, in bytes; a larger answer
  // fails the request as a transport failure whose text says so. An error
  // page keeps only its start (CResponseData::KeepErrorBody).
  uint64_t maxAnswerBytes = kMaxTaggedAnswerBytes;
  static constexpr uint64_t kMaxTaggedAnswerBytes = 1024 * 1024;
};

struct TransferAnswer {
  std::wstring url;     // the URL of the answered attempt
  int status = 0;       // its HTTP status
  int redirects = 0;    // redirects followed
  // The decrypted answer body as UTF-8 (secrets in it unmasked): the one
  // whole copy of the answer the request keeps.
  std::string text;
  AnswerTagMap tags;    // filled by the parse
  bool parsed = false;  // a code tag was found
  bool codeRead = false;  // the code is a decimal integer
  int code = 0;
  // Why the code could not be read, or why the answer was refused (a tag
  // value past its bound).
  std::wstring codeError;
  int transportResult = 0;  // libcurl's result of the last attempt

  // What records and lines hold of the body: its first 64 KiB as wide
  // text, with a note of its whole size when it is longer
  // (AnswerTextForLog), made on each call.
  std::wstring Body() const;
};

class CTransferRequest {
 public:
  // client: a session's request object, reset and reused for every attempt;
  // empty: each attempt makes its own.
  explicit CTransferRequest(CJobContext& job, boost::shared_ptr<CVeloCURL> client = {});

  // Sends the request, following redirects. False on a transport failure
  // or a final non-2xx status, with the line logged and the record filled;
  // true when a 2xx answer came (answer.parsed / codeRead tell the rest).
  // Failure lines: "<action>\t<url>\t<curl text>\t<action> Failed" (with a
  // logPath: "<logPath>\t<curl text>\t<action> Failed") and
  // "<action>\t<url>\t[<logPath>\t] HttpStatusCode : <status>Http error".
  bool Send(const TransferRequestPlan& plan, TransferAnswer& answer, TransferErrorInfo& error);

  // A server script error: logs "<action>\t<url or logPath>\t Server
  // script error" and
  // fills the record (title "ID_ERRTITLE_SERVER_SCRIPT_ERROR", message and
  // detail the masked body).
  void FillScriptError(const TransferRequestPlan& plan, const TransferAnswer& answer, TransferErrorInfo& error,
                       const std::wstring& category, int32_t code);
  // A custom refusal (codes 1000 to 1999): logs the custom-error text and
  // fills the record from the server's texts (category "Custom").
  void FillCustomError(const TransferRequestPlan& plan, const TransferAnswer& answer, TransferErrorInfo& error);

  static bool IsCustomCode(int code) { return code >= 1000 && code <= 1999; }
  // Whether a request that has followed `redirects` redirects may follow
  // one more: at most 5, and a redirect back to the URL just asked
  // (`selfRedirect`) only twice.
  static bool MayFollowRedirect(int redirects, bool selfRedirect);
  // base + the server's code (30000 + code for getServerInfo, ...), held
  // within the 32-bit range whatever number the server sent.
  static int32_t AddCodeBase(int32_t base, int code);
  // The log text of a custom refusal of the named request.
  static std::wstring FormatCustomErrorText(const std::wstring& action, int code, const AnswerTagMap& tags);

 private:
  // Steps 1 to 6 of an attempt at url: the client (the session's, reset,
  // or a new one) with its headers and fields; credentials: cookie and
  // custom headers go along.
  boost::shared_ptr<CVeloCURL> PrepareAttempt(const TransferRequestPlan& plan, const std::wstring& url,
                                              bool credentials, const std::string& publicKeyText);
  // The standard field sequence of step 6.
  static void WriteStandardFields(const TransferRequestPlan& plan, const CPropertyDataBase& options,
                                  CVeloCURL& curl, const std::string& publicKeyText, bool credentials);
  // The meta key pair getServerInfo stored, read once per attempt.
  struct MetaKeys {
    boost::shared_array<unsigned char> key, iv;
    bool Have() const { return key && iv; }
  };
  // Step 7: the object that reads (and decrypts) the answer.
  std::unique_ptr<CResponseData> MakeAnswerReader(const TransferRequestPlan& plan,
                                                  const CryptoPP::RSA::PrivateKey& privateKey, const MetaKeys& meta);
  // Step 8: the send; libcurl's result, an error page cut after its start
  // counting as an answer.
  int SendAttempt(const TransferRequestPlan& plan, CVeloCURL& curl, const CResponseData& response,
                  const std::string& publicKeyText, const MetaKeys& meta);
  // Step 9: the line and "Curl" record of a transport failure.
  void FailTransport(const TransferRequestPlan& plan, CVeloCURL& curl, const CResponseData& response,
                     const std::wstring& url, int result, TransferErrorInfo& error);
  // Step 11: true when the non-2xx answer's redirect to target is followed
  // (url, credentials and the count then name the next attempt); a refused
  // one leaves its reason in refusal.
  static bool FollowRedirect(const TransferRequestPlan& plan, const std::wstring& target, bool self,
                             TransferAnswer& answer, std::wstring& url, bool& credentials, std::wstring& refusal);
  // The lines and record of a final non-2xx answer.
  void FailStatus(const TransferRequestPlan& plan, const TransferAnswer& answer, const std::wstring& url,
                  const std::wstring& target, const std::wstring& refusal, const std::wstring& maskedBody,
                  TransferErrorInfo& error);

  CJobContext& job;  // borrowed; outlives the object
  boost::shared_ptr<CVeloCURL> sessionClient;
};
