#include "startup/TransferDataReset.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "common/PathHelper.h"
#include "common/VeloLogFile.h"

namespace fs = std::filesystem;

void ResetTransferDataOnce(const std::string& dataFolder) {
  if (dataFolder.empty()) return;
  const std::string marker = JoinPathA(dataFolder, "reset");
  std::error_code ec;
  if (fs::exists(marker, ec)) return;

  std::set<std::string> files;
  for (const char* sub : {"transferInfo", "mftInfo"}) {
    const std::string folder = JoinPathA(dataFolder, sub);
    std::error_code walkError;
    if (!fs::is_directory(folder, walkError)) continue;
    // An error while listing ends the listing of that folder.
    for (fs::recursive_directory_iterator it(folder, walkError), end; !walkError && it != end;
         it.increment(walkError)) {
      // A link to a file counts as a file; removing it removes the link.
      std::error_code entryError;
      if (fs::is_regular_file(it->status(entryError))) files.insert(it->path().string());
    }
  }
  for (const std::string& file : files) {
    std::error_code removeError;
    if (fs::is_regular_file(fs::status(file, removeError))) fs::remove(file, removeError);
  }
  CVeloLogFile created(_O_WRONLY | _O_CREAT | _O_BINARY, marker);
  created.Close();
}
