#pragma once
// What of a request or an answer never reaches a log or an error text: the
// one place that decides it for every request of the service.
//   - header values of Cookie, Authorization, Proxy-Authorization, any
//     header whose name holds "session", and the job's own custom headers
//     (their names are given by the caller);
//   - the form fields "_cookie" and "_verifyKey";
//   - the values of the answer tags "meta_key" and "meta_iv";
//   - the query of a pre-signed storage URL, which carries its signature.
// Every masked value reads kRedacted.
#include <set>
#include <string>

inline constexpr const char* kRedacted = "<redacted>";

// name: a header name in any case. customNames: lower-case names of the
// job's custom headers.
bool IsSecretHeader(const std::string& name, const std::set<std::string>& customNames);
// A block of header lines as sent (request line first), each secret value
// replaced; line ends are kept.
std::string RedactHeaderBlock(const std::string& block, const std::set<std::string>& customNames);
// The form fields whose values are secrets (exact names).
bool IsSecretFieldName(const std::wstring& name);
// The answer text with the values between <meta_key></meta_key> and
// <meta_iv></meta_iv> masked (every occurrence, either case of the names).
std::wstring RedactAnswerText(const std::wstring& text);

// What a log holds of an answer's UTF-8 text: at most kLoggedAnswerBytes
// bytes of its start as wide text, followed by " [... <n> bytes in all]"
// when the text is longer (the log cuts long lines further). Mask it
// afterwards like the whole text: a secret cut after its open tag is masked
// to the end, as an open tag without its close tag is.
inline constexpr size_t kLoggedAnswerBytes = 64 * 1024;
std::wstring AnswerTextForLog(const std::string& utf8);

// The URL up to its query ("?" and what follows left out).
std::wstring UrlWithoutQuery(const std::wstring& url);
// A block of header lines as sent with the query of the request line's
// target left out.
std::wstring RequestTextWithoutQuery(const std::wstring& text);
// The text with every query left out: from each "?" up to the next quote,
// white space, "<", ">" or the end. For answers that hand out signed URLs.
std::wstring TextWithoutQueries(const std::wstring& text);
// An answer that may hand out pre-signed storage URLs, as a log or an
// error record may hold it: meta keys masked (RedactAnswerText) and every
// query, which carries a URL's signature, left out (TextWithoutQueries).
std::wstring RedactSignedAnswerText(const std::wstring& text);
