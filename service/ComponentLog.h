#pragma once
// One DEBUG line (level 4) of the service's components in the service log,
// switched like the start-up's own lines: written when the data folder's
// "property.conf" turns the debug log on ("logLevel" bit 2), else dropped.
// The text carries its own "\r\n".
#include <string>

void WriteComponentLog(const std::wstring& text);
