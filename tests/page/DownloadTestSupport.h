#pragma once
// What the download tests share: requests as the state store recreates
// them, file entries of the fake transfer server's files, the ranges it was
// asked for, looks at what arrived in the download folder and the digests
// of large files.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "common/StringConvert.h"
#include "testkit/transfer/ServedContent.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "transfer/model/TransferDownloadInfo.h"

namespace velo::test {

// A download request as the state store recreates one: the request text
// parsed by the download parser; empty when it does not parse.
inline boost::shared_ptr<CTransferDownloadInfo> ParsedDownload(const std::string& transferId,
                                                               const std::string& json) {
  auto info = boost::make_shared<CTransferDownloadInfo>(transferId);
  info->requestParams = Utf8ToWide(json);
  if (!info->ParseDownloadRequest()) return {};
  return info;
}

// One entry of a request's "files": the file's id, its row id "row-<id>",
// where to fetch it, the name to save it under and its size.
inline std::string FileEntry(const std::string& id, const std::string& url, const std::string& name,
                             uint64_t size) {
  return R"({"fileId":)" + JsonQuote(id) + R"(,"rowID":)" + JsonQuote("row-" + id) + R"(,"downloadUrl":)" +
         JsonQuote(url) + R"(,"printFileName":)" + JsonQuote(name) + R"(,"fileSize":)" + std::to_string(size) + "}";
}

// Every partial file (".vtx" and a number) left below the folder.
inline std::vector<std::filesystem::path> PartialFiles(const std::filesystem::path& folder) {
  static const std::regex partial(R"(\.vtx[0-9]{1,3})");
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error))
    if (std::regex_match(it->path().extension().string(), partial)) found.push_back(it->path());
  return found;
}

// The offset of the first byte where the texts differ (the shorter size when
// one is the other's start).
inline size_t FirstDifference(const std::string& a, const std::string& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i)
    if (a[i] != b[i]) return i;
  return common;
}

// One range the fake transfer server was asked for: the served file's name
// and the first byte.
using AskedRange = std::pair<std::string, uint64_t>;

// The ranges of files below a URL path ("/files/docs/", "/gen/7/1024/")
// that the server's log lines show, in the order logged. The path is taken
// as a pattern: it holds no characters special to one.
inline std::vector<AskedRange> AskedRangesBelow(const std::vector<std::string>& logLines, const std::string& below) {
  const std::regex target("\"target\":\"" + below + "([^\"]+)\"");
  static const std::regex range("\\[\"Range\",\"bytes=([0-9]+)-");
  std::vector<AskedRange> ranges;
  for (const std::string& line : logLines) {
    std::smatch name, first;
    if (std::regex_search(line, name, target) && std::regex_search(line, first, range))
      ranges.emplace_back(name[1], std::stoull(first[1]));
  }
  return ranges;
}

// The ranges of files below "/files/<folder>/".
inline std::vector<AskedRange> AskedRanges(const std::vector<std::string>& logLines, const std::string& folder) {
  return AskedRangesBelow(logLines, "/files/" + folder + "/");
}

// Lower-case hex SHA-256 of the bytes `read` gives piece by piece (it fills
// the buffer and returns how many bytes it put there, 0 at the end): a
// download of hundreds of MiB is never held whole.
inline std::string Sha256OfPieces(const std::function<size_t(char*, size_t)>& read) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::vector<char> piece(4u << 20);
  for (size_t got; (got = read(piece.data(), piece.size())) > 0;) EVP_DigestUpdate(context.get(), piece.data(), got);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// The SHA-256 of a file's bytes; empty when it cannot be read.
inline std::string FileSha256(const std::filesystem::path& path) {
  const std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return {};
  return Sha256OfPieces([&](char* out, size_t size) { return std::fread(out, 1, size, file.get()); });
}

// The SHA-256 of the fake transfer server's generated file of seed and size
// (/gen/<seed>/<size>/<name>).
inline std::string GeneratedSha256(uint64_t seed, uint64_t size) {
  uint64_t at = 0;
  return Sha256OfPieces([&](char* out, size_t room) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(room, size - at));
    velo::testkit::GeneratedBytes(seed, at, out, piece);
    at += piece;
    return piece;
  });
}

}  // namespace velo::test
