// SPDX-License-Identifier: MIT
// Rules every reader shares: size limits, the note, grey palettes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "imaging/image.hpp"
#include "imaging/input.hpp"

namespace ravek::imaging::detail {

// Refuses an empty picture, a width over kMaxWidth or more pixels than the limits allow,
// before anything is allocated for it.
inline void CheckSize(std::uint64_t width, std::uint64_t height, const DecodeLimits& limits,
                      const char* format) {
  const std::string what(format);
  if (width == 0 || height == 0) throw InputError(what + ": the picture has no pixels");
  if (width > kMaxWidth) {
    throw InputError(what + ": " + std::to_string(width) +
                     " pixels wide; the bitmap's width field holds at most 65535");
  }
  if (height > limits.maxPixels / width) {
    throw InputError(what + ": " + std::to_string(width) + " x " + std::to_string(height) +
                     " pixels is more than the limit of " + std::to_string(limits.maxPixels));
  }
}

inline void AddNote(std::string& note, const char* text) {
  if (note.find(text) != std::string::npos) return;
  if (!note.empty()) note += "; ";
  note += text;
}

using imaging::kHighByteNote;
inline constexpr const char* kAlphaNote = "alpha dropped";

// An Indexed picture whose palette entries are all grey becomes Grey, each index replaced by
// its entry's level. Indices must be below the palette's size (the readers check). Unless each
// entry's level is its own index, the samples change, and the note says so.
inline void GreyPaletteToGrey(Image& image, std::string& note) {
  if (image.kind != PixelKind::Indexed) return;
  bool ramp = true;
  for (std::size_t i = 0; i < image.palette.size(); ++i) {
    const auto& e = image.palette[i];
    if (e[0] != e[1] || e[1] != e[2]) return;
    ramp = ramp && e[0] == i;
  }
  for (auto& s : image.samples) s = image.palette[s][0];
  image.kind = PixelKind::Grey;
  image.palette.clear();
  if (!ramp) AddNote(note, "grey palette replaced by its levels");
}

// The note for grey of fewer than 8 bits scaled to 0..255: "4-bit grey scaled to 0..255".
inline void AddScaledGreyNote(std::string& note, int bits) {
  AddNote(note, (std::to_string(bits) + "-bit grey scaled to 0..255").c_str());
}

// What PrepareInput says of a bitmap WindowTakesAsIs holds for, told from its headers and
// palette alone, its pixels never decoded: grey when every palette entry is grey.
struct AsIsBitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelKind kind = PixelKind::Rgb;
  std::uint32_t rowsPresent = 0;  // whole rows from the pixel data offset on, at most height
};
AsIsBitmap DescribeAsIs(std::span<const std::uint8_t> bytes);  // WindowTakesAsIs(bytes) holds

// Scales an n-bit sample (1 <= n <= 8) to 0..255, rounded.
inline std::uint8_t ScaleTo8(std::uint32_t v, int bits) {
  const std::uint32_t max = (std::uint32_t{1} << bits) - 1;
  return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
}

}  // namespace ravek::imaging::detail
