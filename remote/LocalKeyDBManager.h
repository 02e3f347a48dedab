#pragma once
// CLocalKeyDBManager: named text values kept on the PC for the dispatch
// server ("insertKey", "getKey", "removeKey"): one SQLite file
// "<root>/key/key" with the table key_table (name TEXT PRIMARY KEY, value
// TEXT). Values are stored as given, not enciphered; the folder and file are
// kept to the service account. Statements run with bound values, so a name
// or value with quotes or SQL text is stored as it is.
//
// Ownership: the process-wide pointer holds the store from GetInstance until
// ReleaseInstance; a command still holding a copy keeps it until it ends.
// Concurrency: storeMutex guards keyFile and is held for each whole
// operation; rootFolder is written by the service start-up before
// OpenKeyDB.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <string>

#include "store/SqliteFile.h"

class CLocalKeyDBManager {
 public:
  static boost::shared_ptr<CLocalKeyDBManager> GetInstance();
  static void ReleaseInstance();

  // Opens the file below rootFolder (an open one stays) and creates its
  // table when missing; false when either fails.
  bool OpenKeyDB();
  // Stores the value under the name, replacing an earlier one; false while
  // closed, for an empty name or value, or when the statement fails.
  bool UpsertKey(const std::string& name, const std::string& value);
  // The stored value; empty when there is none, while closed or on error.
  std::string SelectKey(const std::string& name);
  // Deletes the name's row (a missing row is no failure); false while
  // closed, for an empty name or when the statement fails.
  bool DeleteKey(const std::string& name);

  // The folder that holds "key" (UTF-8).
  std::string rootFolder;

 private:
  boost::mutex storeMutex;
  CSqliteFile keyFile;
};
