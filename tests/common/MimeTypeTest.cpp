/*
 * Checks how a file name's extension leads to a MIME type, through the ready functions GetMimeType
 * and GetMimeTypeW and through a CMimeTypeTable loaded from a small file. Types expected from the
 * system table are read by a separate plain parser, so the code under test is not compared with
 * itself. The two functions answer application/octet-stream for an unknown extension, while the
 * bare table's Lookup answers with an empty text.
 */
#include "common/MimeType.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/StringConvert.h"
#include "tests/support/TestSupport.h"

namespace {

// The type the system table itself lists for an extension, read directly,
// so the test does not depend on one distribution's table.
std::string SystemTableType(const std::string& extension) {
  std::ifstream in(CMimeTypeTable::kSystemTablePath);
  std::string type, token, line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    if (!(fields >> type)) continue;
    while (fields >> token)
      if (token == extension) return type;
  }
  return {};
}

}  // namespace

TEST(MimeType, FromSystemTable) {
  ASSERT_EQ(SystemTableType("txt"), "text/plain") << "media-types is not installed";
  const std::string pdf = SystemTableType("pdf");
  // The extension is what follows the last dot of the last path part, so a.tar.pdf counts as pdf
  // and the dot in /dir.txt/noextension does not count.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/user/a.txt", "text/plain"},
      {"a.TXT", "text/plain"},  // extensions match in any case
      {"dir.d/report.Txt", "text/plain"},
      {"a.tar.pdf", pdf},
      {"noextension", "application/octet-stream"},
      {"/dir.txt/noextension", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"a.unknownextension", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(GetMimeType(path), type);
    EXPECT_EQ(GetMimeTypeW(Utf8ToWide(path)), type);
  }
  EXPECT_EQ(GetMimeTypeW(L"/\uD55C\uAE00/\uBB38\uC11C.txt"), "text/plain");
}

TEST(MimeType, TableFormat) {
  velo::test::TempDir dir;
  velo::test::WriteFile(dir / "mime.types",
                        "# comment line text/html htm\n"
                        "\n"
                        "text/x-first\tdup one\n"
                        "text/x-second   dup two   # trailing comment\n"
                        "application/x-upper    UPPER\n"
                        "application/x-none\n");
  CMimeTypeTable table;
  ASSERT_TRUE(table.Load((dir / "mime.types").string()));
  // Letter case is levelled on both sides: TWO finds two, and upper finds the entry written as
  // UPPER. Text after a # is no entry, so htm stays unknown.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dup", "text/x-first"},  // the first line listing an extension wins
      {"one", "text/x-first"},
      {"two", "text/x-second"},
      {"TWO", "text/x-second"},
      {"upper", "application/x-upper"},
      {"htm", ""},
      {"comment", ""},
      {"#", ""},
      {"", ""},
  };
  for (const auto& [extension, type] : cases) {
    SCOPED_TRACE(extension);
    EXPECT_EQ(table.Lookup(extension), type);
  }
  EXPECT_FALSE(CMimeTypeTable().Load((dir / "missing").string()));
}
