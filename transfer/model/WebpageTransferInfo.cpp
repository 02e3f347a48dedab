/*
 * Builds a page upload record: the constructor starts it without file rights, and
 * ParseWebpageRequest fills it from the JSON request once the base parse has succeeded. Plain keys
 * fall back to a default, while the grouped settings are read only when their key is present. The
 * file key comes last, because it depends on the final security flag.
 */
#include "transfer/model/WebpageTransferInfo.h"

#include <boost/thread/locks.hpp>

namespace {

// The object test comes first because RapidJSON's FindMember may only be called on an object.
bool Has(const WJsonValue& object, const wchar_t* name) {
  return object.IsObject() && object.FindMember(name) != object.MemberEnd();
}

}  // namespace

CWebpageTransferInfo::CWebpageTransferInfo(const std::string& id)
    : CTransferInfo(id), karmoECMUpload(new CKarmoECMUploadInfo()) {
  transferInfoType = TRANSFER_INFO_WEBPAGE_UPLOAD;
  // A page's request reads nothing until its owner's rights are set.
  requester = velo::platform::FileAccount::Nobody();
}

CWebpageTransferInfo::~CWebpageTransferInfo() = default;

bool CWebpageTransferInfo::ParseWebpageRequest() {
  if (!ParseRequest()) return false;
  const WJsonValue& r = request;
  auto text = [](const WJsonValue& o, const wchar_t* k) { return WJsonValueToWString(WJsonMember(o, k), L""); };
  auto flag = [](const WJsonValue& o, const wchar_t* k, bool d) { return WJsonValueToBool(WJsonMember(o, k), d); };

  boxId = text(r, L"boxId");
  // "useCrypt" is looked at only while security is false, so it can add encryption but not remove
  // it.
  if (!security) security = flag(r, L"useCrypt", false);
  encryptMetaData = flag(r, L"encryptMetaData", false);

  language = WJsonValueToWString(WJsonMember(r, L"language"), L"en");
  resource = text(r, L"resource");
  virtualTransfer = flag(r, L"virtualTransfer", false);
  useSmoothGraph = flag(r, L"useSmoothGraph", true);
  useDb = flag(r, L"useDb", true);
  encryptMetaDataV2 = flag(r, L"encryptMetaDataV2", false);
  massFileTransfer = flag(r, L"massFileTransfer", false);
  hideClientPath = flag(r, L"hideClientPath", false);
  totalFileSize = WJsonValueToUint64(WJsonMember(r, L"totalFileSize"), 0);
  // The default is the field's present value, 30 on a new record; the casts through uint32_t carry
  // its bits there and back unchanged.
  browserCheckTime = static_cast<int32_t>(static_cast<uint32_t>(WJsonValueToUint64(
      WJsonMember(r, L"browserCheckTime"), static_cast<uint64_t>(static_cast<uint32_t>(browserCheckTime)))));
  karmoECM = flag(r, L"karmoECM", false);

  // Without karmoECM the group is ignored even when it was sent, and the object made by the
  // constructor stays as it was.
  if (karmoECM && Has(r, L"karmoECMUpload")) {
    const WJsonValue& ecm = WJsonMember(r, L"karmoECMUpload");
    karmoECMUpload->user = WJsonValueToString(WJsonMember(ecm, L"user"), "");
    karmoECMUpload->regfolUrl = text(ecm, L"regfolUrl");
    karmoECMUpload->authSettingUrl = text(ecm, L"authSettingUrl");
    karmoECMUpload->SetDocTitle(text(ecm, L"docTitle"));
    karmoECMUpload->isMulti = flag(ecm, L"isMulti", false);
    karmoECMUpload->isAvailableZipUpload = flag(ecm, L"isAvailableZipUpload", false);
  }

  if (Has(r, L"uploadCompletedEvent")) {
    const WJsonValue& event = WJsonMember(r, L"uploadCompletedEvent");
    useSendTransferCompleted = flag(event, L"use", false);
    transferCompletedUrl = text(event, L"url");
  }

  if (Has(r, L"watermark")) {
    boost::lock_guard<boost::mutex> lock(watermarkLock);
    const WJsonValue& settings = WJsonMember(r, L"watermark");
    // Settings that are not an object leave the earlier watermark in place, which is null on a new
    // record.
    if (settings.IsObject()) watermark = CWaterMarkInfo::ReadJson(settings);
  }

  if (Has(r, L"thumbnail")) {
    boost::lock_guard<boost::mutex> lock(thumbnailLock);
    const WJsonValue& list = WJsonMember(r, L"thumbnail");
    if (list.IsArray()) {
      // Entries are added in request order behind those already in the list.
      for (const auto& element : list.GetArray()) thumbnails.push_back(ReadThumbnailInfo(element));
    }
  }

  // "useCrypt" may have asked for encryption only now.
  return EnsureUploadFileKey();
}
