// Page uploads that send pictures the job makes (a watermarked copy, a
// thumbnail) and compressed page uploads, run by the activation manager
// against the fake transfer server, whose /files route serves the
// watermark. The system temporary folder is one of the test's own, and no
// display is set.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/JsonValue.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "page/upload/WebpageImageVariants.h"
#include "page/upload/WebpageUploadTransferThread.h"
#include "tests/page/ImageTestSupport.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/page/ZipReaders.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/model/WebpageTransferInfo.h"

namespace {

using namespace velo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// JPEG coding moves a colour a little.
bool Near(const wxImage& image, int x, int y, Rgb color) { return IsColor(image, x, y, color, 40); }

// The extra text is spliced in raw behind filePath, so it must be empty or begin with a comma:
// `,"uniqueFileName":"u-17.png"` gives {"filePath":"...","uniqueFileName":"u-17.png"}. The path
// goes through JsonQuote, so a caller passes it as it is.
std::string Entry(const fs::path& path, const std::string& extra = "") {
  return R"({"filePath":)" + JsonQuote(path.string()) + extra + "}";
}

// The files below a folder, relative to it.
std::vector<std::string> FilesBelow(const fs::path& folder) {
  // The walk yields folders as well as files, so an empty list means that no subfolder is left
  // either. The clean-up waits rely on that.
  std::vector<std::string> files;
  std::error_code ec;
  // The error_code forms keep a folder that is missing, or that disappears during the walk, from
  // throwing. A missing folder sets ec at once and gives an empty list, which the clean-up waits
  // take as cleaned.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    files.push_back(fs::relative(it->path(), folder).string());
  return files;
}

// The system temporary folder as the service sees it (TMPDIR), a folder of
// the test's own; set before any of the agent's threads start.
class SystemTemp {
 public:
  SystemTemp() : tmpdir("TMPDIR", dir.path().c_str()) {}
  fs::path path() const { return dir.path(); }

 private:
  // Must stay declared before tmpdir, whose initializer reads dir.path(). Members are destroyed in
  // reverse, so the variable is let go before the folder it names.
  TempDir dir;
  ScopedEnvironment tmpdir;
};

// Runs whole upload jobs through env.manager against the server member. The order of the members
// matters: the display variables and TMPDIR are set before the server and the manager are built,
// and those two are destroyed before the settings go.
class WebpageImageUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitImageHandlers();
    fs::create_directories(server.root() / "serve");
    // The default mark is 60x40, so in the right bottom corner of a 400x300 picture it covers x
    // 340 to 399 and y 260 to 299. An ASSERT that fails here makes GoogleTest skip the test body.
    ASSERT_TRUE(WriteImageFile(Filled(60, 40, kRed), server.root() / "serve" / "mark.png"));
  }

  // Gives request members with a leading comma, ready for PageRequest's extra. Both records list
  // index 0 alone, so in a longer file list the later entries would get neither mark nor
  // thumbnail.
  std::string WatermarkAndThumbnail(const std::string& mark = "mark.png") const {
    return R"(,"watermark":{"url":)" + JsonQuote(server.server->baseUrl() + "/files/" + mark) +
           R"(,"position_x":"RIGHT","position_y":"BOTTOM","index":[0]})" +
           R"(,"thumbnail":[{"width":100,"height":100,"baseLine":"AUTO","index":[0]}])";
  }

  // Takes the files as a whole JSON array and extra as raw members with a leading comma. A request
  // that does not parse comes back as a null pointer instead of failing here, so a caller that
  // uses the result must check it first.
  boost::shared_ptr<CWebpageTransferInfo> PageRequest(const std::string& transferId, const std::string& files,
                                                      const std::string& extra) {
    auto info = boost::make_shared<CWebpageTransferInfo>(transferId);
    info->requestParams = Utf8ToWide(R"({"transferServer":)" + JsonQuote(server.server->url()) + R"(,"files":)" +
                                     files + R"(,"domain":"pages.example.test","sliceSize":262144,)" +
                                     R"("sessionCount":2,"attachFileSize":-1)" + extra + "}");
    info->userName = L"page-user";
    info->requester = velo::platform::FileAccount::Service();
    if (!info->ParseWebpageRequest()) return {};
    return info;
  }

  bool Completes(const std::string& transferId) {
    // A text that does not parse, an empty one included, counts as not finished yet. A job that
    // ends in another state such as Error never satisfies this either, so such a failure shows
    // only after the full 120 seconds.
    return WaitUntil(
        [&] {
          std::wstring text;
          env.manager->GetWebpageUploadState(transferId, text);
          WJsonDocument answer;
          answer.Parse(text.c_str());
          return !answer.HasParseError() &&
                 WJsonValueToString(WJsonMember(answer, L"transferState"), "") == "Complete";
        },
        120s);
  }

  wxImage Received(const std::string& transferId, const std::string& name) {
    return ReadImageFile(server.server->FilePath(transferId, "", name));
  }

  // Both paths have to follow the places the jobs really write to. FilesBelow takes a missing
  // folder for an empty one, so a path that is out of step would let the clean-up waits pass at
  // once. The tests of WebpageImageListTest compare listed paths with these two folders and so pin
  // them.
  fs::path ImageRoot() const { return fs::path(env.config->GetLogPath()) / "thumbnail"; }
  fs::path CompressFolder() const { return fs::path(env.config->GetLogPath()) / "compress"; }

  ScopedEnvironment noDisplay{"DISPLAY", nullptr};
  ScopedEnvironment noWayland{"WAYLAND_DISPLAY", nullptr};
  SystemTemp systemTemp;
  ServerUnderTest server;
  ActivateEnvironment env;
};

TEST_F(WebpageImageUploadTest, TheWatermarkedCopyAndTheThumbnailGoInPlaceOfThePhoto) {
  const fs::path photo = env.root.path() / "camera" / "photo.jpg";
  fs::create_directories(photo.parent_path());
  ASSERT_TRUE(WriteImageFile(Filled(4000, 3000, kBlue), photo));
  // The bytes are kept, not only the look, because the job has to work on copies: the comparison
  // at the end fails even if the photo were merely encoded again.
  const std::string before = ReadFile(photo);
  // Large enough to stay red through the JPEG coding of the thumbnail.
  ASSERT_TRUE(WriteImageFile(Filled(400, 300, kRed), server.root() / "serve" / "big.png"));

  // The mark replaces the fixture's small one. At 400x300 on a 4000x3000 photo it starts at 4000 -
  // 400 = 3600 and 3000 - 300 = 2700.
  const auto info = PageRequest("stamped", "[" + Entry(photo) + "]", WatermarkAndThumbnail("big.png"));
  ASSERT_TRUE(info);
  env.manager->PushWebpageUpload(info);
  ASSERT_TRUE(Completes("stamped"));

  // The server got the watermarked copy under the photo's own name.
  const wxImage stamped = Received("stamped", "photo.jpg");
  ASSERT_TRUE(stamped.IsOk());
  EXPECT_EQ(stamped.GetWidth(), 4000);
  EXPECT_EQ(stamped.GetHeight(), 3000);
  EXPECT_TRUE(Near(stamped, 3999, 2999, kRed));
  // The points lie ten pixels inside and ten pixels outside the mark's corner at (3600, 2700),
  // clear of the edge, where JPEG coding mixes the two colours.
  EXPECT_TRUE(Near(stamped, 3610, 2710, kRed));
  EXPECT_TRUE(Near(stamped, 3590, 2690, kBlue));
  EXPECT_TRUE(Near(stamped, 0, 0, kBlue));
  // And the thumbnail, made from the watermarked copy.
  const wxImage thumbnail = Received("stamped", "photo_thumb_100x100_1.jpg");
  ASSERT_TRUE(thumbnail.IsOk());
  EXPECT_EQ(thumbnail.GetWidth(), 100);
  // AUTO keeps the proportions inside 100x100: the width is reduced 40 times, and 3000 / 40 = 75.
  // The file name still carries the requested 100x100.
  EXPECT_EQ(thumbnail.GetHeight(), 75);
  EXPECT_TRUE(Near(thumbnail, 99, 74, kRed));
  // Reduced 40 times, the mark is 10 by 7.5 pixels and starts at (90, 67.5). So (92, 69) lies
  // inside it and (85, 60) outside; a thumbnail made from the bare photo would be blue at both.
  EXPECT_TRUE(Near(thumbnail, 92, 69, kRed));
  EXPECT_TRUE(Near(thumbnail, 85, 60, kBlue));
  EXPECT_TRUE(Near(thumbnail, 0, 0, kBlue));

  // The job's pictures are gone; the photo is as it was.
  EXPECT_TRUE(WaitUntil([&] { return FilesBelow(ImageRoot()).empty(); }, 30s))
      << ::testing::PrintToString(FilesBelow(ImageRoot()));
  EXPECT_EQ(ReadFile(photo), before);
}

TEST_F(WebpageImageUploadTest, TwoJobsWithTheSameFileNamesEachSendTheirOwnPictures) {
  // The two photos share a file name and differ in folder and colour. Pictures kept under the file
  // name alone would overwrite each other, and the colour shows whose picture a job sent.
  const fs::path first = env.root.path() / "first" / "photo.png";
  const fs::path second = env.root.path() / "second" / "photo.png";
  fs::create_directories(first.parent_path());
  fs::create_directories(second.parent_path());
  ASSERT_TRUE(WriteImageFile(Filled(400, 300, kBlue), first));
  ASSERT_TRUE(WriteImageFile(Filled(400, 300, kGreen), second));
  // Each job's first slice is held a while, so both jobs have made their
  // pictures before either sends.
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[{"action":"attachFile","nth":[1,2],"delayMs":700}]})", why))
      << why;

  // Both jobs are pushed before either is waited for. Waiting in between would run them one after
  // the other, and their pictures would never exist side by side.
  env.manager->PushWebpageUpload(PageRequest("job-a", "[" + Entry(first) + "]", WatermarkAndThumbnail()));
  env.manager->PushWebpageUpload(PageRequest("job-b", "[" + Entry(second) + "]", WatermarkAndThumbnail()));
  ASSERT_TRUE(Completes("job-a"));
  ASSERT_TRUE(Completes("job-b"));

  for (const auto& [id, color] : {std::pair{"job-a", kBlue}, std::pair{"job-b", kGreen}}) {
    const wxImage stamped = Received(id, "photo.png");
    ASSERT_TRUE(stamped.IsOk()) << id;
    // The corner away from the mark shows the source's colour. If the jobs mixed up their
    // pictures, job-a would be green here.
    EXPECT_TRUE(Near(stamped, 0, 0, color)) << id;
    EXPECT_TRUE(Near(stamped, 399, 299, kRed)) << id;
    const wxImage thumbnail = Received(id, "photo_thumb_100x100_1.png");
    ASSERT_TRUE(thumbnail.IsOk()) << id;
    EXPECT_EQ(thumbnail.GetWidth(), 100) << id;
    // 400x300 is reduced four times to fit 100x100, which gives 100x75.
    EXPECT_EQ(thumbnail.GetHeight(), 75) << id;
    EXPECT_TRUE(Near(thumbnail, 0, 0, color)) << id;
  }
  EXPECT_TRUE(WaitUntil([&] { return FilesBelow(ImageRoot()).empty(); }, 30s))
      << ::testing::PrintToString(FilesBelow(ImageRoot()));
}

TEST_F(WebpageImageUploadTest, CompressedJobsSendAnArchiveNamedAfterTheFirstEntryAndLeaveNone) {
  const std::vector<std::string> ids = {"packed-a", "packed-b"};
  std::vector<fs::path> sources;
  for (size_t i = 0; i < ids.size(); ++i) {
    const fs::path folder = env.root.path() / ids[i];
    fs::create_directories(folder);
    // Each job and each file has its own seed (10 and 11 for the reports, 20 and 21 for the
    // notes), so no two files have the same content and an archive sent for the wrong job fails
    // the comparison below.
    WriteFile(folder / "report.final.docx", RandomText(300000, 10 + static_cast<unsigned>(i)));
    WriteFile(folder / "notes.txt", RandomText(5000, 20 + static_cast<unsigned>(i)));
    sources.push_back(folder);
  }
  std::string why;
  ASSERT_TRUE(server.server->SetFaults(R"({"rules":[{"action":"attachFile","nth":[1,2],"delayMs":500}]})", why))
      << why;
  for (size_t i = 0; i < ids.size(); ++i)
    env.manager->PushWebpageUpload(PageRequest(ids[i],
                                               "[" + Entry(sources[i] / "report.final.docx") + "," +
                                                   Entry(sources[i] / "notes.txt") + "]",
                                               R"(,"isCompress":true,"createRootFolder":true)"));
  // The waits come after both pushes, for the same reason as with the pictures: the two archives
  // have to exist at the same time.
  for (const std::string& id : ids) ASSERT_TRUE(Completes(id)) << id;

  for (size_t i = 0; i < ids.size(); ++i) {
    // Only the last ending of the first entry is replaced: report.final.docx becomes
    // report.final.zip. Both jobs use that name, so their archives can be told apart only by
    // folder and transfer ID.
    const fs::path archive = server.server->FilePath(ids[i], "", "report.final.zip");
    ASSERT_TRUE(fs::exists(archive)) << ids[i];
    const fs::path into = env.root.path() / ("read-" + ids[i]);
    // The readers unpack below the given folder, and the comparison takes its files from the
    // "unzip" folder in it. Both entries are expected directly there, with no folder above them.
    ExpectZipReadersAccept(archive, into);
    for (const char* name : {"report.final.docx", "notes.txt"})
      EXPECT_EQ(ReadFile(into / "unzip" / name), ReadFile(sources[i] / name)) << ids[i] << " " << name;
  }
  // Neither archive nor its folder is left.
  EXPECT_TRUE(WaitUntil([&] { return FilesBelow(CompressFolder()).empty(); }, 30s))
      << ::testing::PrintToString(FilesBelow(CompressFolder()));
}

// ---- the job's list ----

class WebpageImageListTest : public WebpageImageUploadTest {
 protected:
  // Builds the job's list without starting the thread, so nothing is sent and the list stays as
  // ParseFileList left it. The property data is made first, as in the other tests that call
  // ParseFileList. EXPECT is used because ASSERT cannot be used in a function that returns a
  // value.
  boost::shared_ptr<CWebpageUploadTransferThread> Listed(const std::string& files, const std::string& extra) {
    const auto info = PageRequest("image-list", files, extra);
    EXPECT_TRUE(info);
    auto thread = boost::make_shared<CWebpageUploadTransferThread>(info);
    thread->MakePropertyData();
    EXPECT_TRUE(thread->ParseFileList(info->GetFilesJson(), info->lastFiles));
    return thread;
  }
};

TEST_F(WebpageImageListTest, AnImageEntryIsListedAsItsPicturesInKeyOrderAndCountedOnce) {
  const fs::path note = env.root.path() / "note.txt";
  const fs::path photo = env.root.path() / "photo.png";
  WriteFile(note, "not a picture");
  ASSERT_TRUE(WriteImageFile(Filled(200, 150, kBlue), photo));
  // The picture is entry 1; entry 0 is text.
  const std::string extra = R"(,"watermark":{"url":)" + JsonQuote(server.server->baseUrl() + "/files/mark.png") +
                            R"(,"index":[1]},"thumbnail":[{"width":20,"height":20,"index":[0]},)" +
                            R"({"width":40,"height":30,"index":[1]}])";
  const auto thread = Listed("[" + Entry(note) + "," + Entry(photo, R"(,"uniqueFileName":"u-17.png")") + "]", extra);
  // Three files are listed below, but the count is that of the request's entries: the note and the
  // photo with its thumbnail.
  EXPECT_EQ(thread->GetListedFileCount(), 2);

  const auto list = thread->GetFileInfoList();
  ASSERT_TRUE(list);
  std::vector<std::string> listed;
  for (const auto& file : list->GetFileInfoRange(0, static_cast<int>(list->GetFileInfoCount()))) {
    const auto upload = boost::dynamic_pointer_cast<CUploadFileInfo>(file);
    ASSERT_TRUE(upload);
    const fs::path path(WideToUtf8(upload->GetFilePath()));
    std::string text = path == note ? "note.txt" : fs::relative(path, ImageRoot()).string();
    // The job's folder is a new UUID: its name is left out.
    if (path != note) text = text.substr(text.find('/') + 1);
    listed.push_back(text + (upload->IsPageFileFlag() ? " made" : "") + " -> " + WideToUtf8(upload->GetNewFileName()));
  }
  // The thumbnail keeps its own ending after the unique name's stem, so it
  // does not land on the picture at the server.
  EXPECT_EQ(listed, (std::vector<std::string>{"note.txt -> ", "1/photo.png made -> u-17.png",
                                              "1/photo_thumb_40x30_2.png made -> u-17_thumb_40x30_2.png"}));
}

TEST_F(WebpageImageListTest, ACompressedJobsArchiveLiesInAPrivateFolderOfItsOwn) {
  const fs::path report = env.root.path() / "report.final.docx";
  WriteFile(report, "report");
  auto thread = Listed("[" + Entry(report) + "]", R"(,"isCompress":true)");
  const fs::path archive(WideToUtf8(thread->GetArchivePath()));
  EXPECT_EQ(archive.filename(), "report.final.zip");
  // The archive is expected exactly two levels down: the compress folder, one folder for this job,
  // then the file.
  EXPECT_EQ(archive.parent_path().parent_path(), CompressFolder());
  struct stat st {};
  ASSERT_EQ(::stat(archive.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, so only the permissions are
  // compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The list's counters are the entries', untouched by the packing.
  EXPECT_EQ(thread->GetListedFileCount(), 0);
  // The archive and its folder go with the thread.
  thread.reset();
  // The reset above must drop the last reference, since the removal belongs to the thread's end. A
  // second copy of the pointer kept in this test would keep the archive alive.
  EXPECT_FALSE(fs::exists(archive.parent_path()));

  // An empty list packs nothing.
  const auto empty = boost::make_shared<CWebpageTransferInfo>("empty-pack");
  // The address is never contacted, because this thread is not started; it only has to satisfy the
  // parser.
  empty->requestParams = Utf8ToWide(R"({"transferServer":"http://127.0.0.1:9/t","files":[],"isCompress":true})");
  empty->requester = velo::platform::FileAccount::Service();
  ASSERT_TRUE(empty->ParseWebpageRequest());
  CWebpageUploadTransferThread emptyThread(empty);
  emptyThread.MakePropertyData();
  // With compression asked for and no entry to pack or to name the archive after, the list is
  // refused instead of giving an empty archive.
  EXPECT_FALSE(emptyThread.ParseFileList(empty->GetFilesJson(), true));
}

}  // namespace
