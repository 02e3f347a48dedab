#pragma once
// One DEBUG line (level 4) of the service's components in the service log,
// switched like the start-up's own lines: written when the data folder's
// "property.conf" turns the debug log on ("logLevel" bit 2), else dropped.
// The text carries its own "\r\n".
//
// The switch is cached: property.conf is looked at again at most once a
// second, and read again only when its time stamp or size changed; a change
// of the configuration's settings (the data folder) is seen at once. A line
// whose level is off costs a clock read and three atomic reads, no lock.
#include <string>
#include <string_view>

// A view, so that a line given as a literal makes no string unless written.
void WriteComponentLog(std::wstring_view text);

// Whether a component line would be written now.
bool IsComponentLogOn();

// Formats the text (make() returns it) only when the line will be written.
template <class MakeText>
void WriteComponentLogWith(MakeText&& make) {
  if (IsComponentLogOn()) WriteComponentLog(make());
}
