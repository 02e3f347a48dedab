#pragma once
// SliceEventArgs: what one upload request's read callback needs to stream
// a slice from disk and count its bytes; ReadSliceData is that callback
// (libcurl's read function, given through CVeloCURL::SetReadCallback).
//
// One record per request, used by the thread that sends it; it holds
// shared ownership of the file record, item, slice and request for the
// request's life. The job is borrowed (it outlives its requests).
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>

class CJobContext;
class CFileSlice;
class CTransferFileInfo;
class CUploadTransferItem;
class CVeloCURL;

struct SliceEventArgs {
  SliceEventArgs(CJobContext* job, boost::shared_ptr<CVeloCURL> request,
                 boost::shared_ptr<CTransferFileInfo> fileInfo, boost::shared_ptr<CFileSlice> slice,
                 boost::shared_ptr<CUploadTransferItem> item, bool noClientIO);

  // Adds n to sentBytes and to the job's transferred total.
  void AddTransferredBytes(uint64_t n);

  CJobContext& job;  // borrowed; outlives the object
  const boost::shared_ptr<CTransferFileInfo> fileInfo;
  const boost::shared_ptr<CUploadTransferItem> item;
  const boost::shared_ptr<CFileSlice> slice;
  const boost::shared_ptr<CVeloCURL> request;
  uint64_t sentBytes = 0;    // handed to libcurl by this request
  bool dataStarted = false;  // the first chunk went out
  bool readFailed = false;   // reading the item's file failed
  const bool noClientIO;     // hand out chunks without reading the file
};

// Streams the rest of the item's slice (its length less the slice's
// totalTransferBytes) from the item's open file at its current position.
// Returns the bytes written into buffer, 0 at the end of the slice, or
// CURL_READFUNC_ABORT when the job is cancelled or in error or the read
// fails (readFailed then set).
size_t ReadSliceData(char* buffer, size_t size, size_t count, void* args);

// What every read callback checks before it places a chunk: false, with
// the callback's answer in answer, when it must answer at once
// (CURL_READFUNC_ABORT once the job is cancelled or in error or a record is
// missing, 0 when libcurl offered no room).
bool MayReadChunk(const SliceEventArgs& args, size_t room, size_t& answer);
// The length of the next chunk: the rest of the item's range after the done
// bytes, at most room; 0 at its end.
size_t NextChunkLength(const CUploadTransferItem& item, int64_t done, size_t room);

// What every read callback does with a chunk it placed: the first chunk
// marks the file as transferring, then the chunk is counted on the slice,
// the file and the job. CURL_READFUNC_ABORT when the job was cancelled.
size_t CountReadChunk(SliceEventArgs& args, size_t result);
