// Requests the fake transfer server must refuse: bodies it cannot read get a
// 400 with the reason in its log, hostile names and offsets a tagged refusal,
// and nothing lands outside its root.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tests/testkit/FakeServerTestSupport.h"

namespace velo::test {
namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(FakeTransferServerSafety, UnreadableRequestsGet400WithTheReasonLogged) {
  ServerUnderTest s;
  const std::string url = s.server->url();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // A fragment of the logged reason, so the rest of the wording may change without breaking the
    // test.
    const char* reason;
  } cases[] = {
      {"plain text body", {"-H", "Content-Type: text/plain", "--data-binary", "hello"}, "neither multipart"},
      {"multipart without its delimiters",
       {"-H", "Content-Type: multipart/form-data; boundary=xyz", "--data-binary", "garbage\r\n--abc--\r\n"},
       "closing delimiter"},
      {"part header without a colon",
       {"-H", "Content-Type: multipart/form-data; boundary=xyz", "--data-binary",
        "--xyz\r\nnonsense\r\n\r\nvalue\r\n--xyz--\r\n"},
       "without a colon"},
      {"no _action", {"--form-string", "_transferId=T"}, "no _action"},
      {"unknown action", {"--form-string", "_action=formatDisk"}, "unknown _action"},
      {"url-encoded without _action", {"--data-binary", "a=1&b=%41"}, "no _action"},
  };
  for (const Case& c : cases) {
    // The case is const, so its arguments are copied before the URL is put at their end.
    std::vector<std::string> args = c.args;
    args.push_back(url);
    const HttpReply reply = Curl(args);
    EXPECT_EQ(reply.status, 400) << c.what << "\n" << reply.raw;
    rapidjson::Document entry;
    // The newest log line is taken as this request's. That holds because the requests go one after
    // another, and it needs the server to have logged the reason by the time curl has its answer.
    entry.Parse(s.LogLines().back().c_str());
    // The shape is asserted first, since rapidjson allows a member to be read only from an object
    // that has it.
    ASSERT_TRUE(entry.IsObject() && entry.HasMember("error")) << c.what;
    EXPECT_TRUE(Contains(entry["error"].GetString(), c.reason)) << c.what << ": " << entry["error"].GetString();
  }
  // Still serving.
  const HttpReply alive = Curl({"--form-string", "_action=getServerInfo", url});
  // One good request after the refusals shows that none of them took the server down.
  EXPECT_EQ(alive.status, 200);
}

TEST(FakeTransferServerSafety, HostileNamesAndOffsetsAreRefusedAndNothingLeavesTheRoot) {
  ServerUnderTest s;
  const std::string url = s.server->url();
  const fs::path piece = s.dir.path() / "piece";
  // Ten bytes, the same as the _filesize each case announces, so offset 11 lies past the end of
  // the file.
  WriteFile(piece, "0123456789");
  struct Case {
    const char* what;
    const char* action;
    std::string transferId, folder, name;
    // Null for the getFileInfo cases, which then send neither offsets nor a file part.
    const char* startOffset;
    // The expected file_code: 1 for a name or folder that is refused, 2 for a bad offset, and 0
    // where the server takes the request but maps its path to a place under the root, as with
    // "/etc" and the transfer id "../../..".
    const char* code;
  } cases[] = {
      {"parent in the name", "getFileInfo", "T", "", "..", nullptr, "1"},
      {"separator in the name", "attachFile", "T", "", "../../escape.txt", "0", "1"},
      {"backslash in the name", "attachFile", "T", "", "..\\escape.txt", "0", "1"},
      {"drive in the name", "getFileInfo", "T", "", "C:escape.txt", nullptr, "1"},
      {"parent in the folder", "attachFile", "T", "..\\..\\..", "escape.txt", "0", "1"},
      {"absolute folder", "getFileInfo", "T", "/etc", "passwd", nullptr, "0"},  // "\etc" under the root
      {"offset past the size", "attachFile", "T", "", "ok.txt", "11", "2"},
      {"offset not a number", "attachFile", "T", "", "ok2.txt", "-1", "2"},
      {"hostile transfer id", "attachFile", "../../..", "", "ok3.txt", "0", "0"},
  };
  for (const Case& c : cases) {
    CurlForm form;
    form.Field("_action", c.action)
        .Field("_transferId", c.transferId)
        .Field("_folder", c.folder)
        .Field("_orig_filename", c.name)
        .Field("_filesize", "10");
    // Only the start offset varies; the end stays 9, the last byte of the piece. With "11" the
    // start is past the size, and "-1" must be refused as no number rather than wrap round to a
    // huge offset.
    if (c.startOffset) {
      form.Field("_start_offset", c.startOffset).Field("_end_offset", "9").File("_file", piece, "x");
    }
    const HttpReply reply = PostForm(url, form);
    // These refusals come as tags in an ordinary 200 answer, unlike the 400 for a body that cannot
    // be read.
    ASSERT_EQ(reply.status, 200) << c.what << "\n" << reply.raw;
    EXPECT_TRUE(Contains(reply.body, std::string("<file_code>") + c.code + "</file_code>"))
        << c.what << "\n" << reply.body;
  }
  // The temporary folder holds the root and the test's own piece, nothing
  // else; no file named like the escapes exists outside the root.
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(s.dir.path())) top.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"piece", "root"}));
  // The accepted absolute folder loses its leading separator and becomes a folder below the
  // transfer's own "files", so the system's /etc is not reached.
  EXPECT_EQ(s.server->FilePath("T", "/etc", "passwd"), s.root() / "T" / "files" / "etc" / "passwd");
}

}  // namespace
}  // namespace velo::test
