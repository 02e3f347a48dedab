#pragma once
// The requests a schedule thread's workers take from its item queue.
//   0 end: the worker that takes it ends (what closing the queue appends)
//   1 attach-completed request for the file named by the key
//   2 next request: schedule the next slice (of the named file, or of the
//     next pending file when the key is empty); counted by the queue
//   3 recreate request: start the named file again
//   4 skip request: count the named file as done
// Items are shared (boost::shared_ptr) and never change after they are
// queued, so they need no lock.
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "transfer/model/BlockingQueue.h"

class CScheduleItem {
 public:
  enum : int32_t { kEnd = 0, kAttachCompleted = 1, kNext = 2, kRecreate = 3, kSkip = 4 };

  CScheduleItem(int32_t type, std::string key) : type(type), key(std::move(key)) {}
  virtual ~CScheduleItem() = default;

  int32_t GetType() const { return type; }
  std::string GetKey() const { return key; }

 private:
  int32_t type;
  std::string key;  // a file's uniqueId, or empty
};

// A next request for one slice of a file: its first and last byte.
class CSliceScheduleItem : public CScheduleItem {
 public:
  CSliceScheduleItem(std::string key, int64_t startOffset, int64_t endOffset)
      : CScheduleItem(kNext, std::move(key)), startOffset(startOffset), endOffset(endOffset) {}

  int64_t GetStartOffset() const { return startOffset; }
  int64_t GetEndOffset() const { return endOffset; }

 private:
  int64_t startOffset;
  int64_t endOffset;
};

// The schedule queue counts only next requests (the top-up rules read that
// count), and its end item is a real type-0 item, so a worker never has to
// tell an empty pointer from work.
struct ScheduleTraits {
  static bool IsCounted(const boost::shared_ptr<CScheduleItem>& item) {
    return item && item->GetType() == CScheduleItem::kNext;
  }
  static boost::shared_ptr<CScheduleItem> MakeEndItem() {
    return boost::make_shared<CScheduleItem>(CScheduleItem::kEnd, std::string());
  }
};

using CScheduleItemQueue = CBlockingQueue<boost::shared_ptr<CScheduleItem>, ScheduleTraits>;
