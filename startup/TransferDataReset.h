#pragma once
// The one-time cleanup of an earlier installation's state stores: while the
// data folder has no "reset" marker, every regular file below its
// "transferInfo" and "mftInfo" folders is removed (the folders stay; a link
// to a file is removed itself, never what it points at) and the marker is
// created. An empty folder name (no data folder configured) does
// nothing, so nothing is removed or created relative to the working folder.
#include <string>

void ResetTransferDataOnce(const std::string& dataFolder);
