// SPDX-License-Identifier: MIT
// The catalogue of coders: every way ravek can measure the size of the same data, one row
// each. Options, records, reports, listings, the README's tables and the tests read it. A new
// coder is one row and its functions; a new level of a coder is one row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "archive/formats.hpp"
#include "imaging/image.hpp"

namespace ravek::coders {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// A coder that failed, or whose output did not decode to its input. The text starts with the
// row's name: "zstd: decoded 99 bytes instead of 100".
class CoderError : public std::runtime_error {
 public:
  CoderError(std::string_view coder, std::string_view what);
};

// A picture beyond what the codec can hold by its format's limits (or its library's, where
// the library holds less): not a fault, the lab records it as skipped with this reason.
// "webp: at most 16383 pixels wide (the format's limit)".
class CoderLimit : public CoderError {
 public:
  using CoderError::CoderError;
};

enum class CoderKind {
  Archive,  // a format of the console archiver 7za, run on the side files
  Stream,   // a compression library, in process, one stream per side file
  Image,    // a lossless image codec, in process, on the decoded picture
  Entropy,  // the zero-order entropy of each side file: a bound, not a coder
};
// "7za format", "stream", "image codec", "entropy"
std::string_view KindName(CoderKind kind);

struct Coder {
  std::string name;  // what options and reports call it: "zstd", "jxl-e9", "zstd:3"
  CoderKind kind = CoderKind::Stream;
  // What the figure is made with, in words. In a row as written, "{level}" stands for the
  // level, "{e}" for "e" and "{extreme}" for " extreme" when `extreme`; the catalogue gives
  // them filled in.
  std::string settings = {};
  // Settings as data, which one function reads for every row of its coder: the level,
  // preset, quality or effort; the window's log2 size where the library takes one; xz's
  // extreme variant of the preset.
  int level = 0;
  int window = 0;
  bool extreme = false;
  // The levels "name:N" may ask for, each a row of the same function ("xz:6", "zstd:3",
  // "xz:9e" with extreme where the row knows it); none when maxLevel < minLevel.
  int minLevel = 0;
  int maxLevel = -1;
  // Archive rows: the format 7za writes.
  const ArchiveFormat* format = nullptr;
  // The command whose output is the figure. Stream rows: the coder's own tool, which writes
  // the bytes `compress` writes for a file of the same content (FILE). Archive rows: the 7za
  // call, from the format's switches. Empty for image codecs and the entropy.
  std::string command = {};
  // The library's version at run time. nullptr on Archive rows: the version is 7za's, which
  // the caller learns by running 7za once.
  std::string (*version)() = nullptr;

  // Stream rows. `decompress` is told the size the stream must decode to; it throws
  // CoderError when the stream is damaged or longer than that.
  Bytes (*compress)(const Coder& row, ByteSpan data) = nullptr;
  Bytes (*decompress)(const Coder& row, ByteSpan stream, std::size_t size) = nullptr;

  // Image rows. `decode` gives the picture as the codec stores it (see image_codecs.hpp).
  Bytes (*encode)(const Coder& row, const imaging::Image& image) = nullptr;
  imaging::Image (*decode)(const Coder& row, ByteSpan stream) = nullptr;
};

// Every coder, in the order tables list them: 7za formats, streams, image codecs, entropy.
std::span<const Coder> Coders();
// The row named `name`, or nullptr: a row of the catalogue, or "name:N" for a level its row
// offers (made once, then the same row each time).
const Coder* CoderByName(std::string_view name);
// The entropy's row.
const Coder& EntropyRow();
// Every entropy row: the order-0 entropy, then the context model.
std::vector<const Coder*> EntropyRows();

}  // namespace ravek::coders
