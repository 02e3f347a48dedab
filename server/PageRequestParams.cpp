#include "server/PageRequestParams.h"

#include "common/BoundedJson.h"

namespace page_params {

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
  dialog.largeModeCount = Int(params, L"largeModeCount", -1);
  dialog.isGetFolderSize = Flag(params, L"isGetFolderSize", false);
  dialog.maxFileSize = Size(params, L"maxFileSize");
  dialog.resource = Text(params, L"resource");
  return dialog;
}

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
