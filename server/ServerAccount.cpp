#include "server/ServerAccount.h"

#include <unistd.h>

#include "common/StringConvert.h"
#include "platform/ProcessOwner.h"

std::wstring ServiceAccountName() {
  std::string name;
  int error = 0;
  // The effective user: the identity the service's file access runs as.
  const auto uid = velo::platform::ProcessUserId(::getpid());
  if (!uid || velo::platform::LookupUserName(*uid, name, error) != velo::platform::UserLookup::kFound) return {};
  return Utf8ToWide(name);
}
