#pragma once
// The read-only GET routes of the local HTTP server, answered by the router
// itself: "/info" (the service's and the user's tray program's versions),
// "/deviceId" (the registration identifier) and the file routes "/image"
// and "/preview".
//
// The file routes serve a file that the page names by the Base64 of its
// full path. The service reads it itself only when the page's user is the
// account the service runs as; for any other user the user's tray program
// reads it and the tray link relays its bytes, so no page reads a file with
// the service's rights. The file is opened (and, for "/image", checked to be
// an image) before anything is written; once the header is out a failure
// ends the connection, and the tray is not asked. Files are streamed in
// blocks, never held whole.
#include <cstddef>
#include <string>

class CHttpConnection;

// Bytes read and written per block of a served file.
inline constexpr std::size_t kFileRouteBlockSize = 262144;

// `corsOrigin` as the router judged it (ReplyTexts.h).
void ReplyInfo(CHttpConnection& connection, const std::string& corsOrigin);
void ReplyDeviceId(CHttpConnection& connection, const std::string& corsOrigin);
// `image`: the "/image" route, which serves image files only.
void ReplyFileRoute(CHttpConnection& connection, const std::string& corsOrigin, bool image);
