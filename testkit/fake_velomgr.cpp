// A stand-in for velomgr, registered as its image path in tests: appends one
// line with its arguments (joined by blanks) to $VELOTRA_ROOT/fake_velomgr.log
// and exits 0, or with the code given in $VELOTRA_FAKE_VELOMGR_EXIT.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* root = std::getenv("VELOTRA_ROOT");
  if (root == nullptr || *root == '\0') return 2;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  line += '\n';
  const std::string path = std::string(root) + "/fake_velomgr.log";
  if (std::FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
  const char* exitCode = std::getenv("VELOTRA_FAKE_VELOMGR_EXIT");
  return exitCode != nullptr ? std::atoi(exitCode) : 0;
}
