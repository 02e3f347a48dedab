#pragma once
// Texts the jobs report with their errors, kept in one place so that the
// reporting threads, the error record's code formatter and the pages agree.

// Error categories: the type of a job's error record. The code formatter
// treats "Curl" and "Runtime" apart from the others.
inline constexpr wchar_t ERROR_TITLE_CURL[] = L"Curl";  // a libcurl result code
inline constexpr wchar_t ERROR_TITLE_GET_SERVER_INFO[] = L"GetServerInfo";
inline constexpr wchar_t ERROR_TITLE_GET_FILE_INFO[] = L"GetFileInfo";
inline constexpr wchar_t ERROR_TITLE_ATTACH_FILE[] = L"AttachFile";
inline constexpr wchar_t ERROR_TITLE_ATTACH_FILE_COMPLETED[] = L"AttachFileCompleted";
inline constexpr wchar_t ERROR_TITLE_GET_FILE_SLICE[] = L"GetFileSlice";
inline constexpr wchar_t ERROR_TITLE_DOWNLOAD_FILE_INFO[] = L"DownloadFileInfo";
// An error the server put in its answer ("file_customerrorcode", "file_custommsg").
inline constexpr wchar_t ERROR_TITLE_CUSTOM[] = L"Custom";
// A failure inside the service (threads, slice information, integrity data).
inline constexpr wchar_t ERROR_TITLE_RUNTIME[] = L"Runtime";
// The job's limits on file count or total size.
inline constexpr wchar_t ERROR_TITLE_LICENSE[] = L"License";
// A local file that cannot be opened, read or written.
inline constexpr wchar_t ERROR_TITLE_FILE_ACCESS[] = L"FileAccess";
inline constexpr wchar_t ERROR_TITLE_VERIFY_KEY[] = L"VerifyKey";
inline constexpr wchar_t ERROR_TITLE_NAS[] = L"Nas";

// Fixed messages of the job managers, with the codes they report them with
// where the code is fixed (category in the comment).
inline constexpr wchar_t ERROR_MSG_CREATE_TRANSFER_THREAD[] = L"Failed to create file transfer thread.";
inline constexpr int ERROR_CODE_CREATE_TRANSFER_THREAD = 10001;  // Runtime
inline constexpr wchar_t ERROR_MSG_CREATE_STATUS_THREAD[] = L"Failed to create status check thread.";
inline constexpr int ERROR_CODE_CREATE_STATUS_THREAD = 10002;  // Runtime
inline constexpr wchar_t ERROR_MSG_CREATE_SCHEDULE_THREAD[] = L"Failed to create schedule thread.";
inline constexpr int ERROR_CODE_CREATE_SCHEDULE_THREAD = 10003;  // Runtime
inline constexpr wchar_t ERROR_MSG_CREATE_WRITE_THREAD[] = L"Failed to create file write thread.";
inline constexpr int ERROR_CODE_CREATE_WRITE_THREAD = 10004;  // Runtime
inline constexpr wchar_t ERROR_MSG_CREATE_DECRYPT_THREAD[] = L"Failed to create file decrypt thread.";
inline constexpr int ERROR_CODE_CREATE_DECRYPT_THREAD = 10005;  // Runtime
inline constexpr wchar_t ERROR_MSG_CREATE_FILEINFO_THREAD[] = L"Failed to create fileinfo thread.";
inline constexpr int ERROR_CODE_CREATE_FILEINFO_THREAD = 10009;  // Runtime
inline constexpr wchar_t ERROR_MSG_RECEIVE_SLICE_INFO[] = L"Failed to receive file slice info.";
inline constexpr int ERROR_CODE_RECEIVE_SLICE_INFO = 100011;  // Runtime
inline constexpr wchar_t ERROR_MSG_CREATE_DOWNLOAD_ACTION_THREAD[] =
    L"Failed to create download action thread.";
inline constexpr int ERROR_CODE_CREATE_DOWNLOAD_ACTION_THREAD = 100012;  // Runtime
inline constexpr wchar_t ERROR_MSG_MAX_FILE_COUNT[] = L"Max file count error.";
inline constexpr int ERROR_CODE_MAX_FILE_COUNT = 100013;  // License
inline constexpr wchar_t ERROR_MSG_MAX_TOTAL_FILE_SIZE[] = L"Max total file size error.";
inline constexpr int ERROR_CODE_MAX_TOTAL_FILE_SIZE = 100014;  // License
inline constexpr wchar_t ERROR_MSG_CREATE_SESSION_MANAGER_THREAD[] =
    L"Failed to create session manager thread.";
inline constexpr int ERROR_CODE_CREATE_SESSION_MANAGER_THREAD = 100015;  // Runtime
inline constexpr wchar_t ERROR_MSG_FILE_ACCESS[] = L"File access failed.";
inline constexpr int ERROR_CODE_FILE_ACCESS = 20001;  // FileAccess
// The ECM upload's folder check reports the same message with its own code.
inline constexpr int ERROR_CODE_FILE_ACCESS_ECM_FOLDER = 20007;  // FileAccess
// Runtime; the reporting step sets the code.
inline constexpr wchar_t ERROR_MSG_INTEGRITY_DATA[] = L"Failed to generate file integrity data.";
// Runtime; the reporting step sets the code.
inline constexpr wchar_t ERROR_MSG_CREATE_FILE_SLICE[] = L"Failed to create file slice.";

// Hosts the HTTP client always reaches without a proxy.
inline constexpr char NO_PROXY_HOSTS[] = "127.0.0.1,localhost";

// Result-code names of remote commands, sent as the error text of a result.
inline constexpr wchar_t ERROR_REGISTER_NO_DEVICE_ID[] = L"ERROR_REGISTER_NO_DEVICE_ID";
inline constexpr wchar_t ERROR_REGISTER_REGISTERED_DEVICE[] = L"ERROR_REGISTER_REGISTERED_DEVICE";
inline constexpr wchar_t ERROR_EXISTSDIR_NOT_EXISTS[] = L"ERROR_EXISTSDIR_NOT_EXISTS";
inline constexpr wchar_t ERROR_EXISTSDIR_PERMISSION_DENIED[] = L"ERROR_EXISTSDIR_PERMISSION_DENIED";
inline constexpr wchar_t ERROR_EXISTSDIR_OPERATION_NOT_PERMITTED[] =
    L"ERROR_EXISTSDIR_OPERATION_NOT_PERMITTED";
inline constexpr wchar_t ERROR_EXISTSDIR_INVALID_PATH[] = L"ERROR_EXISTSDIR_INVALID_PATH";
inline constexpr wchar_t ERROR_EXISTSDIR_READ_PERMISSION[] = L"ERROR_EXISTSDIR_READ_PERMISSION";
inline constexpr wchar_t ERROR_EXISTSDIR_WRITE_PERMISSION[] = L"ERROR_EXISTSDIR_WRITE_PERMISSION";
inline constexpr wchar_t ERROR_SPEEDCHECK_FAILED[] = L"ERROR_SPEEDCHECK_FAILED";
inline constexpr wchar_t ERROR_SPEEDCHECK_NO_URL[] = L"ERROR_SPEEDCHECK_NO_URL";
