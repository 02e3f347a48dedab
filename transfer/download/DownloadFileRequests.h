#pragma once
// The requests the file writer sends about a file it has written: the
// integrity check of one slice or of the whole file (the server's MD5 of a
// byte range against the MD5 of the same range of the partial file; stream
// downloads that ask for it only), the downloadFileCompleted notice and the
// downloadFileSliceCompleted notice of one written slice. Each
// makes exactly one attempt and reports only true or false; the writer
// decides what a false result means.
//
// One object per writer; the requests run on the caller's thread, each with
// its own request and answer objects.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>

class CJobContext;
class CDownloadFileInfo;
class CFileSlice;
class CPropertyDataBase;
class CResponseData;
class CVeloCURL;

// The time-out of a request about a whole file of `size` bytes: the
// options' "socketTimeoutSecond", raised to "socketTimeoutSecondsPerBytes"
// per started "socketTimeoutBytes" of the file when both are set.
int FileSocketTimeout(const CPropertyDataBase& options, uint64_t size);

// Sets up a request to url about a whole file of `size` bytes, as every
// request about a download file starts: the options' charset, origin,
// referer, user agent and cookie, the receive buffer, the file's time-out,
// the hosts reached without a proxy and the common headers.
void PrepareFileRequest(CVeloCURL& client, const CPropertyDataBase& options, const std::wstring& url,
                        uint64_t size);

class CDownloadFileRequests {
 public:
  // job: the download job (not owned; it outlives the requests).
  CDownloadFileRequests(CJobContext& job, boost::shared_ptr<CPropertyDataBase> options);

  // The slice's range; true when no check is asked for or the digests agree.
  // writtenMd5: the slice's MD5 taken as it was written; empty to read the
  // slice back from the partial file.
  bool SendIntegrity(const boost::shared_ptr<CDownloadFileInfo>& file, const boost::shared_ptr<CFileSlice>& slice,
                     const std::wstring& writtenMd5 = std::wstring());
  // The whole file (up to the bytes received for a provisional size).
  bool SendFileIntegrity(const boost::shared_ptr<CDownloadFileInfo>& file);
  // True on a 2xx answer.
  bool SendDownloadFileCompleted(const boost::shared_ptr<CDownloadFileInfo>& file);
  // True on a 2xx answer. A file that uses pre-signed URLs names its relay
  // transfer and its id as well.
  bool SendDownloadFileSliceCompleted(const boost::shared_ptr<CDownloadFileInfo>& file,
                                      const boost::shared_ptr<CFileSlice>& slice);

  // The integrity URL of a range: the file's first URL, "?" when it has
  // none, the range query and "&_Integrity=true".
  static std::wstring IntegrityUrl(const std::wstring& fileUrl, int64_t start, int64_t end);

 private:
  bool CheckRange(const boost::shared_ptr<CDownloadFileInfo>& file, int64_t start, int64_t end,
                  const std::wstring& writtenMd5);
  // Steps shared by the three requests: URL, headers, time-out.
  void Prepare(CVeloCURL& client, const std::wstring& url, const CDownloadFileInfo& file);
  // Sends the prepared request with its answer read into `answer` (made
  // here: the meta key pair once getServerInfo stored it, else the job's).
  int Send(CVeloCURL& client, std::unique_ptr<CResponseData>& answer);

  CJobContext& job;
  const boost::shared_ptr<CPropertyDataBase> options;
};
