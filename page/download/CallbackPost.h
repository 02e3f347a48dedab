#pragma once
// The callback post of a page-driven job: the JSON document that tells the
// page's server about the job's start or end, sent to the request's
// callback URL. Shared by the download and the upload job threads.
#include <functional>
#include <memory>
#include <string>

class CVeloCURL;
class CVeloLog;

// Each document is offered this often, one attempt right after the other.
inline constexpr int kCallbackAttempts = 5;

// Posts `json` to `url` as the one form-data part, of empty name, of a form
// whose Content-Type is "application/json" with the form's boundary (the
// form is written here: libcurl gives the parts of a form of another type
// than multipart/form-data an "attachment" disposition, and the callback
// servers read a form-data part). Each attempt runs on a fresh request from
// `makeRequest`, set up for the URL in url-encoded mode (multipart false);
// the answer is read as UTF-8. Every attempt writes one DEBUG entry with a
// time stamp to `log`: label, URL, the document, then libcurl's error text
// or the status and the answer body. A 2xx answer ends the attempts; true
// then. Nothing is sent or written for an empty URL (false).
bool PostCallbackDocument(const std::function<std::unique_ptr<CVeloCURL>()>& makeRequest, const std::wstring& url,
                          const std::wstring& label, const std::wstring& json, CVeloLog& log);
