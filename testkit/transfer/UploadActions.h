#pragma once
// The upload side of the transfer-server protocol: getServerInfo,
// getVerifyKey, getFileInfo, attachFile, attachFileCompleted and the
// end-of-job notices uploadCompleted and downloadCompleted.
#include <cstdint>
#include <string>

#include "testkit/transfer/ActionRequest.h"
#include "testkit/transfer/PeerKeys.h"
#include "testkit/transfer/TransferStore.h"

namespace velo::testkit {

struct UploadSettings {
  // The verify key getVerifyKey must carry; when empty any non-empty key is
  // accepted.
  std::string verifyKey;
  std::string receiverId = "fake-receiver";
  // getFileInfo hands every file a multipart upload id and attachFile an
  // ETag per part, which attachFileCompleted's part list must repeat.
  bool issueUploadIds = true;
  // A long body rewrites its file's progress record after this many bytes.
  uint64_t progressEveryBytes = 8u << 20;
  // getFileInfo answers carry "file_neednewupload"; when false they leave
  // the tag out, as a server may that only names the resume record.
  bool sendNeedNewUpload = true;
  // The form of the resume record in "file_resumeinfo": the resume object,
  // or the list of uploaded parts (part number, ETag, bytes held) that
  // multipart storage keeps.
  enum class ResumeForm { kObject, kParts };
  ResumeForm resumeForm = ResumeForm::kObject;
};

struct UploadContext {
  TransferStore& store;
  PeerKeys& keys;
  UploadSettings settings;
};

// The context must outlive the registry's use of the actions.
void RegisterUploadActions(ActionRegistry& registry, UploadContext& context);

// Strict decimal reading of an unsigned number field.
bool ParseDecimal(const std::string& text, uint64_t& value);

}  // namespace velo::testkit
