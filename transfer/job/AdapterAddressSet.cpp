/*
 * Picks a session's local address by its index, after weeding out addresses that cannot reach the
 * server. DropUnreachable sends one request from each address in turn and erases those whose
 * request fails. Erasing shifts the positions GetAddress counts by, so it has to come before the
 * first look-up.
 */
#include "transfer/job/AdapterAddressSet.h"


#include <cstdlib>
#include <iterator>

#include "common/StringConvert.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"
#include "transfer/job/TransferRequest.h"

namespace {

// Time-outs of one probe, in seconds.
constexpr int kProbeConnectSeconds = 10;
constexpr int kProbeSeconds = 30;

// The server's root of a URL: scheme, host with port, and one "/".
std::wstring ProbeUrl(const std::wstring& url) {
  std::wstring scheme = L"http://";
  std::wstring rest = url;
  const size_t mark = url.find(L"://");
  if (mark != std::wstring::npos) {
    scheme = url.substr(0, mark + 3);
    rest = url.substr(mark + 3);
  }
  const size_t slash = rest.find(L'/');
  if (slash != std::wstring::npos) rest.resize(slash + 1);
  return scheme + rest;
}

}  // namespace

std::wstring AdapterAddressSet::GetAddress(int32_t index) const {
  if (addresses.empty()) return {};
  const int count = static_cast<int>(addresses.size());
  // The remainder is taken before abs, which keeps the position below count: with 3 addresses,
  // index 7 gives 1 and index -5 gives 2.
  const int position = std::abs(index % count);
  return *std::next(addresses.begin(), position);
}

void AdapterAddressSet::DropUnreachable(const std::wstring& url) {
  if (url.empty() || addresses.size() <= 1) return;
  const std::wstring probe = ProbeUrl(url);
  // Probes run one after another, so the time-outs of dead addresses add up. If every probe fails
  // the set ends empty, and GetAddress then returns an empty string.
  for (auto it = addresses.begin(); it != addresses.end();) {
    CVeloCURL request("", kProbeConnectSeconds, kProbeSeconds, false, "", "", true);
    request.SetUrl(true, probe, L"");
    request.AddHeader(L"Accept", TRANSFER_ACCEPT_TYPES);
    request.AddHeader(L"Cache-Control", L"no-cache");
    request.SetLocalInterface(*it);
    CResponseData answer("UTF-8", false, nullptr, nullptr);
    request.SetHeaderData(&answer);
    request.SetWriteCallback(&answer, &WriteBodyToText);
    if (request.SendRequest(false, nullptr, nullptr, nullptr, nullptr) != CURLE_OK)
      it = addresses.erase(it);
    else
      ++it;
  }
}
