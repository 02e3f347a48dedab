#include "server/GetRoutes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <memory>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include "common/CryptoHelper.h"
#include "common/MimeType.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "common/SystemHelper.h"
#include "common/VeloJsonWriter.h"
#include "server/HttpConnection.h"
#include "server/ReplyTexts.h"
#include "server/ServerParkedRequest.h"
#include "server/VeloParser.h"
#include "service/VelosvcConfig.h"
#include "service/VelosvcConstants.h"
#include "tray/VelotrayManager.h"

namespace {

template <class Writer>
void Member(Writer& writer, const char* name, const std::string& value) {
  writer.Key(name);
  writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// Closes the descriptor when it goes.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

enum class Served { kNo, kYes, kRefused };

// Serves the local file, opened with the rights of the account that asks.
// kNo: it cannot be opened as a regular file with them (the tray may have
// it); kRefused: "/image" of a file that is no image (the file failure
// reply was written); kYes: the reply was written, or the connection was
// ended after its header.
Served ServeLocalFile(CHttpConnection& connection, const std::string& corsOrigin,
                      const velo::platform::FileAccount& account, const std::string& path,
                      const std::string& mimeType, bool image) {
  if (path.empty()) return Served::kNo;
  FileDescriptor file;
  // Non-blocking only for the open: a FIFO in the file's place is never
  // waited on, and anything but a regular file is not served.
  file.fd = velo::platform::OpenAsAccount(account, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat info {};
  if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return Served::kNo;
  ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
  if (image && !IsImageFileW(Utf8ToWide(path), account)) {
    connection.Write(FileFailureReplyText(corsOrigin));
    return Served::kRefused;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  // The reply says "Connection: close"; so it goes, whatever happens.
  connection.CloseAfterReply();
  if (!connection.Write(FileReplyHeader(corsOrigin, mimeType, size))) return Served::kYes;
  const std::unique_ptr<char[]> block(new char[kFileRouteBlockSize]);
  std::uint64_t left = size;
  while (left > 0) {
    const ssize_t got = ::read(file.fd, block.get(), kFileRouteBlockSize);
    // A file that shrank or failed mid-way cannot keep the promised length:
    // the connection ends short, which the client sees.
    if (got <= 0) break;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(got)));
    if (!connection.Write(block.get(), n)) break;
    left -= n;
  }
  return Served::kYes;
}

}  // namespace

void ReplyInfo(CHttpConnection& connection, const std::string& corsOrigin) {
  const std::wstring user = connection.Owner().userName;
  const boost::shared_ptr<CVelotrayManager> tray = CVelotrayManager::GetInstance();
  std::wstring error;
  const int port = tray->GetTrayPort(false, user);
  const std::string version = WideToUtf8(tray->GetTrayVersion(user, error));
  rapidjson::StringBuffer buffer;
  CVeloJsonWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  Member(writer, "velosvc_version", WideToUtf8(kVelosvcVersion));
  Member(writer, "velotray_path", WideToUtf8(tray->velotrayPath));
  Member(writer, "velotray_port", std::to_string(port));
  Member(writer, "velotray_version", version);
  if (version.empty()) Member(writer, "velotray_error", WideToUtf8(error));
  Member(writer, "velotray_connection", version.empty() ? "Failed" : "Succeeded");
  writer.EndObject();
  connection.Write(SuccessReplyText(corsOrigin, std::string(buffer.GetString(), buffer.GetSize())));
}

void ReplyDeviceId(CHttpConnection& connection, const std::string& corsOrigin) {
  connection.Write(SuccessReplyText(corsOrigin, CVelosvcConfig::GetInstance()->Settings()->uniqueId));
}

void ReplyFileRoute(CHttpConnection& connection, const std::string& corsOrigin, bool image) {
  CVeloParser parser;
  if (!parser.Parse(connection)) {
    connection.Write(FileFailureReplyText(corsOrigin));
    return;
  }
  const std::string id = parser.GetParameter("id");
  const std::string path = Base64Decode(id);
  const std::string mimeType = GetMimeType(path);
  const PortOwner& owner = connection.Owner();
  const std::wstring& user = owner.userName;
  // A client of no known account has no tray to read for it.
  if (user.empty()) {
    connection.Write(FileFailureReplyText(corsOrigin));
    return;
  }
  if (ServeLocalFile(connection, corsOrigin, owner.account, path, mimeType, image) != Served::kNo) return;
  // The user's tray reads the file in the user's own rights.
  const auto parked = boost::make_shared<CServerParkedRequest>(connection, corsOrigin);
  const boost::shared_ptr<CVelotrayManager> tray = CVelotrayManager::GetInstance();
  if (image)
    tray->SendImage(user, parked, id, mimeType);
  else
    tray->SendPreview(user, parked, id, mimeType);
  // No tray could be had: the page still gets its one reply.
  parked->FailFile();
}
