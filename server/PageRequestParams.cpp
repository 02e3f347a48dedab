/*
 * Extracts the parameters of a page's JSON request and fills the tray's dialog and drop zone
 * requests from them. PickMembers streams the text through MemberPicker, which builds a small
 * document from the named root members without storing the rest, while Parse builds the whole
 * document. The readers below then take single values from such a document, giving a default for
 * what is absent, and the three request builders are made of those readers.
 */
#include "server/PageRequestParams.h"

#include <cmath>
#include <set>

#include <rapidjson/reader.h>

#include "common/BoundedJson.h"
#include "common/StringConvert.h"

namespace page_params {
namespace {

// A SAX handler that checks a request text as the bounded parser does
// (nesting depth, finite numbers) and hands the values of the chosen
// members of the root object, and nothing else, on to `target`.
template <class Target>
class MemberPicker {
 public:
  using Ch = wchar_t;
  // The target must outlive the picker, which keeps a reference to it; the names are copied.
  MemberPicker(Target& target, std::initializer_list<const wchar_t*> names) : target_(target) {
    for (const wchar_t* name : names) wanted_.insert(name);
  }
  // The number of keys handed on, which the caller needs to close the object it opened around
  // them.
  std::size_t Picked() const { return picked_; }
  bool RootIsRequest() const { return rootContainer_; }

  bool Null() { return Scalar([&] { return target_.Null(); }); }
  bool Bool(bool b) { return Scalar([&] { return target_.Bool(b); }); }
  bool Int(int i) { return Scalar([&] { return target_.Int(i); }); }
  bool Uint(unsigned u) { return Scalar([&] { return target_.Uint(u); }); }
  bool Int64(int64_t i) { return Scalar([&] { return target_.Int64(i); }); }
  bool Uint64(uint64_t u) { return Scalar([&] { return target_.Uint64(u); }); }
  // The finite test comes before the filter, so a bad number fails the parse even inside a member
  // nobody asked for.
  bool Double(double d) { return std::isfinite(d) && Scalar([&] { return target_.Double(d); }); }
  // The reader calls this only when told to deliver numbers as text, which PickMembers does not
  // do.
  bool RawNumber(const Ch*, rapidjson::SizeType, bool) { return false; }
  bool String(const Ch* text, rapidjson::SizeType length, bool) {
    // The copy flag is true because the reader's text buffer is reused once the call returns.
    return Scalar([&] { return target_.String(text, length, true); });
  }
  bool Key(const Ch* text, rapidjson::SizeType length, bool) {
    // Inside a picked value every key belongs to it, whatever its name.
    if (forwarding_ > 0) return target_.Key(text, length, true);
    capture_ = false;
    // A member of the root object: kept when wanted and not seen before.
    if (depth_ != 1 || !rootObject_) return true;
    const std::wstring name(text, length);
    // The first of duplicate members wins: for {"a":1,"a":2} the second key is dropped and, with
    // capture_ off, its value as well.
    if (wanted_.count(name) == 0 || !seen_.insert(name).second) return true;
    capture_ = true;
    ++picked_;
    return target_.Key(text, length, true);
  }
  bool StartObject() { return Open(true); }
  bool StartArray() { return Open(false); }
  bool EndObject(rapidjson::SizeType members) { return Close([&] { return target_.EndObject(members); }); }
  bool EndArray(rapidjson::SizeType elements) { return Close([&] { return target_.EndArray(elements); }); }

 private:
  template <class Forward>
  bool Scalar(Forward forward) {
    if (depth_ == 0) return true;  // a bare scalar is no request
    if (forwarding_ > 0) return forward();
    if (!capture_) return true;
    // Cleared before forwarding, since a key announces exactly one value.
    capture_ = false;
    return forward();
  }
  bool Open(bool object) {
    // Depth is counted for skipped values too, so too deep a nesting anywhere fails the request.
    if (++depth_ > kMaxJsonNestingDepth) return false;
    if (depth_ == 1) {
      // An array is also accepted as a root, but has no members to pick and gives an empty object.
      rootContainer_ = true;
      rootObject_ = object;
      return true;
    }
    // The root's own braces are never forwarded, as PickMembers opens and closes the outer object
    // itself. Picking "a" from {"a":{"b":[1]},"c":2}, forwarding_ rises to 1 at the inner object
    // and 2 at the array, then falls back to 0, and "c" is skipped.
    if (forwarding_ == 0 && !capture_) return true;
    ++forwarding_;
    return object ? target_.StartObject() : target_.StartArray();
  }
  template <class Forward>
  bool Close(Forward forward) {
    --depth_;
    if (forwarding_ == 0) return true;
    // When the outermost level of a picked value closes, capture stops, but its end event must
    // still reach the target to balance the start.
    if (--forwarding_ == 0) capture_ = false;
    return forward();
  }

  Target& target_;
  std::set<std::wstring> wanted_, seen_;
  std::size_t depth_ = 0;
  std::size_t forwarding_ = 0;  // levels of a picked value open
  std::size_t picked_ = 0;
  bool capture_ = false;        // the next value is a picked member's
  bool rootContainer_ = false;
  bool rootObject_ = false;
};

}  // namespace

// Changes text in place. The picked document holds copies of its strings, so it does not depend on
// text afterwards. False means malformed text or a root that is neither object nor array; a wanted
// name that is absent is no failure.
bool PickMembers(std::string& text, std::initializer_list<const wchar_t*> names, WJsonDocument& picked) {
  // Read as the wide text would be (to the first NUL, without what is no
  // UTF-8), in place: no copy of a large text is made.
  KeepReadableUtf8(text);
  bool request = false;
  const auto generate = [&](WJsonDocument& target) {
    MemberPicker<WJsonDocument> picker(target, names);
    // The iterative flag used below keeps the parser's state off the call stack, so nested input
    // does not recurse.
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF32<wchar_t>> reader;
    rapidjson::StringStream stream(text.c_str());
    if (!target.StartObject()) return false;
    if (reader.Parse<rapidjson::kParseIterativeFlag>(stream, picker).IsError() || !picker.RootIsRequest())
      return false;
    request = true;
    // The count must equal the number of keys forwarded, because the document takes that many
    // key/value pairs from its stack to form the object.
    return target.EndObject(static_cast<rapidjson::SizeType>(picker.Picked()));
  };
  // Populate assigns only when the generator succeeds; clearing first keeps an earlier value from
  // surviving a failed parse.
  picked.SetNull();
  picked.Populate(generate);
  return request && picked.IsObject();
}

// Accepts the same kinds of root as PickMembers but keeps an array root as an array.
bool Parse(const std::wstring& text, WJsonDocument& document) {
  return ParseBoundedWJson(text, document) && (document.IsObject() || document.IsArray());
}

std::wstring Text(const WJsonValue& params, const wchar_t* name) {
  return WJsonValueToWString(WJsonMember(params, name), L"");
}

bool Flag(const WJsonValue& params, const wchar_t* name, bool fallback) {
  return WJsonValueToBool(WJsonMember(params, name), fallback);
}

int Int(const WJsonValue& params, const wchar_t* name, int fallback) {
  return WJsonValueToInt(WJsonMember(params, name), fallback);
}

long long Size(const WJsonValue& params, const wchar_t* name) {
  return static_cast<long long>(WJsonValueToUint64(WJsonMember(params, name), 0));
}

// An absent addEmptyFile counts as true, the other flags as false, so a page has to send false to
// turn it off.
TrayFileDialogRequest FileDialog(const WJsonValue& params) {
  TrayFileDialogRequest dialog;
  dialog.path = Text(params, L"path");
  dialog.allowExtension = Text(params, L"allowExtension");
  dialog.resource = Text(params, L"resource");
  dialog.isAddOneFile = Flag(params, L"isAddOneFile", false);
  dialog.addEmptyFile = Flag(params, L"addEmptyFile", true);
  dialog.useSignature = Flag(params, L"useSignature", false);
  return dialog;
}

TrayDirectoryDialogRequest DirectoryDialog(const WJsonValue& params) {
  TrayDirectoryDialogRequest dialog;
  dialog.defaultPath = Text(params, L"path");
  dialog.addEmptyDirectory = Flag(params, L"addEmptyDirectory", true);
  dialog.addEmptyFile = Flag(params, L"addEmptyFile", true);
  dialog.useSignature = Flag(params, L"useSignature", false);
  // The fallback -1 keeps an absent count distinct from a 0 the page sent.
  dialog.largeModeCount = Int(params, L"largeModeCount", -1);
  dialog.isGetFolderSize = Flag(params, L"isGetFolderSize", false);
  dialog.maxFileSize = Size(params, L"maxFileSize");
  dialog.resource = Text(params, L"resource");
  return dialog;
}

// Position and size fall back to 0, unlike the remaining geometry: an absent screenX gives kNone,
// so it can be told from a real coordinate 0.
TrayDropZoneRequest DropZone(const WJsonValue& params) {
  TrayDropZoneRequest zone;
  constexpr int kNone = TrayDropZoneRequest::kNoGeometry;
  zone.dropId = Text(params, L"dropId");
  zone.x = Int(params, L"x", 0);
  zone.y = Int(params, L"y", 0);
  zone.width = Int(params, L"width", 0);
  zone.height = Int(params, L"height", 0);
  // The other geometry keeps the smallest 32-bit integer when the page left
  // it out.
  zone.newLeft = Int(params, L"newLeft", kNone);
  zone.newTop = Int(params, L"newTop", kNone);
  zone.newWidth = Int(params, L"newWidth", kNone);
  zone.newHeight = Int(params, L"newHeight", kNone);
  zone.availLeft = Int(params, L"availLeft", kNone);
  zone.availTop = Int(params, L"availTop", kNone);
  zone.screenX = Int(params, L"screenX", kNone);
  zone.screenY = Int(params, L"screenY", kNone);
  zone.screenWidth = Int(params, L"screenWidth", kNone);
  zone.screenHeight = Int(params, L"screenHeight", kNone);
  zone.mouseClientX = Int(params, L"mouseClientX", kNone);
  zone.mouseClientY = Int(params, L"mouseClientY", kNone);
  zone.mouseScreenX = Int(params, L"mouseScreenX", kNone);
  zone.mouseScreenY = Int(params, L"mouseScreenY", kNone);
  zone.zoom = WJsonValueToFloat(WJsonMember(params, L"zoom"), 0);
  zone.chrome = Flag(params, L"isChrome", false);
  zone.addEmptyDirectory = Flag(params, L"addEmptyDirectory", true);
  zone.addEmptyFile = Flag(params, L"addEmptyFile", true);
  zone.debug = Flag(params, L"debug", false);
  zone.largeModeCount = Int(params, L"largeModeCount", -1);
  zone.isGetFolderSize = Flag(params, L"isGetFolderSize", false);
  zone.maxFileSize = Size(params, L"maxFileSize");
  zone.useSignature = Flag(params, L"useSignature", false);
  return zone;
}

}  // namespace page_params
