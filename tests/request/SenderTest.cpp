// The senders against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include "common/StringConvert.h"
#include "platform/OwnSockets.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"
#include "tests/request/LocalHttpServer.h"
#include "tests/request/RawHttpServer.h"
#include "tests/request/RequestTestHelpers.h"
#include "testkit/transfer/PeerCipher.h"

namespace {

using namespace velo::test;

// The server is one shared instance, so a test sees only its own requests because SetUp clears the
// record first. Each request object is a local of the test body and is destroyed before the
// fixture's `answer`, into which the reply is written.
class Sender : public ::testing::Test {
 protected:
  void SetUp() override { server.Clear(); }

  LocalHttpServer& server = LocalHttpServer::Shared();
  CResponseData answer{"UTF-8", false, nullptr, nullptr};

  // An ASSERT cannot be used in a function that returns a value, so a wrong count is only recorded
  // as a failure. The empty request returned for an empty list avoids calling front() on it, and
  // the checks that follow then fail instead of crashing.
  ReceivedRequest OnlyRequest() {
    auto requests = server.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? ReceivedRequest{} : requests.front();
  }
};

TEST_F(Sender, MultipartSendsFieldsAndStreamedFile) {
  auto curl = NewRequest(true);
  Prepare(*curl, answer, server.Url("/upload.jsp"));
  // 2 * 1024 * 1024 + 17 is 2097169, an odd number, so the file cannot end exactly on the edge of
  // an even-sized read buffer and the short last read is covered too.
  MemoryStream file{Pattern(2 * 1024 * 1024 + 17)};
  curl->SetReadCallback(&file, &ReadMemoryStream);
  curl->AddFormField(true, L"a", L"1");
  curl->AddFormField(true, L"b", L"x y");  // multipart: not escaped
  // The length is declared up front while the bytes come later through the read callback. U+D55C
  // in the name must arrive as the three UTF-8 bytes ED 95 9C.
  curl->AddFormFile(L"\uD55C data.bin", &file, static_cast<int64_t>(file.data.size()));

  ASSERT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_OK);
  EXPECT_EQ(answer.GetStatusCode(), 200);
  EXPECT_EQ(answer.GetBody(), L"ok");

  const auto request = OnlyRequest();
  EXPECT_EQ(request.method, "POST");
  // libcurl by itself adds "Expect: 100-continue" to large posts and then waits for the server's
  // go-ahead, so the sender has to suppress that header.
  EXPECT_FALSE(request.HasHeader("expect"));
  const auto parts = ParseMultipart(request.Header("content-type"), request.body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "a");
  EXPECT_EQ(parts[0].content, "1");
  EXPECT_FALSE(parts[0].hasFileName);
  EXPECT_EQ(parts[1].name, "b");
  EXPECT_EQ(parts[1].content, "x y");
  // The part name is fixed; the name given to AddFormFile shows up only as the part's file name.
  EXPECT_EQ(parts[2].name, "_file");
  EXPECT_EQ(parts[2].fileName, "\xED\x95\x9C data.bin");
  EXPECT_EQ(parts[2].headers.at("content-type"), "application/octet-stream");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two megabytes of data; the size
  // in the message is enough to spot a truncated part.
  EXPECT_TRUE(parts[2].content == file.data) << "file part of " << parts[2].content.size() << " bytes";
  // The callback was read right to the end of the stream, with nothing left over.
  EXPECT_EQ(file.offset, file.data.size());

  // Each name and each value gets its own line, and the file part is not listed at all.
  EXPECT_EQ(curl->GetFieldText(), L"a\r\n1\r\nb\r\nx y\r\n");
  const std::wstring trace = curl->GetRequestText();
  // Position 0 means that the trace starts with the request line, not just that it contains it.
  EXPECT_EQ(trace.find(L"POST /upload.jsp HTTP/1.1"), 0u) << WideToUtf8(trace);
  EXPECT_NE(trace.find(L"\r\na\r\n1\r\nb\r\nx y\r\n\r\n"), std::wstring::npos);
}

// A file part with a declared length of 0 is dropped from a multipart post, so only the two fields
// remain. A PUT treats length 0 differently and still sends its empty body.
TEST_F(Sender, EmptyFilePartIsLeftOut) {
  auto curl = NewRequest(true);
  Prepare(*curl, answer, server.Url("/upload.jsp"));
  MemoryStream file;
  curl->SetReadCallback(&file, &ReadMemoryStream);
  curl->AddFormField(true, L"a", L"1");
  curl->AddFormField(true, L"b", L"2");
  curl->AddFormFile(L"empty.bin", &file, 0);
  ASSERT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_OK);
  const auto request = OnlyRequest();
  const auto parts = ParseMultipart(request.Header("content-type"), request.body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].name, "b");
}

// SendStreamRequest builds the multipart body too, but its file part carries only the name
// "_file": "ignored.bin" must not appear as a file name. The ordinary field still comes first, so
// the file is parts[1].
TEST_F(Sender, StreamRequestSendsFilePartsWithoutName) {
  auto curl = NewRequest(true);
  Prepare(*curl, answer, server.Url("/speed"));
  MemoryStream file{Pattern(4096)};
  curl->SetReadCallback(&file, &ReadMemoryStream);
  curl->AddFormField(true, L"k", L"v");
  curl->AddFormFile(L"ignored.bin", &file, 4096);
  ASSERT_EQ(curl->SendStreamRequest(), CURLE_OK);
  const auto request = OnlyRequest();
  const auto parts = ParseMultipart(request.Header("content-type"), request.body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].name, "_file");
  EXPECT_FALSE(parts[1].hasFileName);
  EXPECT_TRUE(parts[1].content == file.data);
}

// NewRequest(false) selects the URL-encoded form, NewRequest(true) the multipart one. In this form
// the first argument of AddFormField decides whether the value is escaped.
TEST_F(Sender, UrlEncodedBodyArrivesPercentEncoded) {
  auto curl = NewRequest(false);
  Prepare(*curl, answer, server.Url("/form"));
  curl->AddFormField(true, L"a", L"1");
  curl->AddFormField(true, L"b", L"x y&z+%@#");
  curl->AddFormFieldA(L"c", "\xED\x95\x9C", true);
  ASSERT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_OK);

  const auto request = OnlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(request.HasHeader("expect"));
  // A space becomes %20 and not "+", while & + % @ # become %26 %2B %25 %40 %23. Left bare, the
  // "&" would split the value of b in two. The value given to AddFormFieldA arrives as its raw
  // UTF-8 bytes.
  EXPECT_EQ(request.body, "a=1&b=x%20y%26z%2B%25%40%23&c=\xED\x95\x9C");
  // The length counts bytes, not characters: the last value is one character but three bytes,
  // which makes 33 in all.
  EXPECT_EQ(request.Header("content-length"), std::to_string(request.body.size()));
  // The peer splits at "&" and "=" and gets the values back.
  EXPECT_EQ(PercentDecode("x%20y%26z%2B%25%40%23"), "x y&z+%@#");
}

// With false the caller vouches that the value is already encoded. Escaping it again would turn
// %20 into %2520, and the peer would decode that to the text "%20".
TEST_F(Sender, UrlEncodedBodyAsGiven) {
  auto curl = NewRequest(false);
  Prepare(*curl, answer, server.Url("/form"));
  curl->AddFormField(false, L"a", L"1");
  curl->AddFormField(false, L"b", L"x%20y");
  ASSERT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_OK);
  const auto request = OnlyRequest();
  EXPECT_EQ(request.body, "a=1&b=x%20y");
  // "a=1&" is 4 bytes, "b=" is 2 and "x%20y" is 5, together 11.
  EXPECT_EQ(request.Header("content-length"), "11");
}

// Without form fields the request becomes a GET, even for an object made for multipart. The raw
// server is used because the request line has to be compared exactly as it was sent.
TEST_F(Sender, NoFieldsIsAGetOfTheNormalisedUrl) {
  RawHttpServer raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto curl = NewRequest(true);
  Prepare(*curl, answer, raw.Url("/a b/c?x=1 2&y=3"));
  ASSERT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_OK);
  const auto requests = raw.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Spaces are escaped in the path and in the query, while the separators "?", "=" and "&" stay as
  // they are. rfind with position 0 accepts a match at the very start only.
  EXPECT_EQ(requests[0].rfind("GET /a%20b/c?x=1%202&y=3 HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_EQ(requests[0].find("Content-Length"), std::string::npos) << requests[0];
}

// An empty slice goes out with its length too, never chunked: a storage
// PUT without Content-Length is refused by stores that take no chunked body.
TEST_F(Sender, PutSendsOneFilePartWithItsLength) {
  for (const size_t size : {size_t{1048576}, size_t{0}}) {
    SCOPED_TRACE(size);
    // SetUp runs once per test and not once per size, so the first PUT must be cleared here or
    // OnlyRequest would count two in the second round.
    server.Clear();
    auto curl = NewRequest(true);
    Prepare(*curl, answer, server.Url("/put/slice"));
    MemoryStream file{Pattern(size)};
    // In this mode the body is the bare file data without multipart framing. The form field added
    // below is therefore neither sent nor listed in the field text.
    curl->isPut = true;
    curl->SetReadCallback(&file, &ReadMemoryStream);
    curl->AddFormField(true, L"ignored", L"1");
    curl->AddFormFile(L"slice.bin", &file, static_cast<int64_t>(size));
    curl->SetTimeout(0);
    ASSERT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_OK);

    const auto request = OnlyRequest();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.Header("content-length"), std::to_string(size));
    EXPECT_FALSE(request.HasHeader("transfer-encoding"));
    EXPECT_FALSE(request.HasHeader("expect"));
    EXPECT_TRUE(request.body == file.data);
    EXPECT_TRUE(curl->GetFieldText().empty());
  }
}

// The return value of SendRequest speaks for the transfer alone. A 404 that arrives complete still
// gives CURLE_OK, so callers must look at the status in the response object as well.
TEST_F(Sender, HttpErrorStatusIsNotASendFailure) {
  server.SetAnswer(404, "missing");
  auto curl = NewRequest(true);
  Prepare(*curl, answer, server.Url("/none"));
  ASSERT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_OK);
  EXPECT_EQ(answer.GetStatusCode(), 404);
  EXPECT_FALSE(answer.IsStatusOk());
  EXPECT_EQ(answer.GetBody(), L"missing");
}

// The first argument of SendRequest turns field encryption on, followed by the job's key and IV
// and then the server's. Each case decrypts with the pair that should have been used, so a wrong
// choice shows up as a failed decryption.
TEST_F(Sender, EncryptedFieldsDecryptWithTheKeyInUse) {
  unsigned char jobKey[32], jobIv[16], serverKey[32], serverIv[16];
  for (int i = 0; i < 32; ++i) {
    // The job key runs 0 to 31 and the server key 255 down to 224. They share no byte, so neither
    // can pass for the other.
    jobKey[i] = static_cast<unsigned char>(i);
    serverKey[i] = static_cast<unsigned char>(255 - i);
  }
  for (int i = 0; i < 16; ++i) {
    jobIv[i] = static_cast<unsigned char>(i * 3);
    serverIv[i] = static_cast<unsigned char>(i * 5 + 1);
  }
  // sKey and sIv are what is passed as the server's pair; expectKey and expectIv are the pair that
  // must decrypt the result.
  struct Case {
    const unsigned char* sKey;
    const unsigned char* sIv;
    const unsigned char* expectKey;
    const unsigned char* expectIv;
    const char* what;
  };
  const Case cases[] = {
      {nullptr, nullptr, jobKey, jobIv, "server key not yet known: the job's"},
      {serverKey, serverIv, serverKey, serverIv, "server key known: the server's"},
  };
  for (const auto& c : cases) {
    CResponseData reply("UTF-8", false, nullptr, nullptr);
    auto curl = NewRequest(true);
    Prepare(*curl, reply, server.Url("/meta"));
    curl->AddFormField(true, L"_name", L"\uD55C report.txt");
    curl->AddFormField(true, L"_size", L"12345");
    ASSERT_EQ(curl->SendRequest(true, jobKey, jobIv, c.sKey, c.sIv), CURLE_OK) << c.what;

    // The server is not cleared between the cases, so the second round finds two requests recorded
    // and the newest one is the one to read.
    const auto request = server.Requests().back();
    const auto parts = ParseMultipart(request.Header("content-type"), request.body);
    ASSERT_EQ(parts.size(), 2u) << c.what;
    bool ok = false;
    // The peer's own OpenSSL code reads the fields, not the client's helper.
    const std::string key(reinterpret_cast<const char*>(c.expectKey), 32);
    // The length is given because these are raw bytes: jobIv starts with a 0, and a string built
    // from the pointer alone would end there and be empty.
    const std::string iv(reinterpret_cast<const char*>(c.expectIv), 16);
    EXPECT_EQ(velo::testkit::AesDecryptBase64(key, iv, parts[0].content, ok),
              "\xED\x95\x9C report.txt")
        << c.what;
    EXPECT_TRUE(ok) << c.what;
    EXPECT_EQ(velo::testkit::AesDecryptBase64(key, iv, parts[1].content, ok), "12345") << c.what;
    // The trace shows the encrypted form only.
    EXPECT_EQ(curl->GetFieldText().find(L"report"), std::wstring::npos) << c.what;
    // The field text must hold the same Base64 text that the server received, which ties the trace
    // to what was really sent.
    EXPECT_NE(curl->GetFieldText().find(Utf8ToWide(parts[1].content)), std::wstring::npos) << c.what;
  }
}

// Masking applies to the trace only. The first half checks that the real values reach the server,
// the second that the trace keeps header and field names but replaces the secret values.
TEST_F(Sender, TraceRedactsSecretsButTheServerGetsThem) {
  auto curl = NewRequest(true);
  Prepare(*curl, answer, server.Url("/x"));
  EXPECT_TRUE(curl->AddHeader(L"Authorization", L"Bearer tok-123"));
  // AddHeaders carries the job's custom headers: their values are masked too.
  EXPECT_TRUE(curl->AddHeaders({{"X-Session-Id", "sid-456"}, {"X-Job-Token", "custom-321"}}));
  EXPECT_TRUE(curl->AddHeader(L"X-Plain", L"visible"));
  curl->AddFormField(false, L"_cookie", L"form-cookie-1");
  curl->AddFormField(false, L"_verifyKey", L"verify-2");
  curl->AddFormField(false, L"_transferId", L"t-1");
  // When both texts are given, the second one becomes the Cookie header and the first is not sent.
  EXPECT_TRUE(curl->SetCookie("ignored=1", "JSESSIONID=js-789"));
  EXPECT_TRUE(curl->SetReferer("http://page.example/ref"));
  EXPECT_TRUE(curl->SetOrigin("http://page.example"));
  EXPECT_TRUE(curl->SetUserAgent("VeloTest/1.0"));
  ASSERT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_OK);

  const auto request = OnlyRequest();
  EXPECT_EQ(request.Header("authorization"), "Bearer tok-123");
  EXPECT_EQ(request.Header("x-session-id"), "sid-456");
  EXPECT_EQ(request.Header("cookie"), "JSESSIONID=js-789");
  EXPECT_EQ(request.Header("referer"), "http://page.example/ref");
  EXPECT_EQ(request.Header("origin"), "http://page.example");
  EXPECT_EQ(request.Header("user-agent"), "VeloTest/1.0");
  EXPECT_EQ(request.Header("x-job-token"), "custom-321");

  const std::string trace = WideToUtf8(curl->GetRequestText());
  for (const char* secret : {"tok-123", "sid-456", "js-789", "custom-321", "form-cookie-1", "verify-2"})
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in\n" << trace;
  EXPECT_NE(trace.find("Authorization: <redacted>\r\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Cookie: <redacted>\r\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("X-Plain: visible\r\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("X-Job-Token: <redacted>\r\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("_cookie\r\n<redacted>\r\n"), std::string::npos) << trace;
  // Form fields are masked by name: _cookie and _verifyKey are hidden, while the transfer id stays
  // readable in the trace.
  EXPECT_NE(trace.find("_transferId\r\nt-1\r\n"), std::string::npos) << trace;
}

// A line break inside a header would end it and start another one. CR alone, LF alone and the pair
// are each refused, in a name as well as in a value.
TEST_F(Sender, HeaderTextsWithLineBreaksAreRefused) {
  auto curl = NewRequest(true);
  Prepare(*curl, answer, server.Url("/x"));
  EXPECT_FALSE(curl->AddHeader(L"X-A", L"1\r\nX-Injected: 1"));
  EXPECT_FALSE(curl->AddHeader(L"X-B\nX-Injected", L"1"));
  // One bad entry makes the call return false, but the good entry beside it is still added, as the
  // X-Kept check below shows.
  EXPECT_FALSE(curl->AddHeaders({{"X-C", "1\rX-Injected: 2"}, {"X-Kept", "yes"}}));
  EXPECT_FALSE(curl->SetOrigin("o\r\nX-Injected: 3"));
  EXPECT_FALSE(curl->SetCookie("a=1\r\nX-Injected: 4", ""));
  EXPECT_FALSE(curl->SetReferer("r\nX-Injected: 5"));
  EXPECT_FALSE(curl->SetUserAgent("u\r\nX-Injected: 6"));
  ASSERT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_OK);
  // A refused call leaves nothing behind and does not spoil the request, which is still sent
  // without the rejected texts.
  const auto request = OnlyRequest();
  EXPECT_FALSE(request.HasHeader("x-injected"));
  EXPECT_FALSE(request.HasHeader("cookie"));
  EXPECT_EQ(request.Header("x-kept"), "yes");
}

TEST_F(Sender, ResetStartsAFreshRequest) {
  auto curl = NewRequest(true);
  Prepare(*curl, answer, server.Url("/first"));
  curl->AddHeader(L"X-First", L"1");
  curl->AddFormField(true, L"a", L"1");
  ASSERT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_OK);

  CResponseData second("UTF-8", false, nullptr, nullptr);
  // Preparing the same object again must drop the headers, fields and trace of the first request
  // and direct the reply to the new response object.
  Prepare(*curl, second, server.Url("/second"));
  EXPECT_TRUE(curl->sentHeaderText.empty());
  EXPECT_TRUE(curl->formFields.fields.empty());
  ASSERT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_OK);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // A field left over from the first request would have made this a POST.
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_FALSE(requests[1].HasHeader("x-first"));
  // A loopback transfer can take less than a millisecond, yet the reported time must not be 0.
  EXPECT_GE(curl->GetTransferTimeMs(), 1);
}

}  // namespace

namespace {

// A request never connects to one of the service's own local servers,
// however its URL names it; the error says why, and the same request goes
// through once that server is gone.
TEST_F(Sender, ARequestNeverConnectsToTheServicesOwnListeners) {
  const std::string port = std::to_string(server.port());
  {
    // The record marks the test server's port as one of the service's own for the length of this
    // block. Once it is destroyed, the same URL can be reached again.
    velo::platform::OwnListenerRecord own;
    own.Set("127.0.0.1", static_cast<uint16_t>(server.port()));
    // The host of the URL, and the address the refusal names.
    const std::pair<std::string, std::string> hosts[] = {
        {"127.0.0.1", "127.0.0.1"}, {"localhost", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"}};
    for (const auto& [host, address] : hosts) {
      auto curl = NewRequest(true);
      Prepare(*curl, answer, "http://" + host + ":" + port + "/callback");
      curl->AddFormField(true, L"a", L"1");
      EXPECT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_COULDNT_CONNECT) << host;
      // The reason in brackets comes from the request just made, so the text has to be read before
      // another one is sent; after the successful request below it is gone.
      EXPECT_EQ(GetCurlErrorText(CURLE_COULDNT_CONNECT),
                Utf8ToWide("Couldn't connect to server (refused: " + address + ":" + port +
                           " is a local server of this agent)"))
          << host;
    }
    // An error code alone would not prove that no connection carried data; the empty record shows
    // that none of the three requests arrived.
    EXPECT_TRUE(server.Requests().empty());
  }
  auto curl = NewRequest(true);
  Prepare(*curl, answer, server.Url("/callback"));
  EXPECT_EQ(curl->SendRequest(false, nullptr, nullptr, nullptr, nullptr), CURLE_OK);
  EXPECT_EQ(GetCurlErrorText(CURLE_COULDNT_CONNECT), L"Couldn't connect to server");
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
