// CVeloParser: reading requests (multipart forms, plain bodies, queries)
// from an in-memory connection.
#include <gtest/gtest.h>

#include <vector>

#include "server/VeloParser.h"
#include "tests/server/MemoryConnection.h"

namespace {

using velo::test::FormBody;
using velo::test::MemoryConnection;
using Form = std::map<std::wstring, std::string>;  // values as the UTF-8 that came

// Frames one form part. headerLine must be empty or bring its own \r\n, because the \r\n added
// after it forms the blank line that ends the part's headers. The closing delimiter is left to the
// caller, so a body can also be built without one.
std::string Part(const std::string& name, const std::string& headerLine, const std::string& value) {
  return "--B0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n" + headerLine + "\r\n" +
         value + "\r\n";
}

// Each row runs through a new connection and a new parser, so no form value or flag carries over
// from the row before.
TEST(VeloParser, ReadsRequestsAsTheTableSays) {
  struct Case {
    const char* name;
    std::string method;
    std::string query;
    // Empty stands for the body's true size; other text is sent as the header's value unchanged,
    // which is how malformed and oversized lengths get in.
    std::string contentLength;  // "-": no header
    std::string body;
    bool parsed;
    Form form;
    std::string bodyText;
    // Expected true even where no body is read (GET, PUT, length 0) or the length is refused; only
    // the plain JSON row turns it false. A true flag is therefore no sign that a form was found.
    bool multipart;
    std::map<std::string, std::string> parameters;
  };
  const std::string twoFields = FormBody({{"_action", "version"}, {"_param", "{\"a\":1}"}});
  const std::string typed = Part("_param", "Content-Type: application/json\r\n", "{}") + "--B0undary--\r\n";
  const std::string sized = Part("n", "Content-Length: 2\r\n", "ab") + "--B0undary--\r\n";
  const std::string twice = FormBody({{"x", "first"}, {"x", "second"}});
  // The file part sits between two plain fields, so the row shows both that "a" is kept and that
  // "b" after it is not reached.
  const std::string withFile =
      Part("a", "", "1") +
      "--B0undary\r\nContent-Disposition: form-data; name=\"_file\"; filename=\"f.txt\"\r\n\r\ndata\r\n" +
      Part("b", "", "2") + "--B0undary--\r\n";
  const std::string noName = Part("a", "", "1") + "--B0undary\r\nX: y\r\n\r\nv\r\n" + Part("b", "", "2") +
                             "--B0undary--\r\n";
  // "a" is ended by the delimiter that opens "b", but no delimiter follows "b", so its value never
  // counts as finished and only "a" is expected.
  const std::string unclosed = Part("a", "", "1") + Part("b", "", "2");
  // The value x runs straight into the closing delimiter with no \r\n between them, and the name
  // carries a second quote.
  const std::string shortValue = "--B0undary\r\nContent-Disposition: form-data; name=\"s\"\"\r\n\r\nx--B0undary--\r\n";
  const std::string json = "{\"_action\":\"version\"}";
  // A value that is most of the body (taken out of the body's buffer as it
  // is), and one whose bytes are no UTF-8 (kept as they came).
  const std::string large(200000, 'q');
  const std::string mostly = FormBody({{"_action", "addUploadFiles"}, {"_param", large}});
  // 0xFF never occurs in UTF-8, and 0xC3 needs a continuation byte that "(" is not, so a
  // conversion on the way in would change these bytes.
  const std::string raw = FormBody({{"_param", "\xFF\xC3(a"}});
  const std::vector<Case> cases = {
      {"no Content-Length", "POST", "", "-", twoFields, true, {}, "", true, {}},
      {"Content-Length 0", "POST", "", "0", twoFields, true, {}, "", true, {}},
      {"one-line JSON is plain", "POST", "", "", json, true, {}, json, false, {}},
      {"two fields", "POST", "", "", twoFields, true, {{L"_action", "version"}, {L"_param", "{\"a\":1}"}}, "",
       true, {}},
      {"Content-Type line", "POST", "", "", typed, true, {{L"_param", "{}"}}, "", true, {}},
      {"Content-Length line", "POST", "", "", sized, true, {{L"n", "ab"}}, "", true, {}},
      {"later part wins", "POST", "", "", twice, true, {{L"x", "second"}}, "", true, {}},
      {"file part stops", "POST", "", "", withFile, true, {{L"a", "1"}}, "", true, {}},
      {"nameless part stops", "POST", "", "", noName, true, {{L"a", "1"}}, "", true, {}},
      {"unclosed last part", "POST", "", "", unclosed, true, {{L"a", "1"}}, "", true, {}},
      {"a value most of the body", "POST", "", "", mostly, true, {{L"_action", "addUploadFiles"}, {L"_param", large}}, "",
       true, {}},
      {"bytes that are no UTF-8", "POST", "", "", raw, true, {{L"_param", "\xFF\xC3(a"}}, "", true, {}},
      // The name ends at the first quote before the blank line; the value
      // shorter than two characters is taken whole.
      {"short value", "POST", "", "", shortValue, true, {{L"s\"", "x"}}, "", true, {}},
      {"Content-Length x", "POST", "", "x", twoFields, false, {}, "", true, {}},
      {"Content-Length signed", "POST", "", "+5", twoFields, false, {}, "", true, {}},
      {"Content-Length above 64 MiB", "POST", "", std::to_string((64ull << 20) + 1), twoFields, false, {}, "",
       true, {}},
      {"body shorter than announced", "POST", "", std::to_string(twoFields.size() + 1), twoFields, false, {}, "",
       true, {}},
      {"GET query", "GET", "a=1&b&&c=x%20y+z", "-", "", true, {}, "", true, {{"a", "1"}, {"b", ""}, {"c", "x y z"}}},
      {"GET later name wins, first = splits", "GET", "k=1&k=2=3", "-", "", true, {}, "", true, {{"k", "2=3"}}},
      {"GET without query", "GET", "", "-", "", true, {}, "", true, {}},
      {"GET with body is not read", "GET", "", "", twoFields, true, {}, "", true, {}},
      {"PUT", "PUT", "a=1", "", twoFields, true, {}, "", true, {}},
  };
  for (const Case& c : cases) {
    MemoryConnection connection;
    connection.method = c.method;
    connection.query = c.query;
    connection.body = c.body;
    if (c.contentLength != "-")
      connection.headers["Content-Length"] = c.contentLength.empty() ? std::to_string(c.body.size()) : c.contentLength;
    // The origin is checked on the failing rows too: a refused or short body must not keep this
    // header from being recorded.
    connection.headers["Origin"] = "http://page.test";
    CVeloParser parser;
    EXPECT_EQ(parser.Parse(connection), c.parsed) << c.name;
    EXPECT_EQ(parser.formValues, c.form) << c.name;
    EXPECT_EQ(parser.bodyText, c.bodyText) << c.name;
    EXPECT_EQ(parser.isMultipart, c.multipart) << c.name;
    EXPECT_EQ(parser.parameters, c.parameters) << c.name;
    EXPECT_EQ(parser.originHeader, "http://page.test") << c.name;
  }
}

// Records the chunks the body arrives in.
class ChunkRecorder : public CVeloParser {
 public:
  // Notes the size before the real parsing runs, so the list shows how Parse cuts up the body, in
  // order of arrival.
  bool ParseMultipart(const char* data, std::uint64_t length) override {
    chunks.push_back(length);
    return CVeloParser::ParseMultipart(data, length);
  }
  std::vector<std::uint64_t> chunks;
};

TEST(VeloParser, ReadsALargeBodyInChunksOf256KiBWhateverTheReadsReturn) {
  // 614,200 bytes, so with its framing the body fills two chunks of 262,144 and leaves a shorter
  // third; this one value spans all three.
  const std::string big(600 * 1024 - 200, 'v');
  MemoryConnection connection;
  connection.body = FormBody({{"_action", "a"}, {"big", big}, {"_param", "p"}});
  connection.headers["Content-Length"] = std::to_string(connection.body.size());
  // At 10,000 bytes a read, one full chunk takes at least 27 reads, so the sizes below hold only
  // if reads are gathered until the chunk is full.
  connection.readLimit = 10000;  // the connection hands out short reads
  ChunkRecorder parser;
  ASSERT_TRUE(parser.Parse(connection));
  EXPECT_EQ(parser.chunks, (std::vector<std::uint64_t>{262144, 262144, connection.body.size() - 524288}));
  EXPECT_EQ(parser.GetFormValue(L"big"), std::wstring(big.begin(), big.end()));
  EXPECT_EQ(parser.GetFormValue(L"_param"), L"p");
  EXPECT_EQ(parser.bodyBuffer.Length(), 0u) << "a complete form leaves nothing behind";
}

// The first chunk is all "a" with no line end, which settles the body as plain. The second chunk
// is the ten bytes "line\r\nmore"; its "line" must not then be taken for a boundary.
TEST(VeloParser, APlainBodyStaysPlainWhenALaterChunkHoldsALineEnd) {
  std::string body(CVeloParser::kChunkSize, 'a');
  body += "line\r\nmore";
  MemoryConnection connection;
  connection.body = body;
  connection.headers["Content-Length"] = std::to_string(body.size());
  CVeloParser parser;
  ASSERT_TRUE(parser.Parse(connection));
  EXPECT_FALSE(parser.isMultipart);
  EXPECT_EQ(parser.bodyText, body);
  EXPECT_TRUE(parser.formValues.empty());
}

TEST(VeloParser, PartsAreTakenAsSoonAsTheirNextDelimiterArrives) {
  CVeloParser parser;
  const std::string body = FormBody({{"a", "1"}, {"b", "2"}});
  // Searching from 5 skips the delimiter at the body's start. The first call thus ends in "--B":
  // the value of "a" has arrived whole, but it cannot be taken until the rest of the delimiter
  // does.
  const std::size_t split = body.find("--B0undary", 5) + 3;  // inside the second delimiter
  ASSERT_TRUE(parser.ParseMultipart(body.data(), split));
  EXPECT_TRUE(parser.formValues.empty());
  ASSERT_TRUE(parser.ParseMultipart(body.data() + split, body.size() - split));
  EXPECT_EQ(parser.formValues, (Form{{L"a", "1"}, {L"b", "2"}}));
  // An empty chunk is refused even with a valid pointer.
  EXPECT_FALSE(parser.ParseMultipart(body.data(), 0));
}

TEST(VeloParser, FirstLineAndQueryDecoding) {
  EXPECT_EQ(CVeloParser::FirstLine("ab\r\ncd", 6), "ab");
  // A lone \n or a lone \r is no line end; without the pair \r\n the result is empty, not the
  // whole text.
  EXPECT_EQ(CVeloParser::FirstLine("ab\ncd\r", 6), "");
  // The plus from %2B stays a plus while a bare plus becomes a space, so the output must not be
  // decoded again. Bad (%zz) and cut-off (%4) escapes stay as they are.
  EXPECT_EQ(CVeloParser::DecodeQuery("a%2Bb+c%zz%4"), "a+b c%zz%4");
  // A query that is too long is cut to the limit, not rejected.
  EXPECT_EQ(CVeloParser::DecodeQuery(std::string(20000, 'q')).size(), CVeloParser::kQueryBufferSize - 1);
}

}  // namespace
