/*
 * Runs rapidjson's event reader over the text with a handler that decides, as each value starts,
 * whether to enter, skip or capture it. A captured value is put together from the events that
 * follow and, once complete, goes to parsed.head or to onElement. Kept members are built in head's
 * own allocator and streamed elements in a separate pool emptied after each one, so memory does
 * not grow with the number of elements. These decisions rest on depth and mode, which Start and
 * End must keep in step.
 */
#include "common/StreamedJson.h"

#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "platform/BoundedJsonParse.h"

namespace {

using Allocator = JsonDocument::AllocatorType;

// Builds one value from reader events. Its strings point into the text.
class ValueBuilder {
 public:
  // Sets the pool for the containers of the next value; it has to outlive that value, since the
  // value's arrays and objects are allocated there.
  void Begin(Allocator& into) {
    allocator = &into;
    containers.clear();
    keys.clear();
  }
  // True when the value is complete; Result then holds it.
  bool Add(JsonValue&& value) {
    // With nothing open, the value is the whole capture; otherwise it belongs to the innermost
    // open container. For {"a":[1]}, 1 goes into the array, the array's End adds it under "a", and
    // the object's End returns true.
    if (containers.empty()) {
      result = std::move(value);
      return true;
    }
    JsonValue& top = containers.back();
    if (top.IsArray())
      top.PushBack(value, *allocator);
    else
      top.AddMember(keys.back(), value, *allocator);
    return false;
  }
  void Start(bool object) {
    containers.emplace_back(object ? rapidjson::kObjectType : rapidjson::kArrayType);
    // Arrays get an unused slot too, so keys.back() belongs to containers.back() at every level
    // and an outer key survives a nested value.
    keys.emplace_back();
  }
  void Key(const char* text, rapidjson::SizeType length) { keys.back() = JsonValue(rapidjson::StringRef(text, length)); }
  bool End() {
    // Taken off the stack before Add, which must see the parent as the innermost container, or
    // none when this was the outermost.
    JsonValue done(std::move(containers.back()));
    containers.pop_back();
    keys.pop_back();
    return Add(std::move(done));
  }
  JsonValue& Result() { return result; }

 private:
  Allocator* allocator = nullptr;
  std::vector<JsonValue> containers;  // the open arrays and objects, outermost first
  std::vector<JsonValue> keys;        // each open object's pending key
  JsonValue result;
};

class StreamHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, StreamHandler> {
 public:
  StreamHandler(const char* streamedMember, std::initializer_list<const char*> keptMembers, StreamedJsonText& parsed,
                const std::function<void(const JsonValue&)>& onElement)
      : streamedMember(streamedMember), keptMembers(keptMembers), parsed(parsed), onElement(onElement) {
    // An object from the start, so Deliver can add members and a caller can look them up even when
    // the root is an array.
    parsed.head.SetObject();
  }

  bool Null() { return Scalar(JsonValue()); }
  bool Bool(bool value) { return Scalar(JsonValue(value)); }
  bool Int(int value) { return Scalar(JsonValue(value)); }
  bool Uint(unsigned value) { return Scalar(JsonValue(value)); }
  bool Int64(int64_t value) { return Scalar(JsonValue(value)); }
  bool Uint64(uint64_t value) { return Scalar(JsonValue(value)); }
  bool Double(double value) {
    // rapidjson reads a number just past the double range as infinity.
    if (!std::isfinite(value)) return Fail("JSON number too big to be stored in double");
    return Scalar(JsonValue(value));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Scalar(JsonValue(rapidjson::StringRef(text, length)));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    // Keys within a skipped value match neither branch and are dropped; in plain mode, depth 1
    // means a key of the root object.
    if (mode == Mode::kCapture) {
      builder.Key(text, length);
    } else if (mode == Mode::kPlain && depth == 1) {
      key = std::string_view(text, length);
      keyText = text;
      keyLength = length;
    }
    return true;
  }
  bool StartObject() { return Start(true); }
  bool StartArray() { return Start(false); }
  bool EndObject(rapidjson::SizeType) { return End(); }
  bool EndArray(rapidjson::SizeType) { return End(); }

  const std::string& Error() const { return error; }

 private:
  // What happens to the value that starts now.
  enum class Mode { kPlain, kSkip, kCapture };
  enum class Target { kElement, kKept };

  bool Fail(std::string why) {
    error = std::move(why);
    return false;
  }

  bool IsKept(std::string_view name) const {
    for (const char* kept : keptMembers)
      if (name == kept) return true;
    return false;
  }

  // Decides, for a value starting at a place of the text's own structure,
  // whether it is captured, skipped or (a container of that structure)
  // entered.
  void BeginValue(bool container, bool object) {
    // Values nested in a captured or skipped one follow the decision made for the outer value.
    if (mode != Mode::kPlain) return;
    if (depth == 0) {
      parsed.root = !container ? StreamedJsonText::Root::kOther
                    : object   ? StreamedJsonText::Root::kObject
                               : StreamedJsonText::Root::kArray;
      return;
    }
    // depth is still the parent's here, as Start raises it only afterwards: elements of a root
    // array start at depth 1, those of the streamed member's array at depth 2.
    if (depth == 1 && parsed.root == StreamedJsonText::Root::kArray) return Capture(Target::kElement);
    if (depth == 2 && streaming) return Capture(Target::kElement);
    if (depth != 1 || parsed.root != StreamedJsonText::Root::kObject) return Skip(container);
    // Only the first occurrence is streamed. A repeated one goes on to the kept check and is
    // skipped unless keptMembers names it as well.
    if (streamedMember != nullptr && key == streamedMember && !parsed.streamedPresent) {
      parsed.streamedPresent = true;
      parsed.streamedIsArray = container && !object;
      if (parsed.streamedIsArray) {
        streaming = true;
        return;
      }
      return Skip(container);
    }
    if (IsKept(key)) return Capture(Target::kKept);
    Skip(container);
  }

  void Capture(Target where) {
    mode = Mode::kCapture;
    target = where;
    builder.Begin(where == Target::kKept ? parsed.head.GetAllocator() : elementAllocator);
  }

  void Skip(bool container) {
    // A scalar has no end event that could leave skip mode, so the mode stays plain and its single
    // event is simply ignored.
    if (!container) return;
    mode = Mode::kSkip;
    // Example: an object skipped under the root records 1, its start raises depth to 2 and its end
    // returns it to 1, which ends the skip. A container nested in it only returns to 2, so
    // skipping goes on.
    skipDepth = depth;
  }

  // The captured value is complete.
  void Deliver() {
    mode = Mode::kPlain;
    JsonValue& value = builder.Result();
    if (target == Target::kKept) {
      JsonValue name(rapidjson::StringRef(keyText, keyLength));
      parsed.head.AddMember(name, value, parsed.head.GetAllocator());
      return;
    }
    // The element lives only for this call: its containers are released right after and its
    // strings point into the text, so a callback must copy what it wants to keep.
    if (onElement) onElement(value);
    // Nulled before the pool is cleared, so the builder's result never refers to released memory.
    value.SetNull();
    elementAllocator.Clear();
  }

  bool Scalar(JsonValue&& value) {
    BeginValue(false, false);
    if (mode == Mode::kCapture && builder.Add(std::move(value))) Deliver();
    return true;
  }

  bool Start(bool object) {
    BeginValue(true, object);
    // Counted in all three modes, so skipped and captured containers fall under the same nesting
    // limit as entered ones.
    if (++depth > velo::platform::kMaxJsonNesting) {
      error = "JSON nested deeper than " + std::to_string(velo::platform::kMaxJsonNesting) + " levels";
      return false;
    }
    if (mode == Mode::kCapture) builder.Start(object);
    return true;
  }

  bool End() {
    // Lowered first, so that it compares equal to the depth recorded before the matching Start
    // raised it.
    --depth;
    if (mode == Mode::kCapture) {
      if (builder.End()) Deliver();
    } else if (mode == Mode::kSkip) {
      if (depth == skipDepth) mode = Mode::kPlain;
    } else if (streaming && depth == 1) {
      streaming = false;
    }
    return true;
  }

  const char* const streamedMember;
  // Copying an initializer_list does not copy its elements; the handler relies on the caller's
  // list lasting through the parse.
  const std::initializer_list<const char*> keptMembers;
  StreamedJsonText& parsed;
  const std::function<void(const JsonValue&)>& onElement;

  size_t depth = 0;  // open arrays and objects
  Mode mode = Mode::kPlain;
  Target target = Target::kElement;
  size_t skipDepth = 0;
  bool streaming = false;  // inside the streamed member's array
  // The root object's last key (points into the text).
  std::string_view key;
  const char* keyText = "";
  rapidjson::SizeType keyLength = 0;
  ValueBuilder builder;
  rapidjson::MemoryPoolAllocator<> elementAllocator;
  std::string error;
};

}  // namespace

bool ParseStreamedJson(std::string& text, const char* streamedMember, std::initializer_list<const char*> keptMembers,
                       StreamedJsonText& parsed, const std::function<void(const JsonValue& element)>& onElement,
                       std::string* error) {
  // Clears whatever an earlier parse left when the caller reuses the struct.
  parsed = StreamedJsonText();
  StreamHandler handler(streamedMember, keptMembers, parsed, onElement);
  // The in-place stream ends at the text's first NUL (its terminator at
  // the latest).
  rapidjson::InsituStringStream stream(&text[0]);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag>(stream, handler);
  if (!result.IsError()) return true;
  // When the handler itself stops the parse, rapidjson reports only a termination, so the
  // handler's own reason is preferred.
  if (error != nullptr) {
    *error = !handler.Error().empty() ? handler.Error()
                                      : "not valid JSON at offset " + std::to_string(result.Offset()) + ": " +
                                            rapidjson::GetParseError_En(result.Code());
  }
  // Members kept before the error are dropped, so a failed parse leaves no partial head.
  parsed.root = StreamedJsonText::Root::kNone;
  parsed.head.SetObject();
  return false;
}
