#pragma once
// Reading a page's request parameters (a JSON object, as "_param" of
// "/webpage" or a WebSocket message) into the tray link's dialog requests,
// with the defaults a page may rely on for members it leaves out. Shared by
// the HTTP and WebSocket page modules.
#include <initializer_list>
#include <string>

#include "common/JsonValue.h"
#include "tray/VelotrayManager.h"

namespace page_params {

// A page's request text as a JSON document. Only an object or an array is a
// request (a bare string, number or literal is not, as a page's JSON has
// always been read); false for anything else, and for text that is no JSON.
bool Parse(const std::wstring& text, WJsonDocument& document);
// The same check of a large request text without a document of it: true
// when `text` (UTF-8) is a request, with the root object's first members of
// the given names copied into `picked` (an object; empty for an array).
// Nothing of the rest is kept. The text is first cut to what its wide form
// would hold (KeepReadableUtf8), in place, so that it then reads as Parse
// reads that wide form.
bool PickMembers(std::string& text, std::initializer_list<const wchar_t*> names, WJsonDocument& picked);

// The member's value, or the default when it is missing or of another kind.
std::wstring Text(const WJsonValue& params, const wchar_t* name);
bool Flag(const WJsonValue& params, const wchar_t* name, bool fallback);
int Int(const WJsonValue& params, const wchar_t* name, int fallback);
long long Size(const WJsonValue& params, const wchar_t* name);

// "openFileDialog".
TrayFileDialogRequest FileDialog(const WJsonValue& params);
// "directoryDialog" (the page's "path" is the default path).
TrayDirectoryDialogRequest DirectoryDialog(const WJsonValue& params);
// "showDropZone" (the page's "isChrome" is the tray's "chrome").
TrayDropZoneRequest DropZone(const WJsonValue& params);

}  // namespace page_params
