// "/speedcheck": the page's speed check against the in-process fake transfer
// server, a check that fails, and how the request's time and discount meet
// the options.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "server/ReplyTexts.h"
#include "server/VeloSpeedCheckModule.h"
#include "service/VelosvcConfig.h"
#include "tests/server/MemoryConnection.h"
#include "tests/testkit/FakeServerTestSupport.h"

namespace {

using velo::test::FormBody;
using velo::test::MemoryConnection;

// A URL where nothing listens.
std::string ClosedUrl() { return "http://127.0.0.1:1/transfer"; }

// Drives the module directly over an in-memory connection, so no listening server is needed. A
// test passes in its own module and can set its options before the run and read what the request
// left in them afterwards.
class SpeedCheckRoute : public ::testing::Test {
 protected:
  // Runs one "/speedcheck" request through the module as the router does;
  // the reply written, or "<failure>" when the router would write its
  // failure reply.
  std::string Run(CVeloSpeedCheckModule& module, const std::string& action, const std::string& param) {
    // A new connection for each run keeps earlier replies out of the text returned.
    MemoryConnection connection;
    connection.uri = "/speedcheck";
    connection.headers["Content-Type"] = "multipart/form-data; boundary=B0undary";
    connection.body = FormBody({{"_action", action}, {"_param", param}});
    // Taken from the finished body, so it has to follow the line that builds it.
    connection.headers["Content-Length"] = std::to_string(connection.body.size());
    // Process runs only when Parse accepted the request. Both refusals give the same marker, so a
    // test cannot tell which step refused.
    if (!module.Parse(connection) || !module.Process(connection)) return "<failure>";
    return connection.written;
  }

  velo::test::ScopedVeloRoot root_;
};

// Names two URLs, the fake server first and one where nothing listens second, and expects the
// check to succeed with its result kept for the first alone.
TEST_F(SpeedCheckRoute, AnUploadCheckAnswersTheSpeedAndCanStoreIt) {
  velo::test::ServerUnderTest peer;
  const std::string url = peer.server->url();
  CVeloSpeedCheckModule module(nullptr);
  const std::string reply =
      Run(module, "uploadSpeedCheck",
          R"({"action":"uploadSpeedCheck","url":[")" + url + R"(",")" + ClosedUrl() +
              R"("],"sessionCount":2,"speedCheckTime":800,"isSave":true})");
  // Searching backwards from position 0 can match only at the start, so this tests the status line
  // as a prefix.
  ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  rapidjson::Document answer;
  answer.Parse(reply.substr(reply.find("\r\n\r\n") + 4).c_str());
  ASSERT_TRUE(answer.IsObject()) << reply;
  ASSERT_EQ(answer.MemberCount(), 3u) << reply;
  // Walks the members in the order written, so the order of the names is checked along with the
  // values.
  auto member = answer.MemberBegin();
  EXPECT_STREQ(member->name.GetString(), "mbytePerSecond");
  const double mbyte = member->value.GetDouble();
  EXPECT_GT(mbyte, 0);
  ++member;
  EXPECT_STREQ(member->name.GetString(), "mbitePerSecond");
  EXPECT_GT(member->value.GetDouble(), 0);
  ++member;
  EXPECT_STREQ(member->name.GetString(), "responseTime");
  EXPECT_TRUE(member->value.IsInt());
  // Stored under the first URL, in bytes per second.
  const auto config = CVelosvcConfig::GetInstance();
  // The map belongs to the shared configuration, so it is read under its lock.
  boost::shared_lock<boost::shared_mutex> lock(config->speedByUrlMutex);
  // Has to be an assertion that ends the test: the index operator below would insert a missing
  // entry, which is a write under a lock taken only for reading.
  ASSERT_EQ(config->speedByUrl.count(Utf8ToWide(url)), 1u);
  // The answer's number text is read back here, so the last unit may differ.
  EXPECT_NEAR(static_cast<double>(config->speedByUrl[Utf8ToWide(url)]), mbyte * 1024 * 1024, 2.0);
  EXPECT_EQ(config->speedByUrl.count(Utf8ToWide(ClosedUrl())), 0u);
}

// Tells three outcomes apart: a check that ran and failed answers a success reply whose value is
// false, mismatched actions answer an empty body, and a request that cannot be used is left to the
// router. Each request gets its own module, so nothing set by one reaches the next.
TEST_F(SpeedCheckRoute, FailedChecksAndBadRequests) {
  CVeloSpeedCheckModule upload(nullptr);
  // The URL is a plain string here, while the upload test above passes an array; the module takes
  // both.
  EXPECT_EQ(Run(upload, "uploadSpeedCheck", R"({"action":"uploadSpeedCheck","url":")" + ClosedUrl() + "\"}"),
            SuccessReplyText("", "{\"value\":false,\"error\":10}"));
  CVeloSpeedCheckModule download(nullptr);
  EXPECT_EQ(Run(download, "downloadSpeedCheck",
                R"({"action":"downloadSpeedCheck","url":")" + ClosedUrl() + R"(","fileSize":1000,"isStream":true})"),
            SuccessReplyText("", "{\"value\":false,\"error\":10}"));
  EXPECT_EQ(download.options->downloadType, "stream");
  CVeloSpeedCheckModule other(nullptr);
  // The form field and the JSON name different actions. That is no failure to the router, but the
  // reply has an empty body.
  EXPECT_EQ(Run(other, "uploadSpeedCheck", R"({"action":"downloadSpeedCheck"})"), SuccessReplyText("", ""))
      << "another action inside the parameters";
  CVeloSpeedCheckModule broken(nullptr);
  // Text that is not JSON and an action name the module does not know both end in the marker.
  EXPECT_EQ(Run(broken, "uploadSpeedCheck", "not json"), "<failure>");
  CVeloSpeedCheckModule unknown(nullptr);
  EXPECT_EQ(Run(unknown, "speedCheck", "{}"), "<failure>");
}

// The replies are ignored and the URL is closed, since only the values left in the module matter.
// The request's time is in milliseconds and the option in seconds: 5000 against an option of 3 or
// 5 gives 6, one second above the requested time, while an option of 10 stays.
TEST_F(SpeedCheckRoute, TheRequestsTimeAndDiscountMeetTheOptions) {
  // One row of the table: the options before the request, the request's own parameter, then the
  // time-out and discount expected after it. An option discount of -1 means none is set, so the
  // request's 50 is used; with 20 set, 20 wins. With neither, the result is 0.
  struct Case {
    const char* name;
    bool upload;
    int optionTimeout;   // seconds
    int optionDiscount;  // the direction's discount in the options
    std::string param;
    int timeout;
    int discount;
  };
  const std::string url = "\"url\":\"" + ClosedUrl() + "\"";
  const std::vector<Case> cases = {
      {"time above the time-out raises it", true, 3, -1, "\"speedCheckTime\":5000", 6, 0},
      {"a longer time-out stays", true, 10, -1, "\"speedCheckTime\":5000", 10, 0},
      {"time equal to the time-out raises it", true, 5, -1, "\"speedCheckTime\":5000", 6, 0},
      {"the options' upload discount wins", true, 2, 20, "\"discount\":50", 2, 20},
      {"without one the request's is used", true, 2, -1, "\"discount\":50", 2, 50},
      {"the download discount for downloads", false, 2, 30, "\"discount\":50", 2, 30},
      {"the request's for downloads", false, 2, -1, "\"discount\":50", 2, 50},
  };
  for (const Case& c : cases) {
    // The run changes the module's options, so a shared module would carry one row's time-out into
    // the next.
    CVeloSpeedCheckModule module(nullptr);
    // Set before the run, because the request is weighed against the options already there.
    module.options->speedCheckTimeout = c.optionTimeout;
    (c.upload ? module.options->uploadDiscount : module.options->downloadDiscount) = c.optionDiscount;
    const std::string action = c.upload ? "uploadSpeedCheck" : "downloadSpeedCheck";
    Run(module, action, "{\"action\":\"" + action + "\"," + url + "," + c.param + "}");
    EXPECT_EQ(module.options->speedCheckTimeout, c.timeout) << c.name;
    EXPECT_EQ(module.discount, c.discount) << c.name;
  }
}

}  // namespace
