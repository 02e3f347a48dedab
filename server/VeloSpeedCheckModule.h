#pragma once
// CVeloSpeedCheckModule: the "/speedcheck" module of the local HTTP server. A
// page asks the service to measure the line speed to a transfer server
// ("_action" "uploadSpeedCheck" or "downloadSpeedCheck", "_param" the
// parameters as JSON text); the module runs the speed test of the job
// control (CSpeedCheck) on the worker that received the request and answers
// with the measured speed, or {"value":false,"error":10} when the test
// failed.
//
// One object per request, on the worker thread that serves it.
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/ConnectionOwner.h"
#include "server/VeloParser.h"

class CPropertyDataBase;

class CVeloSpeedCheckModule : public CVeloParser {
 public:
  // Options from their defaults and the data folder's property.conf.
  // connectionOwner: who is at the page's end of the connection.
  explicit CVeloSpeedCheckModule(std::shared_ptr<CConnectionOwner> connectionOwner);

  // True after the answer was written; false when the router is to write
  // the failure reply text (an unknown "_action", "_param" not JSON).
  bool Process(CHttpConnection& connection);
  bool UploadSpeedCheck(const std::wstring& param);
  bool DownloadSpeedCheck(const std::wstring& param);
  // The proxies the page's user's settings give for the URL (asked of the
  // user's tray program); the speed test's proxy-list provider.
  std::vector<std::wstring> GetProxyUrlsForUser(const std::wstring& url);
  static std::string MakeSpeedCheckFailure();

  boost::shared_ptr<CPropertyDataBase> options;
  const std::shared_ptr<CConnectionOwner> connectionOwner;
  // Set by the router.
  std::string corsOrigin;
  // The discount percent the last check ran with: the options' own unless
  // that is -1, then the request's.
  int discount = 0;

 private:
  bool SpeedCheck(const std::wstring& param, bool upload);
  const std::wstring& UserName();
};
