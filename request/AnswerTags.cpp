#include "request/AnswerTags.h"

#include <boost/locale/encoding_utf.hpp>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <string_view>

#include "request/AnswerBounds.h"

const std::array<const wchar_t*, 40> ANSWER_TAGS = {
    L"file_code",          L"file_customerrorcode", L"file_custommsg",      L"file_customdetail",
    L"file_confirm",       L"file_cancel",          L"file_customvalue",    L"file_progress",
    L"file_session",       L"file_index",           L"file_origfilename",   L"file_savefilename",
    L"file_filesize",      L"file_folder",          L"file_clientpath",     L"file_savepath",
    L"file_max_post_size", L"file_error_info",      L"server_alive",        L"file_neednewupload",
    L"file_skip",          L"file_componentname",   L"server_host",         L"server_id",
    L"server_groupid",     L"server_latitude",      L"server_longitude",    L"redirect_port",
    L"file_resumeinfo",    L"file_uploadid",        L"file_etag",           L"file_presignedurl",
    L"file_endpoint",      L"file_blockid",         L"file_savefoldertree", L"meta_key",
    L"meta_iv",            L"mrt_customvalue",      L"encrypt_key",         L"receiver_id",
};

namespace {

// Error texts quote the value; an answer's rest can be long, so cut it.
std::wstring Quoted(const std::wstring& value) {
  constexpr size_t kMax = 64;
  if (value.size() <= kMax) return L"'" + value + L"'";
  return L"'" + value.substr(0, kMax) + L"...'";
}

// The names of files the server stores a file under: the agent keeps them
// on the file and sends them back.
bool IsNameTag(const wchar_t* tag) {
  return std::wcscmp(tag, L"file_origfilename") == 0 || std::wcscmp(tag, L"file_savefilename") == 0;
}

// Why a tag's value cannot be taken, or empty. The resume record lists a
// file's slices: its bound is its answer's.
std::wstring TagValueProblem(const wchar_t* tag, std::string_view value) {
  if (value.size() > kMaxAnswerTagBytes && std::wcscmp(tag, L"file_resumeinfo") != 0)
    return L"is longer than " + std::to_wstring(kMaxAnswerTagBytes) + L" bytes (" + std::to_wstring(value.size()) +
           L")";
  if (IsNameTag(tag)) return NameBoundProblem(value);
  return {};
}

}  // namespace

bool GetTaggedValue(const std::wstring& answer, std::wstring& value, const std::wstring& tag) {
  const std::wstring open = L"<" + tag + L">";
  const std::wstring close = L"</" + tag + L">";
  const size_t a = answer.find(open);
  if (a == std::wstring::npos) return false;
  // The close tag is searched from the start, not from the open tag, so a
  // stray close tag before the value makes the value run to the end.
  const size_t b = answer.find(close);
  if (b == std::wstring::npos) return false;
  const size_t start = a + open.size();
  value = b < start ? answer.substr(start) : answer.substr(start, b - start);
  return true;
}

bool ParseAnswerTags(AnswerTagMap& map, const std::wstring& answer, std::wstring* refusal) {
  // The whole text, NULs inside it included, as the wide search read it.
  std::string utf8;
  try {
    utf8 = boost::locale::conv::utf_to_utf<char>(answer.data(), answer.data() + answer.size(),
                                                 boost::locale::conv::skip);
  } catch (...) {
    return false;
  }
  return ParseAnswerTags(map, utf8, refusal);
}

bool ParseAnswerTags(AnswerTagMap& map, const std::string& utf8Answer, std::wstring* refusal) {
  // The tags are ASCII: in UTF-8 text they are found at the same places as
  // in its wide form, and the rule is the wide one (GetTaggedValue).
  bool found = false;
  for (const wchar_t* tag : ANSWER_TAGS) {
    const std::string name(tag, tag + std::wcslen(tag));
    const std::string open = "<" + name + ">";
    const std::string close = "</" + name + ">";
    const size_t a = utf8Answer.find(open);
    if (a == std::string::npos) continue;
    const size_t b = utf8Answer.find(close);
    if (b == std::string::npos) continue;
    const size_t start = a + open.size();
    const size_t length = b < start ? utf8Answer.size() - start : b - start;
    found = true;
    // Nested or padded tags could make each of forty values nearly the
    // whole answer: a value past its bound is refused before its copy.
    const std::wstring problem = TagValueProblem(tag, std::string_view(utf8Answer).substr(start, length));
    if (!problem.empty()) {
      if (refusal != nullptr && refusal->empty()) *refusal = L"answer tag " + std::wstring(tag) + L" " + problem;
      continue;
    }
    map[tag] = utf8Answer.substr(start, length);
  }
  return found;
}

namespace {

std::wstring LowerName(const std::wstring& name) {
  std::wstring key = name;
  for (wchar_t& c : key) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return key;
}

}  // namespace

std::wstring GetAnswerTag(const AnswerTagMap& map, const std::wstring& name) {
  const auto it = map.find(LowerName(name));
  if (it == map.end()) return {};
  // NULs inside the value stay, as they did in the wide answer.
  try {
    return boost::locale::conv::utf_to_utf<wchar_t>(it->second.data(), it->second.data() + it->second.size(),
                                                    boost::locale::conv::skip);
  } catch (...) {
    return {};
  }
}

std::string GetAnswerTagUtf8(const AnswerTagMap& map, const std::wstring& name) {
  const auto it = map.find(LowerName(name));
  return it == map.end() ? std::string() : it->second;
}

std::string TakeAnswerTagUtf8(AnswerTagMap& map, const std::wstring& name) {
  const auto it = map.find(LowerName(name));
  return it == map.end() ? std::string() : std::move(it->second);
}

bool GetAnswerTagInt(const AnswerTagMap& map, const std::wstring& name, int& value,
                     std::wstring& error) {
  const std::wstring text = GetAnswerTag(map, name);
  if (text.empty()) {
    error = L"answer tag " + name + L" is missing or empty";
    return false;
  }
  size_t i = 0;
  const bool negative = text[0] == L'-';
  if (text[0] == L'-' || text[0] == L'+') i = 1;
  if (i == text.size()) {
    error = L"answer tag " + name + L" is not a number: " + Quoted(text);
    return false;
  }
  // Accumulate as a negative number so that the int's full range fits.
  long long result = 0;
  const long long limit = negative ? static_cast<long long>(std::numeric_limits<int>::min())
                                   : -static_cast<long long>(std::numeric_limits<int>::max());
  for (; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c < L'0' || c > L'9') {
      error = L"answer tag " + name + L" is not a number: " + Quoted(text);
      return false;
    }
    result = result * 10 - (c - L'0');
    if (result < limit) {
      error = L"answer tag " + name + L" is out of range: " + Quoted(text);
      return false;
    }
  }
  value = static_cast<int>(negative ? result : -result);
  return true;
}

bool GetAnswerCode(const AnswerTagMap& map, int& code, std::wstring& error) {
  const wchar_t* name =
      GetAnswerTag(map, L"file_customerrorcode").empty() ? L"file_code" : L"file_customerrorcode";
  return GetAnswerTagInt(map, name, code, error);
}
