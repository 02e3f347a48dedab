// Compressed command uploads: every listed file and folder packed into one
// archive that the fake transfer server receives as one file, read back by
// three independent readers; the entries recorded as virtual files; the
// archive gone after a failed packing and once its job has completed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "page/upload/ActivateTransferThread.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/page/ZipReaders.h"
#include "transfer/model/TransferFileInfo.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// "한글 été.txt"
const std::string kNonAscii = "\xED\x95\x9C\xEA\xB8\x80 \xC3\xA9t\xC3\xA9.txt";

class ActivateCompressedListTest : public ::testing::Test {
 protected:
  fs::path ArchiveFolder() const { return fs::path(env.config->GetLogPath()) / "compress"; }
  bool ArchiveFolderIsEmpty() const {
    std::error_code ec;
    return !fs::exists(ArchiveFolder(), ec) || fs::is_empty(ArchiveFolder(), ec);
  }

  ActivateEnvironment env;
  ServerUnderTest server{VerifyingServer()};
};

TEST_F(ActivateCompressedListTest, TreeAndSingleFileArriveAsOneArchiveTheReadersAccept) {
  const fs::path photos = env.root.path() / "photos";
  const fs::path single = env.root.path() / "single.bin";
  fs::create_directories(photos / "2024");
  WriteFile(photos / "b.txt", RandomText(700000, 1) + std::string(300000, 'x'));
  WriteFile(photos / "2024" / "a.jpg", RandomText(300000, 2));
  WriteFile(photos / "zero.txt", "");
  WriteFile(photos / kNonAscii, "unicode\n");
  fs::create_directories(photos / "empty");
  // A pipe in the tree is no file to read: it is passed over, not waited on.
  ASSERT_EQ(::mkfifo((photos / "pipe").c_str(), 0600), 0);
  WriteFile(single, RandomText(131072 * 2 + 5, 3));

  // The listed folder ends with its separator, which names nothing.
  const std::string files = "[{\"filePath\":" + JsonQuote(photos.string() + "/") +
                            R"(,"rowID":"row-1","boxId":"box-1","mrtInfo":{"k":"v"}},{"filePath":)" +
                            JsonQuote(single.string()) + R"(,"rowID":"row-2"}])";
  // The first slice is answered late, so the thread is still found running.
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[{"action":"attachFile","nth":[1],"delayMs":1000}]})", why))
      << why;
  const auto info = UploadRequest("packed", server.server->url(), files, 262144, R"(,"isCompress":true)");
  ASSERT_TRUE(info);
  env.manager->PushUpload(info);
  ASSERT_TRUE(env.Drain());
  auto thread = env.manager->FindUploadThread("packed");
  ASSERT_TRUE(thread);

  // The completed job removes its archive and its stored rows, so both are
  // read while it sends: once the server has been told of the archive, the
  // packing is over.
  fs::path packed;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        for (fs::directory_iterator it(ArchiveFolder(), ec), end; !ec && it != end; it.increment(ec))
          if (it->path().extension() == ".zip") packed = it->path();
        return !packed.empty() && server.server->FileReportOf("packed", "", packed.filename().string());
      },
      60s));
  struct stat st {};
  ASSERT_EQ(::stat(packed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const fs::path sent = env.root.path() / "sent.zip";
  fs::copy_file(packed, sent);
  const auto rows = env.store->SelectVirtualFileInfoPage("packed", 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return !env.manager->HasUploadThread("packed"); }, 120s));

  const fs::path archive = WideToUtf8(thread->GetArchivePath());
  EXPECT_EQ(archive, packed);
  EXPECT_EQ(archive.parent_path(), ArchiveFolder());
  EXPECT_EQ(archive.extension(), ".zip");
  ASSERT_EQ(::stat(ArchiveFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The completed job's end removed it.
  EXPECT_FALSE(fs::exists(archive));

  // The server holds the archive as it was packed, byte for byte.
  const auto report = server.server->FileReportOf("packed", "", archive.filename().string());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->completed);
  EXPECT_TRUE(ReadFile(server.server->FilePath("packed", "", archive.filename().string())) == ReadFile(sent));

  const fs::path out = env.root.path() / "out";
  ExpectZipReadersAccept(sent, out);
  for (const char* reader : {"unzip", "minizip"}) {
    SCOPED_TRACE(reader);
    for (const std::string name : {"b.txt", "2024/a.jpg", "zero.txt", kNonAscii.c_str()})
      EXPECT_TRUE(ReadFile(out / reader / name) == ReadFile(photos / name)) << name;
    EXPECT_TRUE(ReadFile(out / reader / "single.bin") == ReadFile(single));
    EXPECT_TRUE(fs::is_directory(out / reader / "empty"));
    EXPECT_FALSE(fs::exists(out / reader / "photos"));
  }
  const std::string check =
      "import sys,zipfile,struct\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "names=[i.filename for i in z.infolist()]\n"
      "assert names==['2024/a.jpg','b.txt','empty/','zero.txt',sys.argv[2],'single.bin'],names\n"
      "for i in z.infolist():\n"
      "  if i.file_size==0: assert i.compress_type==0 and i.CRC==0 and i.compress_size==0,i\n"
      "  else: assert i.compress_type==8,i\n"
      "  assert i.external_attr==(0x10 if i.filename.endswith('/') else 0x20),i\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "assert struct.unpack('<I',d[-6:-2])[0]==0xFFFFFFFF\n";
  WriteFile(env.root.path() / "check.py", check);
  EXPECT_EQ(RunQuiet("python3 " + ShellQuote(env.root.path() / "check.py") + " " + ShellQuote(sent) + " '" +
                     kNonAscii + "'"),
            0);

  // One virtual-file row per entry, in packing order: only the listed
  // single file carries its element's rowID; every entry of the walked
  // folder carries the element's boxId and mrtInfo.
  ASSERT_EQ(rows.size(), 6u);
  const std::string names[] = {"2024/a.jpg", "b.txt", "empty/", "zero.txt", kNonAscii, "single.bin"};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(WideToUtf8(rows[i]->GetFileName()), names[i]);
    EXPECT_EQ(rows[i]->IsFolder(), names[i] == "empty/");
    EXPECT_FALSE(rows[i]->GetUniqueId().empty());
    const bool walked = i < 5;
    EXPECT_EQ(rows[i]->GetRowId(), walked ? "" : "row-2");
    EXPECT_EQ(rows[i]->GetControlId(), walked ? "box-1" : "");
  }
  EXPECT_EQ(rows[0]->GetFileSize(), 300000);
  EXPECT_EQ(WideToUtf8(rows[5]->GetFilePath()), single.string());

  thread.reset();
  EXPECT_TRUE(ArchiveFolderIsEmpty());
}

TEST_F(ActivateCompressedListTest, AFailedPackingLeavesNoArchive) {
  const fs::path present = env.root.path() / "present.txt";
  WriteFile(present, RandomText(200000, 4));
  const struct {
    const char* id;
    std::string files;
  } cases[] = {
      {"missing-second", "[" + JsonQuote(present.string()) + "," + JsonQuote((env.root.path() / "gone").string()) +
                             "]"},
      {"empty-path", "[" + JsonQuote(present.string()) + R"(,{"filePath":""}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto info = UploadRequest(c.id, server.server->url(), c.files, 262144, R"(,"isCompress":true)");
    ASSERT_TRUE(info);
    env.manager->PushUpload(info);
    // The push is queued: the job is made before its end is waited for.
    ASSERT_TRUE(env.Drain());
    EXPECT_TRUE(WaitUntil([&] { return !env.manager->HasUploadThread(c.id); }, 30s));
    EXPECT_TRUE(ArchiveFolderIsEmpty());
  }
  for (const auto& line : server.LogLines()) EXPECT_EQ(line.find(R"("action":"getFileInfo")"), std::string::npos) << line;
}

}  // namespace
