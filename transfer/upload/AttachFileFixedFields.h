#pragma once
// The fields of a file's attachFile form that stay the same from one of its
// slices to the next, built and converted for the wire once per file, and
// the builders of the field runs that the slice requests share.
//
// A session keeps the runs of the file it sent last (its own thread only)
// and builds them again when anything they are made of differs: another
// file, or a record that a new getFileInfo answer rewrote. Only the slice's
// own fields are made per slice. attachFile always goes multipart (it
// carries the slice's bytes), where values are sent as given, never
// escaped.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "request/CurlFormField.h"

// The opening fields of a slice's requests: the action, the product, the
// transfer and the file's names.
void AddSliceHeadFields(CurlFormFieldList& form, const wchar_t* action, const std::string& product,
                        const std::string& transferId, const std::wstring& fileName, const std::wstring& newFileName);
// The job's, the file's and the file's custom fields, in that order.
void AddJobFields(CurlFormFieldList& form, const std::map<std::wstring, std::wstring>& jobFields,
                  const std::map<std::wstring, std::wstring>& fileFields,
                  const std::map<std::wstring, std::wstring>& customFields);

// Everything the fixed fields are made of, read afresh for each slice.
struct AttachFileFixedInputs {
  bool merged = false;  // a merged session's slice
  std::string product, transferId, cookie;
  int duplicationFile = 0;
  std::wstring rootPath, subDir;
  bool disableServerIO = false, preSignedUrl = false;
  std::map<std::wstring, std::wstring> jobFields;
  std::string key, tempName;
  std::wstring fileName, newFileName, clientPath, folderName, uploadId;
  // The file's own text (CUploadFileInfo::GetServerFilePathText), held, not
  // copied: a server's long path is kept once per job. A new path is a new
  // text, so comparing the pointers tells a change.
  std::shared_ptr<const std::wstring> serverPath;
  int64_t fileSize = 0;
  bool crypt = false, usePresigned = false, folder = false, saveFolderTree = false;
  bool viaRelay = false;     // sent through a relay: "_destination" names the session's URL
  std::wstring destination;
  int64_t encryptFileSize = -1;  // an encrypted plain file's; -1: none
  std::map<std::wstring, std::wstring> fileFields, customFields;

  bool operator==(const AttachFileFixedInputs&) const = default;
};

struct AttachFileFixedFields {
  // Builds the runs from `next` unless they were built from the same.
  void Update(AttachFileFixedInputs next);

  AttachFileFixedInputs inputs;  // what the runs were built from
  bool built = false;
  // In sending order; the slice's own fields go between them as named.
  CurlFormFieldList head;    // "_action" .. "_subdir"; then "_index"
  CurlFormFieldList cookie;  // "_cookie", where it may go; then the offsets
  // "_encrypt" .. "_uploadId", then "_encryptFileSize" (plain) or
  // "_disableIO" and "_merge" (merged); then the integrity fields (plain)
  // or "_mergeFileInfo" (merged)
  CurlFormFieldList file;
  CurlFormFieldList job;   // "_disableIO" (plain), the job's fields; then "_public"
  CurlFormFieldList tail;  // "_presigngedUrl" (plain)
};
