// The fake ECM server itself, driven by the curl command line: folders kept
// as a tree, documents streamed to disk under their folder, paths that would
// leave the store refused, scripted redirects and the JSON-line log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/ecm/EcmTestSupport.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

// Curl acts as the client here, so the fake server's answers are checked apart from the upload and
// download code. The fixture runs the server inside the test process, with its store and request
// log in a temporary folder; the last two tests start it as a program of its own. After each
// exchange the tests compare the answer text, the files in the store and the requests the server
// recorded. IDs are numbered in the order the server first meets a folder or document, so the
// exact answers depend on the order of the calls.
class FakeEcmServerTest : public ::testing::Test {
 protected:
  void SetUp() override { server = StartEcmServer(dir.path()); }

  // curl's answer (body, with -i the head first) to a form post.
  std::string Post(const std::string& url, const std::vector<std::string>& form, bool head = false) {
    // -s drops the progress meter and -S keeps error messages, so a good run prints nothing but
    // the answer.
    std::vector<std::string> args = {"-s", "-S"};
    if (head) args.push_back("-i");
    // -F makes curl send a multipart form. A value starting with @ uploads that local file, and
    // ;filename= sets the name it is sent under.
    for (const auto& field : form) {
      args.push_back("-F");
      args.push_back(field);
    }
    args.push_back(url);
    const ProcessResult result = RunProcess("/usr/bin/curl", args);
    // Without -f curl exits with 0 on HTTP errors too, so this only shows that the exchange took
    // place; refusals are judged by the returned text.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
  }

  // Declared before the server and so destroyed after it, since the server's store and log lie
  // inside.
  TempDir dir;
  std::unique_ptr<velo::testkit::FakeEcmServer> server;
};

TEST_F(FakeEcmServerTest, FoldersAreATreeAndDocumentsAreStoredUnderThem) {
  const std::string made = Post(server->RegfolUrl(), {"user=alice", "userId=alice", "path=/docs/a/b", "url=x"});
  // The parents docs and docs/a are created along the way without taking an ID ahead of the folder
  // asked for.
  EXPECT_EQ(made, R"({"status":"SUCCESS","data":{"folderId":"F1"}})");
  EXPECT_TRUE(fs::is_directory(dir.path() / "store" / "docs" / "a" / "b"));
  // An existing folder answers with its ID as well.
  EXPECT_EQ(Post(server->RegfolUrl(), {"user=alice", "userId=alice", "path=/docs/a/b/"}), made);

  const fs::path source = dir.path() / "source.bin";
  std::string bytes;
  // The letters repeat every 26 bytes, so a lost or doubled block shows up: 4096 bytes, for
  // instance, would shift all that follows by 14 letters (4096 % 26).
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>('a' + i % 26);
  WriteFile(source, bytes);
  // The name sent, report.txt, differs from the local source.bin, which shows that the document is
  // stored under the name in the form.
  const std::string stored = Post(server->UploadUrl(), {"user=alice", "path=/docs/a/b", "isMulti=false",
                                                        "file=@" + source.string() + ";filename=report.txt"});
  EXPECT_EQ(stored, R"({"status":"SUCCESS","data":{"document":[{"docId":"D1"}]}})");
  EXPECT_EQ(ReadFile(dir.path() / "store" / "docs" / "a" / "b" / "report.txt"), bytes);
  const auto uploads = server->Requests("upload");
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].files.size(), 1u);
  EXPECT_EQ(uploads[0].files[0], (std::pair<std::string, uint64_t>("report.txt", bytes.size())));
  EXPECT_EQ(uploads[0].Field("isMulti"), "false");
}

TEST_F(FakeEcmServerTest, RefusesWhatWouldLeaveTheStoreOrHasNoFolder) {
  const fs::path source = dir.path() / "doc.txt";
  WriteFile(source, "text");
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> form;
    const char* message;
  } cases[] = {
      {"a folder above the store", server->RegfolUrl(), {"user=u", "userId=u", "path=/../outside"}, "bad path"},
      {"a relative folder", server->RegfolUrl(), {"user=u", "userId=u", "path=docs"}, "bad path"},
      {"no user", server->RegfolUrl(), {"path=/docs"}, "user is missing"},
      {"a missing folder", server->UploadUrl(), {"user=u", "path=/nowhere", "file=@" + source.string()},
       "path does not exist"},
      {"a document above the store", server->UploadUrl(),
       {"user=u", "path=/../", "file=@" + source.string() + ";filename=x"}, "bad path"},
      {"no file part", server->UploadUrl(), {"user=u", "path=/"}, "no file part"},
  };
  // The whole answer is compared, so each case has to be refused for its own reason and not just
  // refused.
  for (const auto& c : cases)
    EXPECT_EQ(Post(c.url, c.form), std::string(R"({"status":"FAIL","message":")") + c.message + "\"}") << c.name;
  // These are the places the paths would reach if they were followed: "/../outside" from the store
  // is a folder beside it, and "/../" with the filename x is a file beside it.
  EXPECT_FALSE(fs::exists(dir.path() / "outside"));
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
  // The case without a user names the valid path /docs, so an empty store also shows that the
  // fields are checked before a folder is made.
  EXPECT_TRUE(fs::is_empty(dir.path() / "store"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "store.incoming")) << "refused parts are not kept";
}

TEST_F(FakeEcmServerTest, ScriptedRedirectsAndTheRequestLog) {
  std::string error;
  // The first two requests are redirected and the third gets the normal answer.
  ASSERT_TRUE(server->SetFaults(R"({"rules":[{"action":"regfol","redirect":"chain","times":2}]})", error)) << error;
  // Post passes no -L, so curl does not follow the redirect. The test posts to each hop itself and
  // asks for the head, where Location stands.
  const std::string first = Post(server->RegfolUrl(), {"user=u", "userId=u", "path=/a"}, true);
  EXPECT_NE(first.find("302"), std::string::npos) << first;
  EXPECT_NE(first.find("Location: " + server->RegfolUrl() + "?hop=1"), std::string::npos) << first;
  const std::string second = Post(server->RegfolUrl() + "?hop=1", {"user=u", "userId=u", "path=/a"}, true);
  EXPECT_NE(second.find("Location: " + server->RegfolUrl() + "?hop=2"), std::string::npos) << second;
  // The ID is still F1, so the two redirected requests for the same path used up none.
  EXPECT_EQ(Post(server->RegfolUrl() + "?hop=2", {"user=u", "userId=u", "path=/a"}),
            R"({"status":"SUCCESS","data":{"folderId":"F1"}})");
  EXPECT_TRUE(server->FolderId("/a") == "F1");

  const std::string log = ReadFile(dir.path() / "requests.log");
  // Each request writes one line, whether it was redirected or answered.
  EXPECT_EQ(Count(log, "\n"), 3u) << log;
  EXPECT_EQ(Count(log, R"("action":"regfol")"), 3u) << log;
  EXPECT_NE(log.find(R"("status":302)"), std::string::npos) << log;
}

TEST_F(FakeEcmServerTest, ListsFoldersAndDocumentsInPagesAndServesDocumentRanges) {
  const fs::path store = dir.path() / "store";
  // The tree is written straight to disk, so no folder or document has an ID until it is
  // registered or listed.
  fs::create_directories(store / "docs" / "a" / "deep");
  fs::create_directories(store / "docs" / "b");
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('A' + i % 23);
  WriteFile(store / "docs" / "x.bin", bytes);
  WriteFile(store / "docs" / "y.txt", "why");
  WriteFile(store / "docs" / "z.txt", "zed");
  // Registering /docs first gives it F1; the listing below then numbers its sub-folders F2 and F3
  // in name order.
  const std::string docs = server->RegisterFolder("/docs");
  EXPECT_EQ(docs, "F1");

  // childrenCount counts sub-folders: a holds deep and has 1, b is empty and has 0.
  EXPECT_EQ(Post(server->FolderListUrl(), {"user=alice", "folder=" + docs}),
            R"({"status":"SUCCESS","data":{"folders":[)"
            R"({"folderPath":"/docs/a","name":"a","folderId":"F2","parentId":"F1","childrenCount":1},)"
            R"({"folderPath":"/docs/b","name":"b","folderId":"F3","parentId":"F1","childrenCount":0}]}})");
  // A folder without sub-folders answers the exact message.
  EXPECT_EQ(Post(server->FolderListUrl(), {"user=alice", "folder=F3"}),
            std::string(R"({"status":"FAIL","message":")") + "\xEC\xA1\xB0\xED\x9A\x8C \xEA\xB0\x80\xEB\x8A\xA5\xED\x95\x9C "
            "\xED\x8F\xB4\xEB\x8D\x94\xEA\xB0\x80 \xEC\x97\x86\xEC\x8A\xB5\xEB\x8B\x88\xEB\x8B\xA4.\\n\"}");
  EXPECT_EQ(Post(server->FolderListUrl(), {"user=alice", "folder=F99"}), R"({"status":"FAIL","message":"unknown folder"})");
  EXPECT_EQ(Post(server->FolderListUrl(), {"folder=F1"}), R"({"status":"FAIL","message":"user is missing"})");

  const std::string base = server->BaseUrl();
  // Three documents at two a page: x.bin and y.txt on page 1, z.txt on page 2. Only documents are
  // listed, not the folders a and b beside them.
  EXPECT_EQ(Post(server->FileListUrl(), {"user=alice", "folder=F1", "pgsz=2", "pgno=1"}),
            R"({"status":"SUCCESS","data":{"files":[)"
            R"({"downloadUrl":")" + base + R"(/files/E1/DOCE1/alice","name":"x.bin","docId":"DOCE1","fileId":"E1","contentSize":1000},)"
            R"({"downloadUrl":")" + base + R"(/files/E2/DOCE2/alice","name":"y.txt","docId":"DOCE2","fileId":"E2","contentSize":3}]}})");
  EXPECT_EQ(Post(server->FileListUrl(), {"user=alice", "folder=F1", "pgsz=2", "pgno=2"}),
            R"({"status":"SUCCESS","data":{"files":[)"
            R"({"downloadUrl":")" + base + R"(/files/E3/DOCE3/alice","name":"z.txt","docId":"DOCE3","fileId":"E3","contentSize":3}]}})");
  // A page past the end is a SUCCESS with an empty list, while a page size of 0 is refused.
  EXPECT_EQ(Post(server->FileListUrl(), {"user=alice", "folder=F1", "pgsz=2", "pgno=3"}),
            R"({"status":"SUCCESS","data":{"files":[]}})");
  EXPECT_EQ(Post(server->FileListUrl(), {"user=alice", "folder=F1", "pgsz=0", "pgno=1"}),
            R"({"status":"FAIL","message":"bad page"})");
  // A document that was already listed keeps its ID; registering it again makes no new one.
  EXPECT_EQ(server->RegisterFile("/docs/x.bin"), "E1");

  // With -i the head comes before the body, so the callers cut the output four characters after
  // the start of the first blank line.
  auto get = [&](const std::string& path, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-s", "-S", "-i"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(base + path);
    const ProcessResult result = RunProcess("/usr/bin/curl", args);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
  };
  const std::string whole = get("/files/E1/DOCE1/alice", {});
  EXPECT_NE(whole.find("HTTP/1.1 200"), std::string::npos) << whole;
  EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), bytes);
  // Both ends of a range are included: 10-19 is ten bytes, the same as substr(10, 10).
  const std::string part = get("/orgfiles/E1/DOCE1", {"-H", "Range: bytes=10-19"});
  EXPECT_NE(part.find("HTTP/1.1 206"), std::string::npos) << part;
  EXPECT_NE(part.find("Content-Range: bytes 10-19/1000"), std::string::npos) << part;
  EXPECT_EQ(part.substr(part.find("\r\n\r\n") + 4), bytes.substr(10, 10));
  // An open range runs to the end, here the last 10 of 1000 bytes. The document is found by E1
  // alone; the x after it is not held against the request.
  const std::string tail = get("/files/E1/x", {"-H", "Range: bytes=990-"});
  EXPECT_EQ(tail.substr(tail.find("\r\n\r\n") + 4), bytes.substr(990));
  // The last valid offset is 999, so a range starting at 1000 cannot be met.
  EXPECT_NE(get("/files/E1/x", {"-H", "Range: bytes=1000-1001"}).find("HTTP/1.1 416"), std::string::npos);
  EXPECT_NE(get("/files/E77/x", {}).find("HTTP/1.1 404"), std::string::npos);
  const auto originals = server->Requests("orgfile");
  ASSERT_EQ(originals.size(), 1u);
  EXPECT_EQ(originals[0].status, 206);
  EXPECT_EQ(originals[0].Header("Range"), "bytes=10-19");
  // The four are the whole document, the open range, the 416 and the 404: refused requests are
  // recorded too, and those for originals are kept under an action of their own.
  EXPECT_EQ(server->Requests("file").size(), 4u);
}

TEST(FakeEcmServerProgram, RefusesToStartWithoutAStoreOrWithABadScript) {
  TempDir dir;
  const fs::path program = BinDir() / "fake_ecm_server";
  EXPECT_EQ(RunProcess(program, {}).exitCode, 2);
  WriteFile(dir.path() / "faults.json", "not json");
  // The store is given this time, so only the script can be the cause of the exit.
  const ProcessResult bad =
      RunProcess(program, {"--store", (dir.path() / "store").string(), "--faults", (dir.path() / "faults.json").string()});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.output.find("bad fault script"), std::string::npos) << bad.output;
}

TEST(FakeEcmServerProgram, ServesItsStoreAndEndsOnSigterm) {
  TempDir dir;
  // The port is chosen here because curl needs the address before the program has started.
  const std::string port = std::to_string(FreePort());
  const std::string url = "http://127.0.0.1:" + port + "/ecm/regfol";
  // The program in the background; curl tries for at most ten seconds
  // until it answers; then SIGTERM, and the program's exit status.
  const std::string script = "\"$0\" --store \"$1\" --port " + port + " >/dev/null & pid=$!; i=0; " +
                             "until curl -s -S -F user=u -F userId=u -F path=/made " + url +
                             " 2>/dev/null; do i=$((i+1)); [ $i -lt 100 ] || break; sleep 0.1; done; " +
                             "echo; kill -TERM $pid; wait $pid; echo \"exit=$?\"";
  // The arguments after the script become $0 and $1, so the two paths are passed as they are and
  // need no escaping inside the script text.
  const ProcessResult result = RunProcess(
      "/bin/sh", {"-c", script, (BinDir() / "fake_ecm_server").string(), (dir.path() / "store").string()});
  EXPECT_NE(result.output.find(R"({"status":"SUCCESS","data":{"folderId":"F1"}})"), std::string::npos)
      << result.output;
  // The status comes from wait. A process killed by an unhandled SIGTERM would show as 143 (128 +
  // 15), so 0 means the program ended by itself.
  EXPECT_NE(result.output.find("exit=0"), std::string::npos) << result.output;
  EXPECT_TRUE(fs::is_directory(dir.path() / "store" / "made"));
}

}  // namespace
