/*
 * Turns one file's upload settings into ready-made runs of form fields, so that consecutive slices
 * of the same file can reuse them. Update compares the new inputs with the stored ones and, on a
 * difference, refills the five runs in sending order. They are separate lists because the caller
 * puts per-slice fields between them.
 */
#include "transfer/upload/AttachFileFixedFields.h"

#include <utility>

#include "common/StringConvert.h"
#include "transfer/upload/UploadRequestParts.h"

void AddSliceHeadFields(CurlFormFieldList& form, const wchar_t* action, const std::string& product,
                        const std::string& transferId, const std::wstring& fileName, const std::wstring& newFileName) {
  form.Add(L"_action", action);
  form.Add(L"_velotra", L"MultiSessionUpload");
  form.Add(L"_product", Utf8ToWide(product));
  form.Add(L"_transferId", Utf8ToWide(transferId));
  form.Add(L"_orig_filename", fileName);
  form.Add(L"_new_filename", newFileName);
}

void AddJobFields(CurlFormFieldList& form, const std::map<std::wstring, std::wstring>& jobFields,
                  const std::map<std::wstring, std::wstring>& fileFields,
                  const std::map<std::wstring, std::wstring>& customFields) {
  // A name found in two maps is added once for each, not overridden; within one map the fields go
  // in name order.
  for (const auto* fields : {&jobFields, &fileFields, &customFields})
    for (const auto& [name, value] : *fields) form.Add(name, value);
}

void AttachFileFixedFields::Update(AttachFileFixedInputs next) {
  // Without the built flag, a first call with all-default inputs would equal the stored defaults
  // and leave the runs empty.
  if (built && next == inputs) return;
  inputs = std::move(next);
  built = true;
  const AttachFileFixedInputs& in = inputs;
  const auto flag = [](bool on) { return on ? L"1" : L"0"; };

  head.Clear();
  AddSliceHeadFields(head, L"attachFile", in.product, in.transferId, in.fileName, in.newFileName);
  head.Add(L"_duplicationFile", std::to_wstring(in.duplicationFile));
  head.Add(L"_clientpath", in.clientPath);
  static const std::wstring kNoPath;
  // A null path is sent as an empty value; the static string gives the reference something lasting
  // to bind to.
  const std::wstring& serverPath = in.serverPath ? *in.serverPath : kNoPath;
  head.Add(L"_serverpath", serverPath);
  const std::wstring tempName = Utf8ToWide(in.tempName);
  head.Add(L"_unique_filename", tempName);
  head.Add(L"_unique_filepath", UniqueServerFilePath(serverPath, tempName));
  head.Add(L"_compressed", L"0");
  head.Add(L"_filesize", std::to_wstring(in.fileSize));
  head.Add(L"_folder", in.folderName);
  head.Add(L"_rootPath", in.rootPath);
  head.Add(L"_subdir", in.subDir);

  cookie.Clear();
  cookie.Add(L"_cookie", Utf8ToWide(in.cookie));

  file.Clear();
  file.Add(L"_encrypt", flag(in.crypt));
  file.Add(L"_slice_transfer", flag(in.usePresigned));
  file.Add(L"_empty_folder", flag(in.folder));
  file.Add(L"_save_folder_tree", flag(in.saveFolderTree));
  file.Add(L"_fileId", Utf8ToWide(in.key));
  if (in.viaRelay) file.Add(L"_destination", in.destination);
  if (!in.uploadId.empty()) file.Add(L"_uploadId", in.uploadId);
  // An encrypted size of 0 is still sent, -1 is not, and a merged slice leaves it out whatever its
  // value.
  if (in.merged) {
    if (in.disableServerIO) file.Add(L"_disableIO", L"1");
    file.Add(L"_merge", L"1");
  } else if (in.encryptFileSize >= 0) {
    file.Add(L"_encryptFileSize", std::to_wstring(in.encryptFileSize));
  }

  job.Clear();
  // The merged case has already put this field in the file run, so it appears in one run only.
  if (!in.merged && in.disableServerIO) job.Add(L"_disableIO", L"1");
  AddJobFields(job, in.jobFields, in.fileFields, in.customFields);

  tail.Clear();
  if (!in.merged) tail.Add(L"_presigngedUrl", flag(in.preSignedUrl));
}
