#pragma once
// What the ECM tests share: a job of the ECM upload manager whose options
// point at a fake ECM server, its logs, and the server itself.
#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/KarmoECMUploadInfo.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "ecm/KarmoECMUploadManagerThread.h"
#include "testkit/ecm/FakeEcmServer.h"
#include "tests/common/LogTestSupport.h"
#include "tests/support/TestSupport.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"

namespace velo::test {

class EcmJob {
 public:
  explicit EcmJob(const std::string& transferId) : transferId(transferId) {
    SetLogRoot("C:\\Logs\\");
    options->transferId = transferId;
    options->basicLog = true;
    options->httpLog = true;
    options->debugLog = true;
    options->karmoECMUploadInfo = boost::make_shared<CKarmoECMUploadInfo>();
    options->karmoECMUploadInfo->user = "alice";
  }
  ~EcmJob() {
    manager.reset();
    SetLogRoot("C:\\Logs\\");
  }

  // Points the ECM settings at a server.
  void UseServer(const velo::testkit::FakeEcmServer& server) {
    options->karmoECMUploadInfo->regfolUrl = Utf8ToWide(server.RegfolUrl());
    options->karmoECMUploadInfo->authSettingUrl = Utf8ToWide(server.AuthSettingUrl());
  }
  // The manager, made at the first call from the options as they are then.
  CKarmoECMUploadManagerThread& Manager() {
    if (!manager)
      manager = boost::make_shared<CKarmoECMUploadManagerThread>(options, fileList, additionQueue, nullptr, nullptr);
    return *manager;
  }
  // A job log of one kind ("BASIC", "HTTP", "DEBUG"), empty when none.
  std::string Log(const char* kind) const {
    const std::filesystem::path file = root.path() / "Logs" / "VELOTRA" / transferId / TodayLogName(kind);
    return std::filesystem::exists(file) ? ReadFile(file) : std::string();
  }

  ScopedVeloRoot root;
  const std::string transferId;
  boost::shared_ptr<CPropertyDataBase> options = boost::make_shared<CPropertyDataBase>();
  boost::shared_ptr<CFileInfoList> fileList = boost::make_shared<CFileInfoList>();
  boost::shared_ptr<CAdditionFileInfoQueue> additionQueue = boost::make_shared<CAdditionFileInfoQueue>();
  boost::shared_ptr<CKarmoECMUploadManagerThread> manager;
};

// A started fake ECM server whose store and log lie in a folder of its own.
inline std::unique_ptr<velo::testkit::FakeEcmServer> StartEcmServer(const std::filesystem::path& folder,
                                                                    bool integerIds = false, bool tls = false) {
  velo::testkit::FakeEcmServerOptions options;
  options.storeRoot = folder / "store";
  options.logPath = folder / "requests.log";
  options.integerFolderIds = integerIds;
  options.tls = tls;
  auto server = std::make_unique<velo::testkit::FakeEcmServer>(options);
  server->Start();
  return server;
}

// The names of a request's text fields, in the order they were received.
inline std::vector<std::string> FieldNames(const velo::testkit::EcmRequest& request) {
  std::vector<std::string> names;
  for (const auto& field : request.fields) names.push_back(field.first);
  return names;
}

// The folders the job mirrors before its sessions start: the leading run
// of folder creations each followed at once by its authority request, in
// order. The run ends at the first request that breaks the pattern (a
// document) or creates a folder the run already holds: the mirroring never
// asks twice, but a session creating an empty folder's item asks again.
// The run covers exactly the first 2 x size requests.
inline std::vector<std::string> MirroredFolders(const std::vector<velo::testkit::EcmRequest>& requests) {
  std::vector<std::string> mirrored;
  for (size_t i = 0; i + 1 < requests.size() && requests[i].action == "regfol" &&
                     requests[i + 1].action == "authSetting";
       i += 2) {
    const std::string path = requests[i].Field("path");
    if (std::find(mirrored.begin(), mirrored.end(), path) != mirrored.end()) break;
    mirrored.push_back(path);
  }
  return mirrored;
}

// Every path once, and none after one of its own sub-folders.
inline void ExpectParentsFirstOncePerFolder(const std::vector<std::string>& mirrored,
                                            const std::set<std::string>& expected) {
  EXPECT_EQ(std::set<std::string>(mirrored.begin(), mirrored.end()), expected);
  EXPECT_EQ(mirrored.size(), expected.size());
  for (size_t i = 0; i < mirrored.size(); ++i)
    for (size_t j = i + 1; j < mirrored.size(); ++j)
      EXPECT_NE(mirrored[i].rfind(mirrored[j] + "/", 0), 0u) << mirrored[j] << " after its child " << mirrored[i];
}

inline size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

}  // namespace velo::test
