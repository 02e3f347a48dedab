#include "server/ServerConf.h"

#include <cstdio>
#include <memory>
#include <rapidjson/filereadstream.h>

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool ReadServerConf(const std::string& path, rapidjson::Document& document) {
  if (path.empty()) return false;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  char buffer[1024];
  rapidjson::FileReadStream input(file.get(), buffer, sizeof buffer);
  document.ParseStream(input);
  return !document.HasParseError() && document.IsObject();
}
