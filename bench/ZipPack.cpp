// velo_zip_pack <folder> <archive>
// Packs the folder's tree into one ZIP64 archive as a compressed upload
// does (entry names relative to the folder, children in name order, empty
// sub-folders as folder entries) and prints to stderr
//   "start_rss_kib\t<resident KiB before packing>"
// so that the growth of the packing's peak RSS can be put beside it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <algorithm>

#include "common/StringConvert.h"
#include "page/upload/Zip64ArchiveWriter.h"

namespace fs = std::filesystem;

namespace {

long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

bool Pack(CZip64ArchiveWriter& writer, const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> children;
  for (const auto& entry : fs::directory_iterator(dir)) children.push_back(entry.path());
  std::sort(children.begin(), children.end());
  for (const fs::path& child : children) {
    const std::string name = prefix + child.filename().string();
    if (fs::is_directory(fs::symlink_status(child))) {
      if (fs::is_empty(child)) {
        if (!writer.AddFolder(Utf8ToWide(child.string()), name + "/")) return false;
      } else if (!Pack(writer, child, name + "/")) {
        return false;
      }
    } else if (fs::is_regular_file(fs::symlink_status(child))) {
      if (!writer.AddFile(Utf8ToWide(child.string()), name)) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velo_zip_pack <folder> <archive>\n");
    return 2;
  }
  std::fprintf(stderr, "start_rss_kib\t%ld\n", ResidentKib());
  CZip64ArchiveWriter writer;
  if (!writer.Open(Utf8ToWide(argv[2])) || !Pack(writer, argv[1], "") || !writer.Finish()) {
    std::fprintf(stderr, "velo_zip_pack: packing failed\n");
    return 1;
  }
  return 0;
}
