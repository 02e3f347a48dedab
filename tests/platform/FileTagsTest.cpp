// Tags kept with files (user extended attributes), and the files a download
// makes carrying them from the moment their names appear.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/FileTags.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace vp = velo::platform;

// Gives the tag's value, or nullopt both when the file can't be opened and when ReadFileTag finds
// nothing, so an empty answer alone doesn't show that the file is there. With O_NOFOLLOW a link as
// the last component fails to open instead of answering with its target's tag.
std::optional<std::string> TagOf(const fs::path& path, const std::string& name) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::optional<std::string> value = vp::ReadFileTag(fd, name);
  ::close(fd);
  return value;
}

TEST(FileTags, AFileIsMadeOnceWithItsTagsAndNothingFollowsALink) {
  velo::test::TempDir dir;
  fs::create_directories(dir / "in" / "sub");
  // The link's target lies inside the folder, so the refusal of link/c.bin below comes from the
  // link itself and not from leaving the folder.
  fs::create_symlink(dir / "in" / "sub", dir / "in" / "link");
  // The length is given because the value holds a zero byte; built from the literal alone it would
  // end after "a".
  const vp::FileTags tags = {{"test.owner", "me"}, {"test.other", std::string("a\0b", 3)}};
  struct Case {
    const char* name;
    std::string relative;
    vp::TaggedFileMade made;
  };
  // The order counts: "a.bin" is there already in the third case only because the first one made
  // it.
  const Case cases[] = {
      {"new, in the folder", "a.bin", vp::TaggedFileMade::kMade},
      {"new, below it", "sub/b.bin", vp::TaggedFileMade::kMade},
      {"there already", "a.bin", vp::TaggedFileMade::kPresent},
      {"through a link", "link/c.bin", vp::TaggedFileMade::kFailed},
      {"out of the folder", "../d.bin", vp::TaggedFileMade::kFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vp::MakeTaggedFileBeneath((dir / "in").string(), c.relative, 0644, tags, true), c.made) << c.name;
  }
  for (const char* made : {"a.bin", "sub/b.bin"}) {
    const fs::path path = dir / "in" / made;
    EXPECT_EQ(fs::file_size(path), 0u) << made;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644)) << made;
    EXPECT_EQ(TagOf(path, "test.owner"), std::optional<std::string>("me")) << made;
    EXPECT_EQ(TagOf(path, "test.other"), std::optional<std::string>(std::string("a\0b", 3))) << made;
  }
  // These are the places where the two refused paths would have led, had the link or the ".." been
  // followed.
  EXPECT_FALSE(fs::exists(dir / "in" / "sub" / "c.bin"));
  EXPECT_FALSE(fs::exists(dir / "d.bin"));

  // A file that is there keeps what it held; a tag goes when removed.
  velo::test::WriteFile(dir / "in" / "kept.bin", "kept");
  EXPECT_EQ(vp::MakeTaggedFileBeneath((dir / "in").string(), "kept.bin", 0644, tags, true),
            vp::TaggedFileMade::kPresent);
  EXPECT_EQ(velo::test::ReadFile(dir / "in" / "kept.bin"), "kept");
  // An existing file gets no tags either; kPresent means it was left as it stood.
  EXPECT_EQ(TagOf(dir / "in" / "kept.bin", "test.owner"), std::nullopt);
  const int fd = ::open((dir / "in" / "a.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  vp::RemoveFileTag(fd, "test.owner");
  ::close(fd);
  // Removal goes by name, so the other tag of the same file has to remain.
  EXPECT_EQ(TagOf(dir / "in" / "a.bin", "test.owner"), std::nullopt);
  EXPECT_TRUE(TagOf(dir / "in" / "a.bin", "test.other"));
}

}  // namespace
