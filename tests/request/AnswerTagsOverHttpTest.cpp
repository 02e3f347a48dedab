// Tagged answers as they really arrive: served by a peer on 127.0.0.1,
// fetched with the request object and read by the tag parser.
#include <gtest/gtest.h>

#include <string>

#include "request/AnswerTags.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"
#include "tests/request/LocalHttpServer.h"
#include "tests/request/RequestTestHelpers.h"

namespace {

using namespace velo::test;

// One served answer and what each reading step must give. `code` is compared only when
// codeReadable is set, and an empty serverHost means the tag is absent from the answer.
struct ServedAnswer {
  const char* name;
  int status;
  std::string body;  // bytes on the wire (UTF-8)
  bool found;
  bool codeReadable;
  int code;
  std::wstring serverHost;
};

TEST(AnswerTagsOverHttp, ServedAnswersParse) {
  const ServedAnswer cases[] = {
      {"server info", 200,
       "<file_code>0</file_code>\r\n<server_host>https://up.example/x</server_host>\r\n"
       "<server_id>12</server_id>",
       true, true, 0, L"https://up.example/x"},
      {"custom code wins", 200,
       "<file_code>0</file_code><file_customerrorcode>407</file_customerrorcode>", true, true, 407,
       L""},
      {"korean message", 200,
       "<file_code>3</file_code><file_custommsg>\xED\x8C\x8C\xEC\x9D\xBC</file_custommsg>", true, true,
       3, L""},
      {"non-numeric code", 200, "<file_code>abc</file_code>", true, false, 0, L""},
      {"truncated body", 200, "<file_code>0</file_co", false, false, 0, L""},
      {"html error page", 500, "<html><body>Internal Server Error</body></html>", false, false, 0,
       L""},
  };
  LocalHttpServer& server = LocalHttpServer::Shared();
  for (const auto& c : cases) {
    // The server is shared by the whole test program, so requests and the answer left by an
    // earlier case are dropped before this one sets its own.
    server.Clear();
    server.SetAnswer(c.status, c.body);
    CResponseData answer{"UTF-8", false, nullptr, nullptr};
    auto curl = NewRequest(false);
    Prepare(*curl, answer, server.Url("/transfer.jsp"));
    curl->AddFormField(true, L"_action", L"getServerInfo");
    ASSERT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_OK) << c.name;
    EXPECT_EQ(answer.GetStatusCode(), c.status) << c.name;

    AnswerTagMap tags;
    // In the truncated case the close tag breaks off, so no tag is found at all, and the code
    // below is then unreadable too.
    EXPECT_EQ(ParseAnswerTags(tags, answer.GetBody()), c.found) << c.name;
    // No row expects -1, so a call that reports success without setting the code is caught, even
    // where 0 is expected.
    int code = -1;
    std::wstring error;
    EXPECT_EQ(GetAnswerCode(tags, code, error), c.codeReadable) << c.name;
    if (c.codeReadable) {
      EXPECT_EQ(code, c.code) << c.name;
    } else {
      EXPECT_FALSE(error.empty()) << c.name;
    }
    // This is checked for failed parses as well: a tag that is not in the map reads as an empty
    // string.
    EXPECT_EQ(GetAnswerTag(tags, L"server_host"), c.serverHost) << c.name;
  }
}

TEST(AnswerTagsOverHttp, MultiByteTextSurvivesTheTrip) {
  LocalHttpServer& server = LocalHttpServer::Shared();
  server.Clear();
  // The message mixes two characters of three UTF-8 bytes each with one of four bytes, so a
  // conversion that handles only the shorter form shows up here.
  server.SetAnswer(200, "<file_code>1</file_code><file_custommsg>\xED\x8C\x8C\xEC\x9D\xBC "
                        "\xF0\x9F\x98\x80</file_custommsg>");
  CResponseData answer{"UTF-8", false, nullptr, nullptr};
  auto curl = NewRequest(false);
  Prepare(*curl, answer, server.Url("/transfer.jsp"));
  ASSERT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_OK);
  AnswerTagMap tags;
  ASSERT_TRUE(ParseAnswerTags(tags, answer.GetBody()));
  EXPECT_EQ(GetAnswerTag(tags, L"file_custommsg"), L"\uD30C\uC77C \U0001F600");
}

}  // namespace
