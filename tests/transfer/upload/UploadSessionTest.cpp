// Upload sessions against the fake transfer server: slices sent by the
// session threads, retried after failures, closed with attachFileCompleted,
// the server's key exchange, and sessions bound to local addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "common/StringConvert.h"
#include "request/VeloCURL.h"
#include "tests/testkit/FakeServerTestSupport.h"
#include "tests/transfer/upload/UploadSessionHarness.h"
#include "transfer/job/AdapterAddressSet.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferItem.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/upload/UploadTransferThread.h"

namespace {

using namespace velo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests drive the upload code at two levels. Whole-job tests start the schedule with RunSchedule,
// add a file and poll until it is complete; narrower ones take a slice through NextSlice and pass
// it to an IdleSession, or call SendAttachFileCompleted directly, so the request runs under the
// test's control. Faults set on the fake server choose its answers, and the results are read back
// from its request log, the stored files, the job log and the manager's counters. The options
// object is shared by the manager and its sessions, so a test changes it before the step that
// depends on it.
constexpr int64_t kMiB = 1024 * 1024;

class UploadSessionTest : public UploadSessionFixture {};

// With slices of 1 MiB the file makes ten, and two of them fail once, so the log should hold
// twelve attachFile requests. The test checks the stored bytes, the counters and the closing
// request after those retries.
TEST_F(UploadSessionTest, TenMiBOverFourSessionsArriveWholeThroughFailedSlices) {
  ServerUnderTest server;
  const fs::path source = dir.path() / "ten.bin";
  WriteBytes(source, 10 * kMiB);
  // Sets the slice size; the fault offsets depend on it. 2097152 is 2 MiB, the start of the third
  // slice, and 5242880 is 5 MiB, the start of the sixth. With another slice size these offsets
  // might start no slice and the faults would never fire.
  options->uss = kMiB;
  options->integrityFile = L"md5";
  // A refused slice and a slice whose connection the server closes
  // part-way: both go again.
  SetFaults(server, R"({"action":"attachFile","offset":2097152,"nth":[1],"status":500,"body":"busy"},)"
                    R"({"action":"attachFile","offset":5242880,"nth":[1],"closeAfterRequestBytes":104448})");
  // The faults are in place before the file is announced, because "nth":[1] is meant to hit the
  // first send of each chosen slice.
  auto file = UploadRecord(source, server.server->url());

  manager->RunSchedule(4);
  manager->StartSessions(4);
  ASSERT_TRUE(schedule->AddFile(file));
  // The sessions work on threads of their own, so completion is polled. The 60 seconds are only an
  // upper limit, and the job log is printed if they run out.
  ASSERT_TRUE(WaitUntil([&] { return file->IsTransferCompleted(); }, 60s)) << JobLog();

  const auto report = server.server->FileReportOf("upload-sessions", "", "ten.bin");
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->completed);
  EXPECT_EQ(ReadFile(server.server->FilePath("upload-sessions", "", "ten.bin")), ReadFile(source));
  // The total must be exactly 10485760: bytes counted during the refused and the cut send may not
  // stay in the sum once the slice has gone again.
  EXPECT_EQ(manager->GetTransferredBytes(), static_cast<uint64_t>(10 * kMiB));

  int sends2MiB = 0, sends5MiB = 0;
  for (const auto& line : LinesOf(server, "attachFile")) {
    // Sends are grouped by the slice's original start, which stays fixed. _start_offset would not
    // do, since it moves forward when a slice resumes after bytes already counted.
    const std::string origin = LoggedFieldValue(line, "_orig_start_offset");
    sends2MiB += origin == "2097152";
    sends5MiB += origin == "5242880";
  }
  EXPECT_EQ(sends2MiB, 2) << "the refused slice went again";
  EXPECT_EQ(sends5MiB, 2) << "the cut slice went again";

  const auto completed = LinesOf(server, "attachFileCompleted");
  ASSERT_EQ(completed.size(), 1u);
  // With -r openssl prints the digest before the file name, so the first 32 characters are the MD5
  // in hex. It is computed independently of the upload code.
  const std::string md5 = OpenSsl({"dgst", "-md5", "-r", source.string()}).substr(0, 32);
  EXPECT_EQ(LoggedFieldValue(completed[0], "_integrity_md5"), md5);
  EXPECT_EQ(LoggedFieldValue(completed[0], "_sliceSize"), std::to_string(kMiB));
  EXPECT_EQ(LoggedFieldValue(completed[0], "_filesize"), std::to_string(10 * kMiB));
}

// Two edge cases of a slice's range, sent one after the other through the same session: a file
// without bytes, and a slice of which a part is already counted as sent.
TEST_F(UploadSessionTest, EmptyAndResumedSlicesSayWhereTheirBytesBegin) {
  ServerUnderTest server;
  IdleSession session(0, *manager, options);

  // An empty file: part 1, size 0. The request layer leaves out a file
  // part of no bytes, and the server takes the slice without one.
  WriteBytes(dir.path() / "empty.txt", 0);
  auto empty = UploadRecord(dir.path() / "empty.txt", server.server->url());
  // NextSlice announces the file on its first call and returns an empty pointer unless exactly one
  // item is queued, hence the check before the item is used.
  auto item = NextSlice(empty);
  ASSERT_TRUE(item);
  TransferErrorInfo error;
  ASSERT_TRUE(session.thread->SendAttachFile(item, error)) << WideToUtf8(error.message);
  auto lines = LinesOf(server, "attachFile");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LoggedFieldValue(lines[0], "_index"), "1");
  EXPECT_EQ(LoggedFieldValue(lines[0], "_filesize"), "0");
  EXPECT_NE(lines[0].find("\"parts\":[]"), std::string::npos) << lines[0];
  // An empty file still has a slice, found under offset 0, and that slice has to be marked
  // complete or the file could not be told from one still waiting.
  EXPECT_TRUE(empty->FindFileSlice(0)->IsTransferCompleted());

  // A slice that already counts 4096 sent bytes sends only the rest (the
  // server never got those bytes here, so it could not check the slice).
  options->integritySlice = L"";
  WriteBytes(dir.path() / "part.bin", 100000);
  auto part = UploadRecord(dir.path() / "part.bin", server.server->url());
  item = NextSlice(part);
  ASSERT_TRUE(item);
  // The slice and the file keep separate counters, so both are moved to 4096 to describe the same
  // progress.
  part->FindFileSlice(0)->SetTotalTransferBytes(4096);
  part->AddTransferBytes(4096);
  ASSERT_TRUE(session.thread->SendAttachFile(item, error)) << error.code << " " << WideToUtf8(error.message);
  lines = LinesOf(server, "attachFile");
  // The server's log runs through the whole test: entry 0 is the empty file's slice and entry 1 is
  // this one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(LoggedFieldValue(lines[1], "_start_offset"), "4096");
  EXPECT_EQ(LoggedFieldValue(lines[1], "_orig_start_offset"), "0");
  // Offsets are inclusive, so 100000 bytes end at 99999. The request covers 4096 to 99999, which
  // is 95904 bytes, and the original start stays 0.
  EXPECT_EQ(LoggedFieldValue(lines[1], "_end_offset"), "99999");
  EXPECT_NE(lines[1].find("\"bytes\":" + std::to_string(100000 - 4096)), std::string::npos) << lines[1];
  EXPECT_TRUE(part->FindFileSlice(0)->IsTransferCompleted());
}

// A 307 redirect makes the client repeat the request with its body, so 10000 bytes are sent for a
// file of 5000. The slice, file and job counters must each still show 5000.
TEST_F(UploadSessionTest, ARedirectedSliceCountsItsBytesOnce) {
  ServerUnderTest server;
  IdleSession session(0, *manager, options);
  WriteBytes(dir.path() / "moved.bin", 5000);
  auto file = UploadRecord(dir.path() / "moved.bin", server.server->url());
  auto item = NextSlice(file);
  ASSERT_TRUE(item);
  // Only the first request is redirected. The target is the same address, so a rule without "nth"
  // would send the client round in circles.
  SetFaults(server, R"({"action":"attachFile","nth":[1],"redirect":"self","redirectStatus":307})");
  TransferErrorInfo error;
  ASSERT_TRUE(session.thread->SendAttachFile(item, error)) << WideToUtf8(error.message);
  EXPECT_EQ(LinesOf(server, "attachFile").size(), 2u);
  EXPECT_EQ(file->GetTransferBytes(), 5000u);
  EXPECT_EQ(file->FindFileSlice(0)->GetTotalTransferBytes(), 5000);
  EXPECT_EQ(manager->GetTransferredBytes(), 5000u);
  EXPECT_EQ(ReadFile(server.server->FilePath("upload-sessions", "", "moved.bin")),
            ReadFile(dir.path() / "moved.bin"));
}

// Answer code 9 is the server's request for a pause. SendAttachFile itself waits before it returns
// false, so a caller that sends the slice again at once is already held back.
TEST_F(UploadSessionTest, CodeNineIsReportedAfterTheSessionWaited) {
  ServerUnderTest server;
  IdleSession session(0, *manager, options);
  WriteBytes(dir.path() / "busy.bin", 5000);
  auto file = UploadRecord(dir.path() / "busy.bin", server.server->url());
  auto item = NextSlice(file);
  ASSERT_TRUE(item);
  SetFaults(server, R"({"action":"attachFile","code":9})");
  TransferErrorInfo error;
  // The steady clock is used because a change of the system time cannot shorten or stretch the
  // measured wait.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(session.thread->SendAttachFile(item, error));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1000ms);
  // The server's code is added to 50000 for an attachFile request, so 9 becomes 50009. Codes of
  // attachFileCompleted start from 60000 instead.
  EXPECT_EQ(error.code, 50009);
  EXPECT_EQ(error.type, L"AttachFile");
  EXPECT_EQ(error.step, L"attachFile");
  EXPECT_FALSE(file->FindFileSlice(0)->IsTransferCompleted());
}

TEST_F(UploadSessionTest, SessionsLeaveThroughTheirAdapterAddresses) {
  ServerUnderTest server;
  // The addresses are given in reverse, but a std::set keeps them sorted, so index 0 gets
  // 127.0.0.2. Sessions beyond the number of addresses start again from the front: index 2 gets
  // the same address as index 0, and index 3 the same as index 1.
  manager->UseAdapters({L"127.0.0.3", L"127.0.0.2"});
  EXPECT_EQ(manager->GetAdapterAddress(0), L"127.0.0.2");
  EXPECT_EQ(manager->GetAdapterAddress(1), L"127.0.0.3");
  EXPECT_EQ(manager->GetAdapterAddress(2), L"127.0.0.2");
  EXPECT_EQ(manager->GetAdapterAddress(3), L"127.0.0.3");
  IdleSession first(0, *manager, options);
  IdleSession second(1, *manager, options);
  WriteBytes(dir.path() / "a.bin", 3000);
  WriteBytes(dir.path() / "b.bin", 3000);
  TransferErrorInfo error;
  ASSERT_TRUE(first.thread->SendAttachFile(NextSlice(UploadRecord(dir.path() / "a.bin", server.server->url())), error));
  ASSERT_TRUE(
      second.thread->SendAttachFile(NextSlice(UploadRecord(dir.path() / "b.bin", server.server->url())), error));
  const auto lines = LinesOf(server, "attachFile");
  ASSERT_EQ(lines.size(), 2u);
  // Peers are keyed by file name, which ties each request to the session that sent it without
  // relying on the order of the log.
  std::map<std::string, std::string> peerOf;
  for (const auto& line : lines) {
    const size_t at = line.find("\"peer\":\"");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 8 characters long, so the address starts at at + 8 and runs up to the
    // next quote.
    peerOf[LoggedFieldValue(line, "_orig_filename")] = line.substr(at + 8, line.find('"', at + 8) - at - 8);
  }
  EXPECT_EQ(peerOf["a.bin"], "127.0.0.2");
  EXPECT_EQ(peerOf["b.bin"], "127.0.0.3");
}

// Covers the probe that removes local addresses from the set: with a full URL, with a server
// address that has no scheme, and with a set of one address, which is kept even though it cannot
// be used.
TEST(AdapterAddressSetTest, AddressesWithoutAWayToTheServerAreDropped) {
  ServerUnderTest server;
  // 192.0.2.1 is no address of this machine: nothing can leave through it.
  AdapterAddressSet set({L"127.0.0.2", L"127.0.0.3", L"192.0.2.1"});
  set.DropUnreachable(Utf8ToWide(server.server->url()));
  // The survivors close ranks: indexes 0 and 1 still give the two loopback addresses in sorted
  // order.
  EXPECT_EQ(set.GetCount(), 2);
  EXPECT_EQ(set.GetAddress(0), L"127.0.0.2");
  EXPECT_EQ(set.GetAddress(1), L"127.0.0.3");
  const std::string bare = server.server->url().substr(std::string("http://").size());
  AdapterAddressSet schemeless({L"127.0.0.4", L"192.0.2.1"});
  schemeless.DropUnreachable(Utf8ToWide(bare));
  EXPECT_EQ(schemeless.GetCount(), 1);
  AdapterAddressSet single({L"192.0.2.1"});
  single.DropUnreachable(Utf8ToWide(server.server->url()));
  EXPECT_EQ(single.GetCount(), 1) << "one address is never probed";
}

// One answer of the server to attachFileCompleted and what SendAttachFileCompleted must make of
// it. All cases expect it to return false; retry tells a request to wait from a real failure, and
// for a wait the error stays empty with code 0.
struct CompletedCase {
  const char* name;
  std::string rule;
  bool retry;
  int code;
  const wchar_t* type;
  const char* logLine;  // in the job log, or empty
};

// The error code shows where a failure came from: the server's own code is added to 60000, so 2
// gives 60002, while a custom code (1500) and an HTTP status (404) are passed on unchanged. A code
// that is not a number gives 60000.
TEST_F(UploadSessionTest, ServerAnswersOfAttachFileCompleted) {
  ServerUnderTest server;
  const CompletedCase cases[] = {
      {"code 7 waits", R"({"action":"attachFileCompleted","code":7})", true, 0, L"", "(ViaDownload Wait)"},
      {"code 2", R"({"action":"attachFileCompleted","code":2})", false, 60002, L"AttachFileCompleted",
       "\tcheck file info fail\tattachFileCompleted Failed"},
      {"code 6", R"({"action":"attachFileCompleted","code":6})", false, 60006, L"AttachFileCompleted", ""},
      {"custom 1500", R"({"action":"attachFileCompleted","customErrorCode":1500,"customMsg":"m"})", false, 1500,
       L"Custom", ""},
      {"code not a number", R"({"action":"attachFileCompleted","tags":{"file_code":"x"}})", false, 60000,
       L"AttachFileCompleted", "\t Server script error"},
      {"status 404", R"({"action":"attachFileCompleted","status":404,"body":"gone"})", false, 404,
       L"AttachFileCompleted", " HttpStatusCode : 404Http error"},
      {"empty key", R"({"action":"attachFileCompleted","code":11,"encryptKey":""})", false, 60011,
       L"AttachFileCompleted", "attachFileCompleted Failed (Empty Key)"},
      {"key that is no key", R"({"action":"attachFileCompleted","code":11,"encryptKey":"bm90IGEga2V5"})", false,
       60011, L"AttachFileCompleted", "attachFileCompleted Failed (Key Error)"},
  };
  WriteBytes(dir.path() / "closed.txt", 100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetFaults(server, c.rule);
    // Each case gets a fresh record, so no state of an earlier close carries over. No slice is
    // sent, because only the handling of the answer is under test.
    auto file = UploadRecord(dir.path() / "closed.txt", server.server->url());
    TransferErrorInfo error;
    bool retry = false;
    EXPECT_FALSE(schedule->SendAttachFileCompleted(client, file, error, retry));
    EXPECT_EQ(retry, c.retry);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.type, c.type);
    EXPECT_FALSE(file->IsTransferCompleted());
    // The job log keeps growing over the cases, so a line is found wherever it stands. This works
    // because the expected texts differ from case to case.
    if (*c.logLine) {
      EXPECT_NE(JobLog().find(c.logLine), std::string::npos);
    }
  }
  // The count of waiting requests must be lowered on each way out, the failing ones included. A
  // single missed path would leave it above 0 here.
  EXPECT_EQ(manager->GetAttachCompletedCount(), 0) << "lowered after every send";
}

// Follows an encrypted file from a hand-made slice to its close. The stream comes from openssl
// rather than the upload code, and the server's decrypted copy is compared with the source, so a
// wrong key, IV or padding would show up.
TEST_F(UploadSessionTest, TheServerKeyWrapsTheFileKeyOnTheNextPass) {
  ServerUnderTest server;
  IdleSession session(0, *manager, options);
  // The file's encrypted stream, made with the record's key and IV.
  const fs::path source = dir.path() / "secret.txt";
  WriteBytes(source, 5000);
  auto file = boost::dynamic_pointer_cast<CEncryptFileInfo>(UploadRecord(source, server.server->url(), 1));
  ASSERT_TRUE(file);
  file->SetCrypt(true);
  // The sizes are those of AES-256-CBC: a key of 32 bytes and an IV of 16. The lengths are given
  // explicitly because the raw bytes may contain zeros.
  const std::string key(reinterpret_cast<const char*>(file->GetKey()), 32);
  const std::string iv(reinterpret_cast<const char*>(file->GetIv()), 16);
  const fs::path stream = dir.path() / "secret.enc";
  OpenSsl({"enc", "-aes-256-cbc", "-K", Hex(key), "-iv", Hex(iv), "-in", source.string(), "-out", stream.string()});
  const int64_t streamSize = static_cast<int64_t>(fs::file_size(stream));
  // CBC pads to whole blocks of 16 bytes: 5000 bytes need 313 blocks, so the stream has 5008
  // bytes. Offsets and sizes from here on refer to the stream, not to the source file.
  ASSERT_EQ(streamSize, CEncryptFileInfo::GetEncryptedSize(5000));
  file->SetEncryptFileSize(streamSize);
  file->SetSliceSize(streamSize);
  // The transfer item carries only the file's unique id, so the record has to be in the manager's
  // list before the item is sent.
  ASSERT_TRUE(manager->GetFileList()->AddFileInfo(file));
  auto slice = boost::make_shared<CEncryptFileSlice>();
  slice->SetTransferStartOffset(0);
  // A single slice covers the whole stream, 0 to 5007 inclusive. The item below has to name the
  // same range, since its start offset identifies the slice.
  slice->SetTransferEndOffset(streamSize - 1);
  slice->SetEncryptFilePath(Utf8ToWide(stream.string()));
  file->AddFileSlice(slice);
  auto item = boost::make_shared<CEncryptTransferItem>();
  item->SetType(1);
  item->SetUniqueId(file->GetUniqueId());
  item->SetStartOffset(0);
  item->SetEndOffset(streamSize - 1);
  ASSERT_TRUE(item->OpenFile(Utf8ToWide(stream.string())));
  TransferErrorInfo error;
  ASSERT_TRUE(session.thread->SendAttachFile(item, error)) << WideToUtf8(error.message);

  // The first pass carries no key; the server answers with its own and the
  // next pass brings the file key and IV, which the server unwraps to
  // decrypt what it holds.
  bool retry = false;
  ASSERT_TRUE(schedule->SendAttachFileCompleted(client, file, error, retry)) << WideToUtf8(error.message);
  const auto passes = LinesOf(server, "attachFileCompleted");
  // Both passes happen inside the one call above: the answer to the first is handled there and the
  // second request follows without the caller doing anything.
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(LoggedFieldValue(passes[0], "_k"), "<absent>");
  EXPECT_EQ(LoggedFieldValue(passes[0], "_encryptFileSize"), std::to_string(streamSize));
  EXPECT_NE(LoggedFieldValue(passes[1], "_k"), "<absent>");
  EXPECT_NE(LoggedFieldValue(passes[1], "_i"), "<absent>");
  EXPECT_EQ(ReadFile(server.server->FilePath("upload-sessions", "", "secret.txt")), ReadFile(source));
  const std::string log = JobLog();
  EXPECT_EQ(log.find(Hex(key)), std::string::npos) << "the file key stays out of the job log";
  EXPECT_EQ(log.find(Hex(iv)), std::string::npos);

  // A server that asks for a key again after taking one ends the exchange.
  SetFaults(server, R"({"action":"attachFileCompleted","code":11})");
  // The first close marked the file complete, so that is taken back, and the error is cleared so
  // that its code can only come from the second call.
  file->SetTransferCompleted(false);
  error = TransferErrorInfo();
  EXPECT_FALSE(schedule->SendAttachFileCompleted(client, file, error, retry));
  EXPECT_EQ(error.code, 60011);
  // The log still holds the two passes of the first close, so four in total means that this call
  // made two and then gave up instead of looping.
  EXPECT_EQ(LinesOf(server, "attachFileCompleted").size(), 4u) << "one pass without a key, one with it";
}

// StartSessions is not called here: the skipped file has to reach completion through the schedule
// alone, including the repeat of a close that was answered with code 7.
TEST_F(UploadSessionTest, ASkippedFileIsClosedAndCountedWithoutItsBytes) {
  ServerUnderTest server;
  WriteBytes(dir.path() / "skipped.bin", 40000);
  options->integrityFile = L"sha1";
  // The server skips the file; its first close is answered "wait".
  SetFaults(server, R"({"action":"getFileInfo","tags":{"file_skip":"1"}},)"
                    R"({"action":"attachFileCompleted","nth":[1],"code":7},)"
                    R"({"action":"attachFileCompleted","code":0})");
  auto file = UploadRecord(dir.path() / "skipped.bin", server.server->url());
  manager->RunSchedule(1);
  ASSERT_TRUE(schedule->AddFile(file));
  ASSERT_TRUE(WaitUntil([&] { return file->IsTransferCompleted(); }, 30s)) << JobLog();
  EXPECT_TRUE(file->IsSkip());
  EXPECT_EQ(LinesOf(server, "attachFile").size(), 0u) << "no slice of a skipped file is sent";
  const auto closes = LinesOf(server, "attachFileCompleted");
  ASSERT_EQ(closes.size(), 2u) << "the close that was asked to wait went again";
  EXPECT_EQ(LoggedFieldValue(closes[1], "_integrity_sha1"), "<absent>") << "a skipped file sends no integrity";
  // The full 40000 bytes are counted although none were sent, so the job's total still agrees with
  // the size of its files.
  EXPECT_EQ(manager->GetTransferredBytes(), 40000u);
  const std::string log = JobLog();
  EXPECT_NE(log.find("u-skipped.bin - Skip Start"), std::string::npos);
  EXPECT_NE(log.find("u-skipped.bin - AttachFileCompleted Start"), std::string::npos);
}

// The attachFile form field by field, in order, as the server read it.
using LoggedForm = std::vector<std::pair<std::string, std::string>>;
// Turns a log line into name and value pairs in the order of the form. Comparing whole vectors
// therefore also catches a missing, extra or misplaced field, and a name listed twice gives two
// pairs.
LoggedForm FormOf(const std::string& line) {
  LoggedForm form;
  for (const auto& name : LoggedFieldNames(line)) form.emplace_back(name, LoggedFieldValue(line, name));
  return form;
}

// The checksum as unsigned decimal text, the form in which the _crc32 field carries it. The inner
// call with Z_NULL yields zlib's start value. The length is cast to zlib's 32-bit count, which is
// ample for slices of at most 2 MiB.
std::string Crc32Of(const std::string& bytes) {
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                          static_cast<uInt>(bytes.size()));
  return std::to_string(static_cast<uint32_t>(crc));
}

// A session keeps the parts of the form that stay the same for a file
// between its slices: every slice of two files interleaved, and a slice
// after the server moved the file, must carry exactly the fields (names,
// values, order, a later duplicate replacing an earlier one) it always did.
TEST_F(UploadSessionTest, EverySliceCarriesItsFilesWholeFormInOrder) {
  ServerUnderTest server;
  options->cookie = "session=s1";
  // "_compressed" again in the job's fields: sent once, later, with that value.
  options->postDataMap = {{L"_compressed", L"9"}, {L"zeta", L"z \u00e9"}};
  // The sizes leave a short last slice in each file. The 6291356 bytes of a.bin end with the slice
  // 4194304 to 6291355, and the 2167152 bytes of b.bin with 2097152 to 2167151.
  const std::string bytesA = RandomText(6 * kMiB - 100, 7), bytesB = RandomText(2 * kMiB + 70000, 8);
  WriteFile(dir.path() / "a.bin", bytesA);
  WriteFile(dir.path() / "b.bin", bytesB);
  auto a = UploadRecord(dir.path() / "a.bin", server.server->url());
  auto b = UploadRecord(dir.path() / "b.bin", server.server->url());
  b->SetPostDataMap({{L"alpha", L"a"}});
  IdleSession session(0, *manager, options);

  // What was true when a slice went out. The server path is copied as text because the record's
  // path changes later in the test, while the bytes are only pointed to, as both strings outlive
  // the vector.
  struct Sent {
    boost::shared_ptr<CUploadFileInfo> file;
    const std::string* bytes;
    int64_t start, end;
    int index;
    std::string serverPath;  // when the slice went
  };
  std::vector<Sent> sent;
  // The schedule's slices are of the job's default size, 2 MiB: three of
  // a.bin, two of b.bin.
  const auto send = [&](const boost::shared_ptr<CUploadFileInfo>& file, const std::string& bytes, int index) {
    auto item = NextSlice(file);
    ASSERT_TRUE(item) << "slice " << index << " of " << WideToUtf8(file->GetFileName());
    // The whole round a session gives a slice, so that the schedule hands
    // out the file's next one.
    session.thread->ExecuteSendAttachFile(item);
    ASSERT_TRUE(file->FindFileSlice(item->GetStartOffset())->IsTransferCompleted());
    sent.push_back(
        {file, &bytes, item->GetStartOffset(), item->GetEndOffset(), index, WideToUtf8(file->GetServerFilePath())});
  };
  // The order matters: going from a to b and back makes the session change files while slices of
  // both are still to come, so fields kept from the wrong file would appear in the comparison.
  send(a, bytesA, 1);
  send(b, bytesB, 1);
  send(a, bytesA, 2);
  // The server's answer to a new getFileInfo can move the file: the next
  // slice names the new place.
  a->SetServerFilePath(L"moved/a.bin");
  send(a, bytesA, 3);
  send(b, bytesB, 2);

  // An ASSERT inside the lambda leaves only the lambda, not the test. This check stops the test if
  // one of the five sends ended early.
  ASSERT_EQ(sent.size(), 5u);
  const auto lines = LinesOf(server, "attachFile");
  ASSERT_EQ(lines.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const Sent& s = sent[i];
    const CUploadFileInfo& file = *s.file;
    SCOPED_TRACE("slice " + std::to_string(i) + " of " + WideToUtf8(file.GetFileName()));
    const std::string& serverPath = s.serverPath;
    // The folder part is cut after the last backslash, or after the last slash if there is no
    // backslash. For "moved/a.bin" it is "moved/", and the temporary name is put behind it; a path
    // without either gives an empty folder.
    size_t cutAt = serverPath.rfind('\\');
    if (cutAt == std::string::npos) cutAt = serverPath.rfind('/');
    const std::string cut = cutAt == std::string::npos ? "" : serverPath.substr(0, cutAt + 1);
    const std::string slice = s.bytes->substr(static_cast<size_t>(s.start), static_cast<size_t>(s.end - s.start + 1));
    LoggedForm expected = {
        {"_action", "attachFile"},
        {"_velotra", "MultiSessionUpload"},
        {"_product", options->GetTransferName()},
        {"_transferId", "upload-sessions"},
        {"_orig_filename", WideToUtf8(file.GetFileName())},
        {"_new_filename", WideToUtf8(file.GetNewFileName())},
        {"_duplicationFile", std::to_string(static_cast<int>(options->GetDuplicationFile()))},
        {"_clientpath", WideToUtf8(file.GetFilePath())},
        {"_serverpath", serverPath},
        {"_unique_filename", file.GetTempFileName()},
        {"_unique_filepath", cut + file.GetTempFileName()},
        {"_filesize", std::to_string(s.bytes->size())},
        {"_folder", WideToUtf8(file.GetFolderName())},
        {"_rootPath", ""},
        {"_subdir", ""},
        {"_index", std::to_string(s.index)},
        {"_cookie", "session=s1"},
        {"_start_offset", std::to_string(s.start)},
        {"_end_offset", std::to_string(s.end)},
        {"_orig_start_offset", std::to_string(s.start)},
        {"_encrypt", "0"},
        {"_slice_transfer", "0"},
        {"_empty_folder", "0"},
        {"_save_folder_tree", file.IsSaveFolderTree() ? "1" : "0"},
        {"_fileId", file.GetUniqueId()},
    };
    // The field is left out altogether when there is no upload id, rather than sent empty.
    if (!file.GetUploadId().empty()) expected.emplace_back("_uploadId", WideToUtf8(file.GetUploadId()));
    expected.insert(expected.end(), {{"_integrity_start_offset", std::to_string(s.start)},
                                     {"_integrity_end_offset", std::to_string(s.end)},
                                     {"_crc32", Crc32Of(slice)},
                                     {"_md5", ""},
                                     {"_sha1", ""},
                                     {"_compressed", "9"},
                                     {"zeta", "z \xC3\xA9"}});
    // Fields set on a record belong to that file alone. They follow the job's fields and must not
    // turn up in slices of a.bin.
    if (s.file == b) expected.emplace_back("alpha", "a");
    for (const auto& [name, value] : file.GetCustomValue()) expected.emplace_back(WideToUtf8(name), WideToUtf8(value));
    expected.emplace_back("_presigngedUrl", "0");
    EXPECT_EQ(FormOf(lines[i]), expected) << lines[i];
    EXPECT_NE(lines[i].find("\"bytes\":" + std::to_string(slice.size())), std::string::npos) << lines[i];
  }
  // Entry 3 is the third slice of a.bin, the first one sent after the move. The literal path makes
  // sure that the change really reached the form.
  EXPECT_EQ(LoggedFieldValue(lines[3], "_serverpath"), "moved/a.bin");
}

// The inputs are the server's answer and the page's two decisions; the last four flags are the
// state expected of the file and the job afterwards.
struct DecisionCase {
  const char* name;
  std::string rule;
  bool pagePasses;  // the page's handler passes the file over
  bool goOn;        // the page's decision: the job goes on
  bool passed, failed, jobError, cancelled;
};

// Three ways for a failed slice to end without another try. Passing the file over marks it as
// passed and the job as failed but not in error; stopping puts the job in error; a cancel from the
// server does neither and cancels the job.
TEST_F(UploadSessionTest, AFailedSliceEndsAsThePageOrTheServerDecides) {
  ServerUnderTest server;
  const DecisionCase cases[] = {
      {"page passes the file", R"({"action":"attachFile","code":2})", true, true, true, true, false, false},
      {"page stops the job", R"({"action":"attachFile","code":2})", false, false, false, false, true, false},
      {"server cancels", R"({"action":"attachFile","customErrorCode":1001,"cancel":"true"})", false, true, false,
       false, false, true},
  };
  WriteBytes(dir.path() / "decided.bin", 3000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Failure, error and cancel are states of the manager, so each case needs a new one. The old
    // one is stopped and its threads joined before it is replaced; the last one is left to
    // TearDown.
    manager->Stop(false);
    manager->JoinWorkerThreads();
    manager = boost::make_shared<SessionTestManager>(options, queue);
    schedule = manager->UseUploadSchedule();
    manager->errorReportCallback = [&c](TransferErrorInfo& error) {
      // flag3 is how the handler tells the session to pass the file over. The callback's return
      // value is true in all cases, so the difference comes from this flag, SetErrorStop and the
      // server's answer.
      error.flag3 = c.pagePasses;
      return true;
    };
    manager->SetErrorStop(c.goOn);
    SetFaults(server, c.rule);
    // Built after the new manager, because the session keeps a reference to it, and destroyed at
    // the end of the round before that manager is replaced.
    IdleSession session(0, *manager, options);
    auto file = UploadRecord(dir.path() / "decided.bin", server.server->url());
    auto item = NextSlice(file);
    ASSERT_TRUE(item);
    session.thread->ExecuteSendAttachFile(item);
    EXPECT_EQ(file->IsTransferPass(), c.passed);
    EXPECT_EQ(manager->IsTransferFail(), c.failed);
    EXPECT_EQ(manager->IsError(), c.jobError);
    if (c.jobError) {
      // The job takes over the slice's error: 50000 plus the server's code 2.
      EXPECT_EQ(manager->GetErrorInfo().code, 50002);
    }
    EXPECT_EQ(manager->IsCancel(), c.cancelled);
    EXPECT_EQ(session.queue.GetCount(), 0) << "the slice is not tried again";
  }
}

// The counterpart to the test of code 9 above: the pause must be one that a stop can interrupt, or
// ending a job would take as long as its sessions still have to wait.
TEST_F(UploadSessionTest, AStopEndsTheServersBusyPauseAtOnce) {
  ServerUnderTest server;
  WriteBytes(dir.path() / "busy.bin", 3000);
  // The server asks for a pause before the slice comes again.
  SetFaults(server, R"({"action":"attachFile","code":9})");
  IdleSession session(0, *manager, options);
  auto file = UploadRecord(dir.path() / "busy.bin", server.server->url());
  auto item = NextSlice(file);
  ASSERT_TRUE(item);
  // The send runs on another thread so that this one can stop the job meanwhile. If an assertion
  // ends the test early, the future's destructor still waits for the send, so the captured
  // references stay valid.
  auto sending = std::async(std::launch::async, [&] { session.thread->ExecuteSendAttachFile(item); });
  // Once the request is in the log, the server has it and the pause is about to begin. A stop
  // before that point could end the send without any pause being tested.
  ASSERT_TRUE(WaitUntil([&] { return !LinesOf(server, "attachFile").empty(); }, 20s));
  manager->Stop(false);
  // The pause lasts a second from the answer; a session that waited it out
  // ends no sooner than that. The bound leaves room for a loaded machine.
  EXPECT_EQ(sending.wait_for(800ms), std::future_status::ready) << "the session waited out the pause";
  sending.wait();
}

}  // namespace
