// SPDX-License-Identifier: MIT
#include "archive/formats.hpp"

namespace ravek {
namespace {

// The window's items end in one blank, as they always have.
constexpr ArchiveFormat kFormats[] = {
    {"7z", "7za defaults: LZMA2, level 5, solid", {"-t7z"}, ".7z", "7z (defaults, LZMA) "},
    {"zip", "7za defaults: deflate, level 5", {"-tzip"}, ".zip", "zip (defaults, deflate) "},
};

}  // namespace

std::span<const ArchiveFormat> ArchiveFormats() { return kFormats; }

const ArchiveFormat* ArchiveFormatByName(std::string_view name) {
  for (const ArchiveFormat& f : kFormats) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::span<const ArchiveFormat> WindowArchiveFormats() {
  std::size_t n = 0;
  while (n < std::size(kFormats) && !kFormats[n].windowItem.empty()) ++n;
  return std::span<const ArchiveFormat>(kFormats).first(n);
}

}  // namespace ravek
