#pragma once
// CFileDBManager: the file registry of scheduled uploads, one SQLite file
// per schedule ("<root>/fileInfo/<scheduleId>/fileData", table
// "file_table"), in the least form that the upload jobs need: open a
// schedule's registry, write a file's row and read it back. Rows are keyed
// by the file's path.
//
// A scheduleId names a folder, so only a plain folder name is taken (one
// that a remote command cannot steer out of "fileInfo").
//
// Ownership: the process-wide pointer holds the registry from GetInstance
// until ReleaseInstance; it owns every open connection.
// Concurrency: storeMutex guards the connections and every statement;
// rootFolder is written by the service start-up before any open.
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class CSqliteFile;

// A file's row as SelectFileInfo gives it back.
struct FileDataInfo {
  std::wstring filePath;
  std::wstring fileName;
  std::wstring integrity;
  int64_t fileSize = 0;
};

class CFileDBManager {
 public:
  CFileDBManager();
  ~CFileDBManager();
  CFileDBManager(const CFileDBManager&) = delete;
  CFileDBManager& operator=(const CFileDBManager&) = delete;

  static boost::shared_ptr<CFileDBManager> GetInstance();
  static void ReleaseInstance();

  // Opens or creates the schedule's registry; an open one is shared. False
  // for a scheduleId that is no plain folder name, without a root, or when
  // the file or its table cannot be made.
  bool OpenFileDataDB(const std::string& scheduleId);
  // Closes the schedule's registry for every user of it.
  void CloseFileDataDB(const std::string& scheduleId);
  // Closes every schedule's registry and deletes every schedule folder below
  // "<root>/fileInfo" (the plain files there, other stores, stay). A
  // file-system error ends it quietly.
  void RemoveAllFileData();
  // Writes the file's row (a row of the same path takes the new values);
  // false while the registry is not open or when the statement fails.
  bool UpsertFileInfo(const std::string& scheduleId, const std::wstring& filePath, const std::wstring& fileName,
                      int64_t fileSize, const std::wstring& integrity);
  // Fills info from the path's row; false (info untouched) while the
  // registry is not open, on a failed statement or without a row.
  bool SelectFileInfo(const std::string& scheduleId, const std::wstring& filePath, FileDataInfo& info);

  // The folder that holds "fileInfo" (UTF-8), written by the service start-up.
  std::string rootFolder;

 private:
  boost::mutex storeMutex;
  std::map<std::string, std::unique_ptr<CSqliteFile>> connections;
};

// Whether a file counts as new or changed for the schedule: its row's size
// differs from size, or it has no row but its parent folder has one (a new
// file counts only inside a folder the registry knows).
bool IsModifiedFile(const std::string& scheduleId, const std::wstring& path, int64_t size);
