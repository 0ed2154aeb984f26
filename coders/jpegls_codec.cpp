// SPDX-License-Identifier: MIT
// JPEG-LS through CharLS's C++ interface, whose errors arrive as charls::jpegls_error.
#include <charls/charls.h>

#include "coders/image_codecs.hpp"

namespace ravek::coders {

using imaging::Image;
using imaging::PixelKind;

Bytes JpeglsEncode(const Image& image) {
  CheckImage("jpegls", image);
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
    Bytes out(encoder.estimated_destination_size());
    encoder.destination(out);
    out.resize(encoder.encode(source.samples));
    return out;
  } catch (const charls::jpegls_error& e) {
    throw CoderError("jpegls", e.what());
  }
}

Image JpeglsDecode(ByteSpan stream) {
  if (stream.empty()) throw CoderError("jpegls", "empty stream");  // CharLS wants a pointer
  try {
    charls::jpegls_decoder decoder(stream, true);
    const charls::frame_info& frame = decoder.frame_info();
    if (frame.bits_per_sample != 8 || (frame.component_count != 1 && frame.component_count != 3))
      throw CoderError("jpegls", "not an 8-bit stream of 1 or 3 components");
    if (frame.component_count == 3 && decoder.interleave_mode() == charls::interleave_mode::none)
      throw CoderError("jpegls", "a stream of separate components");
    Image image{frame.width,
                frame.height,
                frame.component_count == 3 ? PixelKind::Rgb : PixelKind::Grey,
                {},
                {}};
    image.samples.resize(decoder.destination_size());
    decoder.decode(image.samples);
    return image;
  } catch (const charls::jpegls_error& e) {
    throw CoderError("jpegls", e.what());
  }
}

std::string JpeglsVersion() { return charls_get_version_string(); }

}  // namespace ravek::coders
