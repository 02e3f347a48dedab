#pragma once
// The account the velotray stand-in runs as: the name its port report gives
// the service, and the account its page lines are held to.
#include <pwd.h>
#include <unistd.h>

#include <string>

namespace velotray {

// The name of this process's effective user, or its number without a name.
inline std::string OwnAccountName() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : std::to_string(::geteuid());
}

}  // namespace velotray
