// CWebpageUploadTransferThread: the files a job makes itself. An image
// entry may become a watermarked copy and thumbnails (WebpageImageVariants),
// and a compressed job packs its entries into one archive named after the
// first entry. Both live in folders of the job's own and go when the job
// completes or is cancelled; a pause keeps them for the resume.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/UuidHelper.h"
#include "page/upload/WebpageImageVariants.h"
#include "page/upload/WebpageUploadTransferThread.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/WebpageTransferInfo.h"

namespace fs = std::filesystem;

namespace {

// The path of an element of "files": an entry's "filePath", or the text
// itself.
std::wstring ElementPath(const WJsonValue& element) {
  if (element.IsObject()) return WJsonValueToWString(WJsonMember(element, L"filePath"), std::wstring());
  return WJsonValueToWString(element, std::wstring());
}

// The archive's name: the first entry's file name without its last
// extension, plus ".zip" (report.final.docx gives report.final.zip).
std::wstring ArchiveName(const WJsonValue& files) {
  std::string path = WideToUtf8(ElementPath(files[0]));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string stem = fs::path(path).stem().string();
  if (stem.empty() || stem == "/" || stem == "." || stem == "..") stem = CreateUuidA();
  return Utf8ToWide(stem + ".zip");
}

}  // namespace

// ---- compressed uploads ----

bool CWebpageUploadTransferThread::PackPageArchive(const WJsonValue& files, bool lastFiles) {
  if (!files.IsArray() || files.Empty()) return false;
  ArchiveForm form;
  if (!archivePath.empty()) {
    // A resumed run sends the archive it packed before.
    const fs::path packed(WideToUtf8(archivePath));
    form.folder = Utf8ToWide(packed.parent_path().string());
    form.fileName = Utf8ToWide(packed.filename().string());
  } else {
    // The name the server sees is the first entry's; the folder, a new
    // UUID, keeps two jobs with the same first name apart.
    const std::wstring resumeFolder = propertyData->GetResumeInfoPath();
    if (resumeFolder.empty()) return false;
    form.folder = Utf8ToWide((fs::path(WideToUtf8(resumeFolder)) / "compress" / CreateUuidA()).string());
    form.fileName = ArchiveName(files);
  }
  form.ownFolder = true;
  form.relayRows = false;
  form.viaAndRootFolder = false;
  if (!PackFileList(files, form)) {
    // A folder the failed packing made is not left behind (an archive the
    // writer began is removed by the writer).
    if (archivePath.empty()) ::rmdir(WideToUtf8(form.folder).c_str());
    return false;
  }
  if (IsStopRequested()) {
    if (archivePath.empty()) ::rmdir(WideToUtf8(form.folder).c_str());
    return true;
  }
  if (lastFiles) {
    auto end = boost::make_shared<CAdditionUploadFileInfo>();
    end->isEndOfList = true;
    additionQueue->Push(end);
  }
  return true;
}

// ---- images ----

ImageVariantMap CWebpageUploadTransferThread::MakeImageVariants(const std::wstring& path, int position) {
  std::shared_ptr<CWebpageImageVariants> images;
  {
    boost::lock_guard<boost::mutex> lock(imageLock);
    if (!imageVariants)
      imageVariants =
          std::make_shared<CWebpageImageVariants>(pageInfo, propertyData, [this] { return IsStopRequested(); });
    images = imageVariants;
  }
  return images->MakeImageVariants(path, position);
}

void CWebpageUploadTransferThread::RemoveGeneratedFiles() {
  if (!archivePath.empty()) ::unlink(WideToUtf8(archivePath).c_str());
  if (!archiveFolder.empty()) ::rmdir(WideToUtf8(archiveFolder).c_str());
  std::shared_ptr<CWebpageImageVariants> images;
  {
    boost::lock_guard<boost::mutex> lock(imageLock);
    images = imageVariants;
  }
  if (images) images->RemoveFiles();
}
