// SPDX-License-Identifier: MIT
// The table of coders: every way ravek can measure the size of the same data, one row each.
// Reports, options and listings read this table; adding a coder is one row and its functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/image.hpp"

namespace ravek::coders {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// A coder that failed, or whose output did not decode to its input. The text starts with the
// coder's name: "zstd: decoded 99 bytes instead of 100".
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
};
// "7za format", "stream", "image codec"
std::string_view KindName(CoderKind kind);

struct Coder {
  std::string_view name;  // "7z", "zip", "xz", "zstd", ..., the name options use
  CoderKind kind = CoderKind::Stream;
  std::string_view settings;  // what the figure was made with, for tables and the README
  // The command behind the figure. Stream rows: the coder's own tool, which writes the bytes
  // `compress` writes for a file of the same content (FILE). Archive rows: the 7za call.
  // Empty for image codecs.
  std::string_view command = {};
  // The library's version at run time. nullptr on Archive rows: the version is 7za's, which
  // the caller learns by running 7za once.
  std::string (*version)() = nullptr;

  // Archive rows: 7za's type switch and the archive's extension.
  std::string_view arcSwitch = {};  // "-t7z"
  std::string_view arcExt = {};     // ".7z"

  // Stream rows. `decompress` is told the size the stream must decode to; it throws
  // CoderError when the stream is damaged or longer than that.
  Bytes (*compress)(ByteSpan data) = nullptr;
  Bytes (*decompress)(ByteSpan stream, std::size_t size) = nullptr;

  // Image rows. `decode` gives the picture as the codec stores it (see image_codecs.hpp).
  Bytes (*encode)(const imaging::Image& image) = nullptr;
  imaging::Image (*decode)(ByteSpan stream) = nullptr;
};

// Every coder, in the order tables list them: 7za formats, streams, image codecs.
std::span<const Coder> Coders();
// The row named `name`, or nullptr.
const Coder* CoderByName(std::string_view name);

}  // namespace ravek::coders
