#pragma once
#include <string>

// A copy of the text with blank, "#", "$", "%", "&", "+", "@" and "^" written
// as "%20", "%23", "%24", "%25", "%26", "%2B", "%40" and "%5E"; every other
// character ("/", "?", "=", ":", non-ASCII letters...) is kept as it is.
std::wstring EscapeUrlChars(std::wstring text);
