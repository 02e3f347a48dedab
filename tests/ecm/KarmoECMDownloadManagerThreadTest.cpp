// Whole ECM download jobs against the fake ECM server: the chosen folders
// are listed page by page and their documents arrive byte-identical under
// the local folders the server's paths give; a failed listing keeps what it
// handed over; hostile names stay out; the originals' URLs; and the file
// list thread is always the ECM one.
#include <gtest/gtest.h>

#include <boost/pointer_cast.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ecm/CreateKarmoECMDownloadFileInfoThread.h"
#include "tests/ecm/EcmDownloadTestSupport.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;

// The job tests fill the fake server's store, push a chosen folder on the queue, run the job to
// its end and then compare its events, its file records, the local files, the server's recorded
// requests and the job log. Documents, fault scripts and the item's settings have to be in place
// before RunJob. The last test runs no job and only looks at the file list thread the manager
// creates. The search for files ending in .vtx0 shows that a finished job leaves no partial file
// behind.
bool HasPartialFiles(const fs::path& folder) {
  // The iterator throws when the folder does not exist, so a missing download folder fails the
  // test instead of counting as free of partial files.
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().extension() == ".vtx0") return true;
  return false;
}

class KarmoECMDownloadManagerThreadTest : public EcmDownloadTest {};

TEST_F(KarmoECMDownloadManagerThreadTest, AFolderOf250DocumentsArrivesWholeUnderItsLocalFolders) {
  std::map<std::string, std::string> contents;  // name -> bytes
  for (int i = 0; i < 250; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "doc%03d.bin", i);
    // A few span several slices; the rest are small.
    const size_t size = i % 50 == 7 ? 250000 + i : 100 + i * 7;
    contents[name] = Store("/root/Chosen/" + std::string(name), size, static_cast<unsigned>(i));
  }
  // An empty folder has no document to bring it into being locally, so it needs a record of its
  // own.
  StoreFolder("/root/Chosen/Empty");
  // The local path is the server path without "/root", placed below X: /root/Chosen/doc000.bin
  // becomes X/Chosen/doc000.bin.
  const auto item = Chosen("/root/Chosen", L"X", L"/root");
  queue->Push(item);
  RunJob();

  EXPECT_EQ(Events(), std::vector<std::string>{"complete"});
  // 250 documents at 100 a page take three pages of 100, 100 and 50; no fourth is asked for after
  // the short one.
  EXPECT_EQ(PagesAsked(item->rowId), (std::vector<std::string>{"1", "2", "3"}));
  for (const auto& request : server->Requests("fileList")) {
    EXPECT_EQ(request.Field("user"), kUser);
    EXPECT_EQ(request.Field("pgsz"), "100");
  }
  const auto folderLists = server->Requests("folderList");
  ASSERT_EQ(folderLists.size(), 1u) << "the empty folder has no children to ask for";
  EXPECT_EQ(folderLists[0].Field("folder"), item->rowId);
  EXPECT_EQ(folderLists[0].Field("user"), kUser);

  const auto records = Records();
  // 250 documents and the one empty folder. The chosen folder itself gets no record.
  ASSERT_EQ(records.size(), 251u);
  int folders = 0;
  for (const auto& [path, record] : records) folders += record->IsFolder() ? 1 : 0;
  EXPECT_EQ(folders, 1);
  ASSERT_TRUE(records.count("X/Chosen/Empty"));
  EXPECT_TRUE(records.at("X/Chosen/Empty")->IsFolder());
  EXPECT_TRUE(fs::is_directory(downloads / "X" / "Chosen" / "Empty"));

  for (const auto& [name, bytes] : contents) {
    SCOPED_TRACE(name);
    const fs::path target = downloads / "X" / "Chosen" / name;
    ASSERT_TRUE(fs::exists(target));
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing both files in full.
    EXPECT_TRUE(ReadFile(target) == bytes);
    const auto& record = records.at("X/Chosen/" + name);
    // Registering a listed document again returns the ID it already has, so this compares the
    // record with the ID from the listing.
    EXPECT_EQ(record->GetUniqueId(), server->RegisterFile("/root/Chosen/" + name));
    EXPECT_EQ(record->GetRowId(), record->GetUniqueId());
  }
  EXPECT_FALSE(HasPartialFiles(downloads));
  // The large documents went in ranges.
  int ranged = 0;
  for (const auto& request : server->Requests("file")) ranged += request.status == 206 ? 1 : 0;
  // Five documents are large, numbers 7, 57, 107, 157 and 207, each a little over 250000 bytes. At
  // least three ranges for each make 15.
  EXPECT_GE(ranged, 15);

  const std::string log = JobLog();
  EXPECT_NE(log.find("CCreateKarmoECMDownloadFileInfoThread - " + server->FolderListUrl() + "\tChosen\r\n"),
            std::string::npos)
      << log;
}

TEST_F(KarmoECMDownloadManagerThreadTest, AFailedFolderListKeepsTheDocumentsAlreadyHandedOver) {
  const std::string a = Store("/root/Chosen/a.txt", 1000, 1);
  const std::string b = Store("/root/Chosen/b.txt", 2000, 2);
  StoreFolder("/root/Chosen/Sub");
  // This document can be found only through Sub, and Sub only through the folder list that fails,
  // so it must get no record.
  Store("/root/Chosen/Sub/never.txt", 10, 3);
  std::string why;
  // The HTTP status is 200, so the failure lies in the body's status alone. The rule has no count
  // and holds for every folder list of the job.
  ASSERT_TRUE(server->SetFaults(
      R"({"rules":[{"action":"folderList","status":200,"body":"{\"status\":\"FAIL\",\"message\":\"busy\"}"}]})", why))
      << why;
  const auto item = Chosen("/root/Chosen", L"", L"/root");
  queue->Push(item);
  RunJob();

  EXPECT_EQ(Events(), std::vector<std::string>{"complete"}) << "a failed item is no error of the job";
  EXPECT_EQ(ReadFile(downloads / "Chosen" / "a.txt"), a);
  EXPECT_EQ(ReadFile(downloads / "Chosen" / "b.txt"), b);
  EXPECT_EQ(Records().size(), 2u);
  EXPECT_FALSE(fs::exists(downloads / "Chosen" / "Sub"));
  const std::string log = JobLog();
  EXPECT_NE(log.find("CCreateKarmoECMDownloadFileInfoThread - " + server->FolderListUrl() + "\tChosen\tFailed\r\n"),
            std::string::npos)
      << log;
}

TEST_F(KarmoECMDownloadManagerThreadTest, HostileNamesAreLeftOutAndNothingIsWrittenOutsideTheDownloadFolder) {
  const std::string fine = Store("/root/T/fine.txt", 500, 7);
  // Every scripted entry carries the URL of a real document, so a name that got through would
  // really be downloaded and written. A refusal therefore rests on the name or ID, not on a dead
  // link.
  const std::string url = server->DocumentUrl(server->RegisterFile("/root/T/fine.txt"), kUser);
  StoreFolder("/root/T/Kept");
  // A real ID, because only the first listings are scripted and the walk into Kept is answered by
  // the server itself.
  const std::string keptId = server->RegisterFolder("/root/T/Kept");
  // json and name differ where JSON needs an escape, and for the control character, which the log
  // shows as a question mark.
  struct Row {
    const char* json;  // the name as the listing's JSON writes it
    const char* name;  // as the log shows it
    const char* why;
  } rows[] = {
      {"../x", "../x", "the name holds a separator"},
      {"/etc/x", "/etc/x", "the name holds a separator"},
      {"a/b", "a/b", "the name holds a separator"},
      {"a\\\\b", "a\\b", "the name holds a separator"},
      {"..", "..", "the name is \".\" or \"..\""},
      {"C:x", "C:x", "the name has a drive form"},
      {"bell\\u0007", "bell?", "the name holds a control character"},
  };

  std::string files;
  // Gives the rows the distinct IDs H1 to H7, so none of them can be refused as a repeated ID
  // instead of for its name.
  int id = 0;
  for (const auto& row : rows)
    files += R"({"downloadUrl":")" + url + R"(","name":")" + row.json + R"(","fileId":"H)" +
             std::to_string(++id) + R"(","contentSize":500},)";
  files += R"({"downloadUrl":")" + url + R"(","name":"fine.txt","fileId":"H99","contentSize":500},)";
  // An ID that would name a path, and one met twice.
  files += R"({"downloadUrl":")" + url + R"(","name":"other.txt","fileId":"../H","contentSize":500},)";
  // Has to come after fine.txt, which takes H99 first; the later entry with the same ID is the one
  // refused.
  files += R"({"downloadUrl":")" + url + R"(","name":"again.txt","fileId":"H99","contentSize":500})";
  const std::string listing = R"({"status":"SUCCESS","data":{"files":[)" + files + "]}}";
  // Folders whose names or paths would leave the download folder, beside a
  // sound one.
  const std::string folders =
      R"({"status":"SUCCESS","data":{"folders":[)"
      R"({"folderPath":"/root/T/../../up","name":"../up","folderId":"F900","childrenCount":0},)"
      R"({"folderPath":"/root/T/../../../up","name":"up","folderId":"F901","childrenCount":0},)"
      R"({"folderPath":"/root/T/Kept","name":"Kept","folderId":")" +
      keptId + R"(","childrenCount":0}]}})";
  auto quoted = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  std::string why;
  ASSERT_TRUE(server->SetFaults(R"({"rules":[{"action":"fileList","nth":1,"status":200,"body":")" + quoted(listing) +
                                    R"("},{"action":"folderList","nth":1,"status":200,"body":")" + quoted(folders) +
                                    R"("}]})",
                                why))
      << why;
  queue->Push(Chosen("/root/T", L"", L"/root"));
  RunJob();

  EXPECT_EQ(Events(), std::vector<std::string>{"complete"});
  const auto records = Records();
  // The two are fine.txt and the folder Kept.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(ReadFile(downloads / "T" / "fine.txt"), fine);
  EXPECT_TRUE(records.count("T/Kept")) << "the sound empty folder has its entry";
  for (const auto& request : server->Requests("fileList"))
    EXPECT_TRUE(request.Field("folder") != "F900" && request.Field("folder") != "F901") << "a refused folder is not walked";

  const std::string log = JobLog();
  const std::string prefix = "CCreateKarmoECMDownloadFileInfoThread - " + server->FolderListUrl() + "\t";
  for (const auto& row : rows)
    EXPECT_NE(log.find(prefix + row.name + "\trefused\t" + row.why + "\r\n"), std::string::npos) << row.name;
  EXPECT_NE(log.find(prefix + "other.txt\trefused\tthe ID \"../H\" is not one plain name\r\n"), std::string::npos);
  EXPECT_NE(log.find(prefix + "again.txt\trefused\tthe ID H99 is listed already\r\n"), std::string::npos);
  EXPECT_NE(log.find(prefix + "../up\trefused\tthe name holds a separator\r\n"), std::string::npos);
  // The name "up" is harmless, so only the path can give this one away. Without "/root" it starts
  // in T, one level down, and goes up three, ending two levels above the download folder.
  EXPECT_NE(log.find(prefix + "up\trefused\tthe folder path \"T/../../../up\" leads out of the download folder\r\n"),
            std::string::npos)
      << log;

  // Nothing beside the download folder and the server's own.
  std::set<std::string> outside;
  // Looks only at the entries directly beside the download folder, where a name with a single ".."
  // would land.
  for (const auto& entry : fs::directory_iterator(dir.path())) outside.insert(entry.path().filename().string());
  EXPECT_EQ(outside, (std::set<std::string>{"downloads", "server"}));
  EXPECT_FALSE(fs::exists(fs::path("/etc/x")));
  EXPECT_FALSE(HasPartialFiles(downloads));
}

TEST_F(KarmoECMDownloadManagerThreadTest, OriginalsAreFetchedFromTheirOwnUrlsWithoutTheUser) {
  const std::string bytes = Store("/root/O/scan.pdf", 150000, 9);
  auto item = Chosen("/root/O", L"", L"/root");
  // Set before the job runs, since it decides which URLs the documents are fetched from.
  item->isOrigin = true;
  queue->Push(item);
  RunJob();

  EXPECT_EQ(Events(), std::vector<std::string>{"complete"});
  EXPECT_EQ(ReadFile(downloads / "O" / "scan.pdf"), bytes);
  EXPECT_TRUE(server->Requests("file").empty());
  const auto fetched = server->Requests("orgfile");
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(fetched.empty());
  const std::string id = server->RegisterFile("/root/O/scan.pdf");
  // The target ends after the document ID, whereas the normal form /files/E1/DOCE1/alice also
  // carries the user.
  for (const auto& request : fetched) EXPECT_EQ(request.target, "/orgfiles/" + id + "/DOC" + id);
}

TEST_F(KarmoECMDownloadManagerThreadTest, TheFileListThreadIsAlwaysTheEcmOne) {
  struct Case {
    const char* name;
    bool newRelay;
    const wchar_t* sliceInfoUrl;
    const char* relayTransferId;
  } cases[] = {
      {"plain options", false, L"", ""},
      {"a new relay transfer", true, L"", ""},
      {"a slice list to fetch", false, L"http://127.0.0.1:9/sliceInfo", "relay-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case's manager already has its file list thread and would refuse to create another,
    // so each case needs a new one made from the options set below.
    manager.reset();
    options->newRelayTransfer = c.newRelay;
    options->downloadSliceInfoUrl = c.sliceInfoUrl;
    options->relayTransferId = c.relayTransferId;
    ASSERT_TRUE(Manager().CreateFileInfoThread());
    const auto first = manager->GetFileInfoThread();
    // The cast gives null for any other thread type, so this checks the class as well as the
    // presence of a thread.
    EXPECT_TRUE(boost::dynamic_pointer_cast<CCreateKarmoECMDownloadFileInfoThread>(first));
    EXPECT_FALSE(manager->CreateFileInfoThread()) << "a second call";
    EXPECT_EQ(manager->GetFileInfoThread(), first) << "the first thread stays";
    // The empty queue: the thread completes the list at once.
    EXPECT_TRUE(WaitUntil([&] { return fileList->IsFileListCompleted(); }, std::chrono::seconds(20)));
    // The cases share one file list. If the flag stayed set, the next case's wait would succeed
    // before its own thread had done anything.
    fileList->SetFileListCompleted(false);
  }
}

}  // namespace
