#pragma once
// CFileDBManager: the file registry of the remote control, in the minimal
// form that the service's start-up and control need: it holds its folder;
// its store and records are for the remote control to fill in.
//
// Ownership: the process-wide pointer holds the registry from GetInstance
// until ReleaseInstance.
#include <boost/shared_ptr.hpp>
#include <string>

class CFileDBManager {
 public:
  static boost::shared_ptr<CFileDBManager> GetInstance();
  static void ReleaseInstance();

  // The folder that holds "fileInfo" (UTF-8), written by the service start-up.
  std::string rootFolder;
};
