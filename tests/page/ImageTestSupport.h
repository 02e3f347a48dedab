#pragma once
// Pictures of one colour and colour checks for the page upload picture
// tests (wxImage; no display needed).
#include <wx/image.h>

namespace velo::test {

struct Rgb {
  unsigned char r, g, b;
};
inline constexpr Rgb kRed{230, 10, 10};
inline constexpr Rgb kBlue{0, 0, 200};
inline constexpr Rgb kGreen{10, 180, 10};

inline wxImage Filled(int width, int height, Rgb color) {
  wxImage image(width, height, false);
  image.SetRGB(wxRect(0, 0, width, height), color.r, color.g, color.b);
  return image;
}

// Whether the pixel is the colour, each channel within the tolerance (a
// JPEG-coded picture needs some).
inline bool IsColor(const wxImage& image, int x, int y, Rgb color, int tolerance = 0) {
  const auto near = [&](int a, int b) { return a - b <= tolerance && b - a <= tolerance; };
  return near(image.GetRed(x, y), color.r) && near(image.GetGreen(x, y), color.g) &&
         near(image.GetBlue(x, y), color.b);
}

}  // namespace velo::test
