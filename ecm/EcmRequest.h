#pragma once
// The common shape of a request of an ECM upload job to the customer's
// document server (folder creation, authority settings, later the document
// upload): one request object per call, set up anew for every attempt, sent
// as a POST, redirects followed by the job's rules, the exchange written to
// the job's HTTP log.
//
// Each attempt: Reset; no overall time-out (the low-speed rule ends stalled
// transfers); the per-session speed cap; the job's charset; URL; Origin,
// referer, user agent and cookie; the 10 MiB receive buffer; the white-list
// hosts past the proxy; the headers "Accept", "Cache-Control", for a JSON
// body "Content-Type", then the job's custom headers; the request's fields.
//
// Redirects: at most 5, at most 2 back to the URL just asked, and only where
// request/RedirectPolicy.h allows it: the cookie and the custom headers go
// only to the first request's scheme, host and port, and never from https to
// http. The HTTP log masks Cookie, Authorization and the custom headers
// (request/Redaction.h).
//
// A stopped or failed job ends a running request at once; a transport
// failure while the job is stopped or in error is no failure of the request.
#include <boost/shared_ptr.hpp>
#include <functional>
#include <string>

class CJobContext;
class CVeloCURL;

struct EcmExchange {
  std::wstring name;     // "CreateFolder": the HTTP log's title and the failure line's end
  std::wstring subject;  // what the failure line names first (a path, a folder ID)
  std::wstring url;      // the first attempt's URL
  // The body is one JSON text, sent bare with its content type; otherwise
  // the fields go as multipart form data.
  bool jsonBody = false;
  // Adds the fields of an attempt; attemptUrl is the URL it goes to.
  std::function<void(CVeloCURL& client, const std::wstring& attemptUrl)> writeFields;
  // A further reason to end a running request at once (a worker's own
  // stop); empty: only the job's stop and failure end it.
  std::function<bool()> stopped;
  // The request object to send with (a session's own, reset for each
  // attempt); empty: one is made for the call.
  boost::shared_ptr<CVeloCURL> client;
  // The local interface or address the request leaves from; empty: the
  // system's choice.
  std::wstring localInterface;
  // The HTTP log's title when it differs from name.
  std::wstring logTitle;
  // Called before each attempt after the first (a followed redirect).
  std::function<void()> beforeRedirect;
};

enum class EcmResult {
  kAnswered,        // a 2xx answer came: its body is in the answer
  kFailed,          // a transport failure (logged) or a non-2xx status
  kJobEnding,       // a transport failure while the job (or the caller) stopped or failed
};

struct EcmAnswer {
  std::wstring url;   // the answered attempt's URL
  int status = 0;     // its HTTP status (0 after a transport failure)
  int redirects = 0;  // redirects followed
  int transportResult = 0;  // the libcurl result of the last attempt
  std::wstring body;  // the answer body in the job's charset
};

// The "Content-Type" value of a JSON body, as the server expects it (with
// its leading blank).
inline constexpr wchar_t kEcmJsonContentType[] = L" application/json";

EcmResult SendEcmRequest(CJobContext& job, const EcmExchange& exchange, EcmAnswer& answer);
