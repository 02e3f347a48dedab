#pragma once
// CRelayFileList: a relay file list the service still owes a web server, the
// text that had to be posted to a transfer's URL and could not be delivered.
// The store keeps one per transfer ("relayFileList_table") so that delivery
// goes on after a restart; the relay-list manager sends them and the upload
// jobs make them. Always held through a shared pointer.
//
// Concurrency: the texts and the two stored times are a plain record; the
// relay-list manager hands a list to one attempt thread at a time (the
// sending flag), and only that thread touches lastTransferTime and retry
// while the flag is set. stateMutex guards the sending flag and the next
// transfer time.
#include <cstdint>
#include <string>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

class CRelayFileList {
 public:
  // Empty texts, retry 0, the times unset, not sending.
  CRelayFileList() = default;
  CRelayFileList(std::string transferId, std::wstring url, std::wstring fileInfo, int32_t retry)
      : transferId(std::move(transferId)), url(std::move(url)), fileInfo(std::move(fileInfo)), retry(retry) {}
  CRelayFileList(const CRelayFileList&) = delete;
  CRelayFileList& operator=(const CRelayFileList&) = delete;

  // Whether an attempt to deliver the list runs.
  void SetSending(bool sending) {
    boost::unique_lock<boost::shared_mutex> lock(stateMutex);
    sendingFlag = sending;
  }
  bool IsSending() const {
    boost::shared_lock<boost::shared_mutex> lock(stateMutex);
    return sendingFlag;
  }

  // The next attempt is due delaySeconds after lastTransferTime, which is
  // set to now first when it is unset (a list never tried counts from the
  // time it enters the manager's table).
  void SetNextTransferTime(int32_t delaySeconds, const boost::posix_time::ptime& now) {
    if (lastTransferTime.is_special()) lastTransferTime = now;
    boost::unique_lock<boost::shared_mutex> lock(stateMutex);
    nextTransferTime = lastTransferTime + boost::posix_time::seconds(delaySeconds);
  }
  boost::posix_time::ptime GetNextTransferTime() const {
    boost::shared_lock<boost::shared_mutex> lock(stateMutex);
    return nextTransferTime;
  }

  std::string transferId;
  std::wstring url;       // where the list is posted
  std::wstring fileInfo;  // the text posted, opaque here
  int32_t retry = 0;      // delivery attempts made so far
  // Local times with microseconds; not-a-date-time while unset.
  boost::posix_time::ptime firstTransferTime;
  boost::posix_time::ptime lastTransferTime;

 private:
  mutable boost::shared_mutex stateMutex;
  bool sendingFlag = false;                    // stateMutex
  boost::posix_time::ptime nextTransferTime;  // stateMutex; unset until it enters a table
};
