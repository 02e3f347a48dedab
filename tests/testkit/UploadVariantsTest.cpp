// Pre-signed and merged uploads through the fake transfer server with
// curl's command line: a part announced by attachFile goes by PUT to the
// storage port and gets a quoted ETag; a merged stream's manifests rebuild
// every source file.
#include <gtest/gtest.h>

#include <random>

#include "tests/testkit/FakeServerTestSupport.h"

namespace velo::test {
namespace {

namespace fs = std::filesystem;

// Drives the fake transfer server through uploads over HTTP and checks its answers and the files
// it leaves on disk. Each test starts its own server, takes the fields that the forms share from
// the helper below and adds offsets, digests or a manifest for its action. In the full pre-signed
// run the steps build on each other: getFileInfo yields the upload id, attachFile a PUT URL and
// the PUT an ETag, and attachFileCompleted sends back the id with both ETags. In the merged tests
// the slice's bytes travel in the attachFile form itself, beside a JSON manifest that maps them to
// files.
CurlForm FileForm(const std::string& action, const std::string& transfer, const std::string& name, uint64_t size) {
  CurlForm form;
  form.Field("_action", action)
      .Field("_velotra", "MultiSessionUpload")
      .Field("_transferId", transfer)
      .Field("_orig_filename", name)
      .Field("_folder", "")
      .Field("_filesize", std::to_string(size));
  return form;
}

// Lets openssl digest a scratch file holding the bytes. With -r the hex digest comes first on the
// output line, so its first 32 characters are the MD5. Each call overwrites the same file in the
// directory.
std::string Md5Of(const TempDir& dir, const std::string& bytes) {
  const fs::path path = dir.path() / "md5-input";
  WriteFile(path, bytes);
  return OpenSsl({"dgst", "-md5", "-r", path.string()}).substr(0, 32);
}

TEST(FakeTransferServerPreSigned, PartsGoByPutAndGetAQuotedETag) {
  ServerUnderTest s;
  const std::string url = s.server->url();
  const std::string source = RandomText(250'000, 5);
  const uint64_t cut = 131'072;
  const std::string uploadId = Tag(PostForm(url, FileForm("getFileInfo", "T-ps", "p.bin", source.size())).body,
                                   "file_uploadid");
  // A missing tag reads as "<absent>". Without the id the completion at the end has nothing to
  // refer to, so the test stops here.
  ASSERT_NE(uploadId, "<absent>");

  struct Part {
    uint64_t index, first, last;
    std::string etag;
  };
  // Offsets are inclusive at both ends: part 1 is bytes 0 to 131071 and part 2 is bytes 131072 to
  // 249999, so 131,072 and 118,928 bytes. That is why a length is last - first + 1 below.
  std::vector<Part> parts = {{1, 0, cut - 1, ""}, {2, cut, source.size() - 1, ""}};
  std::string firstPutUrl;
  for (auto& part : parts) {
    CurlForm attach = FileForm("attachFile", "T-ps", "p.bin", source.size());
    // The digest announced here is not that of the part's bytes, yet the answer must be code 0.
    // The real digest goes out with the confirmation, after the PUT.
    attach.Field("_index", std::to_string(part.index))
        .Field("_start_offset", std::to_string(part.first))
        .Field("_end_offset", std::to_string(part.last))
        .Field("_orig_start_offset", std::to_string(part.first))
        .Field("_md5", Md5Of(s.dir, "not yet sent"))
        .Field("_presigngedUrl", "1");
    HttpReply announced = PostForm(url, attach);
    ASSERT_EQ(Tag(announced.body, "file_code"), "0") << announced.raw;
    const std::string putUrl = Tag(announced.body, "file_presignedurl");
    ASSERT_EQ(putUrl.rfind("http://127.0.0.1:" + std::to_string(s.server->storagePort()) + "/put/", 0), 0u)
        << putUrl;

    const fs::path piece = s.dir.path() / ("piece" + std::to_string(part.index));
    const std::string bytes = source.substr(part.first, part.last - part.first + 1);
    WriteFile(piece, bytes);
    // The URL is signed in its query: without it, or with another part's
    // signature, the storage takes nothing.
    ASSERT_NE(putUrl.find("?sig="), std::string::npos) << putUrl;
    // With -T curl sends a PUT, and the empty Expect header stops it from adding its own "Expect:
    // 100-continue".
    EXPECT_EQ(Curl({"-T", piece.string(), "-H", "Expect:", putUrl.substr(0, putUrl.find('?'))}).status, 403);
    // Only the second round has another part's URL to borrow from. Part 2's path is joined to part
    // 1's query, so this fails if a signature is not bound to its own part.
    if (part.index == 2) {
      EXPECT_EQ(Curl({"-T", piece.string(), "-H", "Expect:",
                      putUrl.substr(0, putUrl.find('?')) + firstPutUrl.substr(firstPutUrl.find('?'))})
                    .status,
                403);
    }
    if (part.index == 1) firstPutUrl = putUrl;
    // The refused tries must not use up the URL: with its own signature it still has to take the
    // piece.
    HttpReply put = Curl({"-T", piece.string(), "-H", "Expect:", putUrl});
    ASSERT_EQ(put.status, 200) << put.raw;
    const std::string etag = put.Header("etag");
    // Two quotes and at least one character between them; front, back and the substr below rely on
    // this length.
    ASSERT_GE(etag.size(), 3u);
    EXPECT_EQ(etag.front(), '"');
    EXPECT_EQ(etag.back(), '"');
    part.etag = etag.substr(1, etag.size() - 2);

    CurlForm confirm = FileForm("attachFileSliceCompleted", "T-ps", "p.bin", source.size());
    confirm.Field("_start_offset", std::to_string(part.first))
        .Field("_end_offset", std::to_string(part.last))
        .Field("_slice_transfer", "1")
        .Field("_md5", Md5Of(s.dir, bytes));
    EXPECT_EQ(Tag(PostForm(url, confirm).body, "file_code"), "0");
  }
  // A confirmation of a part that never arrived, or with another digest, is
  // refused.
  CurlForm unknown = FileForm("attachFileSliceCompleted", "T-ps", "p.bin", source.size());
  // This range lies past the end of the 250,000-byte file, so it matches neither part.
  unknown.Field("_start_offset", "300000").Field("_end_offset", "300001");
  EXPECT_NE(Tag(PostForm(url, unknown).body, "file_code"), "0");
  CurlForm wrongDigest = FileForm("attachFileSliceCompleted", "T-ps", "p.bin", source.size());
  // The range is that of part 1, which did arrive, so the digest of "x" is what has to cause the
  // refusal.
  wrongDigest.Field("_start_offset", "0").Field("_end_offset", std::to_string(cut - 1)).Field("_md5", Md5Of(s.dir, "x"));
  EXPECT_EQ(Tag(PostForm(url, wrongDigest).body, "file_code"), "3");
  // A URL the server never handed out takes nothing.
  const fs::path stray = s.dir.path() / "stray";
  WriteFile(stray, "stray");
  // An unknown path answers 404, unlike the 403 for a known path with a missing or wrong
  // signature.
  EXPECT_EQ(Curl({"-T", stray.string(), "http://127.0.0.1:" + std::to_string(s.server->storagePort()) + "/put/0011"})
                .status,
            404);

  // The part list repeats the ETags without their quotes, as the agent
  // stores them.
  CurlForm done = FileForm("attachFileCompleted", "T-ps", "p.bin", source.size());
  done.Field("_uploadId", uploadId)
      .Field("_partETags", "[{\"index\":1,\"eTag\":\"" + parts[0].etag + "\"},{\"index\":2,\"eTag\":\"" +
                               parts[1].etag + "\"}]");
  HttpReply completed = PostForm(url, done);
  EXPECT_EQ(Tag(completed.body, "file_code"), "0") << completed.body;
  // The two stored parts must have been joined in order, byte for byte.
  EXPECT_EQ(ReadFile(s.server->FilePath("T-ps", "", "p.bin")), source);
}

TEST(FakeTransferServerPreSigned, ScriptedBlockIdTravelsWithTheUrl) {
  ServerUnderTest s;
  std::string error;
  // The rule makes the server add a file_blockid tag to its attachFile answer. The pre-signed URL
  // must still be there beside it.
  ASSERT_TRUE(s.server->SetFaults(R"({"rules":[{"action":"attachFile","tags":{"file_blockid":"b1"}}]})", error));
  CurlForm attach = FileForm("attachFile", "T-b", "b.bin", 10);
  attach.Field("_index", "1")
      .Field("_start_offset", "0")
      .Field("_end_offset", "9")
      .Field("_orig_start_offset", "0")
      .Field("_presigngedUrl", "1");
  HttpReply reply = PostForm(s.server->url(), attach);
  EXPECT_EQ(Tag(reply.body, "file_blockid"), "b1");
  EXPECT_NE(Tag(reply.body, "file_presignedurl"), "<absent>");
}

// The merged stream of a job: files packed one after the other, cut into
// slices, each slice with the manifest of the pieces it carries.
struct SourceFile {
  std::string name, folder, bytes;
};

TEST(FakeTransferServerMerged, ManifestsOfThirtyFilesRebuildEachFile) {
  ServerUnderTest s;
  const std::string url = s.server->url();
  std::vector<SourceFile> files;
  // A fixed seed with mt19937, whose output the C++ standard defines, gives the same file sizes on
  // each run.
  std::mt19937 random(30);
  for (int i = 0; i < 30; ++i) {
    // Files 0, 7, 14, 21 and 28 are empty; the others hold 1 to 90,000 bytes.
    const size_t size = i % 7 == 0 ? 0 : random() % 90'000 + 1;
    files.push_back({"small" + std::to_string(i) + ".txt", i % 3 == 0 ? "" : "sub\\d" + std::to_string(i % 3),
                     RandomText(size, static_cast<unsigned>(100 + i))});
  }
  std::string stream;
  // Stream offset of each file, by the same index as files. An empty file shares its offset with
  // the file after it.
  std::vector<uint64_t> at;
  for (const auto& f : files) {
    at.push_back(stream.size());
    stream += f.bytes;
  }
  const uint64_t sliceSize = 200'000;
  const uint64_t total = stream.size();
  uint64_t index = 0;
  for (uint64_t first = 0; first < total || first == 0; first += sliceSize) {
    const uint64_t last = std::min(total, first + sliceSize) - 1;
    std::string manifest = "[";
    for (size_t i = 0; i < files.size(); ++i) {
      const uint64_t size = files[i].bytes.size();
      // Overlap of the slice with the file, as a half-open range of stream offsets. An 80,000-byte
      // file at offset 150,000 gives 150,000 to 200,000 in the first slice, so file bytes 0 to
      // 49,999, and 200,000 to 230,000 in the second, so file bytes 50,000 to 79,999.
      const uint64_t from = std::max(first, at[i]), to = std::min(last + 1, at[i] + size);
      // An empty file rides in the slice that holds its stream offset.
      const bool empty = size == 0 && at[i] >= first && (at[i] <= last || last + 1 == total);
      if (!empty && from >= to) continue;
      if (manifest.size() > 1) manifest += ",";
      // startOffset and endOffset count within the source file and endOffset is inclusive, while
      // mergeOffset counts from the start of the whole stream, not of the slice.
      manifest += "{\"fileName\":" + JsonQuote(files[i].name) + ",\"fileSize\":" + std::to_string(size) +
                  ",\"startOffset\":" + std::to_string(empty ? 0 : from - at[i]) +
                  ",\"endOffset\":" + std::to_string(empty ? 0 : to - at[i] - 1) +
                  ",\"mergeOffset\":" + std::to_string(empty ? at[i] : from) +
                  ",\"subFolder\":" + JsonQuote(files[i].folder) + ",\"isFolder\":false}";
    }
    manifest += "]";
    const fs::path piece = s.dir.path() / ("slice" + std::to_string(++index));
    WriteFile(piece, stream.substr(first, last - first + 1));
    CurlForm form = FileForm("attachFile", "T-merge", "merged.bin", total);
    form.Field("_index", std::to_string(index))
        .Field("_start_offset", std::to_string(first))
        .Field("_end_offset", std::to_string(last))
        .Field("_orig_start_offset", std::to_string(first))
        .Field("_merge", "1")
        .Field("_mergeFileInfo", manifest)
        .File("_file", piece, "merged.bin");
    HttpReply reply = PostForm(url, form);
    ASSERT_EQ(Tag(reply.body, "file_code"), "0") << reply.raw << manifest;
  }
  // At least four slices, so the stream is longer than 600,000 bytes and no single manifest can
  // describe it all.
  ASSERT_GT(index, 3u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.folder + "/" + f.name);
    const fs::path path = s.server->FilePath("T-merge", f.folder, f.name);
    ASSERT_TRUE(fs::is_regular_file(path));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole contents.
    EXPECT_TRUE(ReadFile(path) == f.bytes);
    auto report = s.server->FileReportOf("T-merge", f.folder, f.name);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->completed);
  }
  // The merged stream is also kept as a file under its own name, next to the files rebuilt from
  // it.
  EXPECT_TRUE(ReadFile(s.server->FilePath("T-merge", "", "merged.bin")) == stream);
}

TEST(FakeTransferServerMerged, HostileOrBrokenManifestsAreRefused) {
  ServerUnderTest s;
  const fs::path piece = s.dir.path() / "piece";
  WriteFile(piece, "0123456789");
  struct Case {
    std::string manifest, code;
  };
  // Each case describes the same ten-byte piece. The last one claims bytes 0 to 9 of a file of
  // only 5 bytes, while the "/etc" case is accepted, with its folder taken as relative.
  const std::vector<Case> cases = {
      {"not json", "2"},
      {R"([{"fileName":"../../x","fileSize":10,"startOffset":0,"endOffset":9,"mergeOffset":0,"subFolder":""}])", "1"},
      {R"([{"fileName":"x","fileSize":10,"startOffset":0,"endOffset":9,"mergeOffset":0,"subFolder":"/etc"}])", "0"},
      {R"([{"fileName":"y","fileSize":5,"startOffset":0,"endOffset":9,"mergeOffset":0,"subFolder":""}])", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    CurlForm form = FileForm("attachFile", "T-bad", "merged.bin", 10);
    form.Field("_index", "1")
        .Field("_start_offset", "0")
        .Field("_end_offset", "9")
        .Field("_merge", "1")
        .Field("_mergeFileInfo", c.manifest)
        .File("_file", piece, "merged.bin");
    EXPECT_EQ(Tag(PostForm(s.server->url(), form).body, "file_code"), c.code);
  }
  // "/etc" is a folder inside the transfer, never the system's.
  EXPECT_EQ(ReadFile(s.server->FilePath("T-bad", "etc", "x")), "0123456789");
  // The refused "../../x" must not have left a file beside the server's root.
  EXPECT_FALSE(fs::exists(s.root() / ".." / "x"));
}

}  // namespace
}  // namespace velo::test
