#pragma once
// The pictures a page upload makes from its image entries: a copy with the
// request's watermark stamped on it (in place of the source) and scaled-down
// copies (thumbnails), uploaded with the entry. wxWidgets' wxImage decodes,
// scales, composes and encodes; the handlers are registered once per process
// (InitImageHandlers) and no display is ever opened.
//
// Where the pictures go: "thumbnail" below the service's data folder, in a
// folder of the job's own (a new UUID), and there in a sub-folder per entry
// (its position in "files"), so that two jobs or two entries with the same
// file names never overwrite each other. Folders are 0700 and files 0600:
// they are the user's pictures. A job removes only its own folder.
//
// Failures are silent: a step that cannot be done yields no picture and the
// entry falls back to its source.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>
#include <wx/image.h>

#include "platform/FileAccount.h"
#include "transfer/model/ThumbnailInfo.h"

class CPropertyDataBase;
class CWaterMarkInfo;
class CWebpageTransferInfo;

// Registers every image handler of the library, once per process, and
// silences the library's log, which would otherwise write to the standard
// error from any thread. Safe to call from any thread, any number of times.
void InitImageHandlers();

// Largest watermark picture fetched: a bigger answer is cut off and counts
// as a failed fetch.
inline constexpr uint64_t kMaxWaterMarkBytes = 16ull * 1024 * 1024;
// Largest picture a thumbnail record may ask for (width x height after
// scaling): the sizes come from the page, and a huge one would take the
// machine's memory.
inline constexpr int64_t kMaxThumbnailPixels = 64ll * 1024 * 1024;

// The watermark picture of one request, fetched on first need and kept.
// Not locked itself: its user holds the request's watermark lock.
class CWaterMarkImage {
 public:
  // `stop`, when set, ends a running fetch at once when it answers true.
  CWaterMarkImage(boost::shared_ptr<CWaterMarkInfo> info, boost::shared_ptr<CPropertyDataBase> options,
                  std::function<bool()> stop = {});

  // True when `image` is usable; fetches the picture when it is not yet
  // (http and https addresses only; a 2xx answer of at most
  // kMaxWaterMarkBytes that a handler decodes). A failed fetch is tried
  // again on the next call.
  bool LoadImage();
  // The picture at `path` (read with the account's rights) with the
  // watermark composed onto it at the request's position (alpha blended,
  // cut at the picture's edges); an empty image when either cannot be had.
  wxImage ApplyTo(const std::wstring& path,
                  const velo::platform::FileAccount& account = velo::platform::FileAccount::Service());

  const boost::shared_ptr<CWaterMarkInfo> info;
  wxImage image;

 private:
  const boost::shared_ptr<CPropertyDataBase> options;
  const std::function<bool()> stop;
};

// The record's thumbnail of a picture; empty when the picture is empty or
// the size cannot be made.
wxImage MakeThumbnail(const ThumbnailInfo& record, const wxImage& image);
// "<stem>_thumb_<width>x<height>_<ordinal><extension>" with the record's
// requested width and height; the extension keeps its dot.
std::string MakeFileName(const ThumbnailInfo& record, const std::string& stem, const std::string& extension,
                         int ordinal);

// Decodes the picture at `path`, opened with the account's rights (any
// format a handler reads; its first image); empty when it cannot.
wxImage ReadImageFile(const std::filesystem::path& path,
                      const velo::platform::FileAccount& account = velo::platform::FileAccount::Service());
// Whether some handler recognises the file's contents.
bool CanReadImageFile(const std::filesystem::path& path,
                      const velo::platform::FileAccount& account = velo::platform::FileAccount::Service());
// Encodes the picture in the format the file name's extension selects and
// writes it as a new 0600 file, replacing a file of ours there (a link is
// never followed); false, leaving no file, when it cannot.
bool WriteImageFile(const wxImage& image, const std::filesystem::path& path);

// One file to upload in place of an entry: a picture made here
// (generated) or the entry's source itself.
struct ImageVariant {
  std::wstring path;
  bool generated = false;
};
// By path text, the order the files are listed in.
using ImageVariantMap = std::map<std::wstring, ImageVariant>;

// The pictures of one page upload job. Lives as long as the job's thread
// object; its destructor removes the job's folder. MakeImageVariants runs
// on the thread that lists the job's entries; RemoveFiles on the job's end
// handlers. The watermark picture is guarded by the request's watermark
// lock.
class CWebpageImageVariants {
 public:
  // `root` is the folder of every job's pictures ("thumbnail" below the
  // service's data folder, the options' resume-information folder, when
  // empty); the job's own folder below it is made on first need.
  CWebpageImageVariants(boost::shared_ptr<CWebpageTransferInfo> request, boost::shared_ptr<CPropertyDataBase> options,
                        std::function<bool()> stop = {}, std::filesystem::path root = {});
  ~CWebpageImageVariants();
  CWebpageImageVariants(const CWebpageImageVariants&) = delete;
  CWebpageImageVariants& operator=(const CWebpageImageVariants&) = delete;

  // The files to upload for the entry at `position` of "files": the
  // watermarked copy or the source (when it is an image), then one file per
  // thumbnail record that applies. Empty when the path is no image, does
  // not exist or is a folder: the entry is uploaded unchanged then.
  ImageVariantMap MakeImageVariants(const std::wstring& path, int position);
  // Removes the job's folder and everything in it.
  void RemoveFiles();
  // The job's folder (it may not exist yet).
  const std::filesystem::path& JobFolder() const { return jobFolder; }

 private:
  // The entry's folder, made (with the folders above it) when missing;
  // empty when it cannot be made as a folder of ours.
  std::filesystem::path EntryFolder(int position);

  const boost::shared_ptr<CWebpageTransferInfo> request;
  const boost::shared_ptr<CPropertyDataBase> options;
  const std::function<bool()> stop;
  const std::filesystem::path root;
  const std::filesystem::path jobFolder;
  // The picture of the request's current watermark settings; guarded by
  // the request's watermark lock.
  boost::shared_ptr<CWaterMarkImage> watermark;
};

// "thumbnail" below the service's data folder (the options'
// resume-information folder; VELOTRA_ROOT without one).
std::filesystem::path DefaultImageRoot(const CPropertyDataBase* options);

// The name at the destination of one of an entry's files, from the entry's
// "uniqueFileName": none stays none (each file keeps its own name); the
// source and its watermarked copy take the unique name; a thumbnail takes
// its own name with the unique name's stem in place of the source's, so it
// never lands on the picture itself at the server.
std::wstring VariantFileName(const std::wstring& uniqueName, const std::wstring& sourcePath,
                             const std::wstring& variantPath);
