#pragma once
// What an upload job's MFT reports must look like once delivered: the store
// emptied, StartTransfer first, every post answered 200, and the statuses
// ending on the completion of all the job's bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/transfer/FakeMftServer.h"
#include "tests/store/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace velo::test {

// Waits until the agent's MFT store (below the data folder) is empty after
// a first delivery, then checks the delivered posts of the transfer.
// Returns the "_jsonData" of its TransferStatus posts, in order.
inline std::vector<std::string> ExpectDeliveredReports(const velo::testkit::FakeMftServer& mft,
                                                       const std::filesystem::path& data,
                                                       const std::string& transferId, size_t bytes) {
  const std::filesystem::path messages = data / "mftInfo" / "mftInfo";
  std::vector<std::string> statuses;
  // Delivered rows are deleted: the store empties once the last one went.
  EXPECT_TRUE(WaitUntil(
      [&] { return mft.RequestCount() > 0 && Sqlite3(messages, "SELECT count(*) FROM mft_main_table") == "0"; },
      std::chrono::seconds(30)));
  const auto requests = mft.Requests();
  if (requests.size() < 2) {
    ADD_FAILURE() << "only " << requests.size() << " MFT posts";
    return statuses;
  }
  EXPECT_EQ(requests.front().Field("_action"), "StartTransfer");
  EXPECT_NE(requests.front().Field("_jsonData").find("\"TransferId\":\"" + transferId + "\""), std::string::npos);
  for (const auto& r : requests) {
    EXPECT_EQ(r.answeredStatus, 200);
    if (r.Field("_action") == "TransferStatus") statuses.push_back(r.Field("_jsonData"));
  }
  if (statuses.empty()) {
    ADD_FAILURE() << "no TransferStatus post";
    return statuses;
  }
  const std::string& last = statuses.back();
  EXPECT_NE(last.find("\"TransferStatus\":\"transferComplete\""), std::string::npos) << last;
  EXPECT_NE(last.find("\"TransferBytes\":\"" + std::to_string(bytes) + "\""), std::string::npos) << last;
  EXPECT_NE(last.find("\"TransferPercent\":\"100\""), std::string::npos) << last;
  EXPECT_EQ(requests.back().Field("_jsonData"), last);
  return statuses;
}

}  // namespace velo::test
