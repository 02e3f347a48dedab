#include "page/upload/WebpageImageVariants.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cwctype>
#include <list>
#include <mutex>
#include <system_error>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/wfstream.h>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "common/UuidHelper.h"
#include "platform/NamedPathStatus.h"
#include "platform/VeloRoot.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/model/WaterMarkInfo.h"
#include "transfer/model/WebpageTransferInfo.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFetchConnectTimeoutSeconds = 10;
constexpr int kFetchTimeoutSeconds = 30;

// Only web addresses are fetched: a page must not make the service read
// files or speak other protocols for it. The scheme's case does not matter.
bool IsWebAddress(const std::wstring& url) {
  const auto startsWith = [&](const std::wstring& prefix) {
    if (url.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), url.begin(),
                      [](wchar_t a, wchar_t b) { return a == static_cast<wchar_t>(std::towlower(b)); });
  };
  return startsWith(L"http://") || startsWith(L"https://");
}

// A folder of the service's own: made 0700 when missing; an existing one
// must be a real folder (not a link) of this user, and is narrowed to 0700.
// Another user cannot so have the pictures written where they can read them.
bool MakeOwnFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 077) == 0 || ::chmod(folder.c_str(), 0700) == 0;
}

std::string LowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

void InitImageHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without this the library's messages (a corrupt picture, an unknown
    // format) would go to the standard error through a log target made
    // lazily on whichever thread meets the first message.
    wxLog::EnableLogging(false);
    wxInitAllImageHandlers();
  });
}

// ---- reading and writing pictures ----

// The file opened for reading with the account's rights; null when it
// cannot be.
FILE* OpenImageFile(const fs::path& path, const velo::platform::FileAccount& account) {
  const int fd = velo::platform::OpenAsAccount(account, path.string(), O_RDONLY);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) ::close(fd);
  return file;
}

wxImage ReadImageFile(const fs::path& path, const velo::platform::FileAccount& account) {
  FILE* file = OpenImageFile(path, account);
  if (!file) return wxImage();
  // The stream owns the file from here on.
  wxFFileInputStream stream(file);
  wxImage image;
  if (!stream.IsOk() || !image.LoadFile(stream, wxBITMAP_TYPE_ANY, -1)) return wxImage();
  return image;
}

bool CanReadImageFile(const fs::path& path, const velo::platform::FileAccount& account) {
  FILE* file = OpenImageFile(path, account);
  if (!file) return false;
  wxFFileInputStream stream(file);
  return stream.IsOk() && wxImage::CanRead(stream);
}

bool WriteImageFile(const wxImage& image, const fs::path& path) {
  if (!image.IsOk()) return false;
  std::string extension = path.extension().string();
  if (extension.empty()) return false;
  extension = LowerAscii(extension.substr(1));
  wxImageHandler* handler = wxImage::FindHandler(wxString(Utf8ToWide(extension)), wxBITMAP_TYPE_ANY);
  if (!handler) return false;
  wxMemoryOutputStream encoded;
  if (!image.SaveFile(encoded, handler->GetType())) return false;
  const size_t size = static_cast<size_t>(encoded.GetSize());
  std::string bytes(size, '\0');
  if (size != 0 && encoded.CopyTo(bytes.data(), size) != size) return false;

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  bool written = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  for (size_t at = 0; written && at < bytes.size();) {
    const ssize_t count = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      written = false;
      break;
    }
    at += static_cast<size_t>(count);
  }
  if (::close(fd) != 0) written = false;
  // A half-written picture would be uploaded as if it were whole.
  if (!written) ::unlink(path.c_str());
  return written;
}

// ---- the watermark ----

CWaterMarkImage::CWaterMarkImage(boost::shared_ptr<CWaterMarkInfo> info, boost::shared_ptr<CPropertyDataBase> options,
                                 std::function<bool()> stop)
    : info(std::move(info)), options(std::move(options)), stop(std::move(stop)) {}

bool CWaterMarkImage::LoadImage() {
  if (image.IsOk()) return true;
  if (!info || info->url.empty() || !IsWebAddress(info->url)) return false;
  const CPropertyDataBase defaults;
  const CPropertyDataBase& settings = options ? *options : defaults;
  CVeloCURL client(settings.browserInfo, kFetchConnectTimeoutSeconds, kFetchTimeoutSeconds, settings.useProxy,
                   settings.proxyUserID, settings.proxyPassword, false);
  if (stop) client.stopRequested = stop;
  client.SetUrl(false, info->url, std::wstring());
  client.AddHeader(L"Accept", TRANSFER_ACCEPT_TYPES);
  client.AddHeader(L"Cache-Control", L"no-cache");
  CResponseData answer("UTF-8", false, nullptr, nullptr);
  answer.maxBufferedBody = kMaxWaterMarkBytes;
  client.SetHeaderData(&answer);
  client.SetWriteCallback(&answer, &WriteBodyToBuffer);
  if (client.SendRequest(false, nullptr, nullptr, nullptr, nullptr) != 0) return false;
  if (answer.GetStatusCode() / 100 != 2 || !answer.body || answer.bodySize == 0) return false;
  wxMemoryInputStream stream(answer.body.get(), static_cast<size_t>(answer.bodySize));
  wxImage picture;
  if (!picture.LoadFile(stream, wxBITMAP_TYPE_ANY, -1) || !picture.IsOk()) return false;
  image = picture;
  return true;
}

wxImage CWaterMarkImage::ApplyTo(const std::wstring& path, const velo::platform::FileAccount& account) {
  if (!LoadImage()) return wxImage();
  wxImage source = ReadImageFile(fs::path(WideToUtf8(path)), account);
  if (!source.IsOk()) return wxImage();
  wxImage mark = image.Copy();
  const int width = source.GetWidth(), height = source.GetHeight();
  const int markWidth = mark.GetWidth(), markHeight = mark.GetHeight();
  int x = 0;
  if (info->positionX == WATERMARK_POSITION_CENTER) {
    x = width / 2 - markWidth / 2;
  } else if (info->positionX == WATERMARK_POSITION_END) {
    x = width - markWidth;
  }
  int y = 0;
  if (info->positionY == WATERMARK_POSITION_CENTER) {
    y = height / 2 - markHeight / 2;
  } else if (info->positionY == WATERMARK_POSITION_END) {
    y = height - markHeight;
  }
  // A watermark larger than the picture starts at its corner and is cut.
  x = std::max(x, 0);
  y = std::max(y, 0);
  if (!source.HasAlpha()) source.InitAlpha();
  if (!mark.HasAlpha()) mark.InitAlpha();
  source.Paste(mark, x, y, wxIMAGE_ALPHA_BLEND_COMPOSE);
  return source.Copy();
}

// ---- thumbnails ----

wxImage MakeThumbnail(const ThumbnailInfo& record, const wxImage& image) {
  if (!image.IsOk()) return wxImage();
  const int64_t width = image.GetWidth(), height = image.GetHeight();
  if (width <= 0 || height <= 0) return wxImage();
  const int64_t requestedWidth = record.width, requestedHeight = record.height;
  // Scaled by the ratio of the base side, in whole numbers: the base side
  // becomes the requested number exactly and the other side is truncated.
  // (Multiplying by a ratio in floating point lands one pixel short for
  // many sizes.)
  const auto byHeight = [&](int64_t& w, int64_t& h) {
    w = width * requestedHeight / height;
    h = requestedHeight;
  };
  const auto byWidth = [&](int64_t& w, int64_t& h) {
    w = requestedWidth;
    h = height * requestedWidth / width;
  };
  int64_t newWidth = 0, newHeight = 0;
  switch (record.baseLine) {
    case THUMBNAIL_BASELINE_VERTICAL:
      byHeight(newWidth, newHeight);
      break;
    case THUMBNAIL_BASELINE_HORIZONTAL:
      byWidth(newWidth, newHeight);
      break;
    case THUMBNAIL_BASELINE_AUTO:
      if (height > width) {
        byHeight(newWidth, newHeight);
      } else {
        byWidth(newWidth, newHeight);
      }
      break;
    default:
      newWidth = requestedWidth;
      newHeight = requestedHeight;
      break;
  }
  if (newWidth <= 0 || newHeight <= 0) return wxImage();
  if (newWidth > kMaxThumbnailPixels / newHeight) return wxImage();
  if (newWidth == width && newHeight == height) return image.Copy();
  return image.Scale(static_cast<int>(newWidth), static_cast<int>(newHeight), wxIMAGE_QUALITY_HIGH);
}

std::string MakeFileName(const ThumbnailInfo& record, const std::string& stem, const std::string& extension,
                         int ordinal) {
  // "%s_thumb_%dx%d_%d%s", joined by hand: boost::format reads the global
  // locale's ctype cache, which two jobs naming thumbnails at once race on.
  return stem + "_thumb_" + std::to_string(record.width) + "x" + std::to_string(record.height) + "_" +
         std::to_string(ordinal) + extension;
}

// ---- the pictures of a job ----

fs::path DefaultImageRoot(const CPropertyDataBase* options) {
  // The service's own data folder, never a shared one: whoever made a
  // shared folder of that name first would own every user's pictures.
  const std::wstring data = options ? options->GetResumeInfoPath() : std::wstring();
  return (data.empty() ? velo::platform::VeloRoot() : fs::path(WideToUtf8(data))) / "thumbnail";
}

CWebpageImageVariants::CWebpageImageVariants(boost::shared_ptr<CWebpageTransferInfo> request,
                                             boost::shared_ptr<CPropertyDataBase> options,
                                             std::function<bool()> stop, fs::path root)
    : request(std::move(request)),
      options(std::move(options)),
      stop(std::move(stop)),
      root(root.empty() ? DefaultImageRoot(this->options.get()) : std::move(root)),
      jobFolder(this->root / CreateUuidA()) {
  InitImageHandlers();
}

CWebpageImageVariants::~CWebpageImageVariants() { RemoveFiles(); }

void CWebpageImageVariants::RemoveFiles() {
  // Links inside are removed, never followed.
  std::error_code ignored;
  fs::remove_all(jobFolder, ignored);
}

fs::path CWebpageImageVariants::EntryFolder(int position) {
  const fs::path folder = jobFolder / std::to_string(position);
  if (!MakeOwnFolder(root) || !MakeOwnFolder(jobFolder) || !MakeOwnFolder(folder)) return {};
  return folder;
}

ImageVariantMap CWebpageImageVariants::MakeImageVariants(const std::wstring& path, int position) {
  ImageVariantMap images;
  if (!request) return images;
  boost::lock_guard<boost::mutex> watermarkLock(request->watermarkLock);
  boost::lock_guard<boost::mutex> thumbnailLock(request->thumbnailLock);
  const boost::shared_ptr<CWaterMarkInfo> settings = request->watermark;
  const std::list<ThumbnailInfo> thumbnails = request->thumbnails;

  // The page's picture is looked at and read with the rights of the
  // account that asked; the pictures made of it are the service's own.
  const velo::platform::FileAccount& reader = request->requester;
  const fs::path source(WideToUtf8(path));
  std::error_code ec;
  const fs::file_status status = velo::platform::RunAsAccount(
      reader, [&] { return velo::platform::NamedStatus(source, ec); }, fs::file_status());
  if (ec || !fs::exists(status) || fs::is_directory(status)) return images;
  if (!IsImageFileW(path, reader) && !CanReadImageFile(source, reader)) return images;

  const bool marks = settings && settings->indexes.count(position) != 0;
  const bool anyThumbnail = std::any_of(thumbnails.begin(), thumbnails.end(), [&](const ThumbnailInfo& record) {
    return record.indexes.count(position) != 0;
  });
  fs::path folder;
  if (marks || anyThumbnail) folder = EntryFolder(position);
  const std::string stem = source.stem().string();
  const std::string extension = source.extension().string();
  const auto keep = [&](const fs::path& made) {
    const std::wstring key = Utf8ToWide(made.string());
    images[key] = ImageVariant{key, true};
  };

  wxImage marked;
  bool markedSaved = false;
  if (marks && !folder.empty()) {
    if (!watermark || watermark->info != settings)
      watermark = boost::make_shared<CWaterMarkImage>(settings, options, stop);
    marked = watermark->ApplyTo(path, reader);
    const fs::path made = folder / source.filename();
    if (marked.IsOk() && WriteImageFile(marked, made)) {
      keep(made);
      markedSaved = true;
    }
  }

  wxImage picture;  // the source, decoded once for all its thumbnails
  int ordinal = 0;
  for (const ThumbnailInfo& record : thumbnails) {
    ++ordinal;
    if (record.indexes.count(position) == 0 || folder.empty()) continue;
    if (!marked.IsOk() && !picture.IsOk()) picture = ReadImageFile(source, reader);
    const wxImage thumbnail = MakeThumbnail(record, marked.IsOk() ? marked : picture);
    const fs::path made = folder / MakeFileName(record, stem, extension, ordinal);
    if (thumbnail.IsOk() && WriteImageFile(thumbnail, made)) keep(made);
  }

  // Without a saved watermarked copy the source itself goes, so the entry's
  // picture is never left out of the upload.
  if (!markedSaved) images[path] = ImageVariant{path, false};
  return images;
}

std::wstring VariantFileName(const std::wstring& uniqueName, const std::wstring& sourcePath,
                             const std::wstring& variantPath) {
  if (uniqueName.empty()) return uniqueName;
  const fs::path source(WideToUtf8(sourcePath));
  const std::string name = fs::path(WideToUtf8(variantPath)).filename().string();
  const std::string stem = source.stem().string();
  if (name == source.filename().string() || name.rfind(stem, 0) != 0) return uniqueName;
  return Utf8ToWide(fs::path(WideToUtf8(uniqueName)).stem().string() + name.substr(stem.size()));
}
