#pragma once
// The text fields and file parts of the next request of a CVeloCURL.
#include <cstdint>
#include <string>
#include <vector>

// One text field or file part.
struct CurlFormField {
  std::wstring wideName;   // text field: the name; file part: empty
  std::wstring wideValue;  // text field: the value (escaped when asked); file part: empty
  bool isFile = false;
  std::string partName;     // file part: the part's name, "_file" by default
  std::string name;         // text field: the name in UTF-8; file part: the file name sent
  std::string value;        // text field: the value in UTF-8
  // Text field: the value as the last request sent it when that was
  // encrypted (the request trace shows that form); empty when it went as is.
  std::string encryptedValue;
  std::string contentType;  // file part: "application/octet-stream"
  // File part: handed to the read callback of the request, which pulls the
  // part's bytes from it. Owned by the caller; must outlive the send.
  void* stream = nullptr;
  int64_t size = 0;  // file part: content length in bytes
  // File part: sent even when it holds no byte (a server that takes an
  // empty document needs the part); otherwise an empty part is left out.
  bool sendWhenEmpty = false;
};

// The fields in sending order, plus the charset the caller's job uses.
// Names and values are always sent in UTF-8 whatever `charset` holds.
class CurlFormFieldList {
 public:
  CurlFormFieldList() = default;

  // Removes the first field named exactly `name`, then appends the text
  // field: a name added twice is sent once, at the end, with the later value.
  void Add(const std::wstring& name, const std::wstring& value);
  // Appends fields built before, each as the single Add does: a form's part
  // that stays the same between requests is built and converted once.
  void Add(const CurlFormFieldList& built);
  // Appends a file part named "_file" (no duplicate check).
  void AppendFileFormField(const std::wstring& fileName, void* stream, int64_t size);
  // The same with a part name of the caller's choice.
  void AppendFormField(const std::string& partName, const std::wstring& fileName, void* stream,
                       int64_t size);
  // Removes every field; `charset` back to "UTF-8".
  void Clear();

  std::vector<CurlFormField> fields;
  std::string charset = "UTF-8";

 private:
  void AddText(CurlFormField field);
};
