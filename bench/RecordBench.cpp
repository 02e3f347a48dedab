// What queued upload records cost: sizeof of an upload file record and of a
// slice, and the memory that 100,000 upload records with one slice each add
// to the process (resident set growth per record). Prints
//   sizeof_upload <bytes>, sizeof_slice <bytes>, rss_per_record <bytes>,
//   peak_rss_mib <MiB>
// one per line.
#include <sys/resource.h>

#include <boost/make_shared.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "transfer/model/FileSlice.h"
#include "transfer/model/UploadFileInfo.h"

namespace {

// Resident set in bytes, from /proc/self/statm.
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4096;
}

}  // namespace

int main() {
  constexpr int kRecords = 100000;
  std::vector<boost::shared_ptr<CUploadFileInfo>> records;
  records.reserve(kRecords);
  const long before = ResidentBytes();
  for (int i = 0; i < kRecords; ++i) {
    auto record = boost::make_shared<CUploadFileInfo>();
    record->SetFilePath(L"/data/queued/file-" + std::to_wstring(i) + L".bin");
    record->SetFileSize(1048576);
    auto slice = boost::make_shared<CFileSlice>();
    slice->SetTransferStartOffset(0);
    slice->SetTransferEndOffset(1048575);
    record->AddFileSlice(slice);
    records.push_back(record);
  }
  const long after = ResidentBytes();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("sizeof_upload %zu\n", sizeof(CUploadFileInfo));
  std::printf("sizeof_slice %zu\n", sizeof(CFileSlice));
  std::printf("rss_per_record %.1f\n", static_cast<double>(after - before) / kRecords);
  std::printf("peak_rss_mib %.3f\n", usage.ru_maxrss / 1024.0);
  return 0;
}
