/*
 * Drives the answer object the way libcurl would, by passing header lines and body pieces straight
 * to its callbacks without a network. Header lines come first, because the status and the body
 * layout read from them decide how later body bytes are stored. Body bytes then go either into a
 * raw buffer or into text, which is converted, and decrypted if needed, when it is read. A
 * callback that returns the full size accepts the data, and one that returns 0 makes libcurl abort
 * the transfer. Many tests check this return value together with what was kept.
 */
#include "request/ResponseData.h"

#include <gtest/gtest.h>

#include <cryptopp/osrng.h>

#include "common/CryptoHelper.h"
#include "common/StringConvert.h"
#include "testkit/transfer/PeerCipher.h"

namespace {

// Passes one header line per call, as libcurl does. Each line is copied because the callback takes
// a mutable pointer. Any return value other than the full size would end a real transfer, so it is
// checked for every line.
void Feed(CResponseData& answer, const std::vector<std::string>& lines) {
  for (std::string line : lines) {
    EXPECT_EQ(ParseHeaderLine(line.data(), 1, line.size(), &answer), line.size());
  }
}

// Returns what the callback accepted: the full size to go on, 0 to abort.
size_t Write(CResponseData& answer, const std::string& bytes) {
  std::string copy = bytes;
  return WriteBodyToBuffer(copy.data(), 1, copy.size(), &answer);
}

CResponseData PlainAnswer() {
  return CResponseData("UTF-8", false, nullptr, nullptr);
}

// An empty header and an absent one both read as an empty string, so GetHeader can't tell them
// apart. The Location value contains colons of its own and must come back whole, so only the first
// colon splits name from value.
TEST(ResponseData, ReadsStatusAndHeadersWhateverTheCase) {
  CResponseData answer = PlainAnswer();
  Feed(answer, {"HTTP/1.1 200 OK\r\n", "Content-Type: text/html\r\n", "content-length: 12\r\n",
                "Location: http://srv:8080/next?a=1\r\n", "X-Empty:\r\n", "\r\n"});
  EXPECT_EQ(answer.GetStatusCode(), 200);
  EXPECT_TRUE(answer.IsStatusOk());
  EXPECT_EQ(answer.GetHeader(L"Content-Length"), L"12");
  EXPECT_EQ(answer.GetHeader(L"CONTENT-TYPE"), L"text/html");
  EXPECT_EQ(answer.GetHeader(L"location"), L"http://srv:8080/next?a=1");
  EXPECT_EQ(answer.GetHeader(L"X-Empty"), L"");
  EXPECT_EQ(answer.GetHeader(L"Missing"), L"");
  // The raw text keeps every line as received, with its original case and the closing blank line.
  EXPECT_EQ(answer.GetHeaderText(),
            L"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\ncontent-length: 12\r\n"
            L"Location: http://srv:8080/next?a=1\r\nX-Empty:\r\n\r\n");
}

struct StatusCase {
  std::vector<std::string> lines;
  int status;
  const char* what;
};

// Each new status line replaces the status before it, so 100 followed by 200 gives 200. One whose
// code is not a number counts as 0 until a good one arrives. The text "HTTP/" matters only at the
// start of a line, which is why the X header leaves 503 in place.
TEST(ResponseData, StatusIsTheFinalResponses) {
  const StatusCase cases[] = {
      {{"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"}, 200, "after 100 Continue"},
      {{"HTTP/1.1 200 Connection established\r\n", "Proxy-Agent: p\r\n", "\r\n",
        "HTTP/1.1 404 Not Found\r\n", "\r\n"},
       404, "after a proxy's CONNECT reply"},
      {{"HTTP/1.1 abc\r\n", "HTTP/1.1 404 Not Found\r\n"}, 404, "a bad status line, then a good one"},
      {{"HTTP/1.1 abc\r\n"}, 0, "a bad status line only"},
      {{"HTTP/2 204\r\n"}, 204, "no reason phrase"},
      {{"HTTP/1.1 503 Busy\r\n", "X: HTTP/1.1 200 OK\r\n"}, 503, "a header mentioning HTTP/"},
      {{"HTTP/1.1 302 Found\r\n"}, 302, "a redirect"},
  };
  for (const auto& c : cases) {
    CResponseData answer = PlainAnswer();
    Feed(answer, c.lines);
    EXPECT_EQ(answer.GetStatusCode(), c.status) << c.what;
  }
}

// A new status line drops the headers collected so far, so the proxy's own can't be taken for the
// server's. The raw header text still holds both blocks.
TEST(ResponseData, KeepsOnlyTheFinalResponsesHeaders) {
  CResponseData answer = PlainAnswer();
  Feed(answer, {"HTTP/1.1 200 Connection established\r\n", "Proxy-Agent: p\r\n", "\r\n",
                "HTTP/1.1 200 OK\r\n", "Content-Length: 3\r\n", "\r\n"});
  EXPECT_EQ(answer.GetHeader(L"Proxy-Agent"), L"");
  EXPECT_EQ(answer.GetHeader(L"Content-Length"), L"3");
  EXPECT_NE(answer.GetHeaderText().find(L"Proxy-Agent: p"), std::wstring::npos);
}

TEST(ResponseData, BufferKeepsTheAnnouncedLength) {
  CResponseData answer = PlainAnswer();
  Feed(answer, {"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "\r\n"});
  // The first two pieces fill the 10 announced bytes. The third is reported as taken, so the
  // transfer goes on, but its bytes are dropped.
  for (const char* piece : {"abcde", "fghij", "klmno"}) EXPECT_EQ(Write(answer, piece), 5u);
  EXPECT_EQ(answer.bodySize, 10u);
  EXPECT_EQ(std::string(answer.body.get(), answer.bodySize), "abcdefghij");
}

// A chunked body, a length that is not a number and no length at all are treated alike: nothing is
// cut off, and the buffer grows to hold all 15 bytes.
TEST(ResponseData, BufferGrowsForChunkedAndUnannouncedBodies) {
  for (const char* header : {"Transfer-Encoding: chunked\r\n", "Content-Length: x\r\n", "X-None: 1\r\n"}) {
    CResponseData answer = PlainAnswer();
    Feed(answer, {"HTTP/1.1 200 OK\r\n", header, "\r\n"});
    for (const char* piece : {"abcde", "fghij", "klmno"}) EXPECT_EQ(Write(answer, piece), 5u) << header;
    EXPECT_EQ(std::string(answer.body.get(), answer.bodySize), "abcdefghijklmno") << header;
  }
}

TEST(ResponseData, BodyPastTheCapAbortsInsteadOfAllocating) {
  // A peer announcing far more than the cap gets no allocation up front.
  CResponseData answer = PlainAnswer();
  // With a cap of 8 the first 5 bytes fit, but 5 + 5 = 10 does not, so the second piece is refused
  // whole and the size stays 5.
  answer.maxBufferedBody = 8;
  Feed(answer, {"HTTP/1.1 200 OK\r\n", "Content-Length: 9000000000000000000\r\n", "\r\n"});
  EXPECT_EQ(Write(answer, "abcde"), 5u);
  // The bound of 1 MiB is loose on purpose; it only has to show that the announced length was not
  // allocated.
  EXPECT_LT(answer.bodyCapacity, 1u << 20);
  EXPECT_EQ(Write(answer, "fghij"), 0u);  // would pass the cap: abort
  EXPECT_EQ(answer.bodySize, 5u);

  CResponseData chunked = PlainAnswer();
  chunked.maxBufferedBody = 8;
  Feed(chunked, {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"});
  // Exactly 8 bytes are still accepted, so the cap is inclusive and only the ninth byte aborts.
  EXPECT_EQ(Write(chunked, "abcdefgh"), 8u);
  EXPECT_EQ(Write(chunked, "i"), 0u);
}

TEST(ResponseData, GrowthStopsAtTheCap) {
  // A chunked body that ends just under the cap never holds more than the
  // cap: doubling from 5,000 would ask for 10,000 bytes.
  CResponseData answer = PlainAnswer();
  answer.maxBufferedBody = 6000;
  Feed(answer, {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"});
  // Pieces of 1,000 bytes make the buffer grow in steps, and six of them end exactly on the cap.
  const std::string piece(1000, 'x');
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(WriteBodyToBuffer(const_cast<char*>(piece.data()), 1, piece.size(), &answer), 1000u);
  EXPECT_EQ(answer.bodySize, 6000u);
  EXPECT_LE(answer.bodyCapacity, 6000u);
  // The body now fills the cap, so even a single further byte is refused.
  EXPECT_EQ(WriteBodyToBuffer(const_cast<char*>(piece.data()), 1, 1, &answer), 0u);
}

TEST(ResponseData, ANewStatusLineReadsTheBodyLayoutAgain) {
  // An interim answer's headers do not decide the final body's layout.
  CResponseData answer = PlainAnswer();
  Feed(answer, {"HTTP/1.1 200 OK\r\n", "Content-Length: 3\r\n", "\r\n"});
  EXPECT_EQ(Write(answer, "abc"), 3u);
  Feed(answer, {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"});
  answer.body.reset();
  // Pointer, size and capacity are cleared together, because the next write relies on all three
  // agreeing. The earlier length of 3 must be forgotten by then, or the ten bytes that follow
  // would be cut to "abc".
  answer.bodySize = answer.bodyCapacity = 0;
  for (const char* piece : {"abcde", "fghij"}) EXPECT_EQ(Write(answer, piece), 5u);
  EXPECT_EQ(std::string(answer.body.get(), answer.bodySize), "abcdefghij");
}

TEST(ResponseData, TextBodyInTheJobsCharset) {
  CResponseData answer("EUC-KR", false, nullptr, nullptr);
  // Each Korean character takes two bytes in EUC-KR and three in UTF-8, so returning the bytes
  // unconverted would fail both checks below.
  std::string euckr = "\xC7\xD1\xB1\xDB ok";  // "한글 ok"
  WriteBodyToText(euckr.data(), 1, euckr.size(), &answer);
  EXPECT_EQ(answer.GetBody(), L"\uD55C\uAE00 ok");
  // The UTF-8 form holds the same text.
  EXPECT_EQ(answer.GetBodyUtf8(), "\xED\x95\x9C\xEA\xB8\x80 ok");

  CResponseData utf8 = PlainAnswer();
  std::string text = "\xED\x95\x9C\xEA\xB8\x80";
  WriteBodyToText(text.data(), 1, text.size(), &utf8);
  EXPECT_EQ(utf8.GetBody(), L"\uD55C\uAE00");
  EXPECT_EQ(utf8.GetBodyUtf8(), text);

  // Invalid sequences are left out of both forms alike.
  CResponseData broken = PlainAnswer();
  // FF never occurs in UTF-8, and C3 starts a two-byte sequence that "b" can't complete. The
  // literal is split because "b" is a hex digit and would otherwise be read as part of the \xC3
  // escape.
  std::string invalid = "a\xFF\xC3" "b";
  WriteBodyToText(invalid.data(), 1, invalid.size(), &broken);
  EXPECT_EQ(broken.GetBody(), L"ab");
  EXPECT_EQ(broken.GetBodyUtf8(), "ab");
}

TEST(ResponseData, TextBodyStopsAtTheCap) {
  CResponseData answer = PlainAnswer();
  // The second piece would bring the text to 10 bytes. It is refused as a whole, not trimmed to
  // the 3 that would still fit, so the text stays "abcde".
  answer.maxBufferedBody = 8;
  std::string text = "abcde";
  EXPECT_EQ(WriteBodyToText(text.data(), 1, text.size(), &answer), 5u);
  EXPECT_EQ(WriteBodyToText(text.data(), 1, text.size(), &answer), 0u);  // would pass: abort
  EXPECT_EQ(answer.bodyText, "abcde");
}

TEST(ResponseData, AesEncryptedBody) {
  unsigned char key[32], iv[16];
  // Differing byte values, 1 to 218 here and 200 down to 185 in the iv, make a shifted or
  // shortened copy of either show up as a failed decryption.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(200 - i);
  // The lengths are passed explicitly because key and iv are raw bytes without a terminating zero.
  // The body travels as Base64 text, so the answer has to decode it before decrypting.
  std::string cipher = velo::testkit::AesEncryptBase64(std::string(reinterpret_cast<char*>(key), 32),
                                                       std::string(reinterpret_cast<char*>(iv), 16),
                                                       "<result>0</result>\xED\x95\x9C");

  CResponseData answer("UTF-8", true, key, iv);
  WriteBodyToText(cipher.data(), 1, cipher.size(), &answer);
  EXPECT_EQ(answer.GetBody(), L"<result>0</result>\uD55C");
  EXPECT_EQ(answer.GetBodyUtf8(), "<result>0</result>\xED\x95\x9C");

  unsigned char otherKey[32] = {9};
  CResponseData wrong("UTF-8", true, otherKey, iv);
  WriteBodyToText(cipher.data(), 1, cipher.size(), &wrong);
  // A wrong key may give garbage or fail on the padding, so the test asks only that the plain text
  // does not appear.
  EXPECT_EQ(wrong.GetBody().find(L"<result>"), std::wstring::npos);
}

TEST(ResponseData, RsaEncryptedBody) {
  CryptoPP::RSA::PrivateKey privateKey;
  CryptoPP::RSA::PublicKey publicKey;
  ASSERT_TRUE(GenerateRsaKeyPair(privateKey, publicKey));
  // Encrypted with the public key and sent as Base64; the answer below is given the private key
  // and must undo both steps.
  const std::string cipher = Base64Encode(RsaEncrypt("<k>v</k>", publicKey, false));

  CResponseData answer("UTF-8", true, true, privateKey);
  // The callback takes a mutable pointer and `cipher` is const, hence the copy.
  std::string copy = cipher;
  WriteBodyToText(copy.data(), 1, copy.size(), &answer);
  EXPECT_EQ(answer.GetBody(), L"<k>v</k>");
}

}  // namespace
