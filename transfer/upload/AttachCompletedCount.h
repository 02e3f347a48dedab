#pragma once
// CAttachCompletedCount: how many attachFileCompleted requests of an upload
// job are waiting for their answer. The upload job manager carries it (it
// derives from this class beside its manager base); the schedule raises it
// around each send and the sessions read it to tell the page that the
// server, not the network, is working. Jobs whose manager does not carry
// it count nothing (the cross-cast from the manager gives null).
#include <atomic>
#include <cstdint>

class CAttachCompletedCount {
 public:
  virtual ~CAttachCompletedCount() = default;

  void IncreaseAttachCompletedCount() { ++attachCompletedCount; }
  void DecreaseAttachCompletedCount() { --attachCompletedCount; }
  int32_t GetAttachCompletedCount() const { return attachCompletedCount; }

 private:
  std::atomic<int32_t> attachCompletedCount{0};
};
