/*
 * Sends the requests that follow a file's or slice's data: the integrity checks, which compare the
 * server's digest of a byte range with the local one, and the notices that a file or slice is
 * complete. Each request has a client of its own, which Prepare sets up with the job's options and
 * Send runs with a bounded answer. Send reports only the transport's result, so the callers check
 * the HTTP status themselves. The two free functions at the top hold the timeout rule and the
 * common request setup.
 */
#include "transfer/download/DownloadFileRequests.h"

#include <algorithm>
#include <boost/format.hpp>

#include "common/FileChecksum.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "request/Redaction.h"
#include "request/ResponseData.h"
#include "request/UrlBuilder.h"
#include "request/VeloCURL.h"
#include "transfer/job/JobContext.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileSlice.h"

// The configured timeout is a lower bound that a large file can raise. With 30 seconds configured
// and 5 seconds per 100 bytes, 250 bytes make 3 units or 15 seconds, so 30 stays; 1000 bytes make
// 10 units and give 50. Without both scaling options the configured value is returned as it is.
int FileSocketTimeout(const CPropertyDataBase& options, uint64_t size) {
  int timeout = options.socketTimeoutSecond;
  if (options.socketTimeoutSecondsPerBytes > 0 && options.socketTimeoutBytes != 0) {
    // Rounds up by way of the remainder; adding the divisor less one to the size first could
    // overflow for a size near 2^64.
    const uint64_t units = size / options.socketTimeoutBytes + (size % options.socketTimeoutBytes ? 1 : 0);
    const uint64_t scaled = static_cast<uint64_t>(options.socketTimeoutSecondsPerBytes) * units;
    // A negative timeout counts as 0 here, since the cast would turn it into a huge number that
    // wins the comparison. The upper limit keeps the result within an int.
    timeout = static_cast<int>(
        std::min<uint64_t>(std::max<uint64_t>(scaled, static_cast<uint64_t>(std::max(timeout, 0))), INT32_MAX));
  }
  return timeout;
}

// Sets the form charset before any field is added, so callers add their fields after this call.
// The size is used for the timeout alone.
void PrepareFileRequest(CVeloCURL& client, const CPropertyDataBase& options, const std::wstring& url,
                        uint64_t size) {
  client.formFields.charset = options.charset;
  client.SetUrl(true, url, L"");
  client.SetOrigin(options.origin);
  client.SetReferer(options.referer);
  client.SetUserAgent(options.userAgent);
  client.SetCookie(options.cookie, options.JSessionId);
  client.receiveBufferSize = kTransferReceiveBufferSize;
  client.SetTimeout(FileSocketTimeout(options, size));
  client.AddNoProxyHosts(options.whiteList);
  client.AddHeader(L"Accept", TRANSFER_ACCEPT_TYPES);
  client.AddHeader(L"Cache-Control", L"no-cache");
  client.AddHeaders(options.GetCustomHeaderMap());
}

// Replaces the caller's answer with a new one and returns the curl result. CURLE_OK means that an
// answer arrived, whatever its status.
int CDownloadFileRequests::Send(CVeloCURL& client, std::unique_ptr<CResponseData>& answer) {
  const auto metaKey = options->GetMetaKey();
  const auto metaIv = options->GetMetaIv();
  // The meta key and IV count only as a pair; if either is missing the answer gets the file key
  // and IV instead, never one half of each.
  const bool meta = metaKey && metaIv;
  answer = std::make_unique<CResponseData>(options->charset, options->isEncryptMetaData,
                                           meta ? metaKey.get() : options->fileKey,
                                           meta ? metaIv.get() : options->fileIv);
  // A digest or a notice's answer: held whole, so bounded.
  answer->maxBufferedBody = TransferRequestPlan::kMaxTaggedAnswerBytes;
  client.SetHeaderData(answer.get());
  client.SetWriteCallback(answer.get(), &WriteBodyToText);
  return client.SendRequest(options->isEncryptMetaData, options->fileKey, options->fileIv, metaKey.get(),
                            metaIv.get());
}

CDownloadFileRequests::CDownloadFileRequests(CJobContext& job, boost::shared_ptr<CPropertyDataBase> options)
    : job(job), options(std::move(options)) {}

// Both offsets are inclusive, so the first 1000 bytes are asked for as 0 and 999.
std::wstring CDownloadFileRequests::IntegrityUrl(const std::wstring& fileUrl, int64_t start, int64_t end) {
  // A URL without a query gets one, so the range is never glued to the path.
  std::wstring url = fileUrl;
  if (url.find(L'?') == std::wstring::npos) url += L"?";
  url += MakeSliceRangeQuery(start, end, 0, url, false);
  return url + L"&_Integrity=true";
}

void CDownloadFileRequests::Prepare(CVeloCURL& client, const std::wstring& url, const CDownloadFileInfo& file) {
  client.proxyUrlProvider = job.GetProxyLookup();
  // A size below zero is passed as 0, which leaves the timeout at its configured value.
  PrepareFileRequest(client, *options, url, static_cast<uint64_t>(std::max<int64_t>(file.GetFileSize(), 0)));
}

// True also means that no check was due: with the option off, or a download type other than
// "stream", nothing is sent and the slice passes. A digest the caller already has in writtenMd5
// spares reading the range back from disk.
bool CDownloadFileRequests::SendIntegrity(const boost::shared_ptr<CDownloadFileInfo>& file,
                                          const boost::shared_ptr<CFileSlice>& slice, const std::wstring& writtenMd5) {
  if (!options->downloadIntegrity || options->GetDownloadType() != "stream") return true;
  return CheckRange(file, slice->GetTransferStartOffset(), slice->GetTransferEndOffset(), writtenMd5);
}

// Has its own option, separate from that of the slices. The digest is passed empty, so CheckRange
// reads the file from disk, and the data must have been written by then.
bool CDownloadFileRequests::SendFileIntegrity(const boost::shared_ptr<CDownloadFileInfo>& file) {
  if (!options->downloadIntegrityFile || options->GetDownloadType() != "stream") return true;
  // While the size is provisional the bytes transferred set the range: 1000 of them give an end of
  // 999, whatever size the file states.
  const int64_t end = file->IsTempSize() ? static_cast<int64_t>(file->GetTransferBytes()) - 1 : file->GetFileSize() - 1;
  return CheckRange(file, 0, end, std::wstring());
}

// True only if the request got through, the status was 2xx and both digests are equal; each other
// outcome is false, and the caller can't tell from the result which one it was.
bool CDownloadFileRequests::CheckRange(const boost::shared_ptr<CDownloadFileInfo>& file, int64_t start, int64_t end,
                                       const std::wstring& writtenMd5) {
  const std::wstring url = IntegrityUrl(file->GetUrl(0), start, end);
  CVeloCURL client(options->browserInfo, options->connectTimeoutSecond, options->socketTimeoutSecond,
                   options->useProxy, options->proxyUserID, options->proxyPassword, true);
  Prepare(client, url, *file);
  std::unique_ptr<CResponseData> answer;
  const std::wstring name = file->GetFileName();
  const std::wstring range = std::to_wstring(start) + L"\t" + std::to_wstring(end);
  job.GetJobLog().Basic([&] { return L"SendIntegrity\t" + url + L"\t" + name + L"\t" + range + L"\r\n"; });
  if (Send(client, answer) != CURLE_OK) return false;
  const std::wstring body = answer->IsStatusOk() ? answer->GetBody() : Utf8ToWide(answer->bodyText);
  job.GetJobLog().Http([&] {
    return L"SendIntegrity\r\n\r\n" + client.GetRequestText() + L"\r\n" + answer->GetHeaderText() +
           RedactAnswerText(body);
  });
  if (!answer->IsStatusOk()) {
    job.GetJobLog().Basic([&] {
      return (boost::wformat(L"SendIntegrity\t%ls\t%ls\t HttpStatusCode : %dHttp error\r\n") % client.GetUrl() %
              file->GetFilePath() % answer->GetStatusCode())
          .str();
    });
    return false;
  }
  // Worked out only after a 2xx, so a failed request costs no read of the file. The second
  // argument is a length: 0 to 999 gives 1000.
  const std::wstring local =
      writtenMd5.empty() ? CFileChecksum(file->GetVelotraFilePath()).GetMd5(start, end - start + 1) : writtenMd5;
  // An empty local digest never matches; otherwise an empty answer would confirm a range for which
  // no digest could be made. The comparison is exact, so other letter case or a trailing line
  // break in the body is a mismatch.
  if (!local.empty() && local == body) {
    job.GetJobLog().Basic(
        [&] { return L"SendIntegrity\t" + url + L"\t" + name + L"\t" + range + L"\tCompleted\r\n"; });
    return true;
  }
  job.GetJobLog().Basic([&] {
    return L"SendIntegrity\t" + url + L"\t" + file->GetFilePath() + L"\t integrity : " + local + L" - " +
           RedactAnswerText(body) + L"\terror\r\n";
  });
  return false;
}

// Checks no option itself; whether the notice is due is the caller's decision. Any 2xx counts as
// received: the body is logged but not looked into.
bool CDownloadFileRequests::SendDownloadFileCompleted(const boost::shared_ptr<CDownloadFileInfo>& file) {
  const std::wstring url = file->GetUrl(0);
  CVeloCURL client(options->browserInfo, options->connectTimeoutSecond, options->socketTimeoutSecond,
                   options->useProxy, options->proxyUserID, options->proxyPassword, true);
  client.Reset();
  Prepare(client, url, *file);
  client.AddFormField(false, L"_action", L"downloadFileCompleted");
  client.AddFormField(false, L"_fileName", file->GetFileName());
  // A size below zero goes out as "0", so the server is not sent a negative number.
  client.AddFormField(false, L"_fileSize", std::to_wstring(std::max<int64_t>(file->GetFileSize(), 0)));
  client.AddFormField(false, L"_filePath", file->GetFilePath());
  client.AddFormFieldA(L"_transferId", options->transferId, false);
  // The job's post data goes in before the file's own, both after the fixed fields.
  client.AddFormFields(options->GetPostDataMap(), false);
  for (const auto& [name, value] : file->GetPostData()) client.AddFormField(false, name, value);
  std::unique_ptr<CResponseData> answer;
  job.GetJobLog().Basic(
      [&] { return L"SendDownloadFileCompleted\t" + url + L"\t" + file->GetFileName() + L"\r\n"; });
  if (Send(client, answer) != CURLE_OK) return false;
  job.GetJobLog().Http([&] {
    return L"SendDownloadFileCompleted\r\n\r\n" + client.GetRequestText() + L"\r\n" + answer->GetHeaderText() +
           RedactAnswerText(Utf8ToWide(answer->bodyText));
  });
  if (answer->IsStatusOk()) return true;
  job.GetJobLog().Basic([&] {
    return (boost::wformat(L"SendDownloadFileCompleted\t%ls\t%ls\t HttpStatusCode : %dHttp error\r\n") %
            client.GetUrl() % file->GetFilePath() % answer->GetStatusCode())
        .str();
  });
  return false;
}

// Works like SendDownloadFileCompleted but names the slice by its transfer offsets, the same two
// values SendIntegrity checks. It looks at neither the slice's state nor its data, so the caller
// must know that the slice is done.
bool CDownloadFileRequests::SendDownloadFileSliceCompleted(const boost::shared_ptr<CDownloadFileInfo>& file,
                                                           const boost::shared_ptr<CFileSlice>& slice) {
  const std::wstring url = file->GetUrl(0);
  CVeloCURL client(options->browserInfo, options->connectTimeoutSecond, options->socketTimeoutSecond,
                   options->useProxy, options->proxyUserID, options->proxyPassword, true);
  client.Reset();
  Prepare(client, url, *file);
  const std::wstring start = std::to_wstring(slice->GetTransferStartOffset());
  const std::wstring end = std::to_wstring(slice->GetTransferEndOffset());
  client.AddFormField(false, L"_action", L"downloadFileSliceCompleted");
  client.AddFormField(false, L"_fileName", file->GetFileName());
  client.AddFormField(false, L"_fileSize", std::to_wstring(std::max<int64_t>(file->GetFileSize(), 0)));
  client.AddFormField(false, L"_filePath", file->GetFilePath());
  client.AddFormFieldA(L"_transferId", options->transferId, false);
  client.AddFormField(false, L"_start_offset", start);
  client.AddFormField(false, L"_end_offset", end);
  // Just for files with presigned URLs, the relay transfer's id and the file's unique id are added
  // to the fields.
  if (file->IsUsePresignedUrl()) {
    client.AddFormFieldA(L"_relayTransferId", options->relayTransferId, false);
    client.AddFormFieldA(L"_fileId", file->GetUniqueId(), false);
  }
  client.AddFormFields(options->GetPostDataMap(), false);
  for (const auto& [name, value] : file->GetPostData()) client.AddFormField(false, name, value);
  job.GetJobLog().Basic([&] {
    return L"SendDownloadFileSliceCompleted\t" + url + L"\t" + file->GetFileName() + L"\t" + start + L"\t" + end +
           L"\r\n";
  });
  std::unique_ptr<CResponseData> answer;
  // A transport failure returns here, before the HTTP log, so the log then holds just the line
  // written before sending.
  if (Send(client, answer) != CURLE_OK) return false;
  job.GetJobLog().Http([&] {
    return L"SendDownloadFileSliceCompleted\r\n\r\n" + client.GetRequestText() + L"\r\n" + answer->GetHeaderText() +
           RedactAnswerText(Utf8ToWide(answer->bodyText));
  });
  if (answer->IsStatusOk()) return true;
  job.GetJobLog().Basic([&] {
    return (boost::wformat(L"SendDownloadFileSliceCompleted\t%ls\t%ls\t HttpStatusCode : %dHttp error\r\n") %
            client.GetUrl() % file->GetFilePath() % answer->GetStatusCode())
        .str();
  });
  return false;
}
