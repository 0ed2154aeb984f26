// SPDX-License-Identifier: MIT
// Figures with their proof: every stream is decoded and compared with its input before its
// size counts. A coder that does not give its input back is an error, never a number.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "coders/coder_table.hpp"

namespace ravek::coders {

struct Figure {
  std::int64_t bytes = 0;    // the compressed size
  double encodeSeconds = 0;  // wall-clock time of compress or encode
  double decodeSeconds = 0;  // of decompress or decode
};

// One buffer through a Stream row. An empty buffer counts as what the coder writes for an
// empty file: a non-empty stream, as the command-line tool makes.
Figure MeasureStream(const Coder& coder, ByteSpan data);

// A side file of a conversion run, read once so that every coder sees the same bytes.
struct SideFile {
  std::string path;
  Bytes bytes;
};
// The side files of a run on `input` that exist, in the order "<input>.header", "<input>1",
// "<input>2", "<input>3". Files that do not exist (planes 2 and 3 of an 8-bit image) are
// left out; empty ones are kept. Throws platform::IoError when one cannot be read.
std::vector<SideFile> ReadSideFiles(const std::string& input);
// Each file compressed as a stream of its own; bytes and times are the sums over the files.
Figure MeasureSideFiles(const Coder& coder, std::span<const SideFile> files);
// The sum of IdealBytes over the files: each file coded with its own byte frequencies.
double IdealBytes(std::span<const SideFile> files);

// One picture through an Image row: encoded, decoded and compared colour by colour (an
// Indexed picture that the codec stores as RGB compares equal to its RGB decoding).
Figure MeasureImage(const Coder& coder, const imaging::Image& image);

// Throw CoderError(coder, ...) naming the first difference: length, byte, size or pixel.
void CheckSameBytes(std::string_view coder, ByteSpan original, ByteSpan decoded);
void CheckSameImage(std::string_view coder, const imaging::Image& original,
                    const imaging::Image& decoded);

}  // namespace ravek::coders
