#pragma once
// CRelayFileList: a relay file list the service still owes a web server, the
// text that had to be posted to a transfer's URL and could not be delivered.
// The store keeps one per transfer ("relayFileList_table") so that delivery
// goes on after a restart; the relay-list manager sends them and the upload
// jobs make them. Always held through a shared pointer.
//
// A plain record: whoever holds it fills and reads the fields; sharing it
// between threads is up to the holder.
#include <cstdint>
#include <string>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>

class CRelayFileList {
 public:
  // Empty texts, retry 0, both times unset.
  CRelayFileList() = default;
  CRelayFileList(std::string transferId, std::wstring url, std::wstring fileInfo, int32_t retry)
      : transferId(std::move(transferId)), url(std::move(url)), fileInfo(std::move(fileInfo)), retry(retry) {}

  std::string transferId;
  std::wstring url;       // where the list is posted
  std::wstring fileInfo;  // the text posted, opaque here
  int32_t retry = 0;      // delivery attempts made so far
  // Local times with microseconds; not-a-date-time while unset.
  boost::posix_time::ptime firstTransferTime;
  boost::posix_time::ptime lastTransferTime;
};
