#pragma once
// How a service's "ImagePath" names a program and its arguments, shared by
// the service layer (which starts services from it) and by callers that run
// a registered program themselves.
#include <string>
#include <vector>

namespace velo::platform {

// Program and arguments of an image path: a quoted program path, or the
// whole text when it names a file, or the text up to the first blank; the
// rest splits at blanks, with double quotes grouping. Empty for a blank text.
std::vector<std::string> SplitImagePath(const std::wstring& imagePath);

}  // namespace velo::platform
