/*
 * Checks which Firefox folders are reported, and in what order, while the variable is unset,
 * empty, a single path or a list. Each case sets the variable through a scoped object before
 * asking.
 */
#include "platform/BrowserFolders.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velo::platform {
namespace {

// Sets (or, for nullopt, unsets) the variable for the object's lifetime.
class ScopedFoldersVariable {
 public:
  explicit ScopedFoldersVariable(const std::optional<std::string>& value) {
    // Copied at once, as setenv and unsetenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv(kFirefoxFoldersVariable)) previous_ = old;
    if (value)
      ::setenv(kFirefoxFoldersVariable, value->c_str(), 1);
    else
      ::unsetenv(kFirefoxFoldersVariable);
  }
  ~ScopedFoldersVariable() {
    if (previous_)
      ::setenv(kFirefoxFoldersVariable, previous_->c_str(), 1);
    else
      ::unsetenv(kFirefoxFoldersVariable);
  }

 private:
  // Empty when the variable was unset, which the destructor must tell from set but empty.
  std::optional<std::string> previous_;
};

TEST(BrowserFoldersTest, FoldersComeFromTheVariableOrTheDistributionDefaults) {
  using Folders = std::vector<std::filesystem::path>;
  const struct {
    std::optional<std::string> variable;
    Folders folders;
  } cases[] = {
      {std::nullopt, {"/usr/lib/firefox-esr", "/usr/lib/firefox"}},
      {"", {}},
      {"/a", {"/a"}},
      {"/a::/b c/:", {"/a", "/b c/"}},
  };
  for (const auto& c : cases) {
    ScopedFoldersVariable scoped(c.variable);
    // Empty parts of a list are dropped, and a trailing slash stays.
    EXPECT_EQ(InstalledFirefoxFolders(), c.folders) << (c.variable ? *c.variable : "(unset)");
  }
}

}  // namespace
}  // namespace velo::platform
