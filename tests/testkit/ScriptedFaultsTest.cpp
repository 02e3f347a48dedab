// Scripted answers of the fake transfer server as curl sees them: status
// pages, tagged refusals, redirects of every kind, the Nth request, the
// control route, TLS with the https-to-http redirect.
#include <gtest/gtest.h>

#include "tests/testkit/FakeServerTestSupport.h"

namespace velo::test {
namespace {

// Announces a ten-byte file. Apart from the file name the requests are alike, so the rule in force
// decides how their answers differ.
CurlForm Announce(const std::string& name = "f.bin") {
  CurlForm form;
  form.Field("_action", "getFileInfo")
      .Field("_transferId", "T-faults")
      .Field("_orig_filename", name)
      .Field("_folder", "")
      .Field("_filesize", "10");
  return form;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(FakeTransferServerFaults, ScriptedAnswersComeAsWritten) {
  ServerUnderTest s;
  const std::string url = s.server->url();
  // Kept apart from the transfer URL because the other-port case cuts it at its last colon and
  // puts a port of its own there.
  const std::string base = s.server->baseUrl();
  struct Case {
    const char* what;
    // One rule as a JSON object; the loop wraps it in the "rules" list.
    std::string rule;
    int status;
    std::string location;    // expected Location header, when any
    std::string bodyHas;     // expected part of the body
  } cases[] = {
      {"503 with its body", R"({"action":"getFileInfo","status":503,"body":"busy, come back"})", 503, "",
       "busy, come back"},
      {"redirect to itself", R"({"action":"getFileInfo","redirect":"self"})", 302, url, ""},
      {"redirect chain, first hop", R"({"action":"getFileInfo","redirect":"chain","redirectStatus":307})", 307,
       url + "?_hop=1", ""},
      {"redirect to another port", R"({"action":"*","redirectPort":4)" "1234}", 302, base.substr(0, base.rfind(':')) + ":41234/transfer", ""},
      {"redirect to a URL", R"({"action":"getFileInfo","redirect":"http://127.0.0.1:9/elsewhere"})", 302,
       "http://127.0.0.1:9/elsewhere", ""},
      {"code 7", R"({"action":"getFileInfo","code":7})", 200, "", "<file_code>7</file_code>"},
      {"code 9", R"({"action":"getFileInfo","code":9})", 200, "", "<file_code>9</file_code>"},
      {"code 11 with the server key", R"({"action":"getFileInfo","code":11})", 200, "",
       "<file_code>11</file_code><encrypt_key>MIIB"},
      {"code 11 with a scripted key", R"({"action":"getFileInfo","code":11,"encryptKey":"not a key"})", 200, "",
       "<encrypt_key>not a key</encrypt_key>"},
      {"custom refusal",
       R"({"action":"getFileInfo","customErrorCode":1500,"customMsg":"Quota","customDetail":"full","confirm":"FALSE","cancel":"True"})",
       200, "",
       "<file_code>0</file_code><file_customerrorcode>1500</file_customerrorcode><file_custommsg>Quota</file_custommsg>"
       "<file_customdetail>full</file_customdetail><file_confirm>FALSE</file_confirm><file_cancel>True</file_cancel>"},
      {"tags on the normal answer", R"({"action":"getFileInfo","tags":{"file_skip":"1","redirect_port":"8443"}})",
       200, "", "<file_skip>1</file_skip><redirect_port>8443</redirect_port>"},
  };
  for (const Case& c : cases) {
    std::string error;
    // Setting faults replaces the rules set before. Nearly all the cases match getFileInfo, so if
    // rules piled up an earlier one could answer in place of the one under test.
    ASSERT_TRUE(s.server->SetFaults("{\"rules\":[" + c.rule + "]}", error)) << c.what << ": " << error;
    // The redirect itself is the reply looked at: curl is not made to follow it, so the 302 or 307
    // and its Location can be checked.
    const HttpReply reply = PostForm(url, Announce());
    EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.raw;
    // An empty location means that the header is not checked, not that it must be missing.
    if (!c.location.empty()) {
      EXPECT_EQ(reply.Header("location"), c.location) << c.what;
    }
    // An empty bodyHas is found in any text, so the redirect cases pass here whatever their body
    // is.
    EXPECT_TRUE(Contains(reply.body, c.bodyHas)) << c.what << "\n" << reply.body;
  }
}

TEST(FakeTransferServerFaults, RulesFireOnTheirNthRequestAndFileOnly) {
  ServerUnderTest s;
  std::string error;
  // The rule counts only the requests that match both its action and its file name. The a.bin
  // request is not counted, so the second, third and fourth b.bin requests are numbers 2, 3 and 4,
  // and they get 500, 500 and 200. Were a.bin counted, the second b.bin request would be number 3
  // and the next one, number 4, would already get 200.
  ASSERT_TRUE(s.server->SetFaults(
      R"({"rules":[{"action":"getFileInfo","fileName":"b.bin","nth":[2,3],"status":500,"body":"x"}]})", error))
      << error;
  std::vector<int> statuses;
  for (const char* name : {"b.bin", "a.bin", "b.bin", "b.bin", "b.bin"})
    statuses.push_back(PostForm(s.server->url(), Announce(name)).status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 500, 500, 200}));

  // A chain walks on: each hop's URL differs from the last.
  ASSERT_TRUE(s.server->SetFaults(R"({"rules":[{"action":"getFileInfo","nth":[1,2],"redirect":"chain"}]})", error));
  // Five getFileInfo requests came before, yet this one counts as the first for the new rule: the
  // count starts again with the rules.
  const HttpReply first = PostForm(s.server->url(), Announce());
  const HttpReply second = PostForm(first.Header("location"), Announce());
  EXPECT_EQ(second.Header("location"), s.server->url() + "?_hop=2");
  // The third request is outside the rule's [1,2], so the chain ends in a normal answer even at a
  // URL that still carries a hop number.
  EXPECT_EQ(PostForm(second.Header("location"), Announce()).status, 200);
}

TEST(FakeTransferServerFaults, ProbabilityIsReproducibleFromTheSeed) {
  // Each run starts a server of its own, so the random draws begin afresh from the seed. The check
  // inside is an EXPECT because ASSERT returns without a value, which a lambda that returns a
  // string does not allow.
  auto run = [](uint64_t seed) {
    ServerUnderTest s;
    std::string error;
    EXPECT_TRUE(s.server->SetFaults("{\"seed\":" + std::to_string(seed) +
                                        R"(,"rules":[{"action":"getFileInfo","probability":0.5,"status":503}]})",
                                    error));
    // One character for each request, 'x' where the fault fired, so two runs are compared draw by
    // draw and not just by how often it fired.
    std::string pattern;
    for (int i = 0; i < 12; ++i) pattern += PostForm(s.server->url(), Announce()).status == 503 ? 'x' : '.';
    return pattern;
  };
  const std::string a = run(42);
  EXPECT_EQ(a, run(42));
  // A rule that fired every time or not at all would repeat itself too; both characters must occur
  // to show that the probability is really applied.
  EXPECT_NE(a.find('x'), std::string::npos);
  EXPECT_NE(a.find('.'), std::string::npos);
}

TEST(FakeTransferServerFaults, AnswerCutDelayAndStall) {
  ServerUnderTest s;
  std::string error;
  ASSERT_TRUE(s.server->SetFaults(R"({"rules":[{"action":"getFileInfo","nth":1,"closeAfterAnswerBytes":150}]})", error));
  // Here and below the rules have "nth":1 and are set just before the request they are for, so one
  // fault cannot reach into the next step.
  const HttpReply cut = PostForm(s.server->url(), Announce());
  EXPECT_EQ(cut.exitCode, 18) << cut.raw;  // partial file: the body ends before its Content-Length
  EXPECT_TRUE(Contains(cut.raw, "HTTP/1.1 200 OK\r\n")) << cut.raw;

  // The head with the answer's true length, then the close: no body byte.
  ASSERT_TRUE(s.server->SetFaults(R"({"rules":[{"action":"getFileInfo","nth":1,"closeBeforeBody":true}]})", error));
  const HttpReply headOnly = PostForm(s.server->url(), Announce());
  EXPECT_EQ(headOnly.exitCode, 18) << headOnly.raw;
  EXPECT_EQ(headOnly.status, 200);
  // The head must announce a body although none follows; with a length of 0 curl would take the
  // answer as complete and exit with 0.
  EXPECT_NE(headOnly.Header("content-length"), "0") << headOnly.raw;
  EXPECT_FALSE(Contains(headOnly.raw, "<file_code>")) << headOnly.raw;

  // A stalled request never gets its answer; curl gives up on its own limit.
  ASSERT_TRUE(s.server->SetFaults(R"({"rules":[{"action":"getFileInfo","nth":1,"stall":true}]})", error));
  // Curl sets no limit on the whole transfer by itself, so without --max-time the stalled request
  // would hold the test.
  const HttpReply stalled = PostForm(s.server->url(), Announce(), {"--max-time", "1"});
  EXPECT_EQ(stalled.exitCode, 28) << stalled.raw;  // operation timed out

  ASSERT_TRUE(s.server->SetFaults(R"({"rules":[{"action":"getFileInfo","nth":1,"delayMs":300}]})", error));
  // The clock starts after the rule is set, so only the request is timed. Only the lower bound is
  // checked, because a busy machine may take longer than the 300 ms. steady_clock does not jump
  // when the system time is set.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(PostForm(s.server->url(), Announce()).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

TEST(FakeTransferServerFaults, ControlRouteSetsClearsAndCounts) {
  ServerUnderTest s;
  // The control routes lie beside the transfer route on the same port, so they start from the base
  // URL.
  const std::string control = s.server->baseUrl() + "/_control/";
  const HttpReply set = Curl({"-H", "Content-Type: application/json", "--data-binary",
                              R"({"rules":[{"action":"getFileInfo","status":502}]})", control + "faults"});
  EXPECT_EQ(set.status, 200) << set.raw;
  EXPECT_EQ(PostForm(s.server->url(), Announce()).status, 502);
  // "rules" must be a list; here it is a number, and the 400 must name the field at fault.
  const HttpReply bad = Curl({"--data-binary", "{\"rules\":7}", control + "faults"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(Contains(bad.body, "rules")) << bad.body;
  // No data is given, so curl would send a GET if the method were not named.
  EXPECT_EQ(Curl({"-X", "POST", control + "faults/clear"}).status, 200);
  EXPECT_EQ(PostForm(s.server->url(), Announce()).status, 200);
  const HttpReply counters = Curl({control + "counters"});
  // Two requests: the one the fault answered with 502 and the one after the clearing. A request
  // that a rule answers still counts, and the control requests do not show up under this action.
  EXPECT_TRUE(Contains(counters.body, R"("getFileInfo":{"requests":2)")) << counters.body;
  EXPECT_TRUE(Contains(counters.body, R"("fileName":"f.bin")")) << counters.body;
}

TEST(FakeTransferServerFaults, TlsPortAndTheRedirectToPlainHttp) {
  velo::testkit::FakeTransferServerOptions options;
  options.tls = true;
  ServerUnderTest s(options);
  // With TLS on, the server listens on a second, plain port as well; the redirect below needs the
  // two to differ.
  ASSERT_NE(s.server->port(), s.server->plainPort());
  const std::string cacert = s.server->certificatePath().string();
  // Curl checks the server's certificate against this file; the usual authorities do not know it.
  const HttpReply secure = PostForm(s.server->url(), Announce(), {"--cacert", cacert});
  EXPECT_EQ(secure.status, 200) << secure.raw;
  std::string error;
  // With "nth":1 only the secure request is redirected. Without it the rule would also match the
  // request to the plain URL, which must get its 200.
  ASSERT_TRUE(s.server->SetFaults(R"({"rules":[{"action":"getFileInfo","nth":1,"redirect":"http"}]})", error));
  const HttpReply moved = PostForm(s.server->url(), Announce(), {"--cacert", cacert});
  // Put together from the plain port because url() names the TLS one.
  const std::string plainUrl = "http://127.0.0.1:" + std::to_string(s.server->plainPort()) + "/transfer";
  EXPECT_EQ(moved.Header("location"), plainUrl);
  EXPECT_EQ(PostForm(plainUrl, Announce()).status, 200);
}

}  // namespace
}  // namespace velo::test
