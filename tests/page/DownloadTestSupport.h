#pragma once
// What the command download tests share: requests as the state store
// recreates them, file entries of the fake transfer server's files, and
// looks at what arrived in the download folder.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "common/StringConvert.h"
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

// The ranges of files below "/files/<folder>/" that the server's log lines
// show, in the order logged.
inline std::vector<AskedRange> AskedRanges(const std::vector<std::string>& logLines, const std::string& folder) {
  const std::regex target("\"target\":\"/files/" + folder + "/([^\"]+)\"");
  static const std::regex range("\\[\"Range\",\"bytes=([0-9]+)-");
  std::vector<AskedRange> ranges;
  for (const std::string& line : logLines) {
    std::smatch name, first;
    if (std::regex_search(line, name, target) && std::regex_search(line, first, range))
      ranges.emplace_back(name[1], std::stoull(first[1]));
  }
  return ranges;
}

}  // namespace velo::test
