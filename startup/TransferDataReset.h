#pragma once
// The one-time cleanup of an earlier installation's state stores: while the
// data folder has no "reset" marker, every regular file below its
// "transferInfo" and "mftInfo" folders is removed (the folders stay) and the
// marker is created. No link is followed or removed: a link found (the state
// folders themselves, a sub-folder, a file, the marker) gets an error line
// and stays, so a planted link can never make the cleanup delete files
// elsewhere. An empty folder name (no data folder configured) does
// nothing, so nothing is removed or created relative to the working folder.
#include <string>

void ResetTransferDataOnce(const std::string& dataFolder);
