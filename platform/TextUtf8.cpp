#include "platform/TextUtf8.h"

#include <boost/locale/encoding_utf.hpp>

namespace velo::platform {

std::string Utf8FromWide(const std::wstring& wide) {
  try {
    return boost::locale::conv::utf_to_utf<char>(wide, boost::locale::conv::skip);
  } catch (...) {
    return {};
  }
}

std::wstring WideFromUtf8(const std::string& utf8) {
  try {
    return boost::locale::conv::utf_to_utf<wchar_t>(utf8, boost::locale::conv::skip);
  } catch (...) {
    return {};
  }
}

}  // namespace velo::platform
