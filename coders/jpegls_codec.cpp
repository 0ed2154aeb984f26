// SPDX-License-Identifier: MIT
// JPEG-LS through CharLS's C++ interface, whose errors arrive as charls::jpegls_error.
#include <charls/charls.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "coders/image_codecs.hpp"
#include "imaging/wide_samples.hpp"

namespace ravek::coders {
namespace {

using imaging::Image;
using imaging::PixelKind;

// The most bytes a lossless JPEG-LS stream of samples of `bits` bits can take. A sample costs
// at most LIMIT = 2 x (bits + max(8, bits)) bits, 32 for 8-bit samples: a regular or
// run-interruption code never exceeds it, the escape code is exactly that, and a pixel inside
// a run costs at most one bit. After each 0xFF byte a stuffed zero bit takes the place of a
// data bit, so 15 data bits can take 16: at most LIMIT x 16 / 15 bits, LIMIT x 2 / 15 bytes, a
// sample. 1024 bytes more hold the markers and segments of a frame and a scan (under 100) and
// the 4 bytes CharLS wants free at each flush.
std::size_t WorstCaseSize(std::size_t samples, int bits) {
  const auto limit = static_cast<std::size_t>(2 * (bits + std::max(8, bits)));
  return (samples / 15 + 1) * limit * 2 + 1024;
}

}  // namespace

Bytes JpeglsEncode(const Coder& row, const Image& image) {
  CheckImage(row.name, image);
  // JPEG-LS has no palette (the mapping tables of its extensions are not in CharLS 2.4), and
  // coding indices as grey levels would predict numbers that carry no order: colours it is.
  const Image rgb = image.kind == PixelKind::Indexed ? ToRgb(image) : Image{};
  const Image& source = image.kind == PixelKind::Indexed ? rgb : image;
  // 16-bit pictures at the bits they use: one byte a sample up to 8 bits, two (in the
  // machine's order) above, as CharLS takes them.
  const int bits = source.Wide() ? source.significantBits : 8;
  if (bits < 2) throw CoderLimit(row.name, "at least 2 bits a sample (the format's limit)");
  // The rows of a colour transform (level 1 to 3: HP1 to HP3) apply it to three components;
  // one is coded as jpegls codes it.
  const bool transform = row.level != 0 && source.Channels() == 3;
  if (transform && bits != 8 && bits != 16) {
    throw CoderLimit(row.name,
                     "colour transforms at 8 or 16 bits a sample only (CharLS's "
                     "limit); this picture's samples have " +
                         std::to_string(bits));
  }
  std::vector<std::uint8_t> narrow;
  if (source.Wide() && bits <= 8) narrow.assign(source.wide.begin(), source.wide.end());
  std::span<const std::uint8_t> pixels(source.samples);
  if (source.Wide() && bits <= 8) pixels = narrow;
  if (source.Wide() && bits > 8) {
    pixels = {reinterpret_cast<const std::uint8_t*>(source.wide.data()), source.wide.size() * 2};
  }
  try {
    charls::jpegls_encoder encoder;
    encoder.frame_info({source.width, source.height, bits, source.Channels()});
    // Line and sample interleaving differ by less than 0.05% on the test photographs, each
    // smaller on one of them: line for all. A single component is never interleaved.
    encoder.interleave_mode(source.Channels() == 3 ? charls::interleave_mode::line
                                                   : charls::interleave_mode::none);
    if (transform)
      encoder.color_transformation(static_cast<charls::color_transformation>(row.level));
    // CharLS's estimate is one byte a sample, which noise exceeds: size for the worst case
    // instead. The buffer is written only as far as the stream goes, so its untouched pages
    // cost no memory; the stream is copied out of it.
    const std::size_t size = WorstCaseSize(source.samples.size(), bits);
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    encoder.destination(buffer.get(), size);
    const std::size_t written = encoder.encode(pixels.data(), pixels.size());
    return Bytes(buffer.get(), buffer.get() + written);
  } catch (const charls::jpegls_error& e) {
    throw CoderError(row.name, e.what());
  }
}

Image JpeglsDecode(const Coder& row, ByteSpan stream) {
  if (stream.empty()) throw CoderError(row.name, "empty stream");  // CharLS wants a pointer
  try {
    charls::jpegls_decoder decoder(stream, true);
    const charls::frame_info& frame = decoder.frame_info();
    const int bits = frame.bits_per_sample;
    if (bits < 2 || bits > 16 || (frame.component_count != 1 && frame.component_count != 3))
      throw CoderError(row.name, "not a stream of 1 or 3 components of 2 to 16 bits");
    if (frame.component_count == 3 && decoder.interleave_mode() == charls::interleave_mode::none)
      throw CoderError(row.name, "a stream of separate components");
    const PixelKind kind = frame.component_count == 3 ? PixelKind::Rgb : PixelKind::Grey;
    if (bits == 8) {
      Image image = Blank(frame.width, frame.height, kind);
      image.samples.resize(decoder.destination_size());
      decoder.decode(image.samples);
      return image;
    }
    Image image = Blank(frame.width, frame.height, kind, bits);
    const std::size_t count = image.RowSamples() * image.height;
    if (decoder.destination_size() != count * (bits <= 8 ? 1 : 2))
      throw CoderError(row.name, "unexpected image size");
    if (bits <= 8) {
      std::vector<std::uint8_t> narrow(count);
      decoder.decode(narrow);
      image.wide.assign(narrow.begin(), narrow.end());
    } else {
      image.wide.resize(count);
      decoder.decode(image.wide.data(), count * 2);
    }
    imaging::FillHighBytes(image);
    return image;
  } catch (const charls::jpegls_error& e) {
    throw CoderError(row.name, e.what());
  }
}

std::string JpeglsVersion() { return charls_get_version_string(); }

}  // namespace ravek::coders
