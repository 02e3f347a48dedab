/*
 * Turns the program's command line into one service action and its exit code. Arguments are parsed
 * into a single mode; the management modes call CServiceManager, print the outcome and return,
 * while the others end in the given service main, either called directly on a console or through
 * the service control dispatcher. The mode is also left in the shared settings before anything is
 * started.
 */
#include "service/ServiceEntry.h"

#include <cstdio>
#include <cwctype>

#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "platform/Console.h"
#include "platform/ProblemReport.h"
#include "platform/ProcessSignals.h"
#include "service/ServiceManager.h"

namespace vp = velo::platform;

namespace {

// The sizes are compared first, which keeps the index valid for both strings in the loop.
bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
  const std::wstring other(b);
  if (a.size() != other.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(other[i])))
      return false;
  return true;
}

// Console text goes out narrow (UTF-8) only: one stream cannot mix narrow
// and wide output here.
void Print(const std::wstring& text) {
  const std::string bytes = WideToUtf8(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

void PrintOutcome(const wchar_t* action, std::uint32_t code) {
  CServiceManager manager;
  const std::wstring& name = CServiceManager::Settings().serviceName;
  if (code == vp::ERROR_SUCCESS)
    Print(std::wstring(action) + L": [" + name + L"] Success\n");
  else
    Print(std::wstring(action) + L": [" + name + L"] " + manager.FormatErrorMessage(code) + L"\n");
}

// While the program runs as a service, what the platform layer finds wrong
// (a damaged or planted state file) goes to the error log; the command-line
// modes keep it on the standard error stream, where their user sees it.
void ReportPlatformProblemsToTheLog() {
  vp::SetProblemReporter([](const std::string& line) {
    CVeloLog log;
    log.Write(CVeloLog::kError, CVeloLog::kLine, Utf8ToWide(line) + L"\r\n");
  });
}

}  // namespace

// Arguments are read from left to right and the first help or unusable one ends the scan: "-help
// bogus" gives Help, "bogus -help" gives Invalid. `mode` counts only when the result is Run, as
// options before the stopping point may already have set it; `invalid` is written only for
// Invalid.
ServiceCommand ParseServiceCommandLine(const std::vector<std::wstring>& args, int* mode,
                                       std::wstring* invalid) {
  *mode = SERVICE_MODE_NONE;
  for (const std::wstring& arg : args) {
    // The size test comes first because it guards arg[0]; it also rejects an empty argument and a
    // lone "-".
    if (arg.size() < 2 || (arg[0] != L'-' && arg[0] != L'/')) {
      *invalid = arg;
      return ServiceCommand::Invalid;
    }
    const std::wstring option = arg.substr(1);
    int chosen;
    if (EqualsNoCase(option, L"help") || option == L"?") return ServiceCommand::Help;
    if (EqualsNoCase(option, L"uninstall"))
      chosen = SERVICE_MODE_UNINSTALL;
    else if (EqualsNoCase(option, L"install"))
      chosen = SERVICE_MODE_INSTALL;
    else if (EqualsNoCase(option, L"consoleStart"))
      chosen = SERVICE_MODE_CONSOLE_START;
    else if (EqualsNoCase(option, L"stop"))
      chosen = SERVICE_MODE_STOP;
    else if (EqualsNoCase(option, L"start"))
      chosen = SERVICE_MODE_START;
    else {
      *invalid = arg;
      return ServiceCommand::Invalid;
    }
    // With several options the lowest mode value wins, whatever their order on the line. This
    // relies on SERVICE_MODE_NONE being greater than every real mode; otherwise an option would
    // not replace it.
    if (chosen < *mode) *mode = chosen;
  }
  return ServiceCommand::Run;
}

std::string ServiceHelpText() {
  return "-help, -?: 이 도움말을 보여 줍니다.\n\n"
         "-install: 서비스를 설치할 때 사용합니다.\n"
         "-uninstall: 서비스를 제거할 때 사용합니다. \n"
         "-start: 서비스를 시작합니다. \n"
         "-stop: 서비스를 중지합니다. \n";
}

// Returns 0 on success and 1 when a management action failed; help, an invalid argument and a
// failed dispatcher give -1. A console start returns what the service main returned.
int RunServiceProcessEntry(int argc, char** argv, vp::LPSERVICE_MAIN_FUNCTION serviceMain) {
  vp::IgnoreBrokenPipe();
  CServiceManager manager;
  ServiceSettings& settings = CServiceManager::Settings();
  std::vector<std::wstring> args;
  // Starts at 1 because the program's own path is no option; the console start below passes the
  // full list, path included.
  for (int i = 1; i < argc; ++i) args.push_back(Utf8ToWide(argv[i]));

  int mode = SERVICE_MODE_NONE;
  std::wstring invalid;
  switch (ParseServiceCommandLine(args, &mode, &invalid)) {
    case ServiceCommand::Help:
      std::fputs(ServiceHelpText().c_str(), stdout);
      return -1;
    case ServiceCommand::Invalid:
      Print(L"Invalid Value: " + invalid + L"\n");
      return -1;
    case ServiceCommand::Run: break;
  }
  settings.commandMode = mode;

  std::uint32_t rc = vp::ERROR_SUCCESS;
  switch (mode) {
    case SERVICE_MODE_UNINSTALL:
      rc = manager.Uninstall();
      PrintOutcome(L"Uninstall", rc);
      return rc == vp::ERROR_SUCCESS ? 0 : 1;
    case SERVICE_MODE_INSTALL:
      rc = manager.Install();
      PrintOutcome(L"Install", rc);
      return rc == vp::ERROR_SUCCESS ? 0 : 1;
    case SERVICE_MODE_STOP:
      rc = manager.StopService();
      PrintOutcome(L"Stop", rc);
      return rc == vp::ERROR_SUCCESS ? 0 : 1;
    case SERVICE_MODE_START:
      rc = manager.StartService();
      PrintOutcome(L"Start", rc);
      return rc == vp::ERROR_SUCCESS ? 0 : 1;
    case SERVICE_MODE_CONSOLE_START:
      // Only with a console is the service main called directly, on this thread; otherwise the
      // mode leaves the switch and takes the dispatcher path like a start without options.
      if (vp::HasConsoleWindow()) {
        std::vector<std::wstring> all;
        for (int i = 0; i < argc; ++i) all.push_back(Utf8ToWide(argv[i]));
        // Filled in a second loop, once `all` has stopped growing: a reallocation would move the
        // strings and leave earlier pointers dangling. `all` must also outlive the service main
        // call.
        std::vector<wchar_t*> wideArgv;
        for (auto& a : all) wideArgv.push_back(a.data());
        // Ends the array with a null as argv does; argc does not count it.
        wideArgv.push_back(nullptr);
        std::fflush(stdout);
        ReportPlatformProblemsToTheLog();
        return static_cast<int>(serviceMain(static_cast<std::uint32_t>(argc), wideArgv.data()));
      }
      break;  // without a console, run as a service
    default: break;
  }
  std::fflush(stdout);
  ReportPlatformProblemsToTheLog();
  vp::SERVICE_TABLE_ENTRY entry;
  entry.serviceName = settings.serviceName;
  entry.serviceProc = serviceMain;
  return vp::StartServiceCtrlDispatcher(entry) == vp::ERROR_SUCCESS ? 0 : -1;
}
