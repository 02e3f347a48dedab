#include "transfer/download/DecryptThread.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <algorithm>
#include <boost/chrono.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/shared_array.hpp>
#include <boost/thread/locks.hpp>
#include <cstring>
#include <memory>

#include "common/PropertyDataBase.h"
#include "common/VeloLogFile.h"
#include "transfer/download/DownloadFileErrors.h"
#include "transfer/download/DownloadJobContext.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/JobOutcome.h"
#include "transfer/job/JobThread.h"
#include "transfer/model/DecryptFileInfo.h"

namespace {

constexpr int64_t kBlock = 16;

// Decrypts `count` cipher bytes (whole blocks) chained from `chain` into
// plain. The filter is fed the chunk and the 16 spare bytes after it and
// the message is never ended: a padding filter keeps the last block it got
// back, so exactly the chunk's blocks come out and no padding is removed
// here. The plain count is what the sink received.
int64_t DecryptChunk(const uint8_t* key32, const CipherBlock& chain, const char* cipherWithSpare, int64_t count,
                     char* plain) {
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryptor(key32, 32, chain.data());
  auto sink = new CryptoPP::ArraySink(reinterpret_cast<CryptoPP::byte*>(plain), static_cast<size_t>(count));
  CryptoPP::StreamTransformationFilter filter(decryptor, sink,
                                              CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING);
  filter.Put(reinterpret_cast<const CryptoPP::byte*>(cipherWithSpare), static_cast<size_t>(count + kBlock));
  return static_cast<int64_t>(sink->TotalPutLength());
}

// The PKCS #7 padding length of the plain text's end, or 0 when its last
// byte is 0 or above 16, or one of the padding bytes differs.
int64_t PaddingOf(const char* plain, int64_t count) {
  if (count < 1) return 0;
  const auto last = static_cast<uint8_t>(plain[count - 1]);
  if (last < 1 || last > kBlock || last > count) return 0;
  for (int64_t i = count - last; i < count; ++i)
    if (static_cast<uint8_t>(plain[i]) != last) return 0;
  return last;
}

CipherBlock BlockAt(const char* bytes) {
  CipherBlock block;
  std::memcpy(block.data(), bytes, block.size());
  return block;
}

}  // namespace

CDecryptThread::CDecryptThread(CDownloadJobContext& job) : job(job) {}

CDecryptThread::~CDecryptThread() {
  Stop();
  Join();
}

void CDecryptThread::Run(int count) {
  for (int i = 0; i < count; ++i) {
    // Started and listed under the stop lock: a stop counts every worker
    // that may wait on the queue, and a worker started after it sees the
    // flag before it waits.
    boost::shared_lock<boost::shared_mutex> stop(stopLock);
    boost::shared_ptr<boost::thread> worker = StartJobThread([this] { Entry(); });
    if (!worker) continue;
    boost::lock_guard<boost::mutex> lock(workersLock);
    workers.push_back(worker);
  }
}

int CDecryptThread::GetWorkerCount() const {
  boost::lock_guard<boost::mutex> lock(workersLock);
  return static_cast<int>(workers.size());
}

void CDecryptThread::Push(const boost::shared_ptr<CDecryptFileInfo>& file) {
  if (file) queue.Push(file);
}

void CDecryptThread::Stop() {
  {
    boost::unique_lock<boost::shared_mutex> lock(stopLock);
    if (!stopFlag) {
      stopFlag = true;
      queue.Close(GetWorkerCount());
    }
  }
  boost::lock_guard<boost::mutex> lock(pauseLock);
  pauseCondition.notify_all();
}

void CDecryptThread::Join() {
  std::vector<boost::shared_ptr<boost::thread>> started;
  {
    boost::lock_guard<boost::mutex> lock(workersLock);
    started = workers;
  }
  for (const auto& worker : started) JoinJobThread(worker);
}

bool CDecryptThread::IsStop() const {
  boost::shared_lock<boost::shared_mutex> lock(stopLock);
  return stopFlag;
}

void CDecryptThread::Entry() {
  for (;;) {
    if (IsStop()) return;
    const boost::shared_ptr<CDecryptFileInfo> file = queue.WaitPop();
    if (IsStop()) return;
    // A file that completed, or that the job passed over, needs nothing.
    if (!file || file->IsTransferCompleted() || file->IsTransferPass()) continue;
    {
      boost::lock_guard<boost::mutex> lock(claimLock);
      // Its holder queues it again when it has finished its slice.
      if (file->IsDecryptTaken()) continue;
      file->SetDecryptTaken(true);
    }
    const std::string uniqueId = file->GetUniqueId();
    const auto slice = boost::dynamic_pointer_cast<CDecryptFileSlice>(file->FindNextDecryptSlice());

    if (file->GetFileSize() == 0) {
      // No cipher text at all: one empty chunk completes the file. The
      // size is set before the writer can see the chunk.
      file->SetDecryptSize(0);
      file->SetDecryptFinished(true);
      if (slice) {
        slice->AddDecryptBuffer(boost::shared_array<char>(), 0, nullptr);
        slice->SetDecryptCompleted(true);
      }
      job.PostDecryptedWriteRequest(uniqueId, 0);
      boost::lock_guard<boost::mutex> lock(claimLock);
      file->SetDecryptTaken(false);
      continue;
    }

    if (slice && DecryptSlice(file, slice) == SliceEnd::kStopped) return;

    boost::lock_guard<boost::mutex> lock(claimLock);
    file->SetDecryptTaken(false);
    // Its next slice is ready already: back of the queue, so that other
    // files get their turn.
    if (!file->IsTransferPass() && file->GetNextDecryptSlice()) queue.Push(file);
  }
}

bool CDecryptThread::ChainBlockOf(const CDecryptFileInfo& file, const CDecryptFileSlice& slice, CipherBlock& block) {
  // What is written back of the slice comes first: its current block
  // chains into the first byte not yet decrypted, also in the file's first
  // slice (the IV chains only into byte 0).
  if (slice.GetDecryptWriteSize() > 0) {
    block = slice.GetCurrent();
    return true;
  }
  return file.GetDecryptChainBlock(slice.GetTransferStartOffset(), block);
}

int64_t CDecryptThread::ReadFully(CVeloLogFile& source, char* buffer, int64_t count) {
  int64_t done = 0;
  while (done < count) {
    const int step = static_cast<int>(std::min<int64_t>(count - done, INT32_MAX));
    const int n = source.Read(buffer + done, step);
    if (n < 0) return done > 0 ? done : -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Where one pass over a slice stands. Lives on the worker's thread for one
// DecryptSlice call.
struct CDecryptThread::SlicePass {
  SlicePass(const boost::shared_ptr<CDecryptFileInfo>& fileRecord,
            const boost::shared_ptr<CDecryptFileSlice>& sliceRecord)
      : file(fileRecord),
        slice(sliceRecord),
        uniqueId(file->GetUniqueId()),
        start(slice->GetTransferStartOffset()),
        fileSize(file->GetFileSize()),
        lastOfFile(slice->GetTransferEndOffset() == fileSize - 1),
        written(slice->GetDecryptWriteSize()),
        position(start + written),
        remaining(slice->GetTransferEndOffset() - position + 1),
        path(file->GetVelotraFilePath()) {}

  const boost::shared_ptr<CDecryptFileInfo>& file;
  const boost::shared_ptr<CDecryptFileSlice>& slice;
  const std::string uniqueId;
  const int64_t start;
  const int64_t fileSize;
  const bool lastOfFile;
  const int64_t written;  // plain bytes written back before this pass
  int64_t position;       // the next cipher byte to read
  int64_t remaining;      // cipher bytes of the slice still to read
  const std::wstring path;  // the partial file, for the read-failure report
  CipherBlock chain{};    // the block the next chunk chains from
  uint8_t key[32] = {};
  CVeloLogFile source;
  bool opened = false;
  // One chunk's cipher bytes followed by the 16 spare bytes the filter is
  // fed after them (never decrypted).
  std::unique_ptr<char[]> cipher;
};

CDecryptThread::SliceEnd CDecryptThread::DecryptSlice(const boost::shared_ptr<CDecryptFileInfo>& file,
                                                      const boost::shared_ptr<CDecryptFileSlice>& slice) {
  slice->SetDecrypting(true);
  SlicePass pass(file, slice);
  if (!ChainBlockOf(*file, *slice, pass.chain)) {
    // The slice before it is missing or not decrypted: any other block
    // would turn the slice into garbage.
    file->SetDecryptFailure(L"no block to chain from at offset " + std::to_wstring(pass.start));
  }
  std::memcpy(pass.key, file->GetKey(), sizeof pass.key);

  // Written back whole already (a job resumed after its last chunk was
  // written but before the slice was marked): nothing is left to decrypt.
  if (pass.remaining <= 0) {
    if (pass.lastOfFile) file->SetDecryptSize(static_cast<uint64_t>(pass.start + pass.written));
    FinishWithoutData(file, slice, pass.chain);
    return SliceEnd::kDone;
  }

  pass.cipher.reset(new char[static_cast<size_t>(std::min(pass.remaining, kChunkBytes) + kBlock)]());
  for (;;) {
    int64_t n = 0;
    const SliceEnd read = ReadNextChunk(pass, n);
    if (read != SliceEnd::kDone) return read;
    if (EndsInResumedPadding(pass)) {
      file->SetDecryptSize(static_cast<uint64_t>(pass.start + pass.written));
      pass.source.Close();
      FinishWithoutData(file, slice, pass.chain);
      return SliceEnd::kDone;
    }
    DecryptAndQueueChunk(pass, n);
    if (pass.remaining <= 0) break;
  }
  slice->SetDecrypting(false);
  return SliceEnd::kDone;
}

CDecryptThread::SliceEnd CDecryptThread::ReadNextChunk(SlicePass& pass, int64_t& n) {
  for (;;) {
    job.WaitForBufferSpace();
    if (IsStop()) return SliceEnd::kStopped;
    if (!pass.opened) {
      pass.opened = pass.file->OpenPartialFileForReading(pass.source) && pass.source.Seek(pass.position) == pass.position;
      if (!pass.opened) pass.source.Close();
    }
    const int64_t len = std::min(pass.remaining, kChunkBytes);
    n = pass.opened ? ReadFully(pass.source, pass.cipher.get(), len) : -1;
    if (n >= len) return SliceEnd::kDone;
    // The partial file is gone, unreadable or shorter than the slice.
    pass.source.Close();
    pass.opened = false;
    if (!ReportReadFailure(pass.file, pass.path)) {
      pass.slice->SetDecrypting(false);
      return SliceEnd::kAbandoned;
    }
    PauseBeforeRetry();
  }
}

bool CDecryptThread::EndsInResumedPadding(const SlicePass& pass) {
  // A file that was cut (its length is not whole blocks) at a resumed final
  // chunk: the bytes still in cipher form are its padding when they end the
  // block the written data chained into.
  return pass.lastOfFile && pass.written > 0 && pass.remaining <= kBlock &&
         std::memcmp(pass.cipher.get(), pass.chain.data() + (kBlock - pass.remaining),
                     static_cast<size_t>(pass.remaining)) == 0;
}

void CDecryptThread::DecryptAndQueueChunk(SlicePass& pass, int64_t n) {
  CDecryptFileInfo& file = *pass.file;
  CDecryptFileSlice& slice = *pass.slice;
  pass.remaining -= n;
  const int64_t whole = n - n % kBlock;
  if (whole != n) file.SetDecryptFailure(L"the cipher text is not whole blocks");
  boost::shared_array<char> plain(new char[static_cast<size_t>(std::max<int64_t>(whole, 1))]);
  std::memset(pass.cipher.get() + whole, 0, static_cast<size_t>(kBlock));
  int64_t count = whole > 0 ? DecryptChunk(pass.key, pass.chain, pass.cipher.get(), whole, plain.get()) : 0;
  if (whole >= kBlock) pass.chain = BlockAt(pass.cipher.get() + whole - kBlock);

  if (pass.remaining <= 0 && pass.lastOfFile) {
    const int64_t padding = PaddingOf(plain.get(), count);
    if (padding == 0) file.SetDecryptFailure(L"the padding is not PKCS #7");
    count -= padding;
    file.SetDecryptSize(static_cast<uint64_t>(pass.fileSize - padding));
    file.SetDecryptFinished(true);
  }
  slice.AddDecryptBuffer(plain, count, pass.chain.data());
  if (pass.remaining <= 0) {
    slice.SetNext(pass.chain);
    slice.SetDecryptCompleted(true);
    pass.source.Close();
  }
  job.PostDecryptedWriteRequest(pass.uniqueId, static_cast<uint64_t>(count));
  pass.position += n;
}

void CDecryptThread::FinishWithoutData(const boost::shared_ptr<CDecryptFileInfo>& file,
                                       const boost::shared_ptr<CDecryptFileSlice>& slice, const CipherBlock& chain) {
  slice->SetNext(chain);
  slice->AddDecryptBuffer(boost::shared_array<char>(), 0, chain.data());
  slice->SetDecryptCompleted(true);
  if (slice->GetTransferEndOffset() == file->GetFileSize() - 1) file->SetDecryptFinished(true);
  job.PostDecryptedWriteRequest(file->GetUniqueId(), 0);
  slice->SetDecrypting(false);
}

bool CDecryptThread::ReportReadFailure(const boost::shared_ptr<CDecryptFileInfo>& file, const std::wstring& path) {
  const boost::shared_ptr<CPropertyDataBase> options = job.GetOptions();
  TransferErrorInfo error = MakeFileAccessError(*options, *file, 20003, L"DecryptFile Read", path);
  job.GetJobLog().Basic([&] { return L"DecryptThread\t" + path + L"\tDecrypt File Read error\r\n"; });
  bool retry = false;
  if (job.NotifyFileError(file, {}, error)) {
    // The pass rule: a file passed now for the first time is given up.
    if (!PassFileIfAsked(job, file, error, [&] { job.RemoveEmptyLeftovers(file); }))
      retry = !file->IsTransferPass();
  } else {
    job.SetErrorInfo(error);
  }
  job.NotifyFileStatus(file);
  return retry && !IsStop();
}

void CDecryptThread::PauseBeforeRetry() {
  const int seconds = std::max(job.GetOptions()->retryTransferDelay, 1);
  boost::unique_lock<boost::mutex> lock(pauseLock);
  pauseCondition.wait_for(lock, boost::chrono::seconds(seconds), [this] { return IsStop(); });
}
