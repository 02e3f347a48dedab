// Uploads through the fake transfer server with curl's command line: slices
// rebuilt at their offsets, whole-file checks, cut bodies and restarts that
// keep the resume object true, encrypted files unwrapped with the server key.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <thread>
#include <vector>

#include "tests/testkit/FakeServerTestSupport.h"

namespace velo::test {
namespace {

namespace fs = std::filesystem;

// The tests share this id without meeting each other, because each starts a server with a root of
// its own.
const std::string kTransfer = "T-upload-1";

// The fields that each request about a file carries. The size is the plain file's, also for an
// encrypted upload, and the folder is written with a backslash, which the server has to turn into
// nested folders.
CurlForm FileForm(const std::string& action, const std::string& name, uint64_t size) {
  CurlForm form;
  form.Field("_action", action)
      .Field("_velotra", "MultiSessionUpload")
      .Field("_transferId", kTransfer)
      .Field("_orig_filename", name)
      .Field("_folder", "docs\\2024")
      .Field("_filesize", std::to_string(size));
  return form;
}

// origStart is where the slice began when it was first sent, start is where this request's bytes
// begin, and last is the offset of the final byte, inclusive. The first two are equal for a fresh
// slice. When slice 0 to 1048575 goes on after 300000 held bytes, origStart is 0, start is 300000
// and last stays 1048575. The file part is left to the caller, so that it comes after these
// fields.
CurlForm SliceForm(const std::string& name, uint64_t size, uint64_t origStart, uint64_t start, uint64_t last,
                   uint64_t index) {
  CurlForm form = FileForm("attachFile", name, size);
  form.Field("_index", std::to_string(index))
      .Field("_start_offset", std::to_string(start))
      .Field("_end_offset", std::to_string(last))
      .Field("_orig_start_offset", std::to_string(origStart));
  return form;
}

// Curl reads a file part from disk, so the bytes go into the test's folder first. A second piece
// of the same name replaces the first; slices prepared together need different names.
fs::path WritePiece(const TempDir& dir, const std::string& name, const std::string& bytes) {
  const fs::path path = dir.path() / name;
  WriteFile(path, bytes);
  return path;
}

TEST(FakeTransferServerUpload, TwoSlicesOutOfOrderRebuildTheFile) {
  ServerUnderTest s;
  const std::string url = s.server->url();
  const std::string source = RandomText(3'000'000, 1);
  // The slices are unequal: 1048576 bytes and the remaining 1951424.
  const uint64_t cut = 1'048'576;

  HttpReply info = PostForm(url, FileForm("getFileInfo", "report.bin", source.size()));
  ASSERT_EQ(info.status, 200) << info.raw;
  EXPECT_EQ(Tag(info.body, "file_code"), "0");
  // Empty for a file the server holds nothing of; after an interruption this tag carries the
  // resume object.
  EXPECT_EQ(Tag(info.body, "file_resumeinfo"), "");
  EXPECT_EQ(Tag(info.body, "file_savepath"), "\\docs\\2024\\report.bin");
  const std::string uploadId = Tag(info.body, "file_uploadid");
  EXPECT_FALSE(uploadId.empty());

  // The second slice first.
  HttpReply second = PostForm(url, SliceForm("report.bin", source.size(), cut, cut, source.size() - 1, 2).File(
                                       "_file", WritePiece(s.dir, "second", source.substr(cut)), "report.bin"));
  // At this point the server holds the end of the file and nothing of its beginning, and it must
  // accept that.
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_EQ(Tag(second.body, "file_code"), "0");
  const std::string etag2 = Tag(second.body, "file_etag");
  HttpReply first = PostForm(url, SliceForm("report.bin", source.size(), 0, 0, cut - 1, 1)
                                      .Field("_integrity_start_offset", "0")
                                      .Field("_integrity_end_offset", std::to_string(cut - 1))
                                      .File("_file", WritePiece(s.dir, "first", source.substr(0, cut)), "report.bin"));
  ASSERT_EQ(first.status, 200) << first.raw;
  const std::string etag1 = Tag(first.body, "file_etag");
  EXPECT_NE(etag1, etag2);

  // The whole-file MD5 comes from openssl, not from the server's own code.
  const fs::path whole = WritePiece(s.dir, "whole", source);
  // With -r openssl prints the digest before the file name, so the first 32 characters are the MD5
  // in hex digits.
  std::string md5 = OpenSsl({"dgst", "-md5", "-r", whole.string()}).substr(0, 32);
  CurlForm done = FileForm("attachFileCompleted", "report.bin", source.size());
  // The integrity fields come twice, first switched off with no digest and then switched on with
  // the real one, and the completion has to succeed with both pairs in the form.
  done.Field("_uploadId", uploadId)
      .Field("_partETags", "[{\"index\":1,\"eTag\":" + JsonQuote(etag1) + "},{\"index\":2,\"eTag\":" +
                               JsonQuote(etag2) + "}]")
      .Field("_check_integrity", "0")
      .Field("_integrity_md5", "")
      .Field("_check_integrity", "1")
      .Field("_integrity_md5", md5);
  HttpReply completed = PostForm(url, done);
  ASSERT_EQ(completed.status, 200) << completed.raw;
  EXPECT_EQ(Tag(completed.body, "file_code"), "0") << completed.body;
  EXPECT_EQ(ReadFile(s.server->FilePath(kTransfer, "docs\\2024", "report.bin")), source);

  auto report = s.server->FileReportOf(kTransfer, "docs\\2024", "report.bin");
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->completed);
  // As many bytes came in as the file has, and none of them twice, so each byte was received once.
  EXPECT_EQ(report->counters.bytesReceived, source.size());
  EXPECT_EQ(report->counters.bytesReceivedTwice, 0u);
  EXPECT_GT(report->counters.firstByteMs, 0);
  EXPECT_EQ(s.server->CountersOf("attachFile").requests, 2u);
}

// Sessions send the slices of one file at the same time, as the agent's
// sessions do: every slice lands at its offset byte for byte, nothing
// counts twice, and the progress record the server wrote last names every
// slice whole, so after a restart the resume object says the file is held.
TEST(FakeTransferServerUpload, SlicesSentAtOnceBySeveralSessionsLandWhole) {
  ServerUnderTest s;
  const std::string name = "together.bin";
  // 24 slices of 333333 bytes less 1234 make 7998758 bytes. The slice size is odd, so after offset
  // 0 no slice starts on a page boundary, and neighbouring slices written at the same time share a
  // page.
  const size_t sessions = 8, slices = 24, sliceSize = 333'333;
  const std::string source = RandomText(slices * sliceSize - 1234, 11);
  // The file is announced once before the threads start, so the slices do not race to create it.
  ASSERT_EQ(Tag(PostForm(s.server->url(), FileForm("getFileInfo", name, source.size())).body, "file_code"), "0");
  // The forms and their pieces are made ready here; the threads then do nothing but send, and no
  // two of them write the same piece.
  std::vector<CurlForm> forms;
  for (size_t i = 0; i < slices; ++i) {
    // The last slice is clipped to the file: slice 23 starts at 7666659 and would end before
    // 7999992, but the size makes its last byte 7998757.
    const uint64_t first = i * sliceSize, last = std::min<uint64_t>(first + sliceSize, source.size()) - 1;
    forms.push_back(SliceForm(name, source.size(), first, first, last, i + 1)
                        .File("_file", WritePiece(s.dir, "slice" + std::to_string(i), source.substr(first, last - first + 1)),
                              name));
  }
  // Sized before the threads start, because each thread writes its own elements without a lock; a
  // vector that grew meanwhile would move them.
  std::vector<std::string> codes(slices);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < sessions; ++t)
    threads.emplace_back([&, t] {
      // Thread t takes slices t, t + 8 and t + 16, so each slice is sent by exactly one thread.
      for (size_t i = t; i < slices; i += sessions) codes[i] = Tag(PostForm(s.server->url(), forms[i]).body, "file_code");
    });
  // The codes may be read only after the join, when no thread writes them any more.
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < slices; ++i) EXPECT_EQ(codes[i], "0") << "slice " << i;
  // A bare comparison inside EXPECT_TRUE keeps a mismatch from printing nearly eight million
  // characters twice.
  EXPECT_TRUE(ReadFile(s.server->FilePath(kTransfer, "docs\\2024", name)) == source);
  auto report = s.server->FileReportOf(kTransfer, "docs\\2024", name);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->heldBytes, source.size());
  EXPECT_EQ(report->counters.bytesReceived, source.size());
  EXPECT_EQ(report->counters.bytesReceivedTwice, 0u);
  EXPECT_EQ(report->counters.requests, slices + 1) << "getFileInfo and every slice once";

  // What the server says from here on has to come from the records under its root, not from
  // memory.
  s.Restart();
  const std::string resume = Tag(PostForm(s.server->url(), FileForm("getFileInfo", name, source.size())).body,
                                 "file_resumeinfo");
  rapidjson::Document d;
  d.Parse(resume.c_str());
  ASSERT_TRUE(d.IsObject()) << resume;
  // The 24 slices stay separate entries, though together they cover the whole file without a gap.
  ASSERT_EQ(d["fileSliceList"].Size(), slices) << resume;
  for (const auto& slice : d["fileSliceList"].GetArray())
    EXPECT_TRUE(slice["transferCompleted"].GetBool()) << slice["transferStartOffset"].GetUint64();
  // The restarted server completes the file from what it holds: no slice is sent again, and the
  // form has no part list.
  EXPECT_EQ(Tag(PostForm(s.server->url(), FileForm("attachFileCompleted", name, source.size())).body, "file_code"), "0");
  EXPECT_TRUE(ReadFile(s.server->FilePath(kTransfer, "docs\\2024", name)) == source);
}

// A slice larger than one read of the body arrives whole however the body
// comes: with its length (read straight from the socket), chunked (through
// the HTTP parser), over TLS, and with the file part before other fields.
TEST(FakeTransferServerUpload, SliceArrivesWholeInEveryBodyForm) {
  struct Case {
    const char* name;
    bool tls;
    std::vector<std::string> extra;
    // Puts one more field behind the file part, so the file's end has to be found by its delimiter
    // and not by the end of the body.
    bool fieldAfterFile;
  } cases[] = {
      {"length", false, {}, false},
      {"chunked", false, {"-H", "Transfer-Encoding: chunked"}, false},
      {"tls", true, {}, false},
      {"field after the file", false, {}, true},
  };
  const std::string source = RandomText(1'500'000, 7);
  for (const Case& c : cases) {
    // TLS is chosen when the server starts, so each case has its own server. This also lets the
    // cases use the same file name without one going on from another.
    velo::testkit::FakeTransferServerOptions options;
    options.tls = c.tls;
    ServerUnderTest s(options);
    std::vector<std::string> extra = c.extra;
    if (c.tls) extra.insert(extra.end(), {"--cacert", s.server->certificatePath().string()});
    // A single slice covers all 1500000 bytes.
    CurlForm form = SliceForm("big.bin", source.size(), 0, 0, source.size() - 1, 1);
    form.File("_file", WritePiece(s.dir, "slice", source), "big.bin");
    if (c.fieldAfterFile) form.Field("_note", "after");
    const HttpReply reply = PostForm(s.server->url(), form, extra);
    ASSERT_EQ(reply.status, 200) << c.name << reply.raw;
    EXPECT_EQ(Tag(reply.body, "file_code"), "0") << c.name << reply.body;
    EXPECT_EQ(ReadFile(s.server->FilePath(kTransfer, "docs\\2024", "big.bin")), source) << c.name;
    auto report = s.server->FileReportOf(kTransfer, "docs\\2024", "big.bin");
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(report->heldBytes, source.size()) << c.name;
  }
}

TEST(FakeTransferServerUpload, PartListMustRepeatTheIssuedETags) {
  ServerUnderTest s;
  const std::string url = s.server->url();
  const std::string source = RandomText(1000, 2);
  // Announced once; the completions below all speak of this one upload.
  const std::string uploadId = Tag(PostForm(url, FileForm("getFileInfo", "a.bin", 1000)).body, "file_uploadid");
  const HttpReply slice = PostForm(
      url, SliceForm("a.bin", 1000, 0, 0, 999, 1).File("_file", WritePiece(s.dir, "a", source), "a.bin"));
  // The value includes its own double quotes. JsonQuote therefore escapes them, and substr(1, size
  // - 2) below takes them off.
  const std::string etag = Tag(slice.body, "file_etag");
  struct Case {
    const char* what;
    std::string partETags;
    const char* code;
  } cases[] = {
      {"issued ETag", "[{\"index\":1,\"eTag\":" + JsonQuote(etag) + "}]", "0"},
      {"ETag without its quotes", "[{\"index\":1,\"eTag\":\"" + etag.substr(1, etag.size() - 2) + "\"}]", "2"},
      {"part never sent", "[{\"index\":7,\"eTag\":" + JsonQuote(etag) + "}]", "2"},
      {"not a list", "{\"index\":1}", "2"},
  };
  // The cases complete the same upload again and again. The first succeeds and the later ones must
  // still be judged by their own part list, so an earlier success does not carry a wrong list
  // through.
  for (const Case& c : cases) {
    CurlForm done = FileForm("attachFileCompleted", "a.bin", 1000);
    done.Field("_uploadId", uploadId).Field("_partETags", c.partETags);
    EXPECT_EQ(Tag(PostForm(url, done).body, "file_code"), c.code) << c.what;
  }
  // Through a relay the agent names the ETag without its quotes.
  CurlForm relayed = FileForm("attachFileCompleted", "a.bin", 1000);
  // The _destination field marks the request as relayed. It is what makes the unquoted ETag
  // acceptable here, when the same list without it got code 2 above.
  relayed.Field("_destination", url)
      .Field("_uploadId", uploadId)
      .Field("_partETags", "[{\"index\":1,\"eTag\":\"" + etag.substr(1, etag.size() - 2) + "\"}]");
  EXPECT_EQ(Tag(PostForm(url, relayed).body, "file_code"), "0");
}

TEST(FakeTransferServerUpload, AttachedSmallFileIsCheckedWithTheDecimalCrc32) {
  ServerUnderTest s;
  // "123456789" has the CRC-32 0xCBF43926, which the agent writes in
  // decimal digits.
  struct Case {
    // The hex case names the same checksum as the decimal one, but it is not in decimal digits and
    // gets code 3. An empty value asks for no check and gets 0.
    const char* crc32;
    const char* code;
  } cases[] = {{"3421780262", "0"}, {"cbf43926", "3"}, {"", "0"}};
  for (const Case& c : cases) {
    // Each case has a file name of its own, so none meets what an earlier one stored.
    const std::string name = std::string("small-") + (c.crc32[0] ? c.crc32 : "none") + ".txt";
    CurlForm form = FileForm("getFileInfo", name, 9);
    // The small file travels inside getFileInfo itself, with no attachFile after it. Its checksum
    // fields follow the file part, so the server can compare only when the bytes have already been
    // read.
    form.Field("_empty_folder", "0")
        .Field("_isAttachFile", "1")
        .File("_file", WritePiece(s.dir, "small", "123456789"), name)
        .Field("_crc32", c.crc32)
        .Field("_md5", "");
    const HttpReply reply = PostForm(s.server->url(), form);
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(Tag(reply.body, "file_code"), c.code) << c.crc32;
    // This holds for the refused case too: code 3 reports the mismatch but leaves the received
    // bytes in place.
    EXPECT_EQ(ReadFile(s.server->FilePath(kTransfer, "docs\\2024", name)), "123456789");
  }
}

TEST(FakeTransferServerUpload, EmptyFileAndEmptyFolder) {
  ServerUnderTest s;
  const std::string url = s.server->url();
  // An inclusive end offset cannot express an empty range, so the slice that follows gives 0 to 0,
  // which would mean one byte in any other file. The size of 0 tells that there is none.
  EXPECT_EQ(Tag(PostForm(url, FileForm("getFileInfo", "empty.txt", 0)).body, "file_code"), "0");
  // An empty file's attachFile carries no file part at all.
  EXPECT_EQ(Tag(PostForm(url, SliceForm("empty.txt", 0, 0, 0, 0, 1)).body, "file_code"), "0");
  EXPECT_EQ(Tag(PostForm(url, FileForm("attachFileCompleted", "empty.txt", 0)).body, "file_code"), "0");
  // No byte was ever sent, so the server has to create the file by itself.
  EXPECT_TRUE(fs::is_regular_file(s.server->FilePath(kTransfer, "docs\\2024", "empty.txt")));
  EXPECT_EQ(fs::file_size(s.server->FilePath(kTransfer, "docs\\2024", "empty.txt")), 0u);

  CurlForm folder = FileForm("getFileInfo", "sub", 0);
  // With this flag getFileInfo alone makes the folder; neither a slice nor a completion follows.
  folder.Field("_empty_folder", "1");
  EXPECT_EQ(Tag(PostForm(url, folder).body, "file_code"), "0");
  EXPECT_TRUE(fs::is_directory(s.server->FilePath(kTransfer, "docs\\2024", "sub")));
}

// A body cut after N bytes leaves exactly the bytes written on record, and
// the resume object says so, before and after a restart of the server.
TEST(FakeTransferServerUpload, CutBodyLeavesATrueResumeObjectAcrossARestart) {
  ServerUnderTest s;
  const std::string source = RandomText(2'000'000, 3);
  const uint64_t sliceSize = 1'048'576;
  const uint64_t cutAfter = 300'000;
  // The connection ends once by an orderly close and once by a reset. The fault is part of the
  // file name, so the second round starts with a file the server does not know.
  for (const char* fault : {"closeAfterRequestBytes", "resetAfterRequestBytes"}) {
    const std::string name = std::string("cut-") + fault + ".bin";
    ASSERT_EQ(Tag(PostForm(s.server->url(), FileForm("getFileInfo", name, source.size())).body, "file_code"), "0");
    std::string error;
    // Only the first attachFile is cut, so the slices that go on later get through. The second
    // round sets its rule anew, and its count starts at 1 again.
    ASSERT_TRUE(s.server->SetFaults(R"({"rules":[{"action":"attachFile","nth":1,")" + std::string(fault) +
                                        R"(":)" + std::to_string(cutAfter) + "}]}",
                                    error))
        << error;
    const HttpReply cut = PostForm(s.server->url(), SliceForm(name, source.size(), 0, 0, sliceSize - 1, 1)
                                                        .File("_file", WritePiece(s.dir, "slice1", source.substr(0, sliceSize)), name));
    EXPECT_NE(cut.exitCode, 0) << fault << ": the answer never came";

    auto report = s.server->FileReportOf(kTransfer, "docs\\2024", name);
    ASSERT_TRUE(report);
    // All that was cut is the request's form fields (a few hundred bytes)
    // and the bytes held back as a possible delimiter.
    EXPECT_LE(report->heldBytes, cutAfter) << fault;
    // With the bound above, the held bytes lie between 295905 and 300000: the cut counts the whole
    // request body, and the form fields before the file use up some of it.
    EXPECT_GT(report->heldBytes, cutAfter - 4096) << fault;
    // Kept as text, to be compared character by character with what the restarted server answers.
    const std::string resume = report->resumeObject;
    rapidjson::Document d;
    d.Parse(resume.c_str());
    ASSERT_TRUE(d.IsObject()) << resume;
    EXPECT_EQ(std::string(d["transferId"].GetString()), kTransfer);
    EXPECT_EQ(std::string(d["fileName"].GetString()), name);
    EXPECT_EQ(d["fileSize"].GetUint64(), source.size());
    // Only the slice that was begun is listed; the rest of the file has no entry yet.
    ASSERT_EQ(d["fileSliceList"].Size(), 1u);
    const auto& slice = d["fileSliceList"][0];
    EXPECT_EQ(slice["transferStartOffset"].GetUint64(), 0u);
    // The end stays the one announced, 1048575, and not the last byte held; how far the slice got
    // is told by totalTransferBytes alone.
    EXPECT_EQ(slice["transferEndOffset"].GetUint64(), sliceSize - 1);
    EXPECT_EQ(slice["totalTransferBytes"].GetUint64(), report->heldBytes);
    EXPECT_FALSE(slice["transferCompleted"].GetBool());
    // Only the held bytes are compared, because the record vouches for nothing beyond them.
    const std::string held = ReadFile(s.server->FilePath(kTransfer, "docs\\2024", name)).substr(0, report->heldBytes);
    EXPECT_TRUE(held == source.substr(0, report->heldBytes)) << fault;

    s.Restart();
    const HttpReply again = PostForm(s.server->url(), FileForm("getFileInfo", name, source.size()));
    EXPECT_EQ(Tag(again.body, "file_resumeinfo"), resume) << fault;

    // The agent goes on from the held bytes and the file comes out whole.
    const uint64_t from = report->heldBytes;
    EXPECT_EQ(Tag(PostForm(s.server->url(),
                           SliceForm(name, source.size(), 0, from, sliceSize - 1, 1)
                               .File("_file", WritePiece(s.dir, "rest1", source.substr(from, sliceSize - from)), name))
                      .body,
                  "file_code"),
              "0");
    EXPECT_EQ(Tag(PostForm(s.server->url(),
                           SliceForm(name, source.size(), sliceSize, sliceSize, source.size() - 1, 2)
                               .File("_file", WritePiece(s.dir, "rest2", source.substr(sliceSize)), name))
                      .body,
                  "file_code"),
              "0");
    // Completing has to succeed although the first slice came in two requests, one on each side of
    // the restart.
    EXPECT_EQ(Tag(PostForm(s.server->url(), FileForm("attachFileCompleted", name, source.size())).body, "file_code"),
              "0");
    EXPECT_TRUE(ReadFile(s.server->FilePath(kTransfer, "docs\\2024", name)) == source) << fault;
  }
}

// An encrypted upload: the stream arrives AES-encrypted, the first
// attachFileCompleted gets code 11 with the server key, and the second,
// carrying the file key and IV wrapped with it, makes the server decrypt the
// stream into the plain file.
TEST(FakeTransferServerUpload, EncryptedFileIsUnwrappedWithTheServerKey) {
  ServerUnderTest s;
  const std::string url = s.server->url();
  const std::string source = RandomText(100'000, 4);
  // AES-256 takes a key of 32 bytes and CBC an IV of 16. openssl wants both as hex digits, while
  // the raw bytes are what is wrapped further down.
  const std::string key = RandomText(32, 5), iv = RandomText(16, 6);
  const fs::path plainPath = WritePiece(s.dir, "plain", source);
  const fs::path cipherPath = s.dir.path() / "cipher";
  // The padding makes the stream longer than the file: 100000 is a multiple of 16, so a full block
  // is added and the cipher has 100016 bytes.
  OpenSsl({"enc", "-aes-256-cbc", "-K", Hex(key), "-iv", Hex(iv), "-in", plainPath.string(), "-out",
           cipherPath.string()});
  const std::string cipher = ReadFile(cipherPath);
  // Takes the form by value and gives back the copy with the two fields added. _filesize stays the
  // plain size, so the server learns both sizes.
  auto encrypted = [&](CurlForm form) {
    form.Field("_encrypt", "1").Field("_encryptFileSize", std::to_string(cipher.size()));
    return form;
  };
  ASSERT_EQ(Tag(PostForm(url, encrypted(FileForm("getFileInfo", "secret.bin", source.size()))).body, "file_code"),
            "0");
  // Slice offsets count bytes of the encrypted stream. The last one is 100015, past the plain size
  // of 100000, so the server must check it against the encrypted size.
  ASSERT_EQ(Tag(PostForm(url, encrypted(SliceForm("secret.bin", source.size(), 0, 0, cipher.size() - 1, 1))
                                  .File("_file", cipherPath, "secret.bin"))
                    .body,
                "file_code"),
            "0");
  // No keys are sent yet. Code 11 is not a failure of the upload but the request for them, and its
  // answer carries the public key to wrap them with.
  const HttpReply askKey = PostForm(url, encrypted(FileForm("attachFileCompleted", "secret.bin", source.size())));
  ASSERT_EQ(Tag(askKey.body, "file_code"), "11") << askKey.body;
  const std::string serverKey = Tag(askKey.body, "encrypt_key");

  // Wrap key and IV with openssl: DER public key from the Base64 text, then
  // RSA-OAEP (SHA-1).
  const fs::path derBase64 = WritePiece(s.dir, "key.b64", serverKey);
  const fs::path der = s.dir.path() / "key.der";
  OpenSsl({"base64", "-d", "-in", derBase64.string(), "-out", der.string()});
  // Gives the wrapped bytes as Base64 on a single line (-A), since the result goes straight into a
  // form field. The tag keeps the files of the key and the IV apart.
  auto wrap = [&](const std::string& bytes, const std::string& tag) {
    const fs::path in = WritePiece(s.dir, tag + ".raw", bytes);
    const fs::path out = s.dir.path() / (tag + ".wrapped");
    OpenSsl({"pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey", der.string(), "-pkeyopt",
             "rsa_padding_mode:oaep", "-in", in.string(), "-out", out.string()});
    return OpenSsl({"base64", "-A", "-in", out.string()});
  };
  CurlForm done = encrypted(FileForm("attachFileCompleted", "secret.bin", source.size()));
  done.Field("_k", wrap(key, "k")).Field("_i", wrap(iv, "i"));
  const HttpReply completed = PostForm(url, done);
  EXPECT_EQ(Tag(completed.body, "file_code"), "0") << completed.body;
  // The plain text now stands under the file's own name, where the encrypted stream was sent.
  EXPECT_TRUE(ReadFile(s.server->FilePath(kTransfer, "docs\\2024", "secret.bin")) == source);

  // A key wrapped for another server's key does not unwrap: code 11 again.
  CurlForm wrong = encrypted(FileForm("attachFileCompleted", "secret.bin", source.size()));
  // Valid Base64, but far too short for an RSA block. The server must ask for the key again and
  // not report success because the file was completed before.
  wrong.Field("_k", "AAAA").Field("_i", "AAAA");
  EXPECT_EQ(Tag(PostForm(url, wrong).body, "file_code"), "11");
}

// An encrypted file sent in slices is announced without its encrypted size
// (only an attached file carries it); announced so again to go on after an
// interruption, it keeps what the server holds, its upload id and the size
// its slices brought. Another plain size is a new upload.
TEST(FakeTransferServerUpload, EncryptedFileAnnouncedAgainGoesOn) {
  ServerUnderTest s;
  const std::string url = s.server->url();
  // The encrypted size is the plain size with one padding block of 16. The first slice leaves
  // 34480 bytes of the stream unsent.
  const uint64_t plainSize = 100'000, cipherSize = 100'016, first = 65'536;
  // Random text can stand for the encrypted stream, because this test never completes the upload
  // and nothing is decrypted.
  const std::string cipher = RandomText(cipherSize, 8);
  auto announce = [&](uint64_t size) {
    CurlForm form = FileForm("getFileInfo", "secret.bin", size);
    // _encryptFileSize is left out on purpose: the server learns the stream's size only from the
    // slice.
    form.Field("_encrypt", "1");
    return PostForm(url, form);
  };
  const HttpReply info = announce(plainSize);
  ASSERT_EQ(Tag(info.body, "file_code"), "0") << info.body;
  const std::string uploadId = Tag(info.body, "file_uploadid");
  CurlForm slice = SliceForm("secret.bin", plainSize, 0, 0, first - 1, 1);
  slice.Field("_encrypt", "1").Field("_encryptFileSize", std::to_string(cipherSize));
  ASSERT_EQ(Tag(PostForm(url, slice.File("_file", WritePiece(s.dir, "c1", cipher.substr(0, first)), "secret.bin")).body,
                "file_code"),
            "0");

  const HttpReply again = announce(plainSize);
  // "0" tells the sender to go on with the upload it has, and the same upload id below confirms
  // it.
  EXPECT_EQ(Tag(again.body, "file_neednewupload"), "0");
  EXPECT_EQ(Tag(again.body, "file_uploadid"), uploadId);
  rapidjson::Document d;
  const std::string resume = Tag(again.body, "file_resumeinfo");
  d.Parse(resume.c_str());
  ASSERT_TRUE(d.IsObject()) << resume;
  ASSERT_EQ(d["fileSliceList"].Size(), 1u);
  // The flag speaks of the slice, which arrived whole, and not of the file, which is still short.
  EXPECT_TRUE(d["fileSliceList"][0]["transferCompleted"].GetBool());
  auto report = s.server->FileReportOf(kTransfer, "docs\\2024", "secret.bin");
  ASSERT_TRUE(report);
  // The second announcement carried no encrypted size and must not reset the one the slice
  // brought.
  EXPECT_EQ(report->streamSize, cipherSize);
  EXPECT_EQ(report->heldBytes, first);

  // One byte more in the plain size makes it a different file, so the server starts over.
  EXPECT_EQ(Tag(announce(plainSize + 1).body, "file_neednewupload"), "1");
  // Fetched again, because the report read before shows the state from before this announcement.
  report = s.server->FileReportOf(kTransfer, "docs\\2024", "secret.bin");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->heldBytes, 0u);
}

}  // namespace
}  // namespace velo::test
