// Downloads from the fake transfer server with curl's command line: listing
// pages, ranges and stream queries against the file's own bytes, integrity
// answers against md5sum, per-file actions, relay scripts, pre-signed
// ranges, encrypted serving against openssl, and the scripted faults of
// streamed answers.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "testkit/transfer/DownloadActions.h"
#include "testkit/transfer/ServedContent.h"
#include "tests/testkit/FakeServerTestSupport.h"

namespace velo::test {
namespace {

namespace fs = std::filesystem;

// Starts a fake transfer server and lays out the tree the download tests fetch from: three files
// under serve/docs and an empty relay folder. Each test builds its own, then compares what curl
// receives with bytes, which is the content of a.bin. The members are set up in the order they are
// declared, so bytes is ready before the constructor body writes it to disk.
struct Served {
  ServerUnderTest s;
  std::string base;
  // The size is a multiple of 16 (18750 blocks), which the encrypted serving test relies on when
  // it counts the padding. Many expected offsets and Content-Range values below also spell out
  // 300000, so a new size means changing them too.
  std::string bytes = RandomText(300'000, 21);
  // The options come in by value and are moved on to the server. A test that passes a named object
  // keeps its own copy, and can still read its keys from it to encrypt, decrypt or build expected
  // answers.
  explicit Served(velo::testkit::FakeTransferServerOptions options = {}) : s(std::move(options)) {
    base = s.server->baseUrl();
    fs::create_directories(s.root() / "serve" / "docs");
    fs::create_directories(s.root() / "relay");
    WriteFile(s.root() / "serve" / "docs" / "a.bin", bytes);
    WriteFile(s.root() / "serve" / "docs" / "b.txt", "hello\n");
    WriteFile(s.root() / "serve" / "docs" / "c d.txt", "spaced\n");
  }
  // Joins without adding a slash or escaping anything, so path has to start with "/" and carry its
  // own escapes, as in "/files/docs/c%20d.txt".
  std::string Url(const std::string& path) const { return base + path; }
};

// Calls the same generator the test kit offers, for the size bytes that start at offset at.
// Comparing a server answer with it shows that the server kept seed and offset right; the
// properties of the generator itself are checked in a test of their own.
std::string GeneratedText(uint64_t seed, uint64_t at, size_t size) {
  std::string out(size, '\0');
  velo::testkit::GeneratedBytes(seed, at, out.data(), size);
  return out;
}

TEST(FakeTransferServerDownload, ListingComesInPagesAndLogsTheAgentsHeaders) {
  velo::testkit::FakeTransferServerOptions options;
  // With three files in docs, a page size of 2 forces two pages: offset 0 gives a.bin and b.txt
  // and is not the end, offset 2 gives "c d.txt" and is.
  options.download.listPageSize = 2;
  Served d(options);
  const std::vector<std::string> headers = {
      "-H",
      "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
      "application/vnd.ms-excel, application/vnd.ms-powerpoint, application/msword, */*",
      "-H", "Cache-Control: no-cache"};
  // Uses EXPECT because the ASSERT macros need a function that returns void, and this lambda
  // returns the parsed page. The callers therefore check IsObject themselves before they index
  // into the result.
  auto page = [&](uint64_t offset) {
    std::vector<std::string> args = headers;
    // The query opens with "?&", an empty parameter ahead of _offset, and the server has to find
    // the offset all the same.
    args.push_back(d.Url("/list/docs?&_offset=" + std::to_string(offset)));
    HttpReply reply = Curl(args);
    EXPECT_EQ(reply.status, 200) << reply.raw;
    rapidjson::Document doc;
    doc.Parse(reply.body.c_str());
    EXPECT_TRUE(doc.IsObject()) << reply.body;
    return doc;
  };
  rapidjson::Document first = page(0);
  ASSERT_TRUE(first.IsObject());
  EXPECT_FALSE(first["isFinish"].GetBool());
  // The size is asserted before the entries are read, because rapidjson does not allow indexing
  // past the end of an array.
  ASSERT_EQ(first["files"].Size(), 2u);
  EXPECT_STREQ(first["files"][0]["printFileName"].GetString(), "a.bin");
  EXPECT_EQ(first["files"][0]["fileSize"].GetUint64(), 300'000u);
  EXPECT_EQ(std::string(first["files"][0]["downloadUrl"].GetString()), d.Url("/files/docs/a.bin"));
  EXPECT_EQ(std::string(first["files"][1]["downloadUrl"].GetString()), d.Url("/files/docs/b.txt"));
  rapidjson::Document second = page(2);
  ASSERT_TRUE(second.IsObject());
  EXPECT_TRUE(second["isFinish"].GetBool());
  ASSERT_EQ(second["files"].Size(), 1u);
  EXPECT_STREQ(second["files"][0]["printFileName"].GetString(), "c d.txt");
  // The listed URL is plain text in its path; escaped, it fetches the file.
  EXPECT_EQ(std::string(second["files"][0]["downloadUrl"].GetString()), d.Url("/files/docs/c d.txt"));
  // The space is escaped by hand here: the listing gives the URL with a bare space, which cannot
  // stand in a request line.
  HttpReply fetched = Curl({d.Url("/files/docs/c%20d.txt")});
  EXPECT_EQ(fetched.body, "spaced\n");

  // The log also covers the file fetch above, so the lines are narrowed by action before the
  // headers are looked at. Header names and values are matched in the form of the logged JSON
  // pair.
  const auto lines = d.s.LogLines();
  size_t listings = 0;
  for (const auto& line : lines)
    if (line.find("\"action\":\"listFiles\"") != std::string::npos) {
      ++listings;
      EXPECT_NE(line.find("[\"Cache-Control\",\"no-cache\"]"), std::string::npos) << line;
      EXPECT_NE(line.find("application/msword, */*"), std::string::npos) << line;
    }
  // Two page requests must give two log lines. Without this count the header checks in the loop
  // would pass if no listing had been logged at all.
  EXPECT_EQ(listings, 2u);
}

// Points the list route at a JSON file instead of a folder, which makes the file's content the
// listing. The names must come through unchanged, while the "{base}" placeholder in the URLs is
// replaced by the server's own address.
TEST(FakeTransferServerDownload, ScriptedListingSendsHostileNamesAsWritten) {
  Served d;
  WriteFile(d.s.root() / "serve" / "hostile.json",
            R"({"files":[{"downloadUrl":"{base}/files/docs/b.txt","printFileName":"../../x","fileSize":6},)"
            R"({"downloadUrl":"{base}/files/docs/b.txt","printFileName":"/etc/x","fileSize":6}]})");
  HttpReply reply = Curl({d.Url("/list/hostile.json?&_offset=0")});
  ASSERT_EQ(reply.status, 200) << reply.raw;
  rapidjson::Document doc;
  doc.Parse(reply.body.c_str());
  ASSERT_TRUE(doc.IsObject()) << reply.body;
  // The script has no isFinish member; the answer carries it as true, so a scripted listing counts
  // as a complete single page.
  EXPECT_TRUE(doc["isFinish"].GetBool());
  ASSERT_EQ(doc["files"].Size(), 2u);
  EXPECT_STREQ(doc["files"][0]["printFileName"].GetString(), "../../x");
  EXPECT_STREQ(doc["files"][1]["printFileName"].GetString(), "/etc/x");
  EXPECT_EQ(std::string(doc["files"][0]["downloadUrl"].GetString()), d.Url("/files/docs/b.txt"));
  // The server's own reads stay in its serve folder.
  EXPECT_EQ(Curl({d.Url("/files/..%2F..%2Fetc%2Fpasswd")}).status, 404);
  // curl normally folds "/../" away before it sends a request; --path-as-is keeps it, so that the
  // server sees the climb. In the request before, the slashes are escaped as %2F and curl leaves
  // them alone.
  EXPECT_EQ(Curl({"--path-as-is", d.Url("/files/../requests.log")}).status, 404);
}

TEST(FakeTransferServerDownload, RangesAndStreamQueriesAnswerTheFilesBytes) {
  Served d;
  // One request and its expected answer. The body must equal the length bytes of a.bin from first
  // on. Stream queries and whole files answer 200 and leave contentRange empty, which stands for a
  // missing header.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    uint64_t first, length;
    std::string contentRange;
  };
  const std::string file = d.Url("/files/docs/a.bin");
  // Ends are inclusive in both forms, so 1000-200999 is 200000 bytes and offsets 100 to 199 are
  // 100 bytes. An end past the file is clipped to its last byte, 299999: 299990-400000 gives 10
  // bytes, and a stream query from 4096 to 1048575 gives 295904. The probe's 0-300000 is one past
  // the end and is clipped the same way.
  const std::vector<Case> cases = {
      {"header range", {"-H", "Range: bytes=1000-200999", file}, 206, 1000, 200'000, "bytes 1000-200999/300000"},
      {"end past the file is clipped", {"-H", "Range: bytes=299990-400000", file}, 206, 299'990, 10,
       "bytes 299990-299999/300000"},
      {"speed probe asks 0-size", {"-H", "Range: bytes=0-300000", file}, 206, 0, 300'000, "bytes 0-299999/300000"},
      {"open end", {"-H", "Range: bytes=299000-", file}, 206, 299'000, 1000, "bytes 299000-299999/300000"},
      {"stream query", {file + "?_StartOffset=4096&_EndOffset=1048575"}, 200, 4096, 300'000 - 4096, ""},
      {"slice stream query",
       {file + "?_StartOffset=100&_EndOffset=199&_IsSliceTransfer=true&_OrigStartOffset=0&a=1"},
       200, 100, 100, ""},
      {"whole file", {file}, 200, 0, 300'000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = Curl(c.args);
    // Stops at a failed transfer, and prints just the start of the raw reply, since the body can
    // be 300000 bytes long.
    ASSERT_EQ(reply.exitCode, 0) << reply.raw.substr(0, 400);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Header("content-length"), std::to_string(c.length));
    EXPECT_EQ(reply.Header("content-range"), c.contentRange);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size received instead of two large
    // strings.
    EXPECT_TRUE(reply.body == d.bytes.substr(c.first, c.length)) << reply.body.size();
  }
  // The file's last byte is at 299999, so a range starting at 300000 has nothing to clip to. It is
  // refused with 416, and the Content-Range gives the size with "*" in place of a range.
  HttpReply beyond = Curl({"-H", "Range: bytes=300000-300001", file});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("content-range"), "bytes */300000");
  EXPECT_EQ(Curl({d.Url("/files/docs/missing.bin")}).status, 404);
}

TEST(FakeTransferServerDownload, GeneratedAndVirtualContentIsASeededFunctionOfTheOffset) {
  Served d;
  // The path carries the seed, 7, and the size, 3000001. The size is odd, so the content ends
  // inside an 8-byte word.
  HttpReply whole = Curl({d.Url("/gen/7/3000001/big.bin")});
  ASSERT_EQ(whole.status, 200);
  ASSERT_EQ(whole.body.size(), 3'000'001u);
  EXPECT_TRUE(whole.body == GeneratedText(7, 0, 3'000'001));
  HttpReply range = Curl({"-H", "Range: bytes=1234567-2345678", d.Url("/gen/7/3000001/big.bin")});
  EXPECT_EQ(range.status, 206);
  // Both ends count, hence the + 1: the range holds 1111112 bytes. It starts at 1234567, which is
  // 7 bytes into a word, so the server has to generate from the middle of one.
  EXPECT_TRUE(range.body == whole.body.substr(1'234'567, 2'345'678 - 1'234'567 + 1));
  EXPECT_NE(GeneratedText(8, 0, 64), GeneratedText(7, 0, 64));
  // A virtual slice needs no file at all: the speed test's slice query.
  HttpReply slice = Curl({d.Url("/transfer?_StartOffset=0&_EndOffset=2097151&_IsDisableIO=true")});
  ASSERT_EQ(slice.status, 200) << slice.raw.substr(0, 300);
  // Offsets 0 to 2097151 inclusive are 2 MiB exactly. No file is named in the request, so nothing
  // clips the end.
  EXPECT_EQ(slice.body.size(), 2'097'152u);
  // The slice is counted under the action name streamSlice, the same name the fault rules use for
  // offset queries.
  EXPECT_GE(d.s.server->CountersOf("streamSlice").bytesSent, 2'097'152u);
}

// Two properties make generated content useful for finding misplaced data: any read equals the
// same stretch of one long read, and different blocks differ at the same inner position. The
// second is sampled every 997 words of the 8192 in a block, for each pair of the first four
// blocks.
TEST(FakeTransferServerDownload, GeneratedBytesReadAnywhereAgreeAndNoBlockRepeatsAnother) {
  const uint64_t kBlock = 64 * 1024;
  // Four blocks read in one go, 262144 bytes, serve as the reference for the partial reads. For
  // example, the read of 9 bytes at kBlock - 3 covers 65533 to 65541 and so crosses the block end
  // at 65536.
  const std::string whole = GeneratedText(7, 0, 4 * kBlock);
  // Reads that start and end inside words and across block ends.
  const std::pair<uint64_t, size_t> reads[] = {{0, 1},          {3, 5},           {5, 2},
                                               {7, 17},         {kBlock - 3, 9},  {kBlock - 8, 16},
                                               {kBlock + 1, 1}, {2 * kBlock - 5, kBlock + 11}, {1, 4 * kBlock - 2}};
  for (const auto& [at, size] : reads)
    EXPECT_TRUE(GeneratedText(7, at, size) == whole.substr(at, size)) << at << "+" << size;
  // A block placed where another belongs shows in every word.
  for (uint64_t a = 0; a < 4; ++a)
    for (uint64_t b = a + 1; b < 4; ++b)
      for (uint64_t word = 0; word < kBlock / 8; word += 997)
        EXPECT_NE(whole.substr(a * kBlock + 8 * word, 8), whole.substr(b * kBlock + 8 * word, 8)) << a << " " << b;
  // Far offsets stay distinct too (a 1 GiB file's last block).
  EXPECT_NE(GeneratedText(7, (1ull << 30) - kBlock, 64), whole.substr(0, 64));
}

// Takes the expected digest from the md5sum program over a copy of the range, so the server's MD5
// is checked against an independent one. Offsets 1000 to 200999 inclusive are the 200000 bytes
// written to piece.
TEST(FakeTransferServerDownload, IntegrityAnswerIsTheMd5OfTheRange) {
  Served d;
  const fs::path piece = d.s.dir.path() / "piece";
  WriteFile(piece, d.bytes.substr(1000, 200'000));
  const ProcessResult md5sum = RunProcess(FindProgram("md5sum"), {piece.string()});
  ASSERT_EQ(md5sum.exitCode, 0);
  // md5sum prints the digest followed by the file's name; the first 32 characters are the digest.
  const std::string expected = md5sum.output.substr(0, 32);
  // An unrelated parameter stands before the offsets, while the second request below starts with
  // an empty one. Both must be read as the same range.
  HttpReply reply = Curl({d.Url("/files/docs/a.bin?x=1&_StartOffset=1000&_EndOffset=200999&_Integrity=true")});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, expected);  // 32 lower-case hex digits, nothing around them

  std::string error;
  ASSERT_TRUE(d.s.server->SetFaults(R"({"rules":[{"action":"integrity","wrongIntegrity":true,"times":1}]})", error))
      << error;
  HttpReply wrong = Curl({d.Url("/files/docs/a.bin?&_StartOffset=1000&_EndOffset=200999&_Integrity=true")});
  // The scripted wrong answer still has the length of a digest, so a client cannot tell it from a
  // real one by its form and has to compare the value.
  EXPECT_EQ(wrong.body.size(), 32u);
  EXPECT_NE(wrong.body, expected);
}

// Each part installs a set of rules with SetFaults and then sends fetches whose order matters,
// because nth picks a fetch by its count. Adding or moving a request inside a part shifts which of
// them meets the fault.
TEST(FakeTransferServerDownload, ScriptedFaultsOfStreamedAnswers) {
  Served d;
  const std::string file = d.Url("/files/docs/a.bin");
  std::string error;
  // The second fetch of the slice at 0 is refused as missing, the next
  // invalid; other slices pass.
  ASSERT_TRUE(d.s.server->SetFaults(
      R"({"rules":[{"action":"rangeSlice","offset":0,"nth":2,"status":403,"body":"The slice does not exist"},)"
      R"({"action":"rangeSlice","offset":0,"nth":3,"status":403,"body":"The slice is not valid"},)"
      R"({"action":"streamSlice","nth":1,"status":500,"body":"<file_code>0010</file_code>"}]})",
      error))
      << error;
  EXPECT_EQ(Curl({"-H", "Range: bytes=0-99", file}).status, 206);
  // This slice starts at 100, so the rules for offset 0 do not count it: the next fetch at 0 is
  // still their second.
  EXPECT_EQ(Curl({"-H", "Range: bytes=100-199", file}).status, 206);
  HttpReply missing = Curl({"-H", "Range: bytes=0-99", file});
  EXPECT_EQ(missing.status, 403);
  EXPECT_EQ(missing.body, "The slice does not exist");
  // The third fetch at 0. The one before was answered by the first rule, yet it counts towards the
  // second rule's nth of 3 as well.
  HttpReply invalid = Curl({"-H", "Range: bytes=0-99", file});
  EXPECT_EQ(invalid.body, "The slice is not valid");
  // An offset query is a streamSlice, counted apart from the rangeSlice fetches above, so this is
  // the first of its kind.
  HttpReply tagged = Curl({file + "?_StartOffset=0&_EndOffset=99"});
  EXPECT_EQ(tagged.status, 500);
  EXPECT_EQ(Tag(tagged.body, "file_code"), "0010");

  // A cut answer announces the full length and ends short; a wrong length is
  // announced as scripted.
  ASSERT_TRUE(d.s.server->SetFaults(
      R"({"rules":[{"action":"rangeSlice","nth":1,"cutBodyAfterBytes":5000},)"
      R"({"action":"rangeSlice","nth":2,"contentLength":1000}]})",
      error))
      << error;
  // Counting starts over with the new rules: this is nth 1 although four range fetches have
  // already been made.
  HttpReply cut = Curl({"-H", "Range: bytes=0-99999", file});
  EXPECT_EQ(cut.exitCode, 18) << cut.raw.substr(0, 300);  // curl: partial file
  EXPECT_EQ(cut.Header("content-length"), "100000");
  // curl's own complaint is mixed into the captured output: take it out.
  std::string received = cut.body;
  const size_t complaint = received.find("curl: (18)");
  ASSERT_NE(complaint, std::string::npos);
  // Removes the complaint up to and including its line end. If no line end followed, npos + 1
  // would wrap to 0 and the subtraction to a huge count, which erase limits to the rest of the
  // string.
  received.erase(complaint, received.find('\n', complaint) + 1 - complaint);
  EXPECT_EQ(received.size(), 5000u);
  EXPECT_TRUE(received == d.bytes.substr(0, 5000));
  // The second range fetch under these rules. The range is 2000 bytes long but the header says
  // 1000, and curl stops reading at the announced length, so the body is the first half.
  HttpReply shortLength = Curl({"-H", "Range: bytes=0-1999", file});
  EXPECT_EQ(shortLength.Header("content-length"), "1000");
  EXPECT_TRUE(shortLength.body == d.bytes.substr(0, 1000));
  // The next fetch is whole again.
  EXPECT_EQ(Curl({"-H", "Range: bytes=0-1999", file}).body.size(), 2000u);

  // An empty 206: the true range and length announced, the connection
  // closed before the first byte.
  ASSERT_TRUE(d.s.server->SetFaults(R"({"rules":[{"action":"rangeSlice","nth":1,"closeBeforeBody":true}]})", error))
      << error;
  // Bytes 100 to 1099 inclusive are 1000. curl has the complete headers and none of the body,
  // which it reports as a partial file, the same exit code as for the cut answer.
  HttpReply empty = Curl({"-H", "Range: bytes=100-1099", file});
  EXPECT_EQ(empty.exitCode, 18) << empty.raw.substr(0, 300);
  EXPECT_EQ(empty.status, 206);
  EXPECT_EQ(empty.Header("content-length"), "1000");
  EXPECT_EQ(empty.Header("content-range"), "bytes 100-1099/" + std::to_string(d.bytes.size()));
  // The body cannot be compared with an empty string, since curl's complaint is captured along
  // with it. The test looks for the first 16 bytes of the range instead.
  EXPECT_EQ(empty.body.find(d.bytes.substr(100, 16)), std::string::npos) << "no byte of the range came";

  // A slow link still delivers every byte, in the right order.
  ASSERT_TRUE(d.s.server->SetFaults(R"({"rules":[{"action":"rangeSlice","rateBytesPerSecond":2000000}]})", error));
  // At 2000000 bytes a second the 200000 bytes take about a tenth of a second, enough to send them
  // in a paced way without slowing the test much.
  HttpReply slow = Curl({"-H", "Range: bytes=0-199999", file});
  EXPECT_EQ(slow.status, 206);
  EXPECT_TRUE(slow.body == d.bytes.substr(0, 200'000));
}

// First sends the four actions with no rules set and expects an empty body with 200, then scripts
// tags for DownloadStart. The "a=1" parameter has no meaning for the action and is there to be
// found in the log.
TEST(FakeTransferServerDownload, PerFileActionsAnswerWithoutACodeUnlessScripted) {
  Served d;
  const std::string file = d.Url("/files/docs/a.bin");
  for (const std::string action : {"DownloadStart", "DownloadComplete", "DownloadCancel", "DownloadError"}) {
    HttpReply reply = Curl({file + "?&_Action=" + action + "&a=1"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "") << action;
    // Each action has a counter under its own name, so one request to each leaves every counter at
    // 1.
    EXPECT_EQ(d.s.server->CountersOf(action).requests, 1u) << action;
  }
  std::string error;
  ASSERT_TRUE(d.s.server->SetFaults(
      R"({"rules":[{"action":"DownloadStart","nth":1,"tags":{"file_customvalue":"{\"fileSize\":\"2048\"}"}},)"
      R"({"action":"DownloadStart","nth":2,"tags":{"file_code":"0"}}]})",
      error))
      << error;
  // The first rule sets just file_customvalue, whose value is itself JSON and so has its quotes
  // escaped in the script. No file_code is added next to it: Tag gives "<absent>" for a tag that
  // is not there. The second rule then sends a file_code alone.
  HttpReply corrected = Curl({file + "?&_Action=DownloadStart"});
  EXPECT_EQ(Tag(corrected.body, "file_customvalue"), "{\"fileSize\":\"2048\"}");
  EXPECT_EQ(Tag(corrected.body, "file_code"), "<absent>");
  EXPECT_EQ(Tag(Curl({file + "?&_Action=DownloadStart"}).body, "file_code"), "0");
  const auto lines = d.s.LogLines();
  // Both texts must be found in one and the same line: the action, and the extra parameter with
  // its raw value.
  bool logged = false;
  for (const auto& line : lines)
    logged = logged || (line.find("\"action\":\"DownloadComplete\"") != std::string::npos &&
                        line.find("{\"name\":\"a\",\"raw\":\"1\"") != std::string::npos);
  EXPECT_TRUE(logged);
}

// Notices go to the server's main URL as form posts, unlike the per-file actions, which are
// queries on the file's own URL. The server accepts them without comparing them with the file: the
// slice offsets lie far past the _fileSize of 300000.
TEST(FakeTransferServerDownload, NoticesAreRecordedAndSliceNoticesCounted) {
  Served d;
  const std::string url = d.s.server->url();
  CurlForm info;
  info.Field("_action", "downloadFileInfo")
      .Field("_fileName", "a.bin")
      .Field("_fileSize", "300000")
      .Field("_filePath", "/dl/a.bin")
      .Field("_transferId", "T-d")
      .Field("_isFolder", "0")
      .Field("_destination", d.Url("/files/docs/a.bin"));
  EXPECT_EQ(PostForm(url, info).status, 200);
  // The same slice is reported twice and must be counted twice, not merged. Its offsets are above
  // 4294967296, so a server that kept them in 32 bits would miss the count looked up below. The
  // range, 5000000000 to 5001048575 inclusive, is 1 MiB.
  for (int i = 0; i < 2; ++i) {
    CurlForm slice;
    slice.Field("_action", "downloadFileSliceCompleted")
        .Field("_fileName", "a.bin")
        .Field("_fileSize", "300000")
        .Field("_filePath", "/dl/a.bin")
        .Field("_transferId", "T-d")
        .Field("_start_offset", "5000000000")
        .Field("_end_offset", "5001048575");
    EXPECT_EQ(PostForm(url, slice).status, 200);
  }
  CurlForm done;
  done.Field("_action", "downloadFileCompleted").Field("_fileName", "a.bin").Field("_transferId", "T-d");
  EXPECT_EQ(PostForm(url, done).status, 200);
  EXPECT_EQ(d.s.server->downloads().SliceNoticeCount("T-d", "/dl/a.bin", 5'000'000'000u, 5'001'048'575u), 2u);
  // A range that was not reported gives 0, which shows that the count depends on the offsets and
  // not just on the transfer and path.
  EXPECT_EQ(d.s.server->downloads().SliceNoticeCount("T-d", "/dl/a.bin", 0, 1), 0u);
  EXPECT_EQ(d.s.server->CountersOf("downloadFileInfo").requests, 1u);
  EXPECT_EQ(d.s.server->CountersOf("downloadFileCompleted").requests, 1u);
}

// The file named after the relay id holds a list of answers, and successive polls walk through it:
// the empty string, the array of files, then "finish". The test depends on the number of polls
// made so far, so an extra one would shift each later expectation.
TEST(FakeTransferServerDownload, RelayScriptWalksEmptyArrayFinishAndSlicesAreRelayed) {
  Served d;
  const std::string url = d.s.server->url();
  // "{url}" is a placeholder inside the script. The string entries are sent as bare text, without
  // JSON quotes, while the array entry is sent as JSON.
  WriteFile(d.s.root() / "relay" / "R-1.json",
            R"(["", [{"fileId":"f1","downloadUrl":"{url}","printFileName":"a.bin","fileSize":300000,)"
            R"("slice":[{"startOffset":0,"sliceSize":100000}]}], "finish"])");
  auto poll = [&](const std::string& retry) {
    CurlForm form;
    form.Field("_action", "receive_filesliceinfo")
        .Field("_relayTransferId", "R-1")
        .Field("_deviceId", "dev-1")
        .Field("_retry", retry);
    HttpReply reply = PostForm(url, form);
    EXPECT_EQ(reply.status, 200);
    return reply.body;
  };
  EXPECT_EQ(poll("true"), "");
  const std::string listed = poll("false");
  rapidjson::Document doc;
  doc.Parse(listed.c_str());
  ASSERT_TRUE(doc.IsArray()) << listed;
  // Reads the array answer back through file 0 and its slice 0. The ASSERT above guards the
  // indexing, which rapidjson allows on an array alone.
  EXPECT_EQ(doc[0]["slice"][0]["sliceSize"].GetUint64(), 100'000u);
  EXPECT_EQ(poll("false"), "finish");
  EXPECT_EQ(poll("false"), "finish");  // the last answer repeats

  // A script set through the control route starts again at its first answer;
  // what is not a list of answers, or names a place outside the relay
  // folder, is refused.
  HttpReply set = Curl({"--data-binary", R"(["", "finish"])", d.Url("/_control/relay/R-1")});
  EXPECT_EQ(set.status, 200) << set.raw;
  // The earlier script had reached its repeating last answer; the empty string shows that the
  // position went back to the start along with the new content.
  EXPECT_EQ(poll("true"), "");
  EXPECT_EQ(poll("false"), "finish");
  // The bodies fail as an object, an empty list and a cut array. The ids fail although their body
  // is good: "..%2Fx" decodes to "../x", and "%01" to a control character.
  const std::pair<std::string, std::string> refused[] = {
      {"R-1", "{}"}, {"R-1", "[]"}, {"R-1", "[\"finish\""}, {"..%2Fx", R"(["finish"])"}, {"%01", R"(["finish"])"}};
  for (const auto& [id, body] : refused) {
    HttpReply bad = Curl({"--data-binary", body, d.Url("/_control/relay/" + id)});
    EXPECT_EQ(bad.status, 400) << id << " " << body;
  }
  // From the relay folder, "../x" with the script's extension would be x.json directly under the
  // root, so that is where a wrongly accepted script would have landed.
  EXPECT_FALSE(fs::exists(d.s.root() / "x.json"));
  // The refused bodies sent for R-1 left its script and its position as they were.
  EXPECT_EQ(poll("false"), "finish");

  // Asks for file bytes by form post, with the file named by its URL in _destination. The end is
  // inclusive, so 4096 to 99999 gives 95904 bytes.
  CurlForm slice;
  slice.Field("_action", "getFileSlice")
      .Field("_startOffset", "4096")
      .Field("_endOffset", "99999")
      .Field("_destination", d.Url("/files/docs/a.bin"));
  HttpReply bytes = PostForm(url, slice);
  ASSERT_EQ(bytes.status, 200);
  EXPECT_TRUE(bytes.body == d.bytes.substr(4096, 100'000 - 4096));
}

// Sends the action and the relay id encrypted with the job key. The script lies on disk as
// R-2.json under its plain name, so the server has to decrypt the id before it can find the file,
// and then encrypts the answer with the same key and IV.
TEST(FakeTransferServerDownload, EncryptedRelayAnswersGoOutUnderTheRequestsKey) {
  velo::testkit::FakeTransferServerOptions options;
  options.jobKey = std::string(32, 'k');
  options.jobIv = std::string(16, 'i');
  Served d(options);
  WriteFile(d.s.root() / "relay" / "R-2.json", R"(["finish"])");
  auto encrypt = [&](const std::string& text) {
    return velo::testkit::AesEncryptBase64(options.jobKey, options.jobIv, text);
  };
  CurlForm form;
  form.Field("_action", encrypt("receive_filesliceinfo")).Field("_relayTransferId", encrypt("R-2"));
  HttpReply reply = PostForm(d.s.server->url(), form);
  ASSERT_EQ(reply.status, 200);
  bool ok = false;
  EXPECT_EQ(velo::testkit::AesDecryptBase64(options.jobKey, options.jobIv, reply.body, ok), "finish");
  // ok reports whether decryption succeeded, and is checked apart from the text.
  EXPECT_TRUE(ok);
}

// The presign route answers with a URL on another port, and the range is then fetched from there.
// The signature covers the range label and the path together, "all" and "files/docs/a.bin", so
// changing either one makes it invalid.
TEST(FakeTransferServerDownload, PreSignedUrlsServeRangesOnTheStoragePort) {
  Served d;
  const std::string storage = "http://127.0.0.1:" + std::to_string(d.s.server->storagePort());
  HttpReply text = Curl({d.Url("/presign/files/docs/a.bin")});
  ASSERT_EQ(text.status, 200);
  const std::string signature = velo::testkit::SignedStorageQuery("all", "files/docs/a.bin");
  EXPECT_EQ(text.body, storage + "/s/all/files/docs/a.bin?" + signature);
  // The signature's escaped "=" and "&" are data of its one value.
  EXPECT_NE(signature.find("%3D"), std::string::npos) << signature;
  EXPECT_NE(signature.find("%26"), std::string::npos) << signature;
  HttpReply whole = Curl({"-H", "Range: bytes=100-199", text.body});
  EXPECT_EQ(whole.status, 206);
  EXPECT_TRUE(whole.body == d.bytes.substr(100, 100));
  // A storage URL whose signature does not cover its path, or whose escapes
  // were undone, is refused.
  for (const std::string& forged :
       {storage + "/s/all/files/docs/b.txt?" + signature, storage + "/s/all/files/docs/a.bin",
        storage + "/s/0-99/files/docs/a.bin?" + signature,
        storage + "/s/all/files/docs/a.bin?sig=" + velo::testkit::StorageSignature("all/files/docs/a.bin")}) {
    // The four URLs carry the signature of another file, none at all, one made for another range
    // label, and one with its escapes undone. The -g option stops curl from treating brackets and
    // braces as patterns.
    HttpReply refused = Curl({"-g", forged});
    EXPECT_EQ(refused.status, 403) << forged << "\n" << refused.raw;
  }

  // A flagged file's URL serves ranges counted from the slice's start.
  HttpReply json = Curl({d.Url(
      "/presign-json/files/docs/a.bin?_StartOffset=1048676&_EndOffset=2097151&_IsSliceTransfer=true&"
      "_OrigStartOffset=100000")});
  ASSERT_EQ(json.status, 200);
  rapidjson::Document doc;
  doc.Parse(json.body.c_str());
  // HasMember is checked first because rapidjson does not allow reading a member that is not
  // there.
  ASSERT_TRUE(doc.IsObject() && doc.HasMember("presignedUrl")) << json.body;
  const std::string sliceUrl = doc["presignedUrl"].GetString();
  HttpReply within = Curl({"-H", "Range: bytes=100-1048575", sliceUrl});
  EXPECT_EQ(within.status, 206);
  // The slice starts at _OrigStartOffset, 100000, and not at _StartOffset, which lies past the end
  // of the file. From there 200000 of the 300000 bytes remain, so the asked end of 1048575 is
  // clipped to 199999. Byte 100 of the slice is byte 100100 of the file.
  EXPECT_EQ(within.Header("content-range"), "bytes 100-199999/200000");
  EXPECT_TRUE(within.body == d.bytes.substr(100'100, 200'000 - 100));
}

// Sends its queries in plain text and expects the answers encrypted, first an integrity digest and
// then a pre-signed URL. The decrypted texts must equal what the unencrypted routes would give.
TEST(FakeTransferServerDownload, EncryptedAnswersDecryptUnderTheJobKey) {
  velo::testkit::FakeTransferServerOptions options;
  options.jobKey = RandomText(32, 5);
  options.jobIv = RandomText(16, 6);
  options.download.encryptAnswers = true;
  Served d(options);
  auto decrypt = [&](const std::string& text) {
    bool ok = false;
    const std::string plain = velo::testkit::AesDecryptBase64(options.jobKey, options.jobIv, text, ok);
    EXPECT_TRUE(ok) << text;
    return plain;
  };
  const fs::path piece = d.s.dir.path() / "piece";
  WriteFile(piece, d.bytes.substr(0, 1000));
  // With -r openssl prints the digest first and the file name after it, so the first 32 characters
  // are the MD5.
  const std::string md5 = OpenSsl({"dgst", "-md5", "-r", piece.string()}).substr(0, 32);
  EXPECT_EQ(decrypt(Curl({d.Url("/files/docs/a.bin?&_StartOffset=0&_EndOffset=999&_Integrity=true")}).body), md5);
  EXPECT_EQ(decrypt(Curl({d.Url("/presign/files/docs/a.bin")}).body),
            "http://127.0.0.1:" + std::to_string(d.s.server->storagePort()) + "/s/all/files/docs/a.bin?" +
                velo::testkit::SignedStorageQuery("all", "files/docs/a.bin"));
}

// Holds the path to one exact spelling: characters that need an escape must have one, in
// upper-case hex, and others must not. The query is judged less strictly, as "k=%2b" passes there
// while "%2f" in a path is refused, but a broken escape such as "%zz" or a trailing "%" fails in
// either place.
TEST(FakeTransferServerDownload, DownloadRoutesRefuseTargetsTheAgentCannotWrite) {
  Served d;
  // The name on disk really contains "%20" and "#". In a target its "%" becomes "%25", giving
  // "p%2520q%23.bin". Decoding that twice would look for "p q#.bin", which does not exist.
  WriteFile(d.s.root() / "serve" / "docs" / "p%20q#.bin", "percent\n");
  struct Case {
    std::string target;
    int status;
    std::string body;  // of a 2xx answer
  };
  const std::vector<Case> cases = {
      {"/files/docs/c%20d.txt", 200, "spaced\n"},
      // A name holding "%" and "#" is escaped whole, and is not "p q#.bin".
      {"/files/docs/p%2520q%23.bin?tok=a%26b%3Dc", 200, "percent\n"},
      {"/files/docs/a.bin?&_StartOffset=0&_EndOffset=3&k=%2b", 200, d.bytes.substr(0, 4)},
      {"/files/docs/p%20q#.bin", 400, ""},       // "#" not escaped
      {"/files/docs/c%2fd.txt", 400, ""},        // lower-case escape
      {"/files/docs/%61.bin", 400, ""},          // "a" needs no escape
      {"/files/docs/a!.bin", 400, ""},           // "!" not escaped
      {"/files/docs/a.bin%2", 400, ""},          // cut escape
      {"/files/docs/a.bin?&_StartOffset=0&_EndOffset=3&k=50%", 400, ""},
      {"/list/docs?&_offset=%zz", 400, ""},
      {"/presign/files/docs/a%2ebin", 400, ""},
  };
  for (const Case& c : cases) {
    // --request-target sends the text exactly as given, while the URL just says where to connect.
    // Passed as a normal URL, the target would lose everything from "#" on before it was sent.
    HttpReply reply = Curl({"--request-target", c.target, d.Url("/")});
    EXPECT_EQ(reply.status, c.status) << c.target << "\n" << reply.raw;
    // The body of a refusal is not compared; the empty body in those cases is just a filler.
    if (c.status == 200) {
      EXPECT_TRUE(reply.body == c.body) << c.target;
    }
  }
}

// Encrypts a.bin with the openssl program and compares the server's output byte for byte, so key,
// IV, chaining and padding must all agree. The content is stored plain under serve and encrypted
// on the way out.
TEST(FakeTransferServerDownload, EncryptedServingEqualsOpensslsCbcOfTheContent) {
  velo::testkit::FakeTransferServerOptions options;
  options.download.serveKey = RandomText(32, 3);
  options.download.serveIv = RandomText(16, 4);
  Served d(options);
  const fs::path cipher = d.s.dir.path() / "cipher";
  OpenSsl({"enc", "-aes-256-cbc", "-K", Hex(options.download.serveKey), "-iv", Hex(options.download.serveIv), "-in",
           (d.s.root() / "serve" / "docs" / "a.bin").string(), "-out", cipher.string()});
  const std::string expected = ReadFile(cipher);
  // CBC padding adds a full block when the content already ends on a block boundary. 300000 is
  // 18750 blocks of 16 bytes, so the output is 16 bytes longer.
  ASSERT_EQ(expected.size(), 300'016u);
  HttpReply whole = Curl({d.Url("/enc/files/docs/a.bin")});
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == expected);
  HttpReply range = Curl({"-H", "Range: bytes=299990-", d.Url("/enc/files/docs/a.bin")});
  // The range counts bytes of the encrypted form. It starts 6 bytes into a block and runs for 26
  // bytes, through the whole padding block, so the server must handle both a start inside a block
  // and the padded end.
  EXPECT_TRUE(range.body == expected.substr(299'990));
}

TEST(FakeTransferServerDownload, SpeedCheckSinkCountsBytesAndCanRefuseWith413) {
  Served d;
  const fs::path body = d.s.dir.path() / "filler";
  WriteFile(body, std::string(4 << 20, 'x'));
  CurlForm form;
  // The file part gets a made-up name with backslashes in place of the real path, and the server
  // must still take it as the upload.
  form.Field("_action", "speedCheck").File("_file", body, "this\\is\\virtual\\file\\path");
  HttpReply reply = PostForm(d.s.server->url(), form);
  EXPECT_EQ(Tag(reply.body, "file_code"), "0");
  const auto counters = d.s.server->CountersOf("speedCheck");
  EXPECT_GE(counters.bytesReceived, 4u << 20);
  // The rate depends on the machine, so just the presence of the member is checked.
  EXPECT_NE(d.s.server->CountersJson().find("\"receivedBytesPerSecond\""), std::string::npos);
  // The agent streams its probe body as "_file" without a file name
  // (curl's "<" form): still the file part, not a text field.
  HttpReply unnamed = Curl({"-F", "_action=speedCheck", "-F", "_file=<" + body.string(), d.s.server->url()});
  EXPECT_EQ(unnamed.status, 200) << unnamed.body;
  EXPECT_EQ(Tag(unnamed.body, "file_code"), "0");
  // The counter adds up over requests: two uploads of 4 MiB make at least 8 MiB.
  EXPECT_GE(d.s.server->CountersOf("speedCheck").bytesReceived, 8u << 20);
  std::string error;
  ASSERT_TRUE(d.s.server->SetFaults(R"({"rules":[{"action":"speedCheck","status":413,"body":"too large"}]})", error));
  // The same form that was accepted above is now refused, so the rule alone makes the difference.
  EXPECT_EQ(PostForm(d.s.server->url(), form).status, 413);
}

}  // namespace
}  // namespace velo::test
