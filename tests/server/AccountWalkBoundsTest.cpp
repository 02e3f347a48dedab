// How much of the disk one account's page uploads may walk is bounded:
// velosvc, installed on a fresh root and running as root, takes from
// page_client running as the unprivileged user 65534 the upload of a folder
// that holds 20,000 empty folders. The walk counts the tree before it hands
// anything on, finds it larger than the account's bound and ends the job in
// "Error" at once, without a request to the transfer server; the same
// account's upload of a small folder then completes, and so does another
// account's (root's) upload of a folder of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/server/OtherAccountAgentTest.h"
#include "tests/support/TestSupport.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "transfer/upload/AccountWalkBudget.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velo::test;

namespace {

class AccountWalkBoundsTest : public OtherAccountAgentTest {
 protected:
  std::string Upload(const std::string& id, const fs::path& folder, const std::string& account) const {
    const std::string param = R"({"action":"upload","transferID":)" + JsonQuote(id) + R"(,"transferServer":)" +
                              JsonQuote(server_.server->url()) + R"(,"files":[{"filePath":)" +
                              JsonQuote(folder.string()) +
                              R"(}],"sliceSize":131072,"sessionCount":1,"attachFileSize":-1})";
    return RunPageClient({"http", std::to_string(port_), "upload", param}, account).body;
  }
  // A folder every account may read, holding three small files.
  fs::path SmallFolder(const std::string& name) const {
    const fs::path folder = SharedFolder(name);
    for (int i = 0; i < 3; ++i)
      SharedFile(folder / ("f" + std::to_string(i) + ".txt"), RandomText(1000, static_cast<unsigned>(i)));
    return folder;
  }
};

TEST_F(AccountWalkBoundsTest, AFolderLargerThanTheAccountMayWalkEndsInErrorAtOnce) {
  const fs::path huge = SharedFolder("huge");
  for (int i = 0; i < 20000; ++i) fs::create_directory(huge / std::to_string(i));
  ASSERT_GT(20000u, CAccountWalkBudget::kMaxEntriesPerAccount);
  ASSERT_TRUE(StartAgent()) << ReadFile(AgentOutput());

  ASSERT_EQ(Upload("huge", huge, kNobodyAccount), R"({"value":true})");
  // The count of the tree is quick; its bound in time is the count's.
  const std::string state = PollUploadState(port_, "huge", kNobodyAccount, CAccountWalkBudget::kMaxCountTime + 30s);
  EXPECT_NE(state.find("\"transferState\":\"Error\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"stopRetrying\":true"), std::string::npos) << state;
  for (const std::string& line : server_.LogLines())
    EXPECT_EQ(line.find("\"huge\""), std::string::npos) << "the server heard of the refused job: " << line;
  EXPECT_NE(ReadFilesEndingWith(root_.path() / "Logs", ".LOG").find("not walked: more than"), std::string::npos);

  // The refused walk holds nothing of the account's budget, and another
  // account's is its own.
  const fs::path small = SmallFolder("small");
  ASSERT_EQ(Upload("small", small, kNobodyAccount), R"({"value":true})");
  EXPECT_NE(PollUploadState(port_, "small", kNobodyAccount, 60s).find("\"Complete\""), std::string::npos);
  const fs::path roots = SmallFolder("roots");
  ASSERT_EQ(Upload("roots", roots, ""), R"({"value":true})");
  EXPECT_NE(PollUploadState(port_, "roots", "", 60s).find("\"Complete\""), std::string::npos);
  EXPECT_TRUE(ReadFile(server_.server->FilePath("roots", "", "f2.txt")) == ReadFile(roots / "f2.txt"));
}

}  // namespace
