#pragma once
// The request set-up that a download job's own HTTP requests share (its
// callback posts and its size probe): a multipart-mode request object made
// from the job options, aimed at the URL, with the options' origin,
// referer, user agent and cookie (the session cookie wins) and the fixed
// "Accept" and "Cache-Control" headers. The caller adds its fields or
// options and sends it. The callback posts write their form themselves and
// ask for url-encoded mode (multipart false).
#include <memory>
#include <string>

class CPropertyDataBase;
class CVeloCURL;

std::unique_ptr<CVeloCURL> MakeDownloadJobRequest(const CPropertyDataBase& options, const std::wstring& url,
                                                  bool multipart = true);
