// SPDX-License-Identifier: MIT
// The formats ravek has 7za write: one row each, read by the window's compressor choice and by
// the lab's catalogue of coders. A new 7za setting is one row.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace ravek {

struct ArchiveFormat {
  std::string_view name;      // "7z", "zip": what the lab's options and reports call it
  std::string_view settings;  // what the figure is made with, in words
  // 7za's switches for it, each one argument; the unused entries stay empty.
  std::array<std::string_view, 4> switches = {};
  // The archive's extension: "<input>" plus this. Unique among the rows, so that no two
  // formats ever update one archive.
  std::string_view extension;
  // The window's compressor item, exactly as shown; empty for the lab's own rows.
  std::string_view windowItem = {};
};

// Every format: the window's first, in the order of its items.
std::span<const ArchiveFormat> ArchiveFormats();
// The row named `name`, or nullptr.
const ArchiveFormat* ArchiveFormatByName(std::string_view name);
// The rows with a window item, in order.
std::span<const ArchiveFormat> WindowArchiveFormats();

}  // namespace ravek
