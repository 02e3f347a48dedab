// The pictures of a page upload: thumbnail sizes and file names, where the
// watermark lands, the fetch of the watermark from the fake transfer
// server, and which files an entry becomes. Pictures are generated in a
// temporary folder; no display is used.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/JsonValue.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "page/upload/WebpageImageVariants.h"
#include "tests/page/ImageTestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "transfer/model/WaterMarkInfo.h"
#include "transfer/model/WebpageTransferInfo.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

// Parse errors are not reported here: a mistyped literal shows up later as a record with missing
// values.
WJsonDocument Json(const std::string& text) {
  WJsonDocument document;
  document.Parse(Utf8ToWide(text).c_str());
  return document;
}

// Goes through ReadThumbnailInfo, so the cases also cover how a record is read, such as a base
// line left out or written in lower case.
ThumbnailInfo Record(const std::string& json) { return ReadThumbnailInfo(Json(json)); }

class WebpageImageTest : public ::testing::Test {
 protected:
  // wxImage reads and writes only formats whose handlers are registered, so without this the PNG
  // and JPEG files of these tests could not be made or loaded.
  void SetUp() override { InitImageHandlers(); }

  // Sources go to a "pictures" folder of their own, apart from the "thumbnail" folder that Maker
  // hands to the code under test, so a made file cannot be taken for a source.
  fs::path Picture(const std::string& name, const wxImage& image) {
    const fs::path path = dir.path() / "pictures" / name;
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(WriteImageFile(image, path)) << path;
    return path;
  }

  ScopedEnvironment noDisplay{"DISPLAY", nullptr};
  ScopedEnvironment noWayland{"WAYLAND_DISPLAY", nullptr};
  TempDir dir;
};

TEST_F(WebpageImageTest, ThumbnailSizesFollowTheBaseLine) {
  const wxImage wide = Filled(4000, 3000, kBlue);
  const wxImage tall = Filled(3000, 4000, kBlue);
  // The sides left over are cut, not rounded. VERTICAL holds the height: for the wide picture 4000
  // * 100 / 3000 = 133.3 gives 133, more than the width asked, and for the tall one 3000 * 150 /
  // 4000 = 112.5 gives 112. AUTO picks the side that keeps the result within both limits.
  struct Case {
    const wxImage* image;
    const char* record;
    int width, height;
  } cases[] = {
      {&wide, R"({"width":200,"height":150,"baseLine":"VERTICAL"})", 200, 150},
      {&wide, R"({"width":200,"height":150,"baseLine":"HORIZONTAL"})", 200, 150},
      {&wide, R"({"width":200,"height":150,"baseLine":"AUTO"})", 200, 150},
      {&wide, R"({"width":100,"height":100,"baseLine":"VERTICAL"})", 133, 100},
      {&wide, R"({"width":100,"height":100,"baseLine":"HORIZONTAL"})", 100, 75},
      {&wide, R"({"width":100,"height":100,"baseLine":"AUTO"})", 100, 75},
      {&tall, R"({"width":100,"height":100,"baseLine":"AUTO"})", 75, 100},
      {&tall, R"({"width":200,"height":150,"baseLine":"VERTICAL"})", 112, 150},
      // No base line, or a word in another case: exactly the size asked.
      {&wide, R"({"width":100,"height":100})", 100, 100},
      {&tall, R"({"width":120,"height":90,"baseLine":"auto"})", 120, 90},
  };
  for (const Case& c : cases) {
    const wxImage thumbnail = MakeThumbnail(Record(c.record), *c.image);
    ASSERT_TRUE(thumbnail.IsOk()) << c.record;
    EXPECT_EQ(thumbnail.GetWidth(), c.width) << c.record;
    EXPECT_EQ(thumbnail.GetHeight(), c.height) << c.record;
    // The centre is compared with a small tolerance, as scaling may shift a value. It shows that
    // the picture was really drawn and not only allocated at the right size.
    EXPECT_TRUE(IsColor(thumbnail, c.width / 2, c.height / 2, kBlue, 2)) << c.record;
  }
}

TEST_F(WebpageImageTest, ABaseSideIsNeverAPixelShortOfTheSizeAsked) {
  // 49 / 22 * 22 is 48.99... in floating point.
  const wxImage narrow = Filled(22, 30, kBlue);
  // HORIZONTAL holds the width at 49 and ignores the height of 10. The height follows from the
  // proportions: 30 * 49 / 22 = 66.8, cut to 66. Cutting the width in the same way would turn
  // 48.99... into 48, so the base side has to be taken as asked.
  const wxImage thumbnail = MakeThumbnail(Record(R"({"width":49,"height":10,"baseLine":"HORIZONTAL"})"), narrow);
  ASSERT_TRUE(thumbnail.IsOk());
  EXPECT_EQ(thumbnail.GetWidth(), 49);
  EXPECT_EQ(thumbnail.GetHeight(), 66);
}

TEST_F(WebpageImageTest, AnEqualSizeGivesAnUnscaledCopyAndImpossibleSizesGiveNone) {
  wxImage source = Filled(64, 48, kBlue);
  // A single odd pixel in the last corner, which scaling would probably blend with its neighbours.
  // Finding it unchanged shows that the pixels were copied as they are.
  source.SetRGB(63, 47, 1, 2, 3);
  const wxImage same = MakeThumbnail(Record(R"({"width":64,"height":48})"), source);
  ASSERT_TRUE(same.IsOk());
  EXPECT_EQ(same.GetWidth(), 64);
  EXPECT_EQ(same.GetHeight(), 48);
  EXPECT_TRUE(IsColor(same, 63, 47, Rgb{1, 2, 3}));
  // A copy: changing it leaves the source alone.
  wxImage changed = same;
  // wxImage objects share their pixels until one of them is written to. SetRGB separates this one
  // first, so the source must still be blue at the same place.
  changed.SetRGB(0, 0, 9, 9, 9);
  EXPECT_TRUE(IsColor(source, 0, 0, kBlue));

  // The last record looks harmless but has no height left: 48 * 1 / 64 = 0.75 is cut to 0. The one
  // before it would need 100000 * 100000, or ten thousand million, pixels.
  for (const char* record : {R"({"width":0,"height":0})", R"({"width":-5,"height":10})",
                             R"({"width":100000,"height":100000})", R"({"width":1,"height":1,"baseLine":"HORIZONTAL"})"})
    EXPECT_FALSE(MakeThumbnail(Record(record), source).IsOk()) << record;
  // A source that was never loaded gives an empty picture too, so a caller only has to check IsOk
  // on the result.
  EXPECT_FALSE(MakeThumbnail(Record(R"({"width":10,"height":10})"), wxImage()).IsOk());
}

TEST_F(WebpageImageTest, ThumbnailFileNamesCarryTheRequestedSizeAndOrdinal) {
  // The name holds the size of the request, not of the picture: an AUTO record of 100x100 is named
  // 100x100 even where the thumbnail comes out as 100x75. The ordinal keeps two records of the
  // same size apart.
  EXPECT_EQ(MakeFileName(Record(R"({"width":200,"height":150})"), "photo", ".jpg", 2), "photo_thumb_200x150_2.jpg");
  EXPECT_EQ(MakeFileName(Record(R"({"width":100,"height":100,"baseLine":"AUTO"})"), "report.final", ".png", 1),
            "report.final_thumb_100x100_1.png");
}

TEST_F(WebpageImageTest, AThumbnailTakesTheUniqueNamesStemAndKeepsItsOwnEnding) {
  // For a variant named like the source, the unique name is used whole. Otherwise the part after
  // the source's stem is put behind the unique name's stem: "photo_thumb_100x100_1.jpg" less
  // "photo" leaves "_thumb_100x100_1.jpg", which follows "u-17". Only the last ending is dropped,
  // so "u.final.jpeg" keeps "u.final". Without a unique name the result is empty.
  struct Case {
    const char* unique;
    const char* variant;
    const char* name;
  } cases[] = {
      {"", "/tmp/t/j/0/photo_thumb_100x100_1.jpg", ""},
      {"u-17.jpg", "/pictures/photo.jpg", "u-17.jpg"},              // the source
      {"u-17.jpg", "/tmp/t/j/0/photo.jpg", "u-17.jpg"},             // its watermarked copy
      {"u-17.jpg", "/tmp/t/j/0/photo_thumb_100x100_1.jpg", "u-17_thumb_100x100_1.jpg"},
      {"u.final.jpeg", "/tmp/t/j/0/photo_thumb_10x10_2.jpg", "u.final_thumb_10x10_2.jpg"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WideToUtf8(VariantFileName(Utf8ToWide(c.unique), L"/pictures/photo.jpg", Utf8ToWide(c.variant))),
              c.name)
        << c.unique << " " << c.variant;
}

TEST_F(WebpageImageTest, TheWatermarkLandsWhereThePositionWordsSay) {
  const fs::path source = Picture("place.png", Filled(40, 30, kBlue));
  // On the 40x30 picture, RIGHT puts a mark 10 wide at 40 - 10 = 30 and BOTTOM one 6 high at 30 -
  // 6 = 24. CENTER and MIDDLE halve the same remainders to 15 and 12. A mark of 50x40 would get
  // negative places, which become 0.
  struct Case {
    const char* x;
    const char* y;
    int markWidth, markHeight;
    int left, top;  // where the mark's corner lands
  } cases[] = {
      {"RIGHT", "BOTTOM", 10, 6, 30, 24},
      {"CENTER", "MIDDLE", 10, 6, 15, 12},
      {"center", "middle", 10, 6, 0, 0},  // lower case means left and top
      {"", "BOTTOM", 10, 6, 0, 24},
      {"RIGHT", "", 10, 6, 30, 0},
      {"RIGHT", "BOTTOM", 50, 40, 0, 0},  // larger than the picture: at (0, 0), cut
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.x) + "/" + c.y + " " + std::to_string(c.markWidth);
    auto info = boost::make_shared<CWaterMarkInfo>(
        Json(std::string(R"({"position_x":")") + c.x + R"(","position_y":")" + c.y + R"("})"));
    CWaterMarkImage mark(info, boost::make_shared<CPropertyDataBase>());
    // The image is set by hand, so these cases need no server; the info carries position words and
    // no address.
    mark.image = Filled(c.markWidth, c.markHeight, kRed);
    const wxImage result = mark.ApplyTo(Utf8ToWide(source.string()));
    ASSERT_TRUE(result.IsOk()) << label;
    // The result keeps the picture's size, also when the mark is larger than the picture.
    ASSERT_EQ(result.GetWidth(), 40) << label;
    ASSERT_EQ(result.GetHeight(), 30) << label;
    // The last pixel of the mark that is still in the picture. For the 50x40 mark that is min(50,
    // 40) - 1 = 39 and min(40, 30) - 1 = 29, the picture's own corner.
    const int right = std::min(c.left + c.markWidth, 40) - 1, bottom = std::min(c.top + c.markHeight, 30) - 1;
    EXPECT_TRUE(IsColor(result, c.left, c.top, kRed)) << label;
    EXPECT_TRUE(IsColor(result, right, bottom, kRed)) << label;
    // The pixels just outside the mark must still be blue, which fixes its edges exactly. Each
    // side is checked only where the picture goes on, since a pixel outside the image must not be
    // read.
    if (c.left > 0) {
      EXPECT_TRUE(IsColor(result, c.left - 1, c.top, kBlue)) << label;
    }
    if (c.top > 0) {
      EXPECT_TRUE(IsColor(result, c.left, c.top - 1, kBlue)) << label;
    }
    if (right < 39) {
      EXPECT_TRUE(IsColor(result, right + 1, bottom, kBlue)) << label;
    }
    if (bottom < 29) {
      EXPECT_TRUE(IsColor(result, right, bottom + 1, kBlue)) << label;
    }
  }
}

TEST_F(WebpageImageTest, TheWatermarksAlphaBlendsItOverThePicture) {
  const fs::path source = Picture("alpha.png", Filled(20, 20, kBlue));
  // Without position words the mark lies at (0, 0), so its clear half covers x 0 to 4 and its
  // solid half x 5 to 9, both for y 0 to 9.
  CWaterMarkImage mark(boost::make_shared<CWaterMarkInfo>(Json("{}")), boost::make_shared<CPropertyDataBase>());
  wxImage picture = Filled(10, 10, kRed);
  // A new wxImage has no alpha channel, and SetAlpha needs one. Alpha 0 is fully clear and 255
  // fully solid.
  picture.InitAlpha();
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) picture.SetAlpha(x, y, x < 5 ? 0 : 255);  // left half clear
  mark.image = picture;
  const wxImage result = mark.ApplyTo(Utf8ToWide(source.string()));
  ASSERT_TRUE(result.IsOk());
  // Blue here means that the clear part of the mark let the picture through. The next point lies
  // in the solid half and the last one outside the mark.
  EXPECT_TRUE(IsColor(result, 2, 2, kBlue));
  EXPECT_TRUE(IsColor(result, 7, 2, kRed));
  EXPECT_TRUE(IsColor(result, 15, 15, kBlue));
}

TEST_F(WebpageImageTest, TheWatermarkIsFetchedOnceAndOnlyFromAWebAddress) {
  ServerUnderTest server;
  const fs::path serve = server.root() / "serve";
  fs::create_directories(serve);
  ASSERT_TRUE(WriteImageFile(Filled(8, 4, kRed), serve / "mark.png"));
  WriteFile(serve / "broken.png", "not a picture at all");
  // One byte more than the limit, the smallest size that must be refused.
  WriteFile(serve / "huge.png", std::string(kMaxWaterMarkBytes + 1, 'x'));
  // Each call gives a new object with nothing loaded, so one address cannot profit from the
  // picture fetched for another.
  const auto mark = [&](const std::string& url) {
    return CWaterMarkImage(boost::make_shared<CWaterMarkInfo>(Json(R"({"url":)" + JsonQuote(url) + "}")),
                           boost::make_shared<CPropertyDataBase>());
  };
  const std::string base = server.server->baseUrl();

  CWaterMarkImage good = mark(base + "/files/mark.png");
  ASSERT_TRUE(good.LoadImage());
  EXPECT_EQ(good.image.GetWidth(), 8);
  EXPECT_TRUE(IsColor(good.image, 7, 3, kRed));
  const fs::path source = Picture("once.png", Filled(16, 16, kBlue));
  EXPECT_TRUE(good.ApplyTo(Utf8ToWide(source.string())).IsOk());
  EXPECT_TRUE(good.ApplyTo(Utf8ToWide(source.string())).IsOk());
  // One explicit load and two uses made a single request, so the picture is kept in the object.
  // This has to be checked before the loop below, whose addresses ask the same server again.
  EXPECT_EQ(server.server->CountersOf("getFile").requests, 1u);

  // The file address names a picture that would load well; it has to be refused for its scheme.
  // The last address is empty.
  for (const std::string& url : {base + "/files/missing.png", base + "/files/broken.png", base + "/files/huge.png",
                                 "file://" + (serve / "mark.png").string(), std::string()}) {
    CWaterMarkImage failing = mark(url);
    EXPECT_FALSE(failing.LoadImage()) << url;
    // A mark that cannot be loaded gives no picture at all, not an unmarked copy. The caller can
    // then tell the two apart and go on with the source.
    EXPECT_FALSE(failing.ApplyTo(Utf8ToWide(source.string())).IsOk()) << url;
  }
}

TEST_F(WebpageImageTest, PicturesAreWrittenPrivateAndNeverThroughALink) {
  const fs::path folder = dir.path() / "out";
  fs::create_directories(folder);
  const fs::path picture = folder / "a.jpg";
  ASSERT_TRUE(WriteImageFile(Filled(10, 10, kBlue), picture));
  struct stat st {};
  ASSERT_EQ(::stat(picture.c_str(), &st), 0);
  // Readable and writable for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ReadImageFile(picture).IsOk());

  const fs::path target = dir.path() / "elsewhere.png";
  WriteFile(target, "keep");
  fs::create_symlink(target, folder / "b.png");
  // Writing to b.png in the usual way would follow the link and replace the target's content. The
  // write has to fail, and the target must keep its four letters.
  EXPECT_FALSE(WriteImageFile(Filled(10, 10, kBlue), folder / "b.png"));
  EXPECT_EQ(ReadFile(target), "keep");
  // An extension no handler writes: nothing is left.
  EXPECT_FALSE(WriteImageFile(Filled(10, 10, kBlue), folder / "c.unknown"));
  EXPECT_FALSE(fs::exists(folder / "c.unknown"));
}

// ---- what an entry becomes ----

class ImageVariantsTest : public WebpageImageTest {
 protected:
  // The request is put together field by field, so a test sets only the watermark and the
  // thumbnails it needs and no request text is parsed.
  ImageVariantsTest() : request(boost::make_shared<CWebpageTransferInfo>("images")) {
    request->requester = velo::platform::FileAccount::Service();
  }

  // A watermark at url for the entries of the index list; the picture is
  // fetched from the fake transfer server.
  void Watermark(const std::string& url, const std::string& indexes) {
    // The index list is inserted as raw JSON, such as [0]. The mark always goes to the right
    // bottom corner, where the tests look for it.
    request->watermark = boost::make_shared<CWaterMarkInfo>(Json(R"({"url":)" + JsonQuote(url) +
                                                                 R"(,"position_x":"RIGHT","position_y":"BOTTOM","index":)" +
                                                                 indexes + "}"));
  }
  // The order of the calls matters: a record's place in this list, counted from 1, becomes the
  // ordinal in the file name.
  void Thumbnail(const std::string& json) { request->thumbnails.push_back(Record(json)); }
  // Call it after Watermark and Thumbnail have filled the request. The maker is held by a pointer
  // so that a test can destroy it early and look at what its end removes.
  std::unique_ptr<CWebpageImageVariants> Maker() {
    return std::make_unique<CWebpageImageVariants>(request, boost::make_shared<CPropertyDataBase>(),
                                                   std::function<bool()>(), dir.path() / "thumbnail");
  }

  boost::shared_ptr<CWebpageTransferInfo> request;
};

// Gives the bare file names in the map's key order, with a star behind those that were generated.
// A name without a star is the user's own file.
std::vector<std::string> Names(const ImageVariantMap& images) {
  std::vector<std::string> names;
  for (const auto& [key, image] : images)
    names.push_back(fs::path(WideToUtf8(image.path)).filename().string() + (image.generated ? "*" : ""));
  return names;
}

TEST_F(ImageVariantsTest, AnEntryBecomesItsWatermarkedCopyAndItsThumbnails) {
  ServerUnderTest server;
  fs::create_directories(server.root() / "serve");
  ASSERT_TRUE(WriteImageFile(Filled(20, 10, kRed), server.root() / "serve" / "mark.png"));
  Watermark(server.server->baseUrl() + "/files/mark.png", "[0]");
  Thumbnail(R"({"width":50,"height":50,"baseLine":"AUTO","index":[1]})");
  // This second record is the one that lists entry 0. It gets ordinal 2 although it is the only
  // thumbnail of that entry, so the ordinal counts records and not the pictures made.
  Thumbnail(R"({"width":40,"height":30,"baseLine":"HORIZONTAL","index":[0]})");
  const fs::path source = Picture("photo.png", Filled(400, 300, kBlue));
  const std::string before = ReadFile(source);
  auto maker = Maker();

  const ImageVariantMap images = maker->MakeImageVariants(Utf8ToWide(source.string()), 0);
  // The second record alone applies: its ordinal is 2.
  EXPECT_EQ(Names(images), (std::vector<std::string>{"photo.png*", "photo_thumb_40x30_2.png*"}));
  for (const auto& [key, image] : images) {
    const fs::path made(WideToUtf8(image.path));
    // The entry's position is the name of its folder, which keeps entries with equal file names
    // apart.
    EXPECT_EQ(made.parent_path(), maker->JobFolder() / "0");
    const wxImage picture = ReadImageFile(made);
    ASSERT_TRUE(picture.IsOk()) << made;
    // The thumbnail is made from the watermarked copy.
    EXPECT_TRUE(IsColor(picture, picture.GetWidth() - 1, picture.GetHeight() - 1, kRed, 40)) << made;
    // Both corners hold for both pictures. The 20x10 mark covers the last corner of the copy, and
    // in the 40x30 thumbnail, reduced ten times, it is still 2x1 pixels there. The wide tolerance
    // allows for mixing at that scale.
    EXPECT_TRUE(IsColor(picture, 0, 0, kBlue, 40)) << made;
  }
  EXPECT_EQ(ReadFile(source), before);
  struct stat st {};
  // The entry's folder and the job's folder above it are both checked, since each must keep other
  // users out.
  ASSERT_EQ(::stat((maker->JobFolder() / "0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(maker->JobFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another entry with the same file name gets a folder of its own.
  const ImageVariantMap second = maker->MakeImageVariants(Utf8ToWide(source.string()), 1);
  // The watermark lists entry 0 only, so entry 1 keeps its source, without a star, and gets the
  // first record's thumbnail. The request count below stays at 1.
  EXPECT_EQ(Names(second), (std::vector<std::string>{"photo.png", "photo_thumb_50x50_1.png*"}));
  EXPECT_EQ(server.server->CountersOf("getFile").requests, 1u);

  // The path is copied first, because the maker that knows it is gone by the time of the check.
  // Its end removes the job's folder but leaves the shared folder above it, which other jobs may
  // use.
  const fs::path jobFolder = maker->JobFolder();
  maker.reset();
  EXPECT_FALSE(fs::exists(jobFolder));
  EXPECT_TRUE(fs::exists(dir.path() / "thumbnail"));
  EXPECT_EQ(ReadFile(source), before);
}

TEST_F(ImageVariantsTest, AnUnreachableWatermarkGivesTheSourceAndThumbnailsOfIt) {
  // Nothing is expected to listen on the free port, so the fetch fails with a refused connection.
  Watermark("http://127.0.0.1:" + std::to_string(FreePort()) + "/mark.png", "[0]");
  Thumbnail(R"({"width":40,"height":30,"index":[0]})");
  const fs::path source = Picture("plain.png", Filled(80, 60, kBlue));
  auto maker = Maker();
  const ImageVariantMap images = maker->MakeImageVariants(Utf8ToWide(source.string()), 0);
  EXPECT_EQ(Names(images), (std::vector<std::string>{"plain.png", "plain_thumb_40x30_1.png*"}));
  // When the source stands in for the marked copy, its key is the path as it was passed in.
  EXPECT_EQ(images.count(Utf8ToWide(source.string())), 1u);
  for (const auto& [key, image] : images) {
    const wxImage picture = ReadImageFile(fs::path(WideToUtf8(image.path)));
    ASSERT_TRUE(picture.IsOk());
    // The mark would have covered this corner. Blue in both pictures shows that the thumbnail was
    // made from the plain source.
    EXPECT_TRUE(IsColor(picture, picture.GetWidth() - 1, picture.GetHeight() - 1, kBlue));
  }
}

TEST_F(ImageVariantsTest, EntriesThatMatchNothingOrAreNoPictureStayAsTheyAre) {
  Watermark("http://127.0.0.1:1/mark.png", "[1]");
  Thumbnail(R"({"width":10,"height":10,"index":[1]})");
  const fs::path picture = Picture("only.png", Filled(30, 30, kBlue));
  const fs::path text = dir.path() / "notes.txt";
  WriteFile(text, "no picture");
  const fs::path disguised = dir.path() / "data.bin";
  // The picture is written as .png and renamed afterwards, because WriteImageFile takes the format
  // from the ending and has no writer for .bin.
  ASSERT_TRUE(WriteImageFile(Filled(5, 5, kBlue), dir.path() / "data.png"));
  fs::rename(dir.path() / "data.png", disguised);
  auto maker = Maker();

  // Position 0 matches no index: a picture keeps its source only.
  EXPECT_EQ(Names(maker->MakeImageVariants(Utf8ToWide(picture.string()), 0)), std::vector<std::string>{"only.png"});
  // A picture whose name does not say so is still one.
  EXPECT_EQ(Names(maker->MakeImageVariants(Utf8ToWide(disguised.string()), 0)), std::vector<std::string>{"data.bin"});
  // Position 1 matches both records, so only the files themselves can be the reason here: a text,
  // a missing file and a folder give an empty map. A picture that matches nothing gives a map with
  // its source, so the two cases can be told apart.
  EXPECT_TRUE(maker->MakeImageVariants(Utf8ToWide(text.string()), 1).empty());
  EXPECT_TRUE(maker->MakeImageVariants(Utf8ToWide((dir.path() / "missing.png").string()), 1).empty());
  EXPECT_TRUE(maker->MakeImageVariants(Utf8ToWide(dir.path().string()), 1).empty());
  // Nothing was made for them.
  EXPECT_FALSE(fs::exists(maker->JobFolder()));
}

}  // namespace
