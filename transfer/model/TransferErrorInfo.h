#pragma once
// One failure of a transfer job: the step, file and URL, the code with its
// category and texts, and how a page-driven job may react to it. A plain
// value: the detecting thread fills its own record and hands a copy over, so
// it has no lock.
#include <cstddef>
#include <cstdint>
#include <string>

class TransferErrorInfo {
 public:
  TransferErrorInfo() = default;
  // retryCount and retryDelay (seconds) are the job's retry settings.
  TransferErrorInfo(int32_t retryCount, int32_t retryDelay);

  // Empties every text but the type, code 0, retry allowed, flags 2 to 4
  // clear; type and retry settings stay, so a record can be reused for the
  // next attempt of the same step.
  void Reset();

  // The job could not open the files it was to send: "FileAccess", code
  // 20001, title and message "File access failed.", step "open_files", the
  // fourth flag set, with the job's retry settings.
  static TransferErrorInfo OpenFilesFailure(int32_t retryCount, int32_t retryDelay);

  // The texts a server can fill (title, message, detail) keep at most
  // kMaxTextBytes of UTF-8 and a note of the cut: a record is copied to
  // every callback, log line and stored file result.
  static constexpr size_t kMaxTextBytes = 64 * 1024 + 256;

  void SetTitle(std::wstring value) { title = Bounded(std::move(value)); }
  void SetFileName(std::wstring value) { fileText = std::move(value); }
  // The file's uniqueId, given as UTF-8.
  void SetTextA(const std::string& utf8);
  void SetCode(int32_t value) { code = value; }
  void SetMessage(std::wstring value) { message = Bounded(std::move(value)); }
  std::wstring GetMessage() const { return message; }
  void SetType(std::wstring value) { type = std::move(value); }
  void SetFlag1(bool value) { flag1 = value; }
  void SetFlag2(bool value) { flag2 = value; }
  bool GetFlag3() const { return flag3; }
  void MarkFlag4() { flag4 = true; }
  void SetUrl(std::wstring value) { url = std::move(value); }
  void SetStep(std::wstring value) { step = std::move(value); }
  // The local path of the file concerned.
  void SetExtra(std::wstring value) { filePath = std::move(value); }
  void SetDetail(std::wstring value) { detail = Bounded(std::move(value)); }

  // The code as shown to the user and stored as the file's error code:
  // "C<code>" for "Curl", "A" and three digits for "Runtime", the plain
  // number from 100 up, else four digits.
  std::wstring FormatCode() const;

  std::wstring title;     // text for the user (an "ID_ERRTITLE_" text or the server's)
  std::wstring fileText;  // name of the file concerned
  std::wstring idText;    // the file's uniqueId
  int32_t code = 0;
  std::wstring message;
  std::wstring type;  // the error category ("Curl", "Runtime", ...)
  bool flag1 = true;   // retry allowed; clear: report to the page at once
  bool flag2 = false;  // the server asked to cancel
  bool flag3 = false;  // pass the file over; set by the page-driven job's handler
  bool flag4 = false;  // the error is the local file's
  int32_t retryCount = 10;
  int32_t retryDelay = 5;  // seconds
  std::wstring url;
  std::wstring step;      // name of the failing step
  std::wstring filePath;  // local path of the file concerned
  std::wstring detail;    // the server answer, or the message again

 private:
  // value cut after kMaxTextBytes of UTF-8, with " [... cut]".
  static std::wstring Bounded(std::wstring value);
};
