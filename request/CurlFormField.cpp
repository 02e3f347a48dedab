/*
 * Builds the ordered list of text fields and file parts for a request. Both Add overloads pass
 * text fields through AddText, which keeps one field per name, while file parts are appended with
 * no such check.
 */
#include "request/CurlFormField.h"

#include <algorithm>

#include "common/StringConvert.h"

void CurlFormFieldList::Add(const std::wstring& name, const std::wstring& value) {
  CurlFormField field;
  field.wideName = name;
  field.wideValue = value;
  field.name = WideToUtf8(name);
  field.value = WideToUtf8(value);
  AddText(std::move(field));
}

void CurlFormFieldList::Add(const CurlFormFieldList& built) {
  for (const auto& field : built.fields) {
    // The copied part holds the same stream pointer, so both lists then refer to one stream.
    if (field.isFile)
      fields.push_back(field);
    else
      AddText(field);
  }
}

void CurlFormFieldList::AddText(CurlFormField field) {
  auto same = std::find_if(fields.begin(), fields.end(),
                           [&field](const CurlFormField& f) { return !f.isFile && f.wideName == field.wideName; });
  // Erasing before appending moves a repeated name to the end: a, b, then a again leaves b, a.
  if (same != fields.end()) fields.erase(same);
  // A field copied from a list already sent may still carry that request's encrypted form.
  field.encryptedValue.clear();
  fields.push_back(std::move(field));
}

void CurlFormFieldList::AppendFileFormField(const std::wstring& fileName, void* stream,
                                            int64_t size) {
  AppendFormField("_file", fileName, stream, size);
}

void CurlFormFieldList::AppendFormField(const std::string& partName, const std::wstring& fileName,
                                        void* stream, int64_t size) {
  CurlFormField field;
  field.isFile = true;
  field.partName = partName;
  field.name = WideToUtf8(fileName);
  field.contentType = "application/octet-stream";
  field.stream = stream;
  field.size = size;
  fields.push_back(std::move(field));
}

void CurlFormFieldList::Clear() {
  fields.clear();
  charset = "UTF-8";
}
