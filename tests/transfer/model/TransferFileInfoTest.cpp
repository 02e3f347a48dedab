/*
 * Exercises the upload and encrypted file records: the slice list, the one-time closing trigger,
 * locking under threads, and stored values. The slice-list checks are data: a scenario is a record
 * setup plus a list of steps, MakeSlice turns a slice shape into a real slice, RunStep performs a
 * step on the record, and HasResult decides whether its answer is compared. Steps of a scenario
 * share one record, so a step sees the flags and slices that earlier ones left. The remaining
 * tests build their records directly, two of them with threads.
 */
#include "transfer/model/TransferFileInfo.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/UploadFileInfo.h"

namespace {

// ---- the slice-list scenarios as one table ----

struct SliceShape {
  // Both offsets are inclusive: 0 to 99 is a slice of 100 bytes, and its neighbour starts at 100.
  int64_t start = 0;
  int64_t end = 0;
  bool assigned = false;
  bool completed = false;
  // Joining needs this as well as completed. A slice that is completed but not sealed stays apart
  // from its neighbours.
  bool sealed = false;
  int64_t total = 0;
  // Left at -1, MakeSlice uses end here too. The last slice of a 26 byte encrypted file has end 31
  // after padding but encryptedEnd 25, and the completeness check goes by the 25.
  int64_t encryptedEnd = -1;  // encrypted records only
};

// A new operation needs a case in RunStep, and one in HasResult if it yields nothing. HasResult
// answers true by default, and RunStep returns 0 after its switch, so an operation forgotten in
// RunStep would still pass wherever the table expects 0.
enum class Op {
  Add,             // add slice
  Next,            // GetNextFileSlice: start of the slice, -1 for none
  NextOffset,      // GetNextSliceOffset
  ListComplete,    // IsFileSliceListComplete
  AllCompleted,    // IsAllFileSlicesCompleted
  RangeCompleted,  // IsFileRangeCompleted(a)
  TrySignal,       // TrySignalAttachFileCompleted
  Count,           // GetFileSliceCount
  SliceEnd,        // transferEndOffset of the slice at a
  SliceTotal,      // totalTransferBytes of the slice at a
  Combined,        // isCombined of the slice at a
  Assign,          // mark the slice at a assigned
  Complete,        // mark the slice at a completed and sealed
  Join,            // MergeCompletedFileSlices
  ResetIncomplete, // ResetIncompleteFileSlices
  ResetState,      // ResetTransferState
  SetAllCreated,   // SetAllSlicesCreated(a != 0)
  EffectiveSize,   // GetEffectiveSliceSize
  SetSliceSize,    // SetSliceSize(a)
  SetBytes,        // SetTransferBytes(a)
  Bytes,           // GetTransferBytes
  Clear,           // ClearFileSlices
  ResetTransfer,   // ResetTransfer
};

// The field a is the operand named in the Op list, either an offset, a size or a flag. The slice
// is read for Op::Add alone, and expect is ignored for operations without a result.
struct Step {
  Op op;
  int64_t a = 0;
  int64_t expect = 0;
  SliceShape slice{};
};

// The crypt flag picks the record class and the slice class together, so an encrypted record is
// filled with encrypted slices throughout its steps.
struct Scenario {
  const char* name;
  int64_t fileSize;
  bool crypt;
  bool folder;
  std::vector<Step> steps;
};

// The defaults describe a fresh slice that nobody has taken, so Add(0, 9) is one that
// GetNextFileSlice may hand out. Total matters where slices are joined or cleared, since those
// operations sum or subtract it.
Step Add(int64_t s, int64_t e, bool assigned = false, bool completed = false, bool sealed = false, int64_t total = 0,
         int64_t encryptedEnd = -1) {
  return Step{Op::Add, 0, 0, SliceShape{s, e, assigned, completed, sealed, total, encryptedEnd}};
}
// For questions without an operand. The operand stays 0, so questions about an offset are written
// with At instead.
Step Expect(Op op, int64_t expect) { return Step{op, 0, expect, {}}; }
// Serves both questions about an offset and actions with an operand. Actions can leave expect out
// because their result is not compared.
Step At(Op op, int64_t a, int64_t expect = 0) { return Step{op, a, expect, {}}; }
Step Do(Op op) { return Step{op, 0, 0, {}}; }

// Builds the slice completely before it is handed over. AddFileSlice may join neighbours at once,
// so flags or totals set after the add would come too late for that join.
boost::shared_ptr<CFileSlice> MakeSlice(const SliceShape& shape, bool crypt) {
  boost::shared_ptr<CFileSlice> slice;
  if (crypt) {
    auto encrypted = boost::shared_ptr<CEncryptFileSlice>(new CEncryptFileSlice);
    encrypted->SetStartOffset(shape.start);
    // The encrypted end is the end within the plain file, while the transfer end set below may
    // include padding. A shape of 16 to 31 with encryptedEnd 25 yields encrypted offsets 16 to 25
    // and transfer offsets 16 to 31.
    encrypted->SetEndOffset(shape.encryptedEnd >= 0 ? shape.encryptedEnd : shape.end);
    slice = encrypted;
  } else {
    slice = boost::shared_ptr<CFileSlice>(new CFileSlice);
  }
  slice->SetTransferStartOffset(shape.start);
  slice->SetTransferEndOffset(shape.end);
  slice->SetAssigned(shape.assigned);
  slice->SetTransferCompleted(shape.completed);
  slice->SetTotalTransferBytes(shape.total);
  slice->isSealed = shape.sealed;
  return slice;
}

// Folds every answer into one int64_t so that the table needs a single expect column. Booleans
// arrive as 0 or 1, which is why the scenarios write 1 for true.
int64_t RunStep(CTransferFileInfo& record, const Step& step, bool crypt) {
  // Called just by the operations that address a slice, so the others run without a lookup. The
  // offset has to be the exact start of a slice. A joined slice is found under the start of its
  // first member, so a wrong offset in the table throws and ends the test instead of dereferencing
  // an empty pointer.
  auto at = [&] {
    auto slice = record.FindFileSlice(step.a);
    if (!slice) throw std::runtime_error("no slice at " + std::to_string(step.a));
    return slice;
  };
  switch (step.op) {
    case Op::Add: record.AddFileSlice(MakeSlice(step.slice, crypt)); return 0;
    case Op::Next: {
      auto slice = record.GetNextFileSlice();
      // No slice in the table starts below 0, so -1 cannot be mistaken for a found one.
      return slice ? slice->GetTransferStartOffset() : -1;
    }
    case Op::NextOffset: return record.GetNextSliceOffset();
    case Op::ListComplete: return record.IsFileSliceListComplete();
    case Op::AllCompleted: return record.IsAllFileSlicesCompleted();
    case Op::RangeCompleted: return record.IsFileRangeCompleted(step.a);
    case Op::TrySignal: return record.TrySignalAttachFileCompleted();
    case Op::Count: return record.GetFileSliceCount();
    case Op::SliceEnd: return at()->GetTransferEndOffset();
    case Op::SliceTotal: return at()->GetTotalTransferBytes();
    case Op::Combined: return at()->isCombined;
    case Op::Assign: at()->SetAssigned(true); return 0;
    // Sets the two flags that joining looks for but does not join by itself. The scenarios follow
    // it with a Join step where they expect the slices to melt together.
    case Op::Complete: {
      auto slice = at();
      slice->SetTransferCompleted(true);
      slice->isSealed = true;  // test only: no other thread uses the record
      return 0;
    }
    case Op::Join: record.MergeCompletedFileSlices(); return 0;
    case Op::ResetIncomplete: record.ResetIncompleteFileSlices(); return 0;
    case Op::ResetState: record.ResetTransferState(); return 0;
    // The operand is a flag here: At(O::SetAllCreated, 1) sets it, and 0 would clear it.
    case Op::SetAllCreated: record.SetAllSlicesCreated(step.a != 0); return 0;
    case Op::EffectiveSize: return record.GetEffectiveSliceSize();
    case Op::SetSliceSize: record.SetSliceSize(step.a); return 0;
    case Op::SetBytes: record.SetTransferBytes(static_cast<uint64_t>(step.a)); return 0;
    case Op::Bytes: return static_cast<int64_t>(record.GetTransferBytes());
    case Op::Clear: record.ClearFileSlices(); return 0;
    case Op::ResetTransfer: record.ResetTransfer(); return 0;
  }
  return 0;
}

// Lists the operations that only change the record. Their 0 from RunStep is a filler, and
// comparing it would say nothing.
bool HasResult(Op op) {
  switch (op) {
    case Op::Add: case Op::Assign: case Op::Complete: case Op::Join: case Op::ResetIncomplete:
    case Op::ResetState: case Op::SetAllCreated: case Op::SetSliceSize: case Op::SetBytes: case Op::Clear:
    case Op::ResetTransfer:
      return false;
    default:
      return true;
  }
}

// Follow a scenario by keeping the list in mind. In "hole is filled first", 0 to 99 and 200 to 299
// leave 100 free, and asking twice gives 100 twice because asking reserves nothing. With 100 to
// 199 added the answer is 300, which also ends the search for holes. After 400 to 499 is added the
// answer is therefore 500, although 300 to 399 is free.
TEST(TransferFileInfoTest, SliceListScenarios) {
  using O = Op;
  // Numbers worth tracing: clearing slices with totals 100 and 60 from 250 counted bytes leaves
  // 90, and clearing 100 from 10 stops at 0. An encrypted list for 26 bytes is complete when its
  // last encrypted end is 25 and incomplete at 24, though the transfer end is 31 both times. Two
  // joined slices of 100 bytes report an end of 199 and a total of 200 under offset 0.
  const Scenario scenarios[] = {
      {"new record", 10, false, false,
       {Expect(O::Next, -1), Expect(O::NextOffset, 0), Expect(O::ListComplete, 0), Expect(O::Count, 0),
        // The walk found nothing, so it stops looking until a reset.
        Add(0, 9), Expect(O::Next, -1), Do(O::ResetIncomplete), Expect(O::Next, 0)}},
      {"new record of an empty file", 0, false, false, {Expect(O::ListComplete, 1)}},
      {"new folder record", 50, false, true, {Expect(O::ListComplete, 1)}},

      // Next slice.
      {"next slice after a completed one", 200, false, false,
       {Add(0, 99, false, true), Add(100, 199), Expect(O::Next, 100), At(O::Assign, 100), Expect(O::Next, -1),
        Expect(O::Next, -1)}},
      {"next slice stops at a gap", 300, false, false,
       {Add(0, 99, false, true), Add(200, 299), Expect(O::Next, -1),
        // The flag stayed set: once the gap is filled the walk goes on.
        Add(100, 199, true), Expect(O::Next, 200)}},

      // Holes and slices handed out again after a failure.
      {"hole is filled first", 500, false, false,
       {Add(0, 99, true), Add(200, 299, true), Expect(O::NextOffset, 100), Expect(O::NextOffset, 100),
        Add(100, 199, true), Expect(O::NextOffset, 300),
        // Holes are no longer looked for once none was found.
        Add(400, 499, true), Expect(O::NextOffset, 500)}},
      {"gap before the first slice is not a hole", 300, false, false,
       {Add(100, 199, true), Expect(O::NextOffset, 200)}},
      {"failed slices go out again in order", 400, false, false,
       {Add(0, 99, true, true), Add(100, 199, true), Add(200, 299, true), Expect(O::Next, -1),
        Do(O::ResetIncomplete), Expect(O::Next, 100), At(O::Assign, 100), Expect(O::Next, 200),
        At(O::Assign, 200), Expect(O::Next, -1), Expect(O::NextOffset, 300)}},
      {"reset also looks for holes again", 500, false, false,
       {Add(0, 99, true), Expect(O::NextOffset, 100), Add(200, 299, true), Expect(O::NextOffset, 300),
        Do(O::ResetIncomplete), Expect(O::NextOffset, 100)}},

      // Joining completed, sealed neighbours.
      {"completed sealed neighbours join", 300, false, false,
       {Add(0, 99, true, true, true, 100), Add(100, 199, true, true, true, 100), Expect(O::Count, 1),
        At(O::SliceEnd, 0, 199), At(O::SliceTotal, 0, 200), At(O::Combined, 0, 1)}},
      {"unsealed or unfinished neighbours stay apart", 400, false, false,
       {Add(0, 99, true, true, true, 100), Add(100, 199, true, true, false, 100), Add(200, 299, true, false, true),
        Expect(O::Count, 3), At(O::Combined, 0, 0),
        // Once they finish, the next join takes them in.
        At(O::Complete, 100), At(O::Complete, 200), Do(O::Join), Expect(O::Count, 1), At(O::SliceEnd, 0, 299)}},
      {"a run does not jump a gap", 400, false, false,
       {Add(0, 99, true, true, true, 100), Add(200, 299, true, true, true, 100), Add(300, 399, true, true, true, 100),
        Expect(O::Count, 2), At(O::SliceEnd, 200, 399), At(O::SliceTotal, 200, 200), At(O::Combined, 0, 0)}},
      {"a run waits for an unfinished middle slice", 300, false, false,
       {Add(0, 99, true, true, true, 100), Add(100, 199, true), Add(200, 299, true, true, true, 100),
        Expect(O::Count, 3), At(O::Complete, 100), Do(O::Join), Expect(O::Count, 1), At(O::SliceEnd, 0, 299)}},
      {"a taken offset keeps its slice", 200, false, false,
       {Add(0, 99, true), Add(0, 49, false, true), Expect(O::Count, 1), At(O::SliceEnd, 0, 99)}},
      {"effective slice size", 300, false, false,
       {Expect(O::EffectiveSize, 0), Add(0, 99, true, true, true, 100), Add(100, 199, true, true, true, 100),
        Add(200, 249, true), Expect(O::EffectiveSize, 50), At(O::SetSliceSize, 64), Expect(O::EffectiveSize, 64)}},

      // Completeness of the slice list (upload form).
      {"list covers the file", 300, false, false,
       {Add(0, 99, true), Add(100, 199, false, true), Expect(O::ListComplete, 0), Add(200, 299, true),
        Expect(O::ListComplete, 1)}},
      {"list with an unassigned slice", 300, false, false,
       {Add(0, 99, true), Add(100, 199), Add(200, 299, true), Expect(O::ListComplete, 0)}},
      {"list with a gap", 300, false, false, {Add(0, 99, true), Add(200, 299, true), Expect(O::ListComplete, 0)}},
      // An upload closed with its first bytes unsent would leave the
      // server a wrong file.
      {"list that starts after 0 is not complete", 300, false, false,
       {Add(100, 199, true), Add(200, 299, true), Expect(O::ListComplete, 0), Add(0, 99, true),
        Expect(O::ListComplete, 1)}},
      {"encrypted list ends at the encrypted end", 26, true, false,
       // The last slice's transfer range grew by the padding (26 -> 32).
       {Add(0, 15, true, false, false, 0, 15), Add(16, 31, true, false, false, 0, 25), Expect(O::ListComplete, 1)}},
      {"encrypted list short of the end", 26, true, false,
       {Add(0, 15, true, false, false, 0, 15), Add(16, 31, true, false, false, 0, 24), Expect(O::ListComplete, 0)}},

      // Completeness of the file, and the closing trigger.
      {"all slices done and one trigger", 200, false, false,
       {Add(0, 99, true, true), Add(100, 199, true), Expect(O::AllCompleted, 0), Expect(O::TrySignal, 0),
        At(O::SetAllCreated, 1), Expect(O::AllCompleted, 0), Expect(O::TrySignal, 0), At(O::Complete, 100),
        Expect(O::AllCompleted, 1), Expect(O::TrySignal, 1), Expect(O::TrySignal, 0), Do(O::ResetState),
        // The reset cleared allSlicesCreated too.
        Expect(O::TrySignal, 0), At(O::SetAllCreated, 1), Expect(O::TrySignal, 1)}},
      {"empty list counts as done once all are created", 0, false, false,
       {Expect(O::AllCompleted, 0), At(O::SetAllCreated, 1), Expect(O::AllCompleted, 1), Expect(O::TrySignal, 1)}},

      // Ranges the server lists (the download side asks this).
      {"range completed", 300, false, false,
       {At(O::RangeCompleted, 0, 0), Add(0, 99, true, true), Add(100, 199, true), Add(250, 299, true, true),
        At(O::RangeCompleted, 0, 1), At(O::RangeCompleted, 50, 1), At(O::RangeCompleted, 100, 0),
        At(O::RangeCompleted, 150, 0), At(O::RangeCompleted, 220, 0), At(O::RangeCompleted, 260, 1),
        At(O::RangeCompleted, 300, 0)}},

      // Resets.
      {"clear takes the counted bytes back", 300, false, false,
       {At(O::SetBytes, 250), Add(0, 99, true, true, false, 100), Add(100, 199, true, false, false, 60),
        Do(O::Clear), Expect(O::Count, 0), Expect(O::Bytes, 90), Expect(O::NextOffset, 0)}},
      {"clear never takes more than was counted", 300, false, false,
       {At(O::SetBytes, 10), Add(0, 99, true, true, false, 100), Do(O::Clear), Expect(O::Bytes, 0)}},
      {"reset transfer drops slices and bytes", 300, false, false,
       {At(O::SetSliceSize, 100), At(O::SetBytes, 100), Add(0, 99, true, true), At(O::SetAllCreated, 1),
        Do(O::ResetTransfer), Expect(O::Count, 0), Expect(O::Bytes, 0), Expect(O::EffectiveSize, 0),
        Expect(O::AllCompleted, 0)}},
  };

  // Every scenario gets a record of its own, because flags such as the ended search for slices or
  // the fired trigger would otherwise leak into the next one.
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    std::unique_ptr<CUploadFileInfo> record;
    if (scenario.crypt) {
      record = std::make_unique<CEncryptFileInfo>();
    } else {
      record = std::make_unique<CUploadFileInfo>();
    }
    // Set before the first step, since the list check measures the slices against the file size.
    // With size 0, or with the folder flag, the list counts as complete without a slice.
    record->SetFileSize(scenario.fileSize);
    record->SetCrypt(scenario.crypt);
    record->SetFolder(scenario.folder);
    int index = 0;
    for (const auto& step : scenario.steps) {
      // Counts from 1 and includes steps without a result, so the number in a failure message is
      // the position in the scenario's braces.
      ++index;
      const int64_t got = RunStep(*record, step, scenario.crypt);
      if (HasResult(step.op)) {
        EXPECT_EQ(got, step.expect) << "step " << index;
      }
    }
  }
}

// ---- one closing trigger per file under many threads ----

TEST(TransferFileInfoTest, TrySignalFiresOnceUnderManyThreads) {
  // Sixteen threads with eight slices give 128 slices a round. The round is repeated because a
  // race in the trigger would show up by chance, not on every run.
  constexpr int kThreads = 16;
  constexpr int kSlicesPerThread = 8;
  for (int round = 0; round < 40; ++round) {
    CUploadFileInfo record;
    // The test keeps its own pointers so that the threads can complete their slices directly,
    // without a lookup in the record.
    std::vector<boost::shared_ptr<CFileSlice>> slices;
    for (int i = 0; i < kThreads * kSlicesPerThread; ++i) {
      auto slice = boost::shared_ptr<CFileSlice>(new CFileSlice);
      // Slice 3 covers 30 to 39, so the slices touch without overlapping. They stay unsealed,
      // which keeps them from being joined while the threads work on them.
      slice->SetTransferStartOffset(i * 10);
      slice->SetTransferEndOffset(i * 10 + 9);
      slice->SetAssigned(true);
      record.AddFileSlice(slice);
      slices.push_back(slice);
    }
    // The trigger does not fire until this flag is set, even with every slice completed. Without
    // this line fired would stay 0.
    record.SetAllSlicesCreated(true);
    std::atomic<int> fired{0};
    // Holds the threads back until all are created. Otherwise the first ones could be done before
    // the last one starts, and the calls would hardly overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing t. The rest is
      // captured by reference, which works because the threads are joined before those locals go
      // away.
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        // Each upload thread finishes its slices and asks after every one,
        // as the senders do, and a few more times at the end.
        for (int i = 0; i < kSlicesPerThread; ++i) {
          // The threads own separate blocks of eight: thread 2 at i = 3 completes slice 19. No
          // slice is completed twice, so the last completion of a round happens in exactly one
          // thread.
          slices[t * kSlicesPerThread + i]->SetTransferCompleted(true);
          if (record.TrySignalAttachFileCompleted()) ++fired;
        }
        for (int i = 0; i < 5; ++i) {
          if (record.TrySignalAttachFileCompleted()) ++fired;
        }
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    // Read after the joins, so no thread can still add to it. A 0 would mean that the last
    // completion went unnoticed, and a 2 that two threads both closed the file.
    ASSERT_EQ(fired.load(), 1) << "round " << round;
    EXPECT_TRUE(record.IsSignalAttachFileCompleted());
  }
}

// ResetTransfer, the completeness tests, the clear and the slice adds take
// several locks each; run them against each other so a bad order would hang.
TEST(TransferFileInfoTest, MultiLockOperationsDoNotDeadlock) {
  // One record shared by all jobs. Their answers are not checked, because the state changes under
  // them at any moment; the test is about the calls returning at all.
  CUploadFileInfo record;
  record.SetFileSize(1000);
  std::atomic<bool> stop{false};
  // One thread runs each job, so every entry overlaps with the others. The index passed in lets a
  // job vary its work: the first sets a slice size on odd rounds, after its reset.
  std::vector<std::function<void(int)>> work = {
      [&](int i) { record.ResetTransfer(); if (i % 2) record.SetSliceSize(100); },
      [&](int) { record.IsFileSliceListComplete(); },
      [&](int) { record.IsAllFileSlicesCompleted(); },
      [&](int) { record.TrySignalAttachFileCompleted(); },
      [&](int) { record.ClearFileSlices(); },
      [&](int i) {
        auto slice = boost::shared_ptr<CFileSlice>(new CFileSlice);
        // Ten offsets cover the 1000 byte file in turn: i = 27 gives 700 to 799, completed because
        // 27 is divisible by 3. Completed sealed neighbours exercise the join inside the add,
        // while the clearing jobs keep emptying the list so that offsets become free again.
        slice->SetTransferStartOffset((i % 10) * 100);
        slice->SetTransferEndOffset((i % 10) * 100 + 99);
        slice->SetTransferCompleted(i % 3 == 0);
        slice->isSealed = true;  // set before the slice is shared
        record.AddFileSlice(slice);
        record.SetAllSlicesCreated(true);
      },
      [&](int) { record.GetNextFileSlice(); record.GetNextSliceOffset(); record.ResetIncompleteFileSlices(); },
      [&](int) { record.GetEffectiveSliceSize(); record.ResetTransferState(); record.AddTransferBytes(5); },
  };
  std::vector<std::thread> threads;
  for (auto& job : work) {
    // The job is copied into the thread, so it does not depend on the loop's reference.
    threads.emplace_back([&stop, job] {
      for (int i = 0; i < 3000 && !stop.load(); ++i) job(i);
    });
  }
  // With a bad lock order a join would not return and the test would hang here. Getting past this
  // loop is the whole result.
  for (auto& thread : threads) thread.join();
  SUCCEED();
}

// ---- stored text and plain properties ----

struct ValueCase {
  // The pair handed to SetValue. The same key may appear in several rows, once with a text that
  // converts and once with one that does not.
  const char* key;
  const char* value;
  bool throws;
  // Takes the encrypted record so that one signature reaches the keys of the base, upload and
  // encrypted classes alike.
  std::function<std::string(const CEncryptFileInfo&)> read;
  // Compared for refused values as well, where it is the value the new record had before the call.
  const char* expect;
};

// Gives the same 1 and 0 that the table uses as input text, so flag rows read alike on both sides.
std::string B(bool v) { return v ? "1" : "0"; }
// Cuts each wide character down to a char, which is lossless just for ASCII. Rows with other
// characters would need a real conversion.
std::string W(const std::wstring& w) { return std::string(w.begin(), w.end()); }

TEST(TransferFileInfoTest, SetValueTable) {
  using R = const CEncryptFileInfo&;
  // Both duration keys are read as milliseconds: "1500" comes back as 1500000 microseconds. "1M"
  // is refused whole instead of being taken as 1, and "-1" must throw rather than wrap to a huge
  // unsigned count. The last two rows name keys that are accepted without an exception yet leave
  // the record unchanged.
  const ValueCase cases[] = {
      {"newFileName", "report.txt", false, [](R r) { return W(r.GetNewFileName()); }, "report.txt"},
      {"folderName", "a/b", false, [](R r) { return W(r.GetFolderName()); }, "a/b"},
      {"sliceSize", "1048576", false, [](R r) { return std::to_string(r.GetSliceSize()); }, "1048576"},
      {"sliceSize", "1M", true, [](R r) { return std::to_string(r.GetSliceSize()); }, "0"},
      {"transferBytes", "123", false, [](R r) { return std::to_string(r.GetTransferBytes()); }, "123"},
      {"transferBytes", "-1", true, [](R r) { return std::to_string(r.GetTransferBytes()); }, "0"},
      {"serverHost", "h.example", false, [](R r) { return W(r.GetServerHost()); }, "h.example"},
      {"serverId", "7", false, [](R r) { return W(r.GetServerId()); }, "7"},
      {"serverGroupId", "g", false, [](R r) { return W(r.GetServerGroupId()); }, "g"},
      {"serverLatitude", "37.5", false, [](R r) { return W(r.GetServerLatitude()); }, "37.5"},
      {"serverLongitude", "127.0", false, [](R r) { return W(r.GetServerLongitude()); }, "127.0"},
      {"isShouldTransferPass", "1", false, [](R r) { return B(r.IsShouldTransferPass()); }, "1"},
      {"isTransferStart", "1", false, [](R r) { return B(r.IsTransferStart()); }, "1"},
      {"isTransferCompleted", "1", false, [](R r) { return B(r.IsTransferCompleted()); }, "1"},
      {"isTransferCompleted", "yes", true, [](R r) { return B(r.IsTransferCompleted()); }, "0"},
      {"isSignalAttachFileCompleted", "1", false, [](R r) { return B(r.IsSignalAttachFileCompleted()); }, "1"},
      {"isTransferCancel", "1", false, [](R r) { return B(r.IsTransferCancel()); }, "1"},
      {"isTransferError", "1", false, [](R r) { return B(r.IsTransferError()); }, "1"},
      {"isSendMFTStartedFile", "1", false, [](R r) { return B(r.IsSendMFTStartedFile()); }, "1"},
      {"isSendMFTCompletedFile", "1", false, [](R r) { return B(r.IsSendMFTCompletedFile()); }, "1"},
      {"isFirstTransferCompleted", "0", false, [](R r) { return B(r.IsFirstTransferCompleted()); }, "0"},
      {"totalTransferTime", "1500", false,
       [](R r) { return std::to_string(r.GetTotalTransferTime().total_microseconds()); }, "1500000"},
      {"fileTransferTime", "20", false,
       [](R r) { return std::to_string(r.GetFileTransferTime().total_milliseconds()); }, "20"},
      {"fileTransferTime", "x", true,
       [](R r) { return std::to_string(r.GetFileTransferTime().total_milliseconds()); }, "0"},
      {"customValue", "{\"a\":1}", false, [](R r) { return W(r.GetCustomValueItem(L"a")); }, "1"},
      // Keys of the base record and of the upload records.
      {"fileSize", "42", false, [](R r) { return std::to_string(r.GetFileSize()); }, "42"},
      {"dropId", "d-1", false, [](R r) { return r.GetDropId(); }, "d-1"},
      {"serverFilePath", "/srv/x", false, [](R r) { return W(r.GetServerFilePath()); }, "/srv/x"},
      {"rootFolderName", "top", false, [](R r) { return W(r.GetRootFolderName()); }, "top"},
      {"uploadId", "u9", false, [](R r) { return W(r.GetUploadId()); }, "u9"},
      {"encryptFileSize", "32", false, [](R r) { return std::to_string(r.GetEncryptFileSize()); }, "32"},
      {"encryptFileSize", "", true, [](R r) { return std::to_string(r.GetEncryptFileSize()); }, "0"},
      // Not read back.
      {"errorCode", "E1", false, [](R r) { return W(r.GetErrorCode()); }, ""},
      {"isTransferPass", "1", false, [](R r) { return B(r.IsTransferPass()); }, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    // A new record per row, so that a refused value can be checked against the defaults and no row
    // builds on another.
    CEncryptFileInfo record;
    if (c.throws) {
      EXPECT_THROW(record.SetValue(c.key, c.value), boost::bad_lexical_cast);
    } else {
      EXPECT_NO_THROW(record.SetValue(c.key, c.value));
    }
    EXPECT_EQ(c.read(record), c.expect);
  }
}

TEST(TransferFileInfoTest, NewRecordDefaults) {
  CUploadFileInfo record;
  // This flag starts out true, which is why the SetValue table tests it with "0": a "1" would not
  // show that the text was read.
  EXPECT_TRUE(record.IsFirstTransferCompleted());
  EXPECT_TRUE(record.IsNeedNewTransfer());
  EXPECT_FALSE(record.IsScheduling());
  EXPECT_FALSE(record.IsAllSlicesCreated());
  // The start times use Boost's unset time value, whereas the total duration starts at a real zero
  // and can be added to.
  EXPECT_TRUE(record.GetStartTime().is_not_a_date_time());
  EXPECT_TRUE(record.GetTransferStartTime().is_not_a_date_time());
  EXPECT_EQ(record.GetTotalTransferTime().total_microseconds(), 0);
  EXPECT_EQ(record.GetTransferBytes(), 0u);
  EXPECT_TRUE(record.IsSaveFolderTree());
  EXPECT_FALSE(record.IsSkip());
}

// The two setters answer in opposite ways. SetTransferPass returns true when the flag goes from
// false to true, so a caller learns that it was first; SetErrorReporting returns the value held
// before, so the first caller gets false.
TEST(TransferFileInfoTest, PassAndErrorReportingAnswerOnce) {
  CUploadFileInfo record;
  EXPECT_TRUE(record.SetTransferPass(true));
  EXPECT_FALSE(record.SetTransferPass(true));
  EXPECT_TRUE(record.IsTransferPass());
  // Clearing answers false as well, but it does take effect: the next line gets true again.
  EXPECT_FALSE(record.SetTransferPass(false));
  EXPECT_TRUE(record.SetTransferPass(true));

  EXPECT_FALSE(record.SetErrorReporting(true));
  EXPECT_TRUE(record.SetErrorReporting(true));
  // The reset clears both flags, so the next error is reported afresh and the pass mark is gone.
  record.ResetTransferState();
  EXPECT_FALSE(record.SetErrorReporting(true));
  EXPECT_FALSE(record.IsTransferPass());
}

TEST(TransferFileInfoTest, CustomValues) {
  // JSON that is not an object, such as an array or a bare string, adds nothing. Text that is no
  // JSON at all is kept under the key customValue. Members of an object are stored as text, so
  // true becomes "true" and a nested object becomes its own JSON in a string, and the output is
  // ordered by key.
  struct Case {
    const wchar_t* text;
    const wchar_t* json;
  } cases[] = {
      {L"", L"{}"},
      {L"[1,2]", L"{}"},
      {L"\"text\"", L"{}"},
      {L"not json", L"{\"customValue\":\"not json\"}"},
      {L"{\"b\":\"x\",\"a\":true,\"c\":{\"d\":2}}", L"{\"a\":\"true\",\"b\":\"x\",\"c\":\"{\\\"d\\\":2}\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(W(c.text));
    CUploadFileInfo record;
    record.SetCustomValue(c.text);
    EXPECT_EQ(record.GetCustomValueJson(), c.json);
  }
  CUploadFileInfo record;
  record.SetCustomValue(L"{\"a\":\"1\",\"b\":\"2\"}");
  // A second object is merged into the first: a is replaced, b survives, and two entries remain.
  record.SetCustomValue(L"{\"a\":\"3\"}");
  EXPECT_EQ(record.GetCustomValueItem(L"a"), L"3");
  EXPECT_EQ(record.GetCustomValueItem(L"b"), L"2");
  EXPECT_EQ(record.GetCustomValueItem(L"zz"), L"");
  EXPECT_EQ(record.GetCustomValue().size(), 2u);
}

TEST(TransferFileInfoTest, SliceLookupByPosition) {
  CUploadFileInfo record;
  // Added out of order on purpose. The positions checked below follow the start offsets, not the
  // order of adding.
  for (int64_t start : {200, 0, 100}) {
    auto slice = boost::shared_ptr<CFileSlice>(new CFileSlice);
    slice->SetTransferStartOffset(start);
    slice->SetTransferEndOffset(start + 99);
    record.AddFileSlice(slice);
  }
  EXPECT_EQ(record.GetFileSliceCount(), 3);
  EXPECT_FALSE(record.GetFileSliceAt(-1));
  EXPECT_FALSE(record.GetFileSliceAt(3));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(record.GetFileSliceAt(i)->GetTransferStartOffset(), i * 100);
  EXPECT_EQ(record.GetLastFileSlice()->GetTransferStartOffset(), 200);
  // The lookup wants an exact start. Offset 50 lies inside the slice from 0 to 99 and still finds
  // nothing, unlike IsFileRangeCompleted, which accepts offsets inside a slice.
  EXPECT_FALSE(record.FindFileSlice(50));
  EXPECT_EQ(record.FindFileSlice(100)->GetTransferEndOffset(), 199);
}

TEST(TransferFileInfoTest, ErrorTextsAndBytes) {
  CUploadFileInfo record;
  // Storing the texts also raises the error flag, which is checked below without a separate call.
  record.SetErrorTexts(L"0x1", L"message", L"title");
  EXPECT_EQ(record.GetErrorCode(), L"0x1");
  EXPECT_EQ(record.GetErrorMessage(), L"message");
  EXPECT_EQ(record.GetErrorTitle(), L"title");
  EXPECT_TRUE(record.IsTransferError());
  record.AddTransferBytes(100);
  record.SubtractTransferBytes(30);
  EXPECT_EQ(record.GetTransferBytes(), 70u);
  // Taking 1000 from 70 stops at 0. The counter is unsigned, so a plain subtraction would wrap to
  // an enormous number.
  record.SubtractTransferBytes(1000);
  EXPECT_EQ(record.GetTransferBytes(), 0u);
}

}  // namespace
