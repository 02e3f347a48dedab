// CSpeedCheck's virtual-file tests: the upload protocol in miniature and
// parallel slice fetches of a file that exists nowhere. Every request asks
// the server to skip its disk, so the durations are the network's and the
// server's request handling.
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <cstring>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/UuidHelper.h"
#include "request/AnswerTags.h"
#include "request/ResponseData.h"
#include "transfer/job/SpeedCheck.h"

namespace {

constexpr wchar_t kVirtualPath[] = L"/this/is/virtual/file/path/virtualFile";
// The same path with backslashes and no leading separator; only attachFileCompleted sends this
// form.
constexpr wchar_t kVirtualBackslashPath[] = L"this\\is\\virtual\\file\\path\\virtualFile";
constexpr wchar_t kVirtualName[] = L"virtualFile";
// Begins with "&" because it is added after AppendStreamRange, which has already opened the query.
constexpr wchar_t kDisableIoQuery[] = L"&_IsDisableIO=true";
constexpr char kFiller = 'v';

using Fields = std::vector<std::pair<std::wstring, std::wstring>>;

// Works on the steady clock, so a change of the system time during a test cannot distort a
// duration. Fractions of a microsecond are cut off.
std::chrono::microseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

// Hands out one slice of filler and then returns 0 to end the body. A slice of 100000 bytes read
// into 65536-byte buffers goes out as 65536, then 34464, then 0. There is no time limit here, and
// the bytes are kept in the stream alone, not added to the object's total.
size_t VirtualSliceReadCallback(char* buffer, size_t size, size_t count, void* data) {
  auto& stream = *static_cast<VirtualSliceStream*>(data);
  const size_t room = size * count;
  if (room == 0 || stream.sliceSize == 0 || stream.handedOut >= stream.sliceSize) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(room, stream.sliceSize - stream.handedOut));
  std::memset(buffer, kFiller, n);
  stream.handedOut += n;
  return n;
}

// The status decides what happens to the data, which works because HTTP headers arrive before the
// body. The full size is returned in both cases, so libcurl does not stop the transfer.
size_t VirtualSliceWriteCallback(char* data, size_t size, size_t count, void* answer) {
  auto& response = *static_cast<CResponseData*>(answer);
  // A slice is dropped as it arrives; an error page is kept for the log.
  if (!response.IsStatusOk()) WriteBodyToText(data, size, count, answer);
  return size * count;
}

// Runs the upload protocol's steps in order and returns at the first one that fails, with the
// earlier durations already stored. One transferId is sent in every step and ties the requests
// together for the server.
VirtualUploadResult& CSpeedCheck::StartVirtualUpload(VirtualUploadResult& result, const std::wstring& url,
                                                     int sliceCount, int64_t sliceSize) {
  result = VirtualUploadResult();
  const std::string transferId = CreateUuidA();
  std::chrono::microseconds duration{0};
  if (!GetServerInfo(transferId, url, duration)) return result;
  result.serverInfoTime = duration;
  // The count is widened before the multiplication, so the product is formed in 64 bits: 4 slices
  // of 1073741824 bytes are 4294967296, which 32 bits cannot hold.
  const int64_t totalSize = static_cast<int64_t>(sliceCount) * sliceSize;
  if (!GetFileInfo(transferId, url, totalSize, duration)) return result;
  result.fileInfoTime = duration;

  const auto start = std::chrono::steady_clock::now();
  // The workers use these locals by reference, which is valid because RunWorkers returns only
  // after joining them. Its result can be ignored: a worker that could not be started clears the
  // success flag too.
  RunWorkers(sliceCount, [&] { AttachFile(transferId, url, totalSize, sliceSize); });
  // The flag belongs to the object and is not set back here, so a failure in an earlier test on
  // the same object would fail this one as well.
  if (!IsSuccess()) return result;
  result.uploadTime = Since(start);
  if (!AttachFileCompleted(transferId, url, totalSize, sliceSize, duration)) return result;
  result.completedTime = duration;
  result.success = true;
  return result;
}

// Measures the time from before the first worker starts until the last one has ended, so it is the
// duration of all slices together and not of one. A single failed slice leaves the duration at
// zero.
VirtualDownloadResult& CSpeedCheck::CheckVirtualDownloadSpeed(VirtualDownloadResult& result, const std::wstring& url,
                                                              int sliceCount, int64_t sliceSize) {
  result = VirtualDownloadResult();
  const auto start = std::chrono::steady_clock::now();
  RunWorkers(sliceCount, [&] { GetFileSlice(url, sliceSize); });
  if (IsSuccess()) {
    result.downloadTime = Since(start);
    result.success = true;
  }
  return result;
}

// The function object is shared work: each thread runs its own copy, but whatever it captured by
// reference is the caller's. A count of 0 or less starts nothing and returns true.
bool CSpeedCheck::RunWorkers(int count, const std::function<void()>& work) {
  std::vector<boost::shared_ptr<boost::thread>> workers;
  bool allStarted = true;
  for (int i = 0; i < count; ++i) {
    try {
      workers.push_back(boost::make_shared<boost::thread>(work));
    } catch (const boost::thread_resource_error&) {
      // The test fails, but only after the workers already running have
      // ended: they use this object and the caller's values.
      allStarted = false;
      break;
    }
  }
  // Every started thread is joined before the return, including those that run when a later one
  // could not be started.
  for (const auto& worker : workers)
    if (worker->joinable()) worker->join();
  if (!allStarted) SetSuccess(false);
  return allStarted;
}

// First step of the upload test. It passes no slice stream and asks for its duration, which
// PostVirtualForm writes only on success.
bool CSpeedCheck::GetServerInfo(const std::string& transferId, const std::wstring& url,
                                std::chrono::microseconds& duration) {
  const Fields fields = {
      {L"_action", L"getServerInfo"},
      {L"_velotra", L"MultiSessionUpload"},
      {L"_product", Utf8ToWide(options->transferName)},
      {L"_transferId", Utf8ToWide(transferId)},
  };
  return PostVirtualForm(url, fields, nullptr, false, &duration);
}

// Announces the file with its full size, the sum of all slices, before any slice is posted. Like
// the later steps it offers the stored meta pair.
bool CSpeedCheck::GetFileInfo(const std::string& transferId, const std::wstring& url, int64_t totalSize,
                              std::chrono::microseconds& duration) {
  const Fields fields = {
      {L"_action", L"getFileInfo"},
      {L"_velotra", L"MultiSessionUpload"},
      {L"_product", Utf8ToWide(options->transferName)},
      {L"_orig_filename", kVirtualName},
      {L"_unique_filename", kVirtualName},
      {L"_filesize", std::to_wstring(totalSize)},
      {L"_folder", L""},
      {L"_clientpath", kVirtualPath},
      {L"_compressed", L"0"},
      {L"_rootPath", options->rootPath},
      {L"_subdir", options->subDir},
      {L"_encrypt", L"0"},
      {L"_transferId", Utf8ToWide(transferId)},
      {L"_slice_transfer", L"0"},
      {L"_fileId", kVirtualName},
      {L"_disableIO", L"1"},
  };
  return PostVirtualForm(url, fields, nullptr, true, &duration);
}

// Runs on a worker thread, once for each slice. All workers post the same range starting at offset
// 0, since the content is filler and only the amount of data matters. The stream is local to the
// call, so parallel posts do not share a read position.
bool CSpeedCheck::AttachFile(const std::string& transferId, const std::wstring& url, int64_t totalSize,
                             int64_t sliceSize) {
  const Fields fields = {
      {L"_action", L"attachFile"},
      {L"_velotra", L"MultiSessionUpload"},
      {L"_product", Utf8ToWide(options->transferName)},
      {L"_transferId", Utf8ToWide(transferId)},
      {L"_orig_filename", kVirtualName},
      {L"_new_filename", kVirtualName},
      {L"_duplicationFile", std::to_wstring(static_cast<int>(options->duplicationFile))},
      {L"_clientpath", kVirtualPath},
      {L"_serverpath", kVirtualPath},
      {L"_unique_filename", kVirtualName},
      {L"_unique_filepath", kVirtualPath},
      {L"_compressed", L"0"},
      {L"_filesize", std::to_wstring(totalSize)},
      {L"_folder", L""},
      {L"_rootPath", options->rootPath},
      {L"_subdir", options->subDir},
      {L"_index", L"0"},
      {L"_cookie", Utf8ToWide(options->cookie)},
      {L"_start_offset", L"0"},
      {L"_end_offset", std::to_wstring(sliceSize - 1)},
      {L"_orig_start_offset", L"0"},
      {L"_encrypt", L"0"},
      {L"_slice_transfer", L"0"},
      {L"_empty_folder", L"0"},
      {L"_save_folder_tree", L"0"},
      {L"_fileId", kVirtualName},
      {L"_disableIO", L"1"},
  };
  VirtualSliceStream stream;
  // A negative size would turn into a huge unsigned one, so it becomes an empty body instead.
  stream.sliceSize = sliceSize > 0 ? static_cast<uint64_t>(sliceSize) : 0;
  stream.owner = this;
  const bool ok = PostVirtualForm(url, fields, &stream, true, nullptr);
  // Worker results meet in this flag. It is a logical and, so one slice's success cannot hide
  // another's failure.
  SetSuccess(ok);
  return ok;
}

// Closes the upload. StartVirtualUpload calls it only after all slice workers were joined and the
// success flag still held, so the server is not told of completion while a slice is on its way.
bool CSpeedCheck::AttachFileCompleted(const std::string& transferId, const std::wstring& url, int64_t totalSize,
                                      int64_t sliceSize, std::chrono::microseconds& duration) {
  const std::wstring duplication = std::to_wstring(static_cast<int>(options->duplicationFile));
  const Fields fields = {
      {L"_action", L"attachFileCompleted"},
      {L"_velotra", L"MultiSessionUpload"},
      {L"_product", Utf8ToWide(options->transferName)},
      {L"_filepath", kVirtualBackslashPath},
      {L"_unique_filename", kVirtualName},
      {L"_unique_filepath", kVirtualBackslashPath},
      {L"_filesize", std::to_wstring(totalSize)},
      {L"_compressed", L"0"},
      {L"_compress_crc32", L"0"},
      {L"_compressed_size", L"0"},
      {L"_uncompressed_size", L"0"},
      {L"_check_integrity", L"0"},
      {L"_integrity_crc32", L""},
      {L"_integrity_md5", L""},
      {L"_merging", L"0"},
      {L"_orig_filename", kVirtualName},
      {L"_new_filename", kVirtualName},
      {L"_compress_upload_type", L"0"},
      {L"_folder", L""},
      {L"_rootPath", options->rootPath},
      {L"_subdir", options->subDir},
      {L"_isfolder", L"0"},
      {L"_encrypt", L"0"},
      {L"_slice_transfer", L"0"},
      {L"_transferId", Utf8ToWide(transferId)},
      {L"_fileId", kVirtualName},
      {L"_duplicationFile", duplication},
      {L"_sliceSize", std::to_wstring(sliceSize)},
      {L"_empty_folder", L"0"},
      {L"_disableIO", L"1"},
  };
  return PostVirtualForm(url, fields, nullptr, true, &duration);
}

// Sends one protocol step and follows redirects by building the whole request again for the new
// URL. True needs three things: a completed transfer, a 2xx status and an answer code of 0.
bool CSpeedCheck::PostVirtualForm(const std::wstring& url, const Fields& fields, VirtualSliceStream* stream,
                                  bool metaKey, std::chrono::microseconds* duration) {
  RedirectState state;
  state.firstUrl = state.url = url;
  for (;;) {
    std::unique_ptr<CVeloCURL> client = NewRequest(RequestKind::kVirtual, state.url, L"", state.credentials);
    for (const auto& [name, value] : fields) {
      // The cookie goes only where the request was first sent.
      if (!state.credentials && name == L"_cookie") continue;
      client->AddFormField(false, name, value);
    }
    if (stream != nullptr) {
      // A redirected post sends the slice again from its first byte; without this the read
      // callback would still see the old position and could end the new body early.
      stream->handedOut = 0;
      client->SetReadCallback(nullptr, &VirtualSliceReadCallback);
      client->AddFormFile(kVirtualPath, stream, static_cast<int64_t>(stream->sliceSize));
    }
    // The meta pair once a getServerInfo stored one, else the job's own,
    // as the job's requests do; getServerInfo itself offers no meta pair.
    const boost::shared_array<unsigned char> key = metaKey ? options->GetMetaKey() : nullptr;
    // The two shared arrays stay in scope until the request is done, because the answer and
    // SendRequest receive only raw pointers into them.
    const boost::shared_array<unsigned char> iv = metaKey ? options->GetMetaIv() : nullptr;
    // The stored pair is used only when both halves exist; otherwise the answer gets the job's own
    // key and IV. A key from one pair is thus not combined with an IV from the other.
    const bool haveMeta = key && iv;
    CResponseData answer(options->charset, options->isEncryptMetaData, haveMeta ? key.get() : options->fileKey,
                         haveMeta ? iv.get() : options->fileIv);
    client->SetHeaderData(&answer);
    client->SetWriteCallback(&answer, &WriteBodyToText);
    // Taken anew for each attempt, so the reported duration covers only the request that
    // succeeded, including the reading of its answer, and leaves out the redirects before it.
    const auto start = std::chrono::steady_clock::now();
    const int result = client->SendRequest(options->isEncryptMetaData, options->fileKey, options->fileIv,
                                           haveMeta ? key.get() : nullptr, haveMeta ? iv.get() : nullptr);
    Attempt attempt;
    ReadAttempt(*client, answer, result, attempt);
    client.reset();

    if (result == CURLE_OK && attempt.status / 100 == 2) {
      AnswerTagMap tags;
      ParseAnswerTags(tags, attempt.body);
      // A 2xx answer with neither code tag did not come from the expected protocol, for example a
      // plain web page, and fails the step.
      if (tags.count(L"file_code") == 0 && tags.count(L"file_customerrorcode") == 0) return false;
      int code = -1;
      std::wstring why;
      // A code that is not a whole number fails the request.
      if (!GetAnswerCode(tags, code, why) || code != 0) return false;
      if (duration != nullptr) *duration = Since(start);
      return true;
    }
    // A transport failure ends the request, except that a posted slice
    // still goes where the server redirected it.
    if (result != CURLE_OK && stream == nullptr) return false;
    if (NextRedirect(state, attempt) == RedirectStep::kFollow) continue;
    return false;
  }
}

// Fetches one slice on a worker thread; the callback drops the data. Each worker asks for the same
// range, from 0 to sliceSize - 1 inclusive: a slice of 1048576 bytes ends at offset 1048575.
bool CSpeedCheck::GetFileSlice(const std::wstring& url, int64_t sliceSize) {
  RedirectState state;
  state.firstUrl = state.url = url;
  for (;;) {
    // Built from state.url in each round, so after a redirect the range and the disk switch are
    // added once to the new target.
    const std::wstring requestUrl = AppendStreamRange(state.url, 0, sliceSize - 1) + kDisableIoQuery;
    std::unique_ptr<CVeloCURL> client =
        NewRequest(RequestKind::kVirtualSlice, requestUrl, L"", state.credentials);
    CResponseData answer(options->charset, false, nullptr, nullptr);
    client->SetHeaderData(&answer);
    client->SetWriteCallback(&answer, &VirtualSliceWriteCallback);
    const int result = client->SendRequest(false, nullptr, nullptr, nullptr, nullptr);
    Attempt attempt;
    ReadAttempt(*client, answer, result, attempt);
    client.reset();

    if (result == CURLE_OK && attempt.status / 100 == 2) {
      SetSuccess(true);
      return true;
    }
    // Reached after a transport error as well as after a status other than 2xx. Anything but a
    // redirect to follow is final: the slice is not retried, and its failure marks the whole test
    // as failed.
    if (NextRedirect(state, attempt) == RedirectStep::kFollow) continue;
    SetSuccess(false);
    return false;
  }
}
