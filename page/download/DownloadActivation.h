#pragma once
// What the page-driven download threads ask of the activation manager. The
// manager sits above this library (it creates these threads), so the
// threads reach it through this interface, which the manager registers when
// it is made; until then their requests are dropped.
#include <string>

#include <boost/shared_ptr.hpp>

class CTransferBaseInfo;

class CDownloadActivation {
 public:
  virtual ~CDownloadActivation() = default;
  // Queue a request with the manager; they never wait for its handling.
  virtual void PushDownloadCancel(const boost::shared_ptr<CTransferBaseInfo>& info, bool terminateByCommand,
                                  bool stopRetryTransfer) = 0;
  virtual void PushEraseTransferThread(const boost::shared_ptr<CTransferBaseInfo>& info) = 0;
  // The other registered download transferIds ('a','c'), for the duplicate
  // target check of a download.
  virtual std::string GetDownloadTransferIds(const std::string& exceptId) = 0;
};

// Registration (an empty pointer unregisters). Safe from any thread.
void SetDownloadActivation(boost::shared_ptr<CDownloadActivation> activation);
boost::shared_ptr<CDownloadActivation> GetDownloadActivation();
