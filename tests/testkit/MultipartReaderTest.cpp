// The incremental multipart reader gives the same parts however the body is
// cut into pieces, delimiter look-alikes inside a part included.
#include "testkit/transfer/MultipartReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velo::testkit {
namespace {

struct Collector : MultipartListener {
  std::vector<std::string> log;
  bool OnPartBegin(const MultipartPart& part) override {
    log.push_back("begin " + part.name + (part.hasFileName ? " file=" + part.fileName : ""));
    log.push_back("");
    return true;
  }
  bool OnPartData(const char* data, size_t size) override {
    log.back().append(data, size);
    return true;
  }
  bool OnPartEnd() override {
    log.push_back("end");
    return true;
  }
};

const std::string kBoundary = "----b0undary";
// Data that holds what a delimiter begins with, without being one.
const std::string kTrickyData = std::string("a\r\n--\r\n----b0und\r\n------b0undar") + '\0' + "\xFFz\r\n";

std::string Body() {
  return "preamble\r\n--" + kBoundary + "\r\n" + "Content-Disposition: form-data; name=\"_action\"\r\n\r\n" +
         "attachFile\r\n--" + kBoundary + "\r\n" +
         "Content-Disposition: form-data; name=\"_file\"; filename=\"a \\\"b\\\".bin\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n" + kTrickyData + "\r\n--" + kBoundary + "--\r\nepilogue";
}

// Feeds the body in pieces of that size and compares what the reader handed
// on; data may come in several calls, which join into one entry.
void ExpectPartsInPieces(const std::string& body, size_t piece, const std::vector<std::string>& expected) {
  Collector collector;
  MultipartReader reader(kBoundary, collector);
  for (size_t at = 0; at < body.size(); at += piece)
    ASSERT_TRUE(reader.Feed(body.data() + at, std::min(piece, body.size() - at))) << piece << reader.error();
  EXPECT_TRUE(reader.complete()) << piece;
  EXPECT_EQ(collector.log, expected) << "piece " << piece;
}

TEST(MultipartReader, SamePartsWhateverThePieceSize) {
  const std::string body = Body();
  const std::vector<std::string> expected = {"begin _action", "attachFile", "end",
                                             "begin _file file=a \"b\".bin", kTrickyData, "end"};
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{16}, size_t{64}, body.size()})
    ExpectPartsInPieces(body, piece, expected);
}

// A large part read in place: delimiter look-alikes fall at every place
// relative to the pieces' ends, and a delimiter itself may be cut anywhere.
// (The runs of one letter after a look-alike never complete the boundary.)
TEST(MultipartReader, LargePartAcrossPieceEnds) {
  std::string data;
  for (int i = 0; data.size() < 200000; ++i) {
    data += std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 20));
    data += i % 3 ? "\r\n--" + kBoundary.substr(0, static_cast<size_t>(i) % kBoundary.size()) : std::string("\r");
  }
  const std::string body = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"_file\"; filename=\"f\"\r\n\r\n" +
                           data + "\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"_after\"\r\n\r\n" +
                           "x\r\n--" + kBoundary + "--\r\n";
  const std::vector<std::string> expected = {"begin _file file=f", data, "end", "begin _after", "x", "end"};
  const size_t delimiter = kBoundary.size() + 4;
  for (size_t piece : {delimiter - 1, delimiter, delimiter + 1, size_t{4095}, size_t{4096}, size_t{65536}, body.size()})
    ExpectPartsInPieces(body, piece, expected);
}

// The delimiter search looks for its first byte (CR) and compares from
// there: part data dense with CR, with delimiters that stop one byte short,
// or with a delimiter's start right before the real one, still ends exactly
// at the real delimiter, wherever the pieces are cut.
TEST(MultipartReader, PartDataDenseWithDelimiterStarts) {
  const std::string shortOne = "\r\n--" + kBoundary.substr(0, kBoundary.size() - 1);
  const std::vector<std::string> cases = {
      std::string(300, '\r'),
      "x\r\r\r\n\r\n-\r\n--\r",
      shortOne + shortOne + "\r",
      std::string(50, '\r') + shortOne + "\r\n-",
  };
  for (const std::string& data : cases) {
    const std::string body = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"_file\"; filename=\"f\"\r\n\r\n" +
                             data + "\r\n--" + kBoundary + "--\r\n";
    const std::vector<std::string> expected = {"begin _file file=f", data, "end"};
    for (size_t piece : {size_t{1}, size_t{5}, kBoundary.size() + 3, kBoundary.size() + 4, size_t{4096}, body.size()})
      ExpectPartsInPieces(body, piece, expected);
  }
}

TEST(MultipartReader, BoundaryFromContentType) {
  struct Case {
    const char* contentType;
    bool ok;
    const char* boundary;
  } cases[] = {
      {"multipart/form-data; boundary=abc", true, "abc"},
      {"Multipart/Form-Data; charset=utf-8; boundary=\"a b\"", true, "a b"},
      {"multipart/form-data", false, ""},
      {"multipart/form-data; boundary=", false, ""},
      {"text/plain; boundary=abc", false, ""},
  };
  for (const Case& c : cases) {
    std::string boundary;
    EXPECT_EQ(MultipartReader::BoundaryOf(c.contentType, boundary), c.ok) << c.contentType;
    if (c.ok) {
      EXPECT_EQ(boundary, c.boundary) << c.contentType;
    }
  }
}

TEST(MultipartReader, MalformedBodiesFail) {
  for (const std::string& body : {std::string("--b\r\nno colon here\r\n\r\nx\r\n--b--"),
                                  std::string("--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--"),
                                  std::string("--bXY"),
                                  "--b\r\n" + std::string(20000, 'h')}) {
    Collector collector;
    MultipartReader reader("b", collector);
    EXPECT_FALSE(reader.Feed(body.data(), body.size()) && reader.complete()) << body.substr(0, 40);
  }
}

}  // namespace
}  // namespace velo::testkit
