#pragma once
// The downloads the remote transfer-command tests steer, whichever way the
// commands arrive: one file served by the fake transfer server, fetched by
// the activation manager into a target folder of the test.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "page/download/ActivateDownloadTransferThread.h"
#include "tests/page/ActivateTestSupport.h"
#include "tests/page/DownloadTestSupport.h"

namespace velo::test {

struct DownloadCommandScene {
  DownloadCommandScene(ActivateEnvironment& environment, ServerUnderTest& fakeServer, std::filesystem::path folder)
      : env(environment), server(fakeServer), served(fakeServer.root() / "serve" / "docs"), target(std::move(folder)) {
    std::filesystem::create_directories(served);
    std::filesystem::create_directories(target);
  }

  // A file of the size served by the fake server; the "param" of a download
  // command (its transferID given) that fetches it into the target folder.
  std::string DownloadParam(const std::string& id, uint64_t size) const {
    WriteFile(served / "got.bin", RandomText(size, 23));
    return R"({"transferID":)" + JsonQuote(id) + R"(,"rootpath":)" + JsonQuote(target.string()) + R"(,"files":[)" +
           FileEntry("g", server.server->baseUrl() + "/files/docs/got.bin", "got.bin", size) +
           R"(],"sliceSize":262144,"sessionCount":2})";
  }
  // Each range answer waits, so a job runs long enough to be steered.
  void SlowRanges(int delayMs) const {
    std::string why;
    ASSERT_TRUE(server.server->SetFaults(
        R"({"rules":[{"action":"rangeSlice","delayMs":)" + std::to_string(delayMs) + "}]}", why))
        << why;
  }
  // The download job of the id once its manager runs and a range was asked.
  boost::shared_ptr<CActivateDownloadTransferThread> WaitRunning(const std::string& id) const {
    boost::shared_ptr<CActivateDownloadTransferThread> thread;
    EXPECT_TRUE(WaitUntil(
        [&] { return (thread = env.manager->FindDownloadThread(id)) && thread->GetManager() && !server.LogLines().empty(); },
        std::chrono::seconds(60)));
    return thread;
  }
  // The job ended and released, its file byte-identical to the served one
  // and no partial file left. The file's arrival is waited for too: a
  // command queues the job's start, so no job may run yet when this begins.
  void ExpectArrivedWhole(const std::string& id) const {
    ASSERT_TRUE(WaitUntil(
        [&] { return std::filesystem::exists(target / "got.bin") && !env.manager->HasDownloadThread(id); },
        std::chrono::seconds(120)));
    const std::string arrived = ReadFile(target / "got.bin"), sent = ReadFile(served / "got.bin");
    EXPECT_EQ(arrived.size(), sent.size());
    EXPECT_TRUE(arrived == sent) << "differs from byte " << FirstDifference(arrived, sent);
    EXPECT_TRUE(PartialFiles(target).empty());
  }
  // A download request as a run that failed, or was paused, leaves it stored.
  void StoreDownload(const std::string& id, uint64_t size, bool stopped) const {
    const auto info = ParsedDownload(id, DownloadParam(id, size));
    ASSERT_TRUE(info);
    info->InitTransferTimes();
    info->isStopRetry = stopped;
    ASSERT_TRUE(env.store->ReplaceTransferBaseInfo(info));
  }

  ActivateEnvironment& env;
  ServerUnderTest& server;
  const std::filesystem::path served, target;
};

}  // namespace velo::test
