// Slice rows through the transfer state store beside the same number of bare
// prepared inserts into the same table with the same pragmas: what the
// store's own work (row values, the upsert, the file record's slice-list
// lock and the kind's lock) costs over SQLite itself. One benchmark run
// writes (or reads) 100,000 rows into a fresh file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/SqliteFile.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/model/UploadFileInfo.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 100000;

// BENCH_TMP decides which disk is measured. The benchmarks delete this folder whole before they
// fill it, so nothing else may be kept under that name.
fs::path Folder() {
  const char* tmp = std::getenv("BENCH_TMP");
  return fs::path(tmp ? tmp : "/tmp") / "slice-store-bench";
}

// The old folder goes before the store opens, so no row of an earlier benchmark can turn an insert
// into an update. Callers pass the same "bench" id that is opened here.
boost::shared_ptr<CTransferInfoDBManager> FreshStore() {
  fs::remove_all(Folder());
  boost::shared_ptr<CTransferInfoDBManager> store(new CTransferInfoDBManager);
  store->rootFolder = Folder().string();
  store->OpenTransferUploadFileSliceDB("bench");
  return store;
}

boost::shared_ptr<CUploadFileInfo> File() {
  boost::shared_ptr<CUploadFileInfo> file(new CUploadFileInfo);
  file->SetUniqueId("0f8fad5b-d9cb-469f-a165-70867728950e");
  return file;
}

// Slice i covers 1 MiB with an inclusive end: i = 1 gives 1048576 to 2097151. The index is widened
// before the shift because the last start, 99999 << 20 = 104856551424, does not fit in 32 bits.
// Each i has its own start offset, so one slice object can be refilled for every row.
void SetSlice(CFileSlice& slice, int i) {
  slice.SetTransferStartOffset(int64_t{i} << 20);
  slice.SetTransferEndOffset((int64_t{i + 1} << 20) - 1);
  slice.SetTotalTransferBytes(1 << 20);
  slice.SetTransferBytes(1 << 20);
  slice.SetTransferCompleted(false);
}

void StoreUpserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto store = FreshStore();
    const auto file = File();
    boost::shared_ptr<CFileSlice> slice(new CFileSlice);
    state.ResumeTiming();
    for (int i = 0; i < kRows; ++i) {
      SetSlice(*slice, i);
      if (!store->UpsertTransferFileSlice("bench", file, slice)) state.SkipWithError("upsert failed");
    }
  }
  state.counters["rows_per_second"] = benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
}

// The table is filled before the state loop, where the timer has not started yet, so only the
// lookups are measured.
void StoreReads(benchmark::State& state) {
  const auto store = FreshStore();
  const auto file = File();
  boost::shared_ptr<CFileSlice> slice(new CFileSlice);
  for (int i = 0; i < kRows; ++i) {
    SetSlice(*slice, i);
    store->UpsertTransferFileSlice("bench", file, slice);
  }
  for (auto _ : state) {
    // Looks rows up by the start offset that SetSlice gave them, so both shifts must stay the
    // same.
    for (int i = 0; i < kRows; ++i)
      if (!store->SelectTransferFileSlice("bench", file, uint64_t{static_cast<uint64_t>(i)} << 20))
        state.SkipWithError("read failed");
  }
  state.counters["rows_per_second"] = benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
}

// The reference: one prepared INSERT of the same twelve values, reused.
void BareInserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(Folder());
    // SQLite creates the database file but not its parent folder.
    fs::create_directories(Folder());
    sqlite3* db = nullptr;
    sqlite3_open_v2((Folder() / "bare").c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_exec(db, CSqliteFile::kStorePragmas, nullptr, nullptr, nullptr);
    // Of the fifteen columns the insert fills twelve; the three compress columns stay NULL. The
    // text primary key has an index of its own, which each insert updates as well.
    sqlite3_exec(db,
                 "CREATE TABLE transferFileSlice_table(fileSliceId TEXT PRIMARY KEY, transferId TEXT, uniqueId TEXT, "
                 "transferStartOffset TEXT, transferEndOffset TEXT, totalTransferBytes TEXT, transferBytes TEXT, "
                 "isTransferCompleted INTEGER, startOffset TEXT, endOffset TEXT, beginning TEXT, last TEXT, "
                 "compressStartOffset TEXT, compressEndOffset TEXT, compressFilePath TEXT)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO transferFileSlice_table(fileSliceId, transferId, uniqueId, transferStartOffset, "
                       "transferEndOffset, totalTransferBytes, transferBytes, isTransferCompleted, startOffset, "
                       "endOffset, beginning, last) values(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                       -1, &insert, nullptr);
    const std::string uniqueId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    state.ResumeTiming();
    // No transaction encloses the loop, so each insert commits by itself. Building the strings is
    // part of the measured time.
    for (int i = 0; i < kRows; ++i) {
      const std::string start = std::to_string(int64_t{i} << 20);
      // The start offset makes the key unique: i = 1 ends in "_1048576".
      const std::string id = uniqueId + "_" + start;
      const std::string end = std::to_string((int64_t{i + 1} << 20) - 1);
      const std::string bytes = std::to_string(1 << 20);
      // SQLITE_TRANSIENT makes SQLite copy the text; SQLITE_STATIC is enough for the literals and
      // uniqueId, which outlive the loop.
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, "bench", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, uniqueId.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 4, start.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, end.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 6, bytes.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 7, bytes.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 8, 0);
      // Binds empty text, which is not NULL.
      for (int column = 9; column <= 12; ++column) sqlite3_bind_text(insert, column, "", 0, SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
      // A stepped statement must be reset before it accepts new bindings.
      sqlite3_reset(insert);
    }
    state.PauseTiming();
    // Finalize comes first: sqlite3_close refuses with SQLITE_BUSY while a statement is left.
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.counters["rows_per_second"] = benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
}

// One iteration is already 100,000 rows. Without UseRealTime the rates are taken over CPU time,
// not wall time.
BENCHMARK(StoreUpserts)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(StoreReads)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BareInserts)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
