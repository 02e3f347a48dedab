// The routing of the tray's answers to what waits for them, on the pending
// store alone (the sessions over real TLS are in WebsocketTrayClientTest).
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "common/CryptoHelper.h"
#include "common/StringConvert.h"
#include "tests/tray/TrayRecorders.h"
#include "tray/TrayAnswerDispatch.h"

using velo::test::RecordingForwarder;
using velo::test::RecordingHttpConnection;
using velo::test::RecordingPageSession;
using velo::test::RecordingResumeReceiver;


namespace {

class TrayAnswerDispatchTest : public ::testing::Test {
 protected:
  // The resume receiver and the forwarder are registered through free functions, not on the
  // dispatcher, so a registration would outlast the test that made it. Clearing both lets the next
  // test start with none.
  void TearDown() override {
    SetTrayResumeReceiver(nullptr);
    SetTrayDispatchForwarder(nullptr);
  }
  std::string Logged() const {
    std::string all;
    for (const std::string& line : logged) all += line + "\n";
    return all;
  }

  // Declared before the dispatcher, whose callbacks append to it: members are destroyed in reverse
  // order, so the dispatcher goes first and never holds callbacks to a dead vector.
  std::vector<std::string> logged;
  // Both log callbacks fill the same list, so a search of Logged() covers whichever of the two a
  // message went through.
  CTrayAnswerDispatch dispatch{[this](const std::string& line) { logged.push_back(line); },
                               [this](const std::string& line) { logged.push_back(line); }};
};

// Each answer for a uuid a page session waits on, and the reply it gets.
TEST_F(TrayAnswerDispatchTest, PageSessionRepliesByAction) {
  // Only the first "#" separates: "u#a#b\"c" yields the payload a#b"c, whose quote is escaped
  // again in the JSON reply. An empty payload is judged by action: it is a failure for
  // getDownloadPath, but a success with an empty value for addLocalFiles.
  struct Case {
    std::string action, payload, reply;
  } cases[] = {
      {"showDropZone", "true", R"({"uuid":"u","action":"showDropZone","result":{"success":true}})"},
      {"showDropZone", "false", R"({"uuid":"u","action":"showDropZone","result":{"success":false}})"},
      {"openFileDialog", "/home/a/b.txt",
       R"({"uuid":"u","action":"openFileDialog","result":{"success":true,"value":"/home/a/b.txt"}})"},
      {"openFileDialog", "a#b\"c", R"({"uuid":"u","action":"openFileDialog","result":{"success":true,"value":"a#b\"c"}})"},
      {"getDownloadPath", "", R"({"uuid":"u","action":"getDownloadPath","result":{"success":false}})"},
      {"getDownloadPath", "/dl",
       R"({"uuid":"u","action":"getDownloadPath","result":{"success":true,"value":{"path":"/dl"}}})"},
      {"addLocalFiles", "", R"({"uuid":"u","action":"addLocalFiles","result":{"success":true,"value":""}})"},
  };
  // All cases share one dispatcher and the uuid "u". That works because an answered entry leaves,
  // and it also shows that nothing of one case reaches the page of the next.
  for (const Case& c : cases) {
    const auto page = boost::make_shared<RecordingPageSession>();
    dispatch.AddPendingRequest(L"u", c.action, page);
    dispatch.Dispatch("u#" + c.payload);
    ASSERT_EQ(page->Texts().size(), 1u) << c.action << " " << c.payload;
    EXPECT_EQ(page->Texts()[0], c.reply);
    EXPECT_EQ(dispatch.GetPendingAction("u"), "") << "answered entries leave";
  }
}

TEST_F(TrayAnswerDispatchTest, ParkedRequestGetsThePayloadOnce) {
  const auto http = boost::make_shared<RecordingHttpConnection>();
  dispatch.AddPendingHttpRequest(L"h", "addLocalFiles", http);
  // A flag answer is not for a parked connection: it stays.
  dispatch.Dispatch("h#false");
  // The request is checked to be still parked as well as unanswered, since the path sent next can
  // only be delivered if the "false" left the entry in place.
  EXPECT_TRUE(http->Texts().empty());
  EXPECT_TRUE(dispatch.ExistPendingHttpRequest("h"));
  dispatch.Dispatch("h#/a/b");
  ASSERT_EQ(http->Texts().size(), 1u);
  // The recorder notes status and body as "status|body", so the payload must arrive bare, without
  // the JSON wrapping a page session gets.
  EXPECT_EQ(http->Texts()[0], "200|/a/b");
  EXPECT_FALSE(dispatch.ExistPendingHttpRequest("h"));
}

TEST_F(TrayAnswerDispatchTest, EntriesWithoutWaiterStayAndStrayAnswersAreDropped) {
  // A null session marks a request no page waits for. Its answer has no one to go to, and the
  // entry stays under its action.
  dispatch.AddPendingRequest(L"service", "someAction", nullptr);
  dispatch.Dispatch("service#true");
  EXPECT_EQ(dispatch.GetPendingAction("service"), "someAction");
  dispatch.Dispatch("unknown#payload-text");
  dispatch.Dispatch("no-hash-secret");
  dispatch.Dispatch("");
  // A large text of separators alone: the uuid before the first "#" is empty and the payload is
  // all the rest. It must be dropped like any other stray answer.
  dispatch.Dispatch(std::string(1 << 20, '#'));
  const std::string log = Logged();
  // The log gives sizes in place of contents: 12 bytes is "payload-text" without its uuid, while
  // 14 bytes is the whole of "no-hash-secret", as nothing could be split off there.
  EXPECT_NE(log.find("uuid unknown not waited for (12 bytes)"), std::string::npos) << log;
  EXPECT_NE(log.find("no \"#\" (14 bytes)"), std::string::npos) << log;
  EXPECT_EQ(log.find("payload-text"), std::string::npos) << "payloads are never logged";
  EXPECT_EQ(log.find("secret"), std::string::npos);
  // A later entry replaces the earlier one; removal leaves the HTTP map.
  const auto page = boost::make_shared<RecordingPageSession>();
  dispatch.AddPendingRequest(L"service", "showDropZone", page);
  dispatch.AddPendingHttpRequest(L"service", "addLocalFiles", boost::make_shared<RecordingHttpConnection>());
  dispatch.RemovePendingRequest(L"service");
  EXPECT_TRUE(dispatch.ExistPendingHttpRequest("service"));
  // The same uuid may stand in both stores. With the session entry removed, the action is found
  // through the parked request, so GetPendingAction has to look in both.
  EXPECT_EQ(dispatch.GetPendingAction("service"), "addLocalFiles");
}

// An account keeps at most kMaxWaitingPages pages waiting for its tray,
// parked HTTP requests and page sessions together; a page that went away
// frees its place, and the tray's own requests are not counted.
TEST_F(TrayAnswerDispatchTest, WaitingPagesAreBoundedPerTray) {
  // The loop puts even numbers into page sessions and odd ones into parked requests, so the bound
  // is reached only if both kinds are counted together. It must be at least 2, or parked.back()
  // below would have no element.
  constexpr size_t kBound = CTrayAnswerDispatch::kMaxWaitingPages;
  std::vector<boost::shared_ptr<RecordingPageSession>> pages;
  std::vector<boost::shared_ptr<RecordingHttpConnection>> parked;
  for (size_t i = 0; i < kBound; ++i) {
    if (i % 2 == 0) {
      pages.push_back(boost::make_shared<RecordingPageSession>());
      EXPECT_TRUE(dispatch.AddPendingRequest(L"p" + std::to_wstring(i), "openFileDialog", pages.back())) << i;
    } else {
      parked.push_back(boost::make_shared<RecordingHttpConnection>());
      EXPECT_TRUE(dispatch.AddPendingHttpRequest(L"p" + std::to_wstring(i), "openFileDialog", parked.back())) << i;
    }
  }
  EXPECT_TRUE(dispatch.AddPendingRequest(L"service", "fileSearchV1", nullptr)) << "the tray's own";
  EXPECT_FALSE(dispatch.AddPendingRequest(L"one more", "openFileDialog", boost::make_shared<RecordingPageSession>()));
  EXPECT_FALSE(dispatch.AddPendingHttpRequest(L"one more", "openFileDialog", boost::make_shared<RecordingHttpConnection>()));
  // A refused request leaves no entry behind, so a late answer for that id would find nothing
  // waiting.
  EXPECT_EQ(dispatch.GetPendingAction("one more"), "");
  // A page waiting already may wait anew under its id.
  EXPECT_TRUE(dispatch.AddPendingRequest(L"p0", "openFileDialog", pages.front()));
  // A session that ended, and a parked request answered as failed, leave.
  pages.back()->gone = true;
  // Two places are free now, one of each kind. The two "next" entries fill them although they
  // share an id, which brings the count back to the bound, and "last" is refused.
  parked.back()->Fail();
  EXPECT_TRUE(dispatch.AddPendingRequest(L"next", "openFileDialog", boost::make_shared<RecordingPageSession>()));
  EXPECT_TRUE(dispatch.AddPendingHttpRequest(L"next", "openFileDialog", boost::make_shared<RecordingHttpConnection>()));
  EXPECT_FALSE(dispatch.AddPendingRequest(L"last", "openFileDialog", boost::make_shared<RecordingPageSession>()));
  EXPECT_TRUE(pages.back()->Texts().empty()) << "a page that went is not written to";
}

TEST_F(TrayAnswerDispatchTest, ResumeAnswerGoesToTheReceiver) {
  const auto receiver = boost::make_shared<RecordingResumeReceiver>();
  SetTrayResumeReceiver(receiver);
  dispatch.AddPendingRequest(L"r", "openAskResumeDialog", nullptr);
  // The text is cut twice only: "r" is the uuid, "transfer-7" the first argument, and "resume#now"
  // stays whole with its own "#". The recorder joins the two arguments with "|".
  dispatch.Dispatch("r#transfer-7#resume#now");
  EXPECT_EQ(receiver->Texts(), std::vector<std::string>{"transfer-7|resume#now"});
  // Unlike the entry without a waiter above, this one leaves, although it too was added with a
  // null session: handing the answer to the receiver counts as answering it.
  EXPECT_EQ(dispatch.GetPendingAction("r"), "");
}

TEST_F(TrayAnswerDispatchTest, SearchResultsAreForwardedEncrypted) {
  CryptoPP::RSA::PrivateKey privateKey;
  const auto forwarder = velo::test::RegisterKeyedForwarder(&privateKey);
  ASSERT_TRUE(forwarder);
  const auto http = boost::make_shared<RecordingHttpConnection>();
  dispatch.AddPendingRequest(L"s1", "fileSearchV1", nullptr);
  dispatch.AddPendingRequest(L"s2", "fileSearchV2", nullptr);
  // "s2" is registered in both stores while "s1" has no parked connection. This difference alone
  // decides what happens at their "finish" messages.
  dispatch.AddPendingHttpRequest(L"s2", "fileSearchV2", http);
  dispatch.AddPendingRequest(L"m", "insertDirectoryMonitor", nullptr);

  // Search answers carry a state between uuid and data. A "running" part is forwarded just as a
  // "finish" is, but only the latter ends anything. For the monitor message the middle field "x"
  // is dropped and only the text behind it is forwarded.
  dispatch.Dispatch("s1#running#part-1");
  dispatch.Dispatch("s1#finish#data");
  dispatch.Dispatch("s2#finish#listing");
  dispatch.Dispatch("m#x#monitor-secret");
  const std::vector<std::string> written = forwarder->written.Texts();
  ASSERT_EQ(written.size(), 4u);
  const std::string plain[] = {"part-1", "data", "listing", "monitor-secret"};
  // One uuid for each forwarded text, in the order of the Dispatch calls. Decrypting needs the
  // uuid belonging to the text, so a new Dispatch above needs its entry at the same index in both
  // arrays.
  const std::string uuids[] = {"s1", "s1", "s2", "m"};
  for (size_t i = 0; i < written.size(); ++i)
    EXPECT_EQ(velo::test::DecryptForwarded(written[i], uuids[i], privateKey), plain[i]) << written[i];
  // A finished search: the parked connection gets the data, else the remote
  // command ends. The entries stay for later messages.
  EXPECT_EQ(forwarder->removed.Texts(), std::vector<std::string>{"s1"});
  ASSERT_EQ(http->Texts().size(), 1u);
  EXPECT_EQ(http->Texts()[0], "200|listing");
  EXPECT_EQ(dispatch.GetPendingAction("s1"), "fileSearchV1");
  const std::string log = Logged();
  // The search is for "#data" with its separator, because the bare word could also match a log
  // line's own wording.
  for (const char* secret : {"part-1", "#data", "listing", "monitor-secret"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
}

TEST_F(TrayAnswerDispatchTest, WithoutUsableKeyTheErrorIsForwarded) {
  // A default-constructed public key has no modulus, so nothing can be encrypted with it. The
  // remote side is then told the uuid and the error, and the search data is not sent in the clear.
  const auto forwarder = boost::make_shared<RecordingForwarder>(true, CryptoPP::RSA::PublicKey());
  SetTrayDispatchForwarder(forwarder);
  dispatch.AddPendingRequest(L"s1", "fileSearchV1", nullptr);
  dispatch.Dispatch("s1#finish#data");
  EXPECT_EQ(forwarder->written.Texts(), std::vector<std::string>{R"({"uuid":"s1","error":"invalid key"})"});
  // Without a dispatch session it is asked to connect; the text is dropped.
  const auto offline = boost::make_shared<RecordingForwarder>(false, CryptoPP::RSA::PublicKey());
  // This replaces the forwarder registered before. The entry for "s1" is still pending, since a
  // finished search keeps it, so the same message reaches the new forwarder without being
  // registered again.
  SetTrayDispatchForwarder(offline);
  dispatch.Dispatch("s1#finish#data");
  EXPECT_EQ(offline->connects.Texts().size(), 1u);
  EXPECT_TRUE(offline->written.Texts().empty());
}

TEST_F(TrayAnswerDispatchTest, EndAllAnswersEveryWaiterOnceAsFailed) {
  const auto first = boost::make_shared<RecordingPageSession>();
  const auto second = boost::make_shared<RecordingPageSession>();
  const auto http = boost::make_shared<RecordingHttpConnection>();
  dispatch.AddPendingRequest(L"a", "showDropZone", first);
  dispatch.AddPendingRequest(L"b", "addLocalFiles", second);
  // An entry without a session is among those ended, so EndAll has to pass over a null waiter
  // rather than answer it.
  dispatch.AddPendingRequest(L"c", "fileSearchV1", nullptr);
  dispatch.AddPendingHttpRequest(L"d", "addLocalFiles", http);
  dispatch.EndAll();
  // The second call shows that the first emptied the stores: a waiter still held would record a
  // second text and fail the comparisons below.
  dispatch.EndAll();
  EXPECT_EQ(first->Texts(),
            std::vector<std::string>{R"({"uuid":"a","action":"showDropZone","result":{"success":false}})"});
  // A failed addLocalFiles has no "value" member, which tells it from the empty but successful
  // answer of the same action.
  EXPECT_EQ(second->Texts(),
            std::vector<std::string>{R"({"uuid":"b","action":"addLocalFiles","result":{"success":false}})"});
  // A parked connection gets a 500 with an empty body, so its client is not left waiting for a
  // tray that will not answer.
  EXPECT_EQ(http->Texts(), std::vector<std::string>{"500|"});
}

}  // namespace
