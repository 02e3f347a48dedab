/*
 * Describes the per-transfer SQLite tables as constant data; nothing here opens a file or runs
 * SQL. Each array lists a table's columns as a name and an SQL type text, and MakeKind joins it
 * with the file name, table name and open flags into one PerTransferKind. Columns added after a
 * table's first layout stand in a separate "Later" array, so the two sets stay distinguishable.
 * The arrays are private to this file and live as long as the program, so the kinds can refer to
 * them without owning them.
 */
#include "store/PerTransferKinds.h"

#include "store/TransferStoreNames.h"
#include "transfer/model/FileRecordKeys.h"

namespace store_kinds {

namespace {

namespace n = store_names;

using namespace store_types;

// Columns 1 to 44 of the upload file records, as the first version made them.
const StoreColumn kUploadFileInfoColumns[] = {
    {n::COLUMN_UUID, kKeyText},
    {KEY_UNIQUE_ID, kText},
    {n::COLUMN_TRANSFER_ID, kText},
    {KEY_CONTROL_ID, kText},
    {KEY_ROW_ID, kText},
    {KEY_URL, kText},
    {KEY_FILE_NAME, kText},
    {KEY_FILE_PATH, kText},
    {KEY_FILE_SIZE, kText},
    {KEY_INTEGRITY, kText},
    {KEY_IS_FOLDER, kInteger},
    {KEY_IS_COMPRESS, kInteger},
    {KEY_IS_CRYPT, kInteger},
    {KEY_POST_DATA, kText},
    {KEY_NEW_FILE_NAME, kText},
    {KEY_SLICE_SIZE, kText},
    {KEY_TRANSFER_BYTES, kText},
    {KEY_SERVER_HOST, kText},
    {KEY_SERVER_ID, kText},
    {KEY_SERVER_GROUP_ID, kText},
    {KEY_SERVER_LATITUDE, kText},
    {KEY_SERVER_LONGITUDE, kText},
    {KEY_IS_TRANSFER_START, kInteger},
    {KEY_IS_TRANSFER_COMPLETED, kInteger},
    {KEY_IS_TRANSFER_CANCEL, kInteger},
    {KEY_IS_TRANSFER_ERROR, kInteger},
    {KEY_IS_SEND_MFT_COMPLETED_FILE, kInteger},
    {KEY_IS_SIGNAL_ATTACH_FILE_COMPLETED, kInteger},
    {KEY_FOLDER_NAME, kText},
    {KEY_DROP_ID, kText},
    {KEY_SERVER_FILE_PATH, kText},
    {KEY_ROOT_FOLDER_NAME, kText},
    {KEY_CUSTOM_VALUE, kText},
    {KEY_CRC32, kText},
    {KEY_COMPRESS_FILE_SIZE, kText},
    {KEY_COMPRESS_SIZE, kText},
    {KEY_LOCALE_HEADER_SIZE, kText},
    {KEY_FILE_MODIFICATION_TIME, kText},
    {KEY_IS_SHOULD_TRANSFER_PASS, kInteger},
    {KEY_IS_TRANSFER_PASS, kInteger},
    {KEY_IS_SEND_MFT_STARTED_FILE, kInteger},
    {KEY_MRT_INFO, kText},
    {KEY_IS_FIRST_TRANSFER_COMPLETED, kInteger},
    {KEY_UPLOAD_ID, kText},
};
// Columns 45 to 48. SQLite's ALTER TABLE can only append a column, so a new one belongs at the end
// here; put among the first 44, it would not match the order in files that already exist. An
// appended column cannot be a primary key, and the default makes a row written without the three
// numbers read 0 instead of NULL.
const StoreColumn kUploadFileInfoLaterColumns[] = {
    {KEY_TOTAL_TRANSFER_TIME, "INTEGER DEFAULT 0"},
    {KEY_FILE_TRANSFER_TIME, "INTEGER DEFAULT 0"},
    {KEY_ENCRYPT_FILE_SIZE, "INTEGER DEFAULT 0"},
    {n::COLUMN_INSERT_ID, kText},
};

// Columns 1 to 41 of the download file records.
const StoreColumn kDownloadFileInfoColumns[] = {
    {n::COLUMN_UUID, kKeyText},
    {KEY_UNIQUE_ID, kText},
    {n::COLUMN_TRANSFER_ID, kText},
    {KEY_CONTROL_ID, kText},
    {KEY_ROW_ID, kText},
    {KEY_URL, kText},
    {KEY_FILE_NAME, kText},
    {KEY_FILE_PATH, kText},
    {KEY_FILE_SIZE, kText},
    {KEY_INTEGRITY, kText},
    {KEY_IS_FOLDER, kInteger},
    {KEY_IS_COMPRESS, kInteger},
    {KEY_IS_CRYPT, kInteger},
    {KEY_POST_DATA, kText},
    {KEY_NEW_FILE_NAME, kText},
    {KEY_FOLDER_NAME, kText},
    {KEY_SLICE_SIZE, kText},
    {KEY_TRANSFER_BYTES, kText},
    {KEY_SERVER_HOST, kText},
    {KEY_SERVER_ID, kText},
    {KEY_SERVER_GROUP_ID, kText},
    {KEY_SERVER_LATITUDE, kText},
    {KEY_SERVER_LONGITUDE, kText},
    {KEY_IS_TRANSFER_START, kInteger},
    {KEY_IS_TRANSFER_COMPLETED, kInteger},
    {KEY_IS_TRANSFER_CANCEL, kInteger},
    {KEY_IS_TRANSFER_ERROR, kInteger},
    {KEY_IS_SEND_MFT_COMPLETED_FILE, kInteger},
    {KEY_EXECUTE, kInteger},
    {KEY_FIRST_SCHEDULE, kInteger},
    {KEY_CREATED_SLICE_SIZE, kText},
    {KEY_DOWNLOAD_PATH, kText},
    {KEY_DOWNLOAD_FULL_PATH, kText},
    {KEY_VELOTRA_FILE_NAME, kText},
    {KEY_VELOTRA_FILE_PATH, kText},
    {KEY_IS_SEND_MFT_STARTED_FILE, kInteger},
    {KEY_MRT_INFO, kText},
    {KEY_IS_FIRST_TRANSFER_COMPLETED, kInteger},
    {KEY_IS_TEMP_SIZE, kInteger},
    {KEY_TOTAL_TRANSFER_TIME, kInteger},
    {KEY_FILE_TRANSFER_TIME, kInteger},
};
// Columns 42 to 44. The two transfer times, which are later columns for uploads, are already
// columns 40 and 41 here, so the two file record tables do not share positions; find a column by
// name.
const StoreColumn kDownloadFileInfoLaterColumns[] = {
    {KEY_CUSTOM_VALUE, kText},
    {n::COLUMN_INSERT_ID, kText},
    {KEY_ORIG_FILE_SIZE, kText},
};

// Offsets and byte counts are declared as texts here. Compared as texts, "1000" sorts before
// "200", so SQL that orders or compares them needs a cast to a number.
const StoreColumn kUploadFileSliceColumns[] = {
    {KEY_FILE_SLICE_ID, kKeyText},
    {n::COLUMN_TRANSFER_ID, kText},
    {KEY_UNIQUE_ID, kText},
    {KEY_TRANSFER_START_OFFSET, kText},
    {KEY_TRANSFER_END_OFFSET, kText},
    {KEY_TOTAL_TRANSFER_BYTES, kText},
    {KEY_SLICE_TRANSFER_BYTES, kText},
    {KEY_SLICE_IS_TRANSFER_COMPLETED, kInteger},
    {KEY_START_OFFSET, kText},
    {KEY_END_OFFSET, kText},
    {KEY_BEGINNING, kText},
    {KEY_LAST, kText},
    {KEY_COMPRESS_START_OFFSET, kText},
    {KEY_COMPRESS_END_OFFSET, kText},
    {KEY_COMPRESS_FILE_PATH, kText},
};

// Unlike the upload and download slices, sizes and offsets are integers here, so SQL compares them
// by value.
const StoreColumn kSendRelayFileSliceColumns[] = {
    {n::COLUMN_ID, kKeyText},
    {n::COLUMN_FILE_ID, kText},
    {n::COLUMN_FILE_NAME, kText},
    {n::COLUMN_FILE_SIZE, kInteger},
    {n::COLUMN_SERVER_FILE_NAME, kText},
    {n::COLUMN_ENCRYPT_FILE, "INTEGER DEFAULT 0"},
    {n::COLUMN_IS_FOLDER, "INTEGER DEFAULT 0"},
    {n::COLUMN_SUB_FOLER, kText},
    {n::COLUMN_START_OFFSET, kInteger},
    {n::COLUMN_SLICE_SIZE, kInteger},
    {n::COLUMN_INTEGRITY_TYPE, kText},
    {n::COLUMN_INTEGRITY_VALUE, kText},
};
// Column 13, after the 12 above. With the default, a row written without it reads 0.
const StoreColumn kSendRelayFileSliceLaterColumns[] = {
    {n::COLUMN_VIRTUAL_FILE, "INTEGER DEFAULT 0"},
};

// Each slice row repeats the paths and ids of its file, and slices live in a different SQLite file
// from the file records, so a plain join on one connection cannot reach both.
const StoreColumn kDownloadFileSliceColumns[] = {
    {KEY_FILE_SLICE_ID, kKeyText},
    {KEY_DOWNLOAD_FULL_PATH, kText},
    {KEY_VELOTRA_FILE_NAME, kText},
    {KEY_VELOTRA_FILE_PATH, kText},
    {n::COLUMN_TRANSFER_ID, kText},
    {KEY_UNIQUE_ID, kText},
    {KEY_ROW_ID, kText},
    {KEY_TRANSFER_START_OFFSET, kText},
    {KEY_TRANSFER_END_OFFSET, kText},
    {KEY_TOTAL_TRANSFER_BYTES, kText},
    {KEY_SLICE_TRANSFER_BYTES, kText},
    {KEY_SLICE_IS_TRANSFER_COMPLETED, kInteger},
    {KEY_DECRYPT_WRITE_SIZE, kText},
    {KEY_IS_READY_DECRYPT, kInteger},
    {KEY_CURRENT, kText},
    {KEY_NEXT, kText},
};

const StoreColumn kVirtualFileInfoColumns[] = {
    {n::COLUMN_UUID, kKeyText},
    {KEY_UNIQUE_ID, kText},
    {n::COLUMN_TRANSFER_ID, kText},
    {KEY_CONTROL_ID, kText},
    {KEY_ROW_ID, kText},
    {KEY_FILE_NAME, kText},
    {KEY_FILE_PATH, kText},
    {KEY_FILE_SIZE, kText},
    {KEY_IS_FOLDER, kInteger},
    {KEY_MRT_INFO, kText},
};

// Keyed by the file path, where the other tables are keyed by an id.
const StoreColumn kLastFolderColumns[] = {
    {n::COLUMN_FILE_PATH, kKeyText},
    {n::COLUMN_FILE_NAME, kText},
    {n::COLUMN_FILE_SIZE, kInteger},
    {n::COLUMN_MONITORING_PATH, kText},
    {n::COLUMN_MONITORING_URL, kText},
    {n::COLUMN_TRANSFER_ID, kText},
};

// Taking the arrays by reference lets the compiler deduce N and M, so adding a column updates the
// count by itself: the upload file records give N = 44 and M = 4. A pointer parameter would lose
// the length.
template <size_t N, size_t M>
constexpr PerTransferKind MakeKind(const char* fileName, const char* table, const StoreColumn (&columns)[N],
                                   const StoreColumn (&later)[M], int openFlags) {
  // The values are matched by position. The file and table names have the same type, as do the two
  // column lists, so a swapped pair would still compile.
  return PerTransferKind{fileName, table, columns, N, later, M, openFlags};
}
// For tables with no later columns: C++ has no arrays of length zero, so an empty list cannot go
// through the overload above. Once such a table gains a later column, pass its array and the other
// overload is chosen.
template <size_t N>
constexpr PerTransferKind MakeKind(const char* fileName, const char* table, const StoreColumn (&columns)[N],
                                   int openFlags) {
  // The null list goes with a count of 0, so a loop bounded by the count never reads it.
  return PerTransferKind{fileName, table, columns, N, nullptr, 0, openFlags};
}

}  // namespace

// The header's extern declarations give these constants external linkage; without them a
// namespace-level const would be private to this file. The flags' values are defined in
// SqliteFile.cpp and not visible here, so the kinds may be filled in during program start-up: do
// not read them from another file's static initialiser.
const PerTransferKind kUploadFileInfo =
    MakeKind(n::FILE_TRANSFER_UPLOAD_FILE_INFO, n::TABLE_TRANSFER_FILE_INFO, kUploadFileInfoColumns,
             kUploadFileInfoLaterColumns, CSqliteFile::kOpenReadWriteCreate);
const PerTransferKind kDownloadFileInfo =
    MakeKind(n::FILE_TRANSFER_DOWNLOAD_FILE_INFO, n::TABLE_TRANSFER_DOWNLOAD_FILE_INFO, kDownloadFileInfoColumns,
             kDownloadFileInfoLaterColumns, CSqliteFile::kOpenReadWriteCreateFullMutex);
// Full mutex makes SQLite serialise calls on one connection, which threads sharing that connection
// rely on; keep it while readers hold the lock shared.
const PerTransferKind kUploadFileSlice =
    MakeKind(n::FILE_TRANSFER_UPLOAD_FILE_SLICE, n::TABLE_TRANSFER_FILE_SLICE, kUploadFileSliceColumns,
             CSqliteFile::kOpenReadWriteCreateFullMutex);
const PerTransferKind kSendRelayFileSlice =
    MakeKind(n::FILE_SEND_RELAY_FILE_SLICE, n::TABLE_SEND_RELAY_FILE_SLICE, kSendRelayFileSliceColumns,
             kSendRelayFileSliceLaterColumns, CSqliteFile::kOpenReadWriteCreateFullMutex);
const PerTransferKind kDownloadFileSlice =
    MakeKind(n::FILE_TRANSFER_DOWNLOAD_FILE_SLICE, n::TABLE_TRANSFER_DOWNLOAD_FILE_SLICE, kDownloadFileSliceColumns,
             CSqliteFile::kOpenReadWriteCreateFullMutex);
// These flags name no threading mode, so the connection gets the SQLite library's default one.
const PerTransferKind kVirtualFileInfo =
    MakeKind(n::FILE_VIRTUAL_FILE_INFO, n::TABLE_VIRTUAL_FILE_INFO, kVirtualFileInfoColumns,
             CSqliteFile::kOpenReadWriteCreate);
const PerTransferKind kLastFolder = MakeKind(n::FILE_LAST_FOLDER, n::TABLE_LAST_FOLDER, kLastFolderColumns,
                                             CSqliteFile::kOpenReadWriteCreate);

}  // namespace store_kinds
