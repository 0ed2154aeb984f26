// SPDX-License-Identifier: MIT
#include "coders/measure.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "coders/entropy.hpp"
#include "coders/stream_coders.hpp"

namespace ravek::coders {
namespace {

using imaging::Image;
using imaging::PixelKind;
// The colour of pixel i, or nothing when the picture cannot say (an index past its palette).
std::optional<std::array<std::uint8_t, 3>> ColourAt(const Image& image, std::size_t i) {
  // Grey is widened to three equal values, so a grey picture can match an RGB one. Takes 8-bit
  // samples only, and the caller must have checked the sample count, since nothing here tests i
  // against it.
  switch (image.kind) {
    case PixelKind::Rgb:
      return std::array{image.samples[i * 3], image.samples[i * 3 + 1], image.samples[i * 3 + 2]};
    case PixelKind::Grey:
      return std::array{image.samples[i], image.samples[i], image.samples[i]};
    case PixelKind::Indexed:
      break;
  }
  // The index comes from decoded data and may be too large: with 16 colours, 15 is the last valid
  // one and 16 gives nothing.
  if (image.samples[i] >= image.palette.size()) return std::nullopt;
  return image.palette[image.samples[i]];
}

// Has words for the missing colour too, so that CheckSameImage can report either side without
// testing it first.
std::string ColourText(const std::optional<std::array<std::uint8_t, 3>>& colour) {
  if (!colour) return "an index outside the palette";
  return std::to_string((*colour)[0]) + " " + std::to_string((*colour)[1]) + " " +
         std::to_string((*colour)[2]);
}

std::string SizeText(const Image& image) {
  return std::to_string(image.width) + " x " + std::to_string(image.height);
}

std::string KindText(const Image& image) {
  return std::string(image.kind == PixelKind::Rgb    ? "RGB"
                     : image.kind == PixelKind::Grey ? "grey"
                                                     : "palette") +
         " of " + std::to_string(image.significantBits) + " significant bits";
}

// Pictures of the same size, one of them or both Wide(): the same kind, significant bits and
// sample values (`wide`, or `samples` of an 8-bit one), sample by sample.
void CheckSameWide(std::string_view coder, const Image& original, const Image& decoded) {
  // Stricter than the 8-bit comparison: grey does not match RGB here, and 10 significant bits do
  // not match 16 even when all values agree. Palette pictures are refused outright.
  if (original.kind != decoded.kind || original.significantBits != decoded.significantBits ||
      original.kind == PixelKind::Indexed) {
    throw CoderError(coder, "decoded " + KindText(decoded) + " instead of " + KindText(original));
  }
  // Picks the array that holds the full values: `samples` alone would not do for a Wide() picture.
  const auto values = [](const Image& image) -> std::size_t {
    return image.Wide() ? image.wide.size() : image.samples.size();
  };
  // Both counts are checked before any sample is read. Size and kind already agree, so the loop
  // below can use the original's count for both pictures.
  for (const Image* image : {&original, &decoded}) {
    if (values(*image) != image->RowSamples() * image->height) {
      throw CoderError(coder, std::string(image == &original ? "the original" : "the decoded") +
                                  " image holds " + std::to_string(values(*image)) +
                                  " samples for " + SizeText(*image) + " pixels");
    }
  }
  // Widens both sample types to unsigned, so an 8-bit 200 equals a 16-bit 200.
  const auto at = [](const Image& image, std::size_t i) -> unsigned {
    return image.Wide() ? image.wide[i] : image.samples[i];
  };
  const std::size_t channels = static_cast<std::size_t>(original.Channels());
  for (std::size_t i = 0; i < values(original); ++i) {
    if (at(original, i) != at(decoded, i)) {
      // Turns the flat index into a position. In an RGB picture 4 wide, i = 17 is sample 2 of
      // pixel 5, which is (1, 1).
      const std::size_t pixel = i / channels;
      throw CoderError(coder, "decoded sample " + std::to_string(i % channels) + " of pixel (" +
                                  std::to_string(pixel % original.width) + ", " +
                                  std::to_string(pixel / original.width) + ") is " +
                                  std::to_string(at(decoded, i)) + " instead of " +
                                  std::to_string(at(original, i)));
    }
  }
}

}  // namespace

// Throws on the first mismatch, so a Figure that comes back has passed its comparison. `kept` is
// written only after that, and holds the first repetition's stream.
Figure MeasureStream(const Coder& coder, ByteSpan data, int repeats, Bytes* kept) {
  if (coder.kind != CoderKind::Stream || !coder.compress || !coder.decompress)
    throw CoderError(coder.name, "not a stream coder");
  Figure f;
  f.inputBytes = static_cast<std::int64_t>(data.size());
  // Zero or negative repeats still run once; without a round trip there would be no size and no
  // proof.
  for (int i = 0; i < std::max(1, repeats); ++i) {
    // The clock starts at construction and is read right after the call, so nothing may be put
    // between them. Copying and comparing stay outside both times.
    const platform::Stopwatch encoding;
    const Bytes stream = coder.compress(coder, data);
    f.encode.push_back(encoding.Elapsed());
    const platform::Stopwatch decoding;
    // The decoder is told the original length, which the stream itself need not carry.
    const Bytes back = coder.decompress(coder, stream, data.size());
    f.decode.push_back(decoding.Elapsed());
    // Later repetitions are there for their times: their output is not compared, only the stream's
    // size.
    if (i == 0) {
      CheckSameBytes(coder.name, data, back);
      f.bytes = static_cast<std::int64_t>(stream.size());
      if (kept) *kept = stream;
    } else if (static_cast<std::int64_t>(stream.size()) != f.bytes) {
      throw CoderError(coder.name, "a repetition wrote " + std::to_string(stream.size()) +
                                       " bytes instead of " + std::to_string(f.bytes));
    }
  }
  return f;
}

// The spans own nothing and point into the run's buffers, so `run` must outlive the result.
std::vector<ByteSpan> RunStreams(const PlanesInMemory& run) {
  std::vector<ByteSpan> streams = {run.header};
  // planes[0] is plane 1, so a count of 3 gives four streams with the header first.
  for (int c = 0; c < run.count; ++c) streams.emplace_back(run.planes[static_cast<std::size_t>(c)]);
  return streams;
}

// Runs all repetitions of one stream before the next stream starts, and throws as soon as one
// fails. With no streams the sizes are 0 and each repetition's time stays at its default.
Figure MeasureStreams(const Coder& coder, std::span<const ByteSpan> streams, int repeats,
                      std::vector<Bytes>* kept) {
  Figure sum;
  // Must follow the same max(1, repeats) rule as MeasureStream, because the adding loop below uses
  // one index for both.
  sum.encode.resize(static_cast<std::size_t>(std::max(1, repeats)));
  sum.decode.resize(sum.encode.size());
  // Drops earlier contents, so that kept[i] belongs to streams[i].
  if (kept) kept->clear();
  const KeptStreamContexts contexts;  // one set of contexts for the run's streams
  for (const ByteSpan stream : streams) {
    Bytes out;
    // Passing null when nobody wants the streams saves MeasureStream a copy of each.
    const Figure f = MeasureStream(coder, stream, repeats, kept ? &out : nullptr);
    if (kept) kept->push_back(std::move(out));
    sum.bytes += f.bytes;
    sum.streamBytes.push_back(f.bytes);
    sum.inputBytes += f.inputBytes;
    const auto add = [](platform::StepTime& to, const platform::StepTime& from) {
      to.wall += from.wall;
      to.cpu += from.cpu;
      to.helpers += from.helpers;
    };
    // Adds by repetition, not by stream: with two streams and three repeats, encode[0] is the
    // first time of one plus the first time of the other. Each entry thus stands for one pass over
    // the whole run.
    for (std::size_t i = 0; i < sum.encode.size(); ++i) {
      add(sum.encode[i], f.encode[i]);
      add(sum.decode[i], f.decode[i]);
    }
  }
  return sum;
}

// The call inside takes a single ByteSpan and so picks the overload for one buffer; it is not a
// recursion. No streams give 0.
double IdealBytes(std::span<const ByteSpan> streams) {
  double sum = 0;
  for (const ByteSpan stream : streams) sum += IdealBytes(stream);
  return sum;
}

// The image counterpart of MeasureStream, with the same rules for repeats, timing and equal sizes.
// The decoder gets only the stream, so size and kind have to come out of it.
Figure MeasureImage(const Coder& coder, const Image& image, int repeats) {
  if (coder.kind != CoderKind::Image || !coder.encode || !coder.decode)
    throw CoderError(coder.name, "not an image codec");
  Figure f;
  // A Wide() picture counts two bytes a sample: 100 x 50 RGB is 15000 samples and 30000 bytes. For
  // an Indexed picture this is its indices, without the palette.
  f.inputBytes =
      static_cast<std::int64_t>(image.Wide() ? 2 * image.wide.size() : image.samples.size());
  for (int i = 0; i < std::max(1, repeats); ++i) {
    const platform::Stopwatch encoding;
    const Bytes stream = coder.encode(coder, image);
    f.encode.push_back(encoding.Elapsed());
    const platform::Stopwatch decoding;
    const Image back = coder.decode(coder, stream);
    f.decode.push_back(decoding.Elapsed());
    if (i == 0) {
      CheckSameImage(coder.name, image, back);
      f.bytes = static_cast<std::int64_t>(stream.size());
    } else if (static_cast<std::int64_t>(stream.size()) != f.bytes) {
      throw CoderError(coder.name, "a repetition wrote " + std::to_string(stream.size()) +
                                       " bytes instead of " + std::to_string(f.bytes));
    }
  }
  return f;
}

// Compares the shared length first, so a wrong byte is reported ahead of a wrong length. If 8 of
// 10 bytes come back and all are right, the error names the lengths. Two empty buffers are equal.
void CheckSameBytes(std::string_view coder, ByteSpan original, ByteSpan decoded) {
  const std::size_t n = std::min(original.size(), decoded.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (original[i] != decoded[i]) {
      throw CoderError(coder, "decoded byte " + std::to_string(i) + " is " +
                                  std::to_string(decoded[i]) + " instead of " +
                                  std::to_string(original[i]));
    }
  }
  if (original.size() != decoded.size()) {
    throw CoderError(coder, "decoded " + std::to_string(decoded.size()) + " bytes instead of " +
                                std::to_string(original.size()));
  }
}

void CheckSameImage(std::string_view coder, const Image& original, const Image& decoded) {
  // Has to come first: the code below computes positions from the original's size and uses them in
  // both pictures.
  if (original.width != decoded.width || original.height != decoded.height) {
    throw CoderError(coder,
                     "decoded a " + SizeText(decoded) + " image instead of " + SizeText(original));
  }
  // One wide picture is enough to leave here, so ColourAt is never asked about 16-bit samples.
  if (original.Wide() || decoded.Wide()) {
    CheckSameWide(coder, original, decoded);
    return;
  }
  // Guards the unchecked indexing in ColourAt, for the original as well as for the decoder's
  // result.
  for (const Image* image : {&original, &decoded}) {
    if (image->samples.size() != image->RowSamples() * image->height) {
      throw CoderError(coder, std::string(image == &original ? "the original" : "the decoded") +
                                  " image holds " + std::to_string(image->samples.size()) +
                                  " samples for " + SizeText(*image) + " pixels");
    }
  }
  for (std::uint32_t y = 0; y < original.height; ++y) {
    for (std::uint32_t x = 0; x < original.width; ++x) {
      // Widened before multiplying: 70000 x 70000 pixels would overflow 32 bits.
      const std::size_t i = std::size_t{y} * original.width + x;
      // Colours are compared, not indices, so a codec may reorder the palette: index 5 and index 0
      // match if both stand for 10 20 30.
      const auto want = ColourAt(original, i), have = ColourAt(decoded, i);
      // A missing colour fails even when both sides lack one. The two tests also have to precede
      // the dereference.
      if (!want || !have || *want != *have) {
        throw CoderError(coder, "decoded pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                    ") is " + ColourText(have) + " instead of " + ColourText(want));
      }
    }
  }
}

}  // namespace ravek::coders
