#pragma once
// A fake KARMO document server (ECM) for tests and trials, written from the
// requests as documented, never on the agent's code (Boost.Beast, rapidjson;
// the multipart reader, request log and fault script of testkit/transfer).
// HTTP/1.1 (or HTTPS) on a loopback address, one thread per connection.
//
// Routes (POST), each answering a JSON object whose "status" is "SUCCESS"
// or "FAIL" (with a "message"):
//   /ecm/regfol       folder creation: multipart fields "user", "userId",
//                     "path" (a slash path below the store), "url". The
//                     folder and its parents are made on disk; an existing
//                     folder answers "SUCCESS" with its ID as well.
//                     Answer: {"status":"SUCCESS","data":{"folderId":"F1"}}
//                     (an integer ID with integerFolderIds).
//   /ecm/authSetting  authority setting: the body is the JSON object
//                     {"actType","folderId","userId"} (bare, or as the only
//                     field of a multipart form). Answer: {"status":
//                     "SUCCESS","data":{"status":"SUCCESS"}} for a folder ID
//                     it gave out, data.status "FAIL" otherwise.
//   /ecm/upload       document upload: multipart fields "user", "path",
//                     optional "docTitle", "isMulti", "isAvailableZipUpload"
//                     and a file part "file" whose file name names the
//                     document. The part is streamed to disk and stored as
//                     <store>/<path>/<file name> when that folder exists.
//                     Answer: {"status":"SUCCESS","data":{"document":
//                     [{"docId":"D1"}]}}.
//   /ecm/folderList   the sub-folders of a folder: multipart fields "user"
//                     and "folder" (an ID the server gave out). Answer:
//                     {"status":"SUCCESS","data":{"folders":[{"folderPath":
//                     "/docs/a","name":"a","folderId":"F2","parentId":"F1",
//                     "childrenCount":0}]}}, in name order; a folder without
//                     sub-folders answers {"status":"FAIL","message":
//                     kNoFoldersMessage}.
//   /ecm/fileList     one page of a folder's documents: fields "user",
//                     "folder", "pgsz" and "pgno" (from 1). Answer: {"status":
//                     "SUCCESS","data":{"files":[{"downloadUrl":
//                     "<base>/files/E1/DOCE1/<user>","name":"a.txt","docId":
//                     "DOCE1","fileId":"E1","contentSize":12}]}}, in name
//                     order; a page past the end lists none.
// And (GET) the documents themselves, whole or by one "Range: bytes=a-b"
// (206 with Content-Range; 416 past the end), streamed from the store:
//   /files/<fileId>/...     the document as listed ("file")
//   /orgfiles/<fileId>/...  its original ("orgfile"; the same bytes here)
// Folder and file IDs are "F<n>" and "E<n>" (integers with
// integerFolderIds), given out once per path.
// Paths holding "." or ".." components, and file names holding a slash,
// are refused: nothing is ever written outside the store.
//
// Faults in the fault script's form (testkit/transfer/FaultScript.h),
// matched by the route's action name ("regfol", "authSetting", "upload"):
// "status" + "body" (any answer, a non-JSON body too), "customErrorCode"
// with "customMsg" ({"status":"FAIL","code":n,"message":...}), "tags"
// (members of the normal answer's "data" replaced by these texts),
// "redirect" ("self", "chain": a new URL each hop, or a URL) with
// "redirectStatus", "delayMs", "stall", "closeAfterRequestBytes" and
// "resetAfterRequestBytes". Every request is written to the JSON-line log
// before it is answered and kept in memory.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "testkit/peer/ThreadedListener.h"

namespace velo::testkit {

struct FakeEcmServerOptions {
  std::string bindAddress = "127.0.0.1";
  uint16_t port = 0;                // 0: a free port
  std::filesystem::path storeRoot;  // folders and documents (required)
  std::filesystem::path logPath;    // empty: no log file
  bool integerFolderIds = false;    // folder IDs as JSON numbers
  // TLS with a self-signed certificate for 127.0.0.1 and localhost (which
  // is also the authority a client trusts).
  bool tls = false;
};

// One request as received and answered.
struct EcmRequest {
  // "regfol", "authSetting", "upload", "folderList", "fileList", "file",
  // "orgfile", or "" for an unknown route
  std::string action;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in received order
  std::vector<std::pair<std::string, std::string>> fields;   // text fields in received order
  std::string body;                                           // a body that is no form
  std::vector<std::pair<std::string, uint64_t>> files;        // file parts: file name, bytes
  int status = 0;       // 0 when no answer went out
  std::string answer;   // the answer body
  std::string outcome;  // "answered", "cut", "reset", "closed", "stalled"

  // The last value of a field, empty when absent.
  std::string Field(const std::string& name) const;
  bool HasField(const std::string& name) const;
  // The first header of that name (any case), empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct EcmAuthority {
  std::string actType, folderId, userId;
};

class FakeEcmServer {
 public:
  explicit FakeEcmServer(FakeEcmServerOptions options);
  ~FakeEcmServer();
  FakeEcmServer(const FakeEcmServer&) = delete;
  FakeEcmServer& operator=(const FakeEcmServer&) = delete;

  // Binds and listens; throws std::runtime_error when it cannot.
  void Start();
  // Stops accepting, closes every connection and joins every thread.
  void Stop();

  uint16_t port() const { return port_; }
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>" (https with TLS)
  // The certificate (PEM) a client trusts with TLS; empty without.
  const std::string& certificatePem() const { return certificatePem_; }
  std::string RegfolUrl() const { return BaseUrl() + "/ecm/regfol"; }
  std::string AuthSettingUrl() const { return BaseUrl() + "/ecm/authSetting"; }
  std::string UploadUrl() const { return BaseUrl() + "/ecm/upload"; }
  std::string FolderListUrl() const { return BaseUrl() + "/ecm/folderList"; }
  std::string FileListUrl() const { return BaseUrl() + "/ecm/fileList"; }

  // The folder list's failure message for a folder without sub-folders
  // ("no folder can be listed"), its line break included.
  static constexpr char kNoFoldersMessage[] = "조회 가능한 폴더가 없습니다.\n";

  // Replaces the fault rules; false with a reason when the text is no script.
  bool SetFaults(const std::string& json, std::string& error);
  void ClearFaults();

  std::vector<EcmRequest> Requests() const;
  // The requests of one action, in order.
  std::vector<EcmRequest> Requests(const std::string& action) const;
  size_t RequestCount() const;
  // Waits until at least count requests were answered or ended; false
  // after bound.
  bool WaitForRequests(size_t count, std::chrono::milliseconds bound) const;
  // The ID given out for a folder path ("/docs/a"), empty when none.
  std::string FolderId(const std::string& path) const;
  std::vector<EcmAuthority> Authorities() const;
  // The ID of a store folder ("/docs/a"), given out now when it has none;
  // the folder is made on disk when missing. Empty for a bad path.
  std::string RegisterFolder(const std::string& path);
  // The ID of a stored document ("/docs/a/x.txt"), given out now when it
  // has none (as a listing would). Empty for a bad path.
  std::string RegisterFile(const std::string& path);
  // The URL a listing names for a document ID and user.
  std::string DocumentUrl(const std::string& fileId, const std::string& user) const {
    return BaseUrl() + "/files/" + fileId + "/DOC" + fileId + "/" + user;
  }

 private:
  struct Impl;
  class Exchange;
  void Serve(ThreadedListener::Socket& socket);
  template <class Stream>
  void ServeStream(Stream& stream, boost::asio::ip::tcp::socket& socket);
  // Waits up to ms unless the server stops; false when it stopped.
  bool Wait(uint64_t ms);
  void Record(const EcmRequest& request);
  // The folder's ID, made (with the folder on disk) when it is new.
  bool MakeFolder(const std::string& path, std::string& id, std::string& error);
  bool KnowsFolderId(const std::string& id) const;
  // The store path ("/docs/a") of a folder ID, empty when unknown.
  std::string FolderPathOf(const std::string& id) const;
  // The ID of a document path, given out now when it has none.
  std::string FileIdOf(const std::string& path);
  // The store path of a document ID, empty when unknown.
  std::string FilePathOf(const std::string& id) const;
  // Streams the document of a GET, whole or the asked range.
  template <class Stream>
  bool ServeDocument(Stream& stream, EcmRequest& request, bool keepAlive);
  std::string NewDocumentId();
  uint64_t NextIncoming();
  void AddAuthority(const EcmAuthority& authority);

  FakeEcmServerOptions options_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::string certificatePem_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;                            // mutex_
  std::vector<EcmRequest> requests_;                 // mutex_
  std::map<std::string, std::string> folderIds_;     // mutex_; path -> ID
  std::map<std::string, std::string> fileIds_;       // mutex_; path -> ID
  std::vector<EcmAuthority> authorities_;            // mutex_
  uint64_t nextFolder_ = 1, nextDocument_ = 1;       // mutex_
  uint64_t nextFile_ = 1;                            // mutex_
  uint64_t nextIncoming_ = 1;                        // mutex_
  // Last, so that its threads are gone before anything they use.
  ThreadedListener listener_;
};

}  // namespace velo::testkit
