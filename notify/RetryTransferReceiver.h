#pragma once
// Where the retry scheduler hands a transfer that is due again. The
// activation manager, which runs the transfers, sits above this library, so
// it registers itself here when it is made; the scheduler calls only this
// interface. While none is registered a due transfer stays queued, and a
// registration wakes the scheduler to hand it over.
#include <boost/shared_ptr.hpp>

class CTransferBaseInfo;

class CRetryTransferReceiver {
 public:
  virtual ~CRetryTransferReceiver() = default;
  // Queue a new run of the transfer (an upload request, type 1; a download
  // request, type 2); they never wait for the run.
  virtual void PushUpload(const boost::shared_ptr<CTransferBaseInfo>& info) = 0;
  virtual void PushDownload(const boost::shared_ptr<CTransferBaseInfo>& info) = 0;
};

// Registration (an empty pointer unregisters). Safe from any thread.
void SetRetryTransferReceiver(boost::shared_ptr<CRetryTransferReceiver> receiver);
boost::shared_ptr<CRetryTransferReceiver> GetRetryTransferReceiver();
