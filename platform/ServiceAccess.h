#pragma once
// Rights on the service's own data folders and files. Windows builds opened
// them to every local user; here they belong to the account the service runs
// as: the owner reads and writes, folders 0700 and files 0600, or with
// groupRead folders 0750 and files 0640, for the few files a program on the
// user side (in the owning group) must read. An owner-execute bit a file
// already has is kept (and mirrored for the group with groupRead).
#include <string>

namespace velo::platform {

// Sets the mode of the path. A symbolic link given as the path is followed
// only to a folder; a file is never changed through a link. With recursive
// set and a folder as the path, also every folder and file below it, depth
// first; links met below are never followed or changed, and devices, FIFOs
// and sockets are left alone. Folders keep their mode unless they belong to
// the service's own account and have no sticky bit (a shared folder such as
// /tmp, or another account's, is not the service's to tighten). Every
// failure is ignored: an entry that cannot be changed or listed is passed
// over.
void SetServiceAccess(const std::string& path, bool recursive, bool groupRead);

}  // namespace velo::platform
