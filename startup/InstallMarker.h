#pragma once
// The install-complete line: once the first tray link of a service start is
// made, "<time>-<version>-<listening ports>-complete\r\n" is appended to the
// data folder's "install" file (UTF-8, nothing else around it), the time as
// "%d%02d%02d-%02d:%02d:%02d" of the local time.
#include <ctime>
#include <string>

std::string FormatInstallCompleteLine(const std::tm& localTime, const std::string& listeningPorts);

// Appends the line for now; nothing without a data folder. False when the
// file cannot be opened or written.
bool AppendInstallCompleteLine(const std::string& dataFolder, const std::string& listeningPorts);
