// SPDX-License-Identifier: MIT
// JPEG-LS through CharLS's C++ interface, whose errors arrive as charls::jpegls_error.
#include <charls/charls.h>

#include <cstdint>
#include <memory>

#include "coders/image_codecs.hpp"

namespace ravek::coders {
namespace {

using imaging::Image;
using imaging::PixelKind;

// The most bytes a lossless JPEG-LS stream of 8-bit samples can take. A sample costs at most
// LIMIT = 2 x (8 + 8) = 32 bits: a regular or run-interruption code never exceeds it, the
// escape code is exactly that, and a pixel inside a run costs at most one bit. After each 0xFF
// byte a stuffed zero bit takes the place of a data bit, so 15 data bits can take 16: at most
// 32 x 16 / 15 bits, 64 / 15 bytes, a sample. 1024 bytes more hold the markers and segments
// of a frame and a scan (under 100) and the 4 bytes CharLS wants free at each flush.
std::size_t WorstCaseSize(std::size_t samples) { return (samples / 15 + 1) * 64 + 1024; }

}  // namespace

Bytes JpeglsEncode(const Coder& row, const Image& image) {
  CheckImage(row.name, image);
  // JPEG-LS has no palette (the mapping tables of its extensions are not in CharLS 2.4), and
  // coding indices as grey levels would predict numbers that carry no order: colours it is.
  const Image rgb = image.kind == PixelKind::Indexed ? ToRgb(image) : Image{};
  const Image& source = image.kind == PixelKind::Indexed ? rgb : image;
  try {
    charls::jpegls_encoder encoder;
    encoder.frame_info({source.width, source.height, 8, source.Channels()});
    // Line and sample interleaving differ by less than 0.05% on the test photographs, each
    // smaller on one of them: line for all. A single component is never interleaved.
    encoder.interleave_mode(source.Channels() == 3 ? charls::interleave_mode::line
                                                   : charls::interleave_mode::none);
    // CharLS's estimate is one byte a sample, which noise exceeds: size for the worst case
    // instead. The buffer is written only as far as the stream goes, so its untouched pages
    // cost no memory; the stream is copied out of it.
    const std::size_t size = WorstCaseSize(source.samples.size());
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    encoder.destination(buffer.get(), size);
    const std::size_t written = encoder.encode(source.samples);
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
    if (frame.bits_per_sample != 8 || (frame.component_count != 1 && frame.component_count != 3))
      throw CoderError(row.name, "not an 8-bit stream of 1 or 3 components");
    if (frame.component_count == 3 && decoder.interleave_mode() == charls::interleave_mode::none)
      throw CoderError(row.name, "a stream of separate components");
    Image image{frame.width,
                frame.height,
                frame.component_count == 3 ? PixelKind::Rgb : PixelKind::Grey,
                {},
                {}};
    image.samples.resize(decoder.destination_size());
    decoder.decode(image.samples);
    return image;
  } catch (const charls::jpegls_error& e) {
    throw CoderError(row.name, e.what());
  }
}

std::string JpeglsVersion() { return charls_get_version_string(); }

}  // namespace ravek::coders
