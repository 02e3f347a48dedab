#pragma once
// The process entry that velosvc and velomgr share once each has set its
// service identity in the settings: reads the command line and installs,
// removes, starts or stops the service, runs the service main in the
// console, or hands it to the service control layer.
#include <string>
#include <vector>

#include "platform/ServiceDispatcher.h"

enum class ServiceCommand {
  Run,      // carry out the chosen mode
  Help,     // print the help lines and end with -1
  Invalid,  // print "Invalid Value: %s\n" and end with -1
};

// Reads the arguments after the program name, in order: each is an option
// after "-" or "/", compared without regard to case. The lowest-numbered
// mode given wins; "help" or "?" and an invalid argument end the reading at
// once. `mode` is SERVICE_MODE_NONE when no option is given; `invalid` gets
// the whole offending argument.
ServiceCommand ParseServiceCommandLine(const std::vector<std::wstring>& args, int* mode,
                                       std::wstring* invalid);

// The five help lines, as printed.
std::string ServiceHelpText();

// Runs the command line. Exit codes: -1 for help and invalid arguments;
// 0 after a successful install, uninstall, start or stop and 1 after a
// failed one; the service main's result in console start; 0 when the
// service ran under the control layer and -1 when the dispatcher failed.
int RunServiceProcessEntry(int argc, char** argv, velo::platform::LPSERVICE_MAIN_FUNCTION serviceMain);
