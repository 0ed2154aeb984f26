// SPDX-License-Identifier: MIT
// Figures with their proof: every stream is decoded and compared with its input before its
// size counts. A coder that does not give its input back is an error, never a number.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "coders/coder_table.hpp"
#include "engine/plane_sink.hpp"
#include "platform/stopwatch.hpp"

namespace ravek::coders {

struct Figure {
  std::int64_t bytes = 0;                 // the compressed size
  std::int64_t inputBytes = 0;            // what the coder was given
  std::vector<std::int64_t> streamBytes;  // MeasureStreams: each buffer's compressed size
  // Each repetition's time of compress or encode, and of decompress or decode: wall clock and
  // the CPU time of the calling thread and the coder's helper threads (platform::Stopwatch).
  std::vector<platform::StepTime> encode, decode;
};

// One buffer through a Stream row, `repeats` times (the first round trip is compared, each
// repetition must write as many bytes). An empty buffer counts as what the coder writes for
// an empty file: a non-empty stream, as the command-line tool makes.
// `kept`, when given, gets the stream.
Figure MeasureStream(const Coder& coder, ByteSpan data, int repeats = 1, Bytes* kept = nullptr);

// What a conversion run wrote, as the streams a coder sees: the header, then planes 1 to the
// run's count: the image's channels, with a choosing predictor's choice plane even on an 8-bit
// image (empty planes kept: the side files exist, empty).
std::vector<ByteSpan> RunStreams(const PlanesInMemory& run);
// Each buffer compressed as a stream of its own; bytes and each repetition's times are the
// sums over them.
// `kept`, when given, gets each buffer's stream.
Figure MeasureStreams(const Coder& coder, std::span<const ByteSpan> streams, int repeats = 1,
                      std::vector<Bytes>* kept = nullptr);
// The sum of IdealBytes over the buffers: each coded with its own byte frequencies.
double IdealBytes(std::span<const ByteSpan> streams);

// One picture through an Image row: encoded, decoded and compared colour by colour (an
// Indexed picture that the codec stores as RGB compares equal to its RGB decoding).
Figure MeasureImage(const Coder& coder, const imaging::Image& image, int repeats = 1);

// Throw CoderError(coder, ...) naming the first difference: length, byte, size or pixel.
// Pictures of 16-bit samples compare by kind, significant bits and sample values, whether the
// other one is Wide() or an 8-bit picture of the same values.
void CheckSameBytes(std::string_view coder, ByteSpan original, ByteSpan decoded);
void CheckSameImage(std::string_view coder, const imaging::Image& original,
                    const imaging::Image& decoded);

}  // namespace ravek::coders
