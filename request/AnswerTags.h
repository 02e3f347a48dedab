#pragma once
// Reading the transfer servers' tagged answers: each value of an answer
// stands between <name> and </name>. The parser takes the first opening and
// the first closing tag of each known name and keeps the text between them
// as it is (no trimming, entities or nesting); every other part of the
// answer is ignored.
#include <array>
#include <map>
#include <string>

// Tag name (lower case) to value, as UTF-8; one entry per known tag the
// answer held. Values stay narrow: a large one (a resume record) is held
// once, in its short form; GetAnswerTag gives the wide text.
using AnswerTagMap = std::map<std::wstring, std::string>;

// The tags ParseAnswerTags looks for, in the order it looks for them.
extern const std::array<const wchar_t*, 40> ANSWER_TAGS;

// The value of tag in answer: the text from the end of the first "<tag>" to
// the first "</tag>" (or to the end of the answer when that close tag lies
// before the open tag). False, value unchanged, when either tag is absent.
bool GetTaggedValue(const std::wstring& answer, std::wstring& value, const std::wstring& tag);

// Sets map[tag] for every known tag the answer holds; tags it lacks leave
// their entries as they were. True when at least one tag was found.
// A value longer than kMaxAnswerTagBytes (request/AnswerBounds.h; the
// resume record "file_resumeinfo" excepted), and a file name
// ("file_origfilename", "file_savefilename") past the bounds of a name, is
// not copied: its entry stays as it was, and refusal, when given, names the
// first such tag and why.
bool ParseAnswerTags(AnswerTagMap& map, const std::wstring& answer, std::wstring* refusal = nullptr);
// The same for the answer's UTF-8 text, read where it lies.
bool ParseAnswerTags(AnswerTagMap& map, const std::string& utf8Answer, std::wstring* refusal = nullptr);

// The value of the tag named name (any case); empty when absent.
std::wstring GetAnswerTag(const AnswerTagMap& map, const std::wstring& name);
// The value as it is held (UTF-8); empty when absent.
std::string GetAnswerTagUtf8(const AnswerTagMap& map, const std::wstring& name);
// Takes the value out of the map (UTF-8, no copy made); empty when absent.
std::string TakeAnswerTagUtf8(AnswerTagMap& map, const std::wstring& name);

// The value of the tag named name as a whole decimal int (an optional sign
// and digits, nothing else). False, value unchanged and error saying why,
// when the tag is absent or empty, not a number, or out of range.
bool GetAnswerTagInt(const AnswerTagMap& map, const std::wstring& name, int& value,
                     std::wstring& error);

// The server's result code: "file_customerrorcode" when that tag is present
// and not empty, else "file_code", read as GetAnswerTagInt reads it.
bool GetAnswerCode(const AnswerTagMap& map, int& code, std::wstring& error);
