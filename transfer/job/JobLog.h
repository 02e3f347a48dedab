#pragma once
// CJobLog: a job's log as its workers write it. Each line names its level,
// and its text is made only when that level is on: a worker passes a
// function that builds the text, so a line the job's switches drop costs a
// switch test and no formatting.
//
//   log.Debug([&] { return key + " - transfer Thread Start\r\n"; });
//   log.Basic([&] { return L"AttachFile\t" + path + L"\tUpload End\r\n"; });
//
// A text builder returns std::wstring, or std::string for UTF-8 text. The
// log object is shared by the job's threads; it may be empty (a job
// without a log), and then nothing is written.
#include <boost/shared_ptr.hpp>
#include <string>
#include <type_traits>
#include <utility>

#include "common/VeloLog.h"
#include "common/VeloTransferLog.h"

class CJobLog {
 public:
  enum class Level : int {
    kBasic = CVeloLog::kBasic,
    kHttp = CVeloLog::kHttp,
    kDebug = CVeloLog::kDebug,
    kMftTransfer = CVeloLog::kMftTransfer,
    kError = CVeloLog::kError,
    kTransferError = CVeloLog::kTransferError,
  };
  // How an entry is laid out (CVeloLog's flags).
  enum class Form : int {
    kLine = CVeloLog::kLine,    // time stamp and tab first
    kAsIs = CVeloLog::kAsIs,    // the text alone
    kBlock = CVeloLog::kBlock,  // header, stamp, text, separator
  };

  explicit CJobLog(boost::shared_ptr<CVeloTransferLog> log) : log(std::move(log)) {}

  bool IsOn(Level level) const { return log && log->IsOn(static_cast<int>(level)); }

  // Writes the text makeText() builds, when the level is on.
  template <typename MakeText>
  void Write(Level level, Form form, MakeText&& makeText) const {
    if (!IsOn(level)) return;
    auto text = std::forward<MakeText>(makeText)();
    if constexpr (std::is_same_v<decltype(text), std::string>)
      log->WriteA(static_cast<int>(level), std::move(text), static_cast<int>(form));
    else
      log->Write(static_cast<int>(level), static_cast<int>(form), std::wstring(std::move(text)));
  }

  template <typename MakeText>
  void Basic(MakeText&& makeText) const {
    Write(Level::kBasic, Form::kLine, std::forward<MakeText>(makeText));
  }
  template <typename MakeText>
  void Debug(MakeText&& makeText) const {
    Write(Level::kDebug, Form::kLine, std::forward<MakeText>(makeText));
  }
  // An HTTP exchange, as one block.
  template <typename MakeText>
  void Http(MakeText&& makeText) const {
    Write(Level::kHttp, Form::kBlock, std::forward<MakeText>(makeText));
  }

  const boost::shared_ptr<CVeloTransferLog>& File() const { return log; }

 private:
  const boost::shared_ptr<CVeloTransferLog> log;
};
