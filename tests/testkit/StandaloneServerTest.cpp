// The fake_transfer_server program: started with a root, it prints its URL,
// answers, and ends cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/testkit/ChildProgram.h"
#include "tests/testkit/FakeServerTestSupport.h"

namespace velo::test {
namespace {

TEST(FakeTransferServerProgram, ServesFromItsRootAndEndsOnSigterm) {
  TempDir dir;
  // Declared after the folder and so destroyed before it. The root is a path below the folder that
  // the test does not create itself.
  ChildProgram program(BinDir() / "fake_transfer_server", {"--root", (dir.path() / "root").string()});
  // The first line gives the URL to use, with a port the test does not know beforehand. The time
  // limit keeps a program that prints nothing from holding the test.
  const std::string first = program.ReadLine(std::chrono::seconds(30));
  // An ASSERT, because the URL is cut out of this line and everything after it needs that URL.
  ASSERT_EQ(first.rfind("listening http://127.0.0.1:", 0), 0u) << first;
  const std::string url = first.substr(std::string("listening ").size());
  EXPECT_EQ(program.ReadLine(std::chrono::seconds(5)), "log " + (dir.path() / "root" / "requests.log").string());

  const HttpReply reply = Curl({"--form-string", "_action=getServerInfo", "--form-string", "_transferId=T", url});
  EXPECT_EQ(reply.status, 200) << reply.raw;
  EXPECT_NE(reply.body.find("<receiver_id>fake-receiver</receiver_id>"), std::string::npos) << reply.body;
  // Status 0 means that the program caught SIGTERM and left by its normal way; an uncaught signal
  // would have killed it. The log is read after this, when the program can write no more to it.
  EXPECT_EQ(program.Terminate(), 0);
  EXPECT_NE(ReadFile(dir.path() / "root" / "requests.log").find("\"action\":\"getServerInfo\""), std::string::npos);
}

// A server that leaves "file_neednewupload" out and answers its resume
// record as the list of uploaded parts, each part named by the part number
// it came with and counted by the bytes held from its first byte.
TEST(FakeTransferServerProgram, AnswersWithoutNeedNewUploadAndWithAPartsList) {
  TempDir dir;
  ChildProgram program(BinDir() / "fake_transfer_server",
                       {"--root", (dir.path() / "root").string(), "--no-neednewupload", "--resume-parts"});
  const std::string first = program.ReadLine(std::chrono::seconds(30));
  ASSERT_EQ(first.rfind("listening http://127.0.0.1:", 0), 0u) << first;
  const std::string url = first.substr(std::string("listening ").size());
  const std::string source = RandomText(3000, 5);
  // The URL is the last argument. The slice below relies on that when it inserts its own fields
  // just before the end.
  const auto form = [&](const std::string& action) {
    return std::vector<std::string>{"--form-string", "_action=" + action, "--form-string", "_transferId=T",
                                    "--form-string", "_orig_filename=p.bin", "--form-string", "_folder=",
                                    "--form-string", "_filesize=" + std::to_string(source.size()), url};
  };
  HttpReply info = Curl(form("getFileInfo"));
  ASSERT_EQ(info.status, 200) << info.raw;
  EXPECT_EQ(Tag(info.body, "file_code"), "0");
  // Tag tells a missing tag ("<absent>") from an empty one (""): the option takes
  // file_neednewupload out altogether, while file_resumeinfo is there with nothing in it.
  EXPECT_EQ(Tag(info.body, "file_neednewupload"), "<absent>");
  EXPECT_EQ(Tag(info.body, "file_resumeinfo"), "");

  // Part 2 (bytes 1000 to 1999) arrives whole.
  WriteFile(dir.path() / "part2", source.substr(1000, 1000));
  std::vector<std::string> slice = form("attachFile");
  // Offsets count from 0 and the end is inclusive, so 1000 to 1999 are the 1000 bytes of the
  // piece. No other part is sent, and the list must still call this one 2, after its _index.
  slice.insert(slice.end() - 1, {"--form-string", "_index=2", "--form-string", "_start_offset=1000", "--form-string",
                                 "_end_offset=1999", "-F", "_file=@" + (dir.path() / "part2").string()});
  const HttpReply sent = Curl(slice);
  ASSERT_EQ(sent.status, 200) << sent.raw;
  // Taken from the answer and not computed here: the list must repeat the very ETag the server
  // issued. JsonQuote escapes the quotes it may hold.
  const std::string eTag = Tag(sent.body, "file_etag");

  info = Curl(form("getFileInfo"));
  EXPECT_EQ(Tag(info.body, "file_neednewupload"), "<absent>");
  EXPECT_EQ(Tag(info.body, "file_resumeinfo"),
            R"([{"partNum":2,"eTag":)" + JsonQuote(eTag) + R"(,"size":1000}])");
  EXPECT_EQ(program.Terminate(), 0);
}

TEST(FakeTransferServerProgram, RefusesBadOptions) {
  TempDir dir;
  const std::string root = (dir.path() / "root").string();
  // In turn: no root at all, a root without its value, a port that is no number, a job key the
  // program does not take, a bind address other than loopback, and a faults file that does not
  // exist. The root is valid in the last four, so what fails there is the other option.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--root"}, {"--root", root, "--port", "http"}, {"--root", root, "--job-key", "12"},
           {"--root", root, "--bind", "0.0.0.0"}, {"--root", root, "--faults", root + "/missing.json"}}) {
    const ProcessResult result = RunProcess(BinDir() / "fake_transfer_server", args);
    // Any status but 0 will do; the program has to end by itself for RunProcess to give one.
    EXPECT_NE(result.exitCode, 0) << result.output;
  }
}

}  // namespace
}  // namespace velo::test
