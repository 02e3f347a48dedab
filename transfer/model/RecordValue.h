#pragma once
// Pieces shared by the file and slice records: every property sits behind
// its own reader-writer lock (getters shared, setters exclusive), a
// four-byte RecordMutex so that a record costs about what its data does, and stored
// rows are restored one key at a time from text, where a malformed number
// raises boost::bad_lexical_cast like any other bad value.
#include <cstdint>
#include <cstring>
#include <string>
#include <typeinfo>
#include <utility>

#include <boost/lexical_cast.hpp>
#include <boost/thread/locks.hpp>

#include "common/SmallSharedMutex.h"

namespace record_value {

using RecordMutex = CSmallSharedMutex;
using ReadLock = boost::shared_lock<RecordMutex>;
using WriteLock = boost::unique_lock<RecordMutex>;

// A copy of field taken under its lock's shared side.
template <typename Lock, typename T>
T Read(Lock& lock, const T& field) {
  boost::shared_lock<Lock> guard(lock);
  return field;
}

// Replaces field under its lock's exclusive side.
template <typename Lock, typename T>
void Write(Lock& lock, T& field, T value) {
  boost::unique_lock<Lock> guard(lock);
  field = std::move(value);
}

// Key comparison of SetValue.
inline bool Is(const char* key, const char* name) { return std::strcmp(key, name) == 0; }

inline int64_t ToInt64(const std::string& text) { return boost::lexical_cast<int64_t>(text); }

// Flags are stored as 0 or 1.
inline bool ToFlag(const std::string& text) { return boost::lexical_cast<int>(text) != 0; }

// lexical_cast into an unsigned type accepts "-1" and wraps it; a negative
// size or byte count is as malformed as any other bad number.
inline uint64_t ToUint64(const std::string& text) {
  if (text.find('-') != std::string::npos)
    throw boost::bad_lexical_cast(typeid(std::string), typeid(uint64_t));
  return boost::lexical_cast<uint64_t>(text);
}

}  // namespace record_value
