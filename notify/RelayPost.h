#pragma once
// RelayPost: one multipart POST to a relay server, as the relay file list
// manager and the relay slice senders send them: 10 s to connect, 30 s for
// the whole request, the usual "Accept" and "Cache-Control" headers, the
// fields as UTF-8 parts, and an answer collected as UTF-8 text. Accepted
// means libcurl finished the exchange and the status is 2xx.
//
// Ownership: owns its request and answer; the object is used by one thread.
#include <functional>
#include <string>

#include "request/ResponseData.h"
#include "request/VeloCURL.h"

class RelayPost {
 public:
  // stopRequested, when set, is asked while the request runs; true aborts
  // it (a library error).
  RelayPost(const std::wstring& url, std::function<bool()> stopRequested);
  RelayPost(const RelayPost&) = delete;
  RelayPost& operator=(const RelayPost&) = delete;

  void AddField(const std::wstring& name, const std::string& utf8Value);
  void AddField(const std::wstring& name, const std::wstring& value);
  // Sends the form; true when accepted.
  bool Send();

  // libcurl's code of the exchange (0: an answer came, whatever its status).
  int LibraryError() const { return code; }
  std::wstring LibraryErrorText() const { return GetCurlErrorText(code); }
  int StatusCode() const { return answer.GetStatusCode(); }
  std::wstring Body() const { return answer.GetBody(); }
  // The header lines and fields sent, secrets masked, for the log.
  std::wstring RequestText() const { return request.GetRequestText(); }

 private:
  CVeloCURL request;
  CResponseData answer;
  int code = 0;
};
