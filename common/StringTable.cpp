/*
 * Looks up texts by ID in a JSON table that starts as the built-in English one and can be replaced
 * as a whole. The parsed document, its source text and the language change together under an
 * exclusive lock and are read under a shared one. Formatting checks a text's placeholders against
 * the arguments before substituting, and falls back to the built-in text when they do not fit. The
 * built-in table is parsed separately, once, and read without the lock.
 */
#include "common/StringTable.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/BoundedJson.h"

namespace {

// The English texts, in the order the table has always listed them.
const wchar_t kBuiltInTable[] = LR"({"ID_ASK_FILENAME":"The '%s' file already exists in the folder.",)"
    LR"("ID_ASK_EXIST":"Existing file",)"
    LR"("ID_ASK_NEWFILESIZE":"The size of the new file is %s.",)"
    LR"("ID_ASK_ALLCHECK":"Apply this option to all files",)"
    LR"("ID_ASK_BTN_OVERWRITE":"Overwrite",)"
    LR"("ID_ASK_BTN_RESUME":"Resume",)"
    LR"("ID_ASK_BTN_SAVEAS":"Save as...",)"
    LR"("ID_ASK_BTN_CANCEL":"Cancel",)"
    LR"("ID_ASK_BTN_JUMP":"Skip",)"
    LR"("ID_ASK_BTN_SAVEAUTO":"Autosave",)"
    LR"("ID_ASK_TEXT_AUTONAME_TAIL":"It will be saved as '%s'",)"
    LR"("ID_ASK_ALLCHECK_NEW":"Do this for the next %d conflicts",)"
    LR"("ID_ASK_SUN":"Sun",)"
    LR"("ID_ASK_MON":"Mon",)"
    LR"("ID_ASK_TUE":"Tue",)"
    LR"("ID_ASK_WED":"Wed",)"
    LR"("ID_ASK_THU":"Thu",)"
    LR"("ID_ASK_FRI":"Fri",)"
    LR"("ID_ASK_SAT":"Sat",)"
    LR"("ID_ASK_AM":"AM",)"
    LR"("ID_ASK_PM":"PM",)"
    LR"("ID_MSG_ACCESS_DENIED":" File access failed.",)"
    LR"("ID_ERRTITLE_FILE_DOWNLOAD_FAIL":"Exception has occurred while downloading.",)"
    LR"("ID_ERRTITLE_HTTP_CONNECT_INFO_FAIL":"Exception has occurred when checking connection.",)"
    LR"("ID_ERRTITLE_HTTP_CONNECT_DATA_FAIL":"Exception has occurred while transferring data.",)"
    LR"("ID_ERRTITLE_NOT_PATH_UPLOAD_ERROR":"Save path does not exist in the server.",)"
    LR"("ID_ERRTITLE_SERVER_SCRIPT_ERROR":"Exception has occurred in the server script.",)"
    LR"("ID_ERRTITLE_SEND_INFO_FAIL":"Exception has occurred while checking the server.",)"
    LR"("ID_ERRTITLE_WRITE_UPLOAD_ERROR":"No permission to write in the upload path of the server ",)"
    LR"("ID_ERRMSG_SEND_HEADER_FAIL":"Exception has occurred while transferring header.",)"
    LR"("ID_OPEN_FILE_DIALOG_TITLE":"Open File",)"
    LR"("ID_DIR_DIALOG_TITLE":"Select a directory",)"
    LR"("ID_DOWNLOAD_PATH_DIALOG":"Select a directory"})";

// Page tables are outside input: they are parsed with ParseBoundedWJson, so
// deep nesting cannot exhaust the stack here or when a nested value is read
// as text. The built-in table is ours and parsed the same iterative way.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

// The result points into the document. For the replaceable table, mutex_ must therefore be held
// until the value has been copied out, as LoadLanguage may swap the document away.
const WJsonValue* FindText(const WJsonDocument& document, const std::wstring& id) {
  if (!document.IsObject()) return nullptr;
  // Borrows the characters of id without a copy; the key does not outlive this call.
  const WJsonValue key(rapidjson::StringRef(id.data(), id.size()));
  const auto it = document.FindMember(key);
  return it == document.MemberEnd() ? nullptr : &it->value;
}

const WJsonDocument& BuiltInDocument() {
  // Built by the first caller, with C++ making any concurrent callers wait, and constant from then
  // on.
  static const WJsonDocument document = [] {
    WJsonDocument d;
    d.Parse<kParseFlags>(kBuiltInTable);
    return d;
  }();
  return document;
}

// The kinds of the placeholders of text in order ("s" or "d" each).
std::wstring PlaceholderKinds(const std::wstring& text) {
  std::wstring kinds;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != L'%') continue;
    const wchar_t next = text[i + 1];
    if (next == L's' || next == L'd') kinds += next;
    // Steps over the pair, so the second % of "%%" cannot begin a placeholder: "%%d" has none, and
    // "100%% of %s" gives "s".
    if (next == L's' || next == L'd' || next == L'%') ++i;
  }
  return kinds;
}

std::wstring Substitute(const std::wstring& text, const std::vector<std::wstring>& args) {
  std::wstring out;
  size_t used = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t next = i + 1 < text.size() ? text[i + 1] : L'\0';
    if (text[i] == L'%' && (next == L's' || next == L'd')) {
      // The index is not checked here: callers must have passed the text through Fits with the
      // same argument count. This scan and the one in PlaceholderKinds therefore have to recognize
      // the same placeholders. Inserted text is not scanned again, so a file name containing "%s"
      // stays as it is.
      out += args[used++];
      ++i;
    } else if (text[i] == L'%' && next == L'%') {
      out += L'%';
      ++i;
    } else {
      // Also takes a % followed by some other character, or at the very end, unchanged.
      out += text[i];
    }
  }
  return out;
}

// A text fits when it takes exactly the arguments given and, where the ID has
// a built-in text, the same kinds of placeholder in the same order.
bool Fits(const std::wstring& text, size_t argCount, const std::optional<std::wstring>& kinds) {
  const std::wstring own = PlaceholderKinds(text);
  // "%s of %d" gives "sd" and needs two arguments; "%d of %s" gives "ds" and is refused where the
  // built-in text has "sd", since the arguments would land in the wrong places.
  if (own.size() != argCount) return false;
  return !kinds || own == *kinds;
}

}  // namespace

CStringTable::CStringTable() : language(L"en"), text(kBuiltInTable) {
  document.Parse<kParseFlags>(text.c_str());
}

bool CStringTable::LoadLanguage(const std::wstring& newLanguage, const std::wstring& tableText) {
  // Parse aside first: a malformed page table must not wipe the texts the
  // job already has.
  WJsonDocument parsed;
  if (!ParseBoundedWJson(tableText, parsed)) return false;
  // Taken only after parsing, so readers are not held up by a large table. The lock is released
  // before parsed is destroyed, so the old document is freed outside it too.
  std::unique_lock lock(mutex_);
  document.Swap(parsed);
  language = newLanguage;
  text = tableText;
  return true;
}

std::wstring CStringTable::GetText(const std::wstring& id) const {
  std::shared_lock lock(mutex_);
  const WJsonValue* value = FindText(document, id);
  // Converted to a separate string while the lock is still held. An ID the current table lacks
  // gives an empty text, with no fallback to the built-in one.
  return value ? WJsonValueToWString(*value, std::wstring()) : std::wstring();
}

// Tells a missing ID from one whose text is empty, which GetText returns alike.
bool CStringTable::HasText(const std::wstring& id) const {
  std::shared_lock lock(mutex_);
  return FindText(document, id) != nullptr;
}

std::wstring CStringTable::FormatText(const std::wstring& id,
                                      const std::vector<std::wstring>& args) const {
  std::wstring own;
  {
    std::shared_lock lock(mutex_);
    const WJsonValue* value = FindText(document, id);
    if (!value) return std::wstring();
    // Copied out so that checking and substitution run without the lock, on one consistent text
    // even if the table is replaced meanwhile.
    own = WJsonValueToWString(*value, std::wstring());
  }
  const WJsonValue* builtIn = FindText(BuiltInDocument(), id);
  std::optional<std::wstring> builtInText;
  if (builtIn) builtInText = WJsonValueToWString(*builtIn, std::wstring());
  // Stays unset for an ID without a built-in text; Fits then checks only the number of arguments.
  std::optional<std::wstring> kinds;
  if (builtInText) kinds = PlaceholderKinds(*builtInText);

  // Example: the built-in ID_ASK_NEWFILESIZE takes one "%s". If the loaded table has "%d" there,
  // its kinds "d" differ from "s" and the built-in sentence is used. With two arguments neither
  // text fits and the result is empty.
  if (Fits(own, args.size(), kinds)) return Substitute(own, args);
  if (builtInText && Fits(*builtInText, args.size(), kinds)) return Substitute(*builtInText, args);
  return std::wstring();
}

std::wstring CStringTable::GetLanguage() const {
  std::shared_lock lock(mutex_);
  return language;
}

// Returned by value, because a reference would be read after the lock is gone.
std::wstring CStringTable::GetTableText() const {
  std::shared_lock lock(mutex_);
  return text;
}

// A reference is enough here, as this string lives to the end of the program and never changes.
const std::wstring& CStringTable::BuiltInTableText() {
  static const std::wstring table(kBuiltInTable);
  return table;
}

std::wstring CStringTable::BuiltInText(const std::wstring& id) {
  const WJsonValue* value = FindText(BuiltInDocument(), id);
  return value ? WJsonValueToWString(*value, std::wstring()) : std::wstring();
}
