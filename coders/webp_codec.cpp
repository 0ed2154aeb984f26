// SPDX-License-Identifier: MIT
// WebP lossless through libwebp.
#include <webp/decode.h>
#include <webp/encode.h>

#include "coders/image_codecs.hpp"

namespace ravek::coders {
namespace {

using imaging::Image;

// Owns the pixel memory that the import allocates, so each throw after it still frees it. Copying
// is off because two owners would free the same buffer.
struct Picture {
  WebPPicture p;
  explicit Picture(const Coder& row) {
    if (!WebPPictureInit(&p)) throw CoderError(row.name, "library version mismatch");
  }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  ~Picture() { WebPPictureFree(&p); }
};

// Owns the buffer that WebPMemoryWrite grows during encoding and frees it at the end of the scope.
struct MemoryWriter {
  WebPMemoryWriter w;
  MemoryWriter() { WebPMemoryWriterInit(&w); }
  MemoryWriter(const MemoryWriter&) = delete;
  MemoryWriter& operator=(const MemoryWriter&) = delete;
  ~MemoryWriter() { WebPMemoryWriterClear(&w); }
};

}  // namespace

Bytes WebpEncode(const Coder& row, const Image& image) {
  CheckImage(row.name, image);
  if (image.Wide()) {
    throw CoderLimit(row.name, "no lossless mode for samples over 8 bits (the format's limit)");
  }
  // The header holds each size in 14 bits.
  CheckFormatLimit(row.name, image, WEBP_MAX_DIMENSION);
  // WebP holds ARGB only; its lossless coder finds grey and few colours by itself (the
  // subtract-green and colour-indexing transforms). No alpha is stored for opaque pixels.
  const Image rgb = image.kind != imaging::PixelKind::Rgb ? ToRgb(image) : Image{};
  // An RGB image is used in place, without a copy; any other kind goes through the converted one,
  // which has to outlive the import below.
  const Image& source = image.kind != imaging::PixelKind::Rgb ? rgb : image;

  WebPConfig config;
  if (!WebPConfigInit(&config)) throw CoderError(row.name, "library version mismatch");
  config.lossless = 1;
  config.exact = 1;
  config.method = row.level;
  config.quality = 100;  // in lossless mode: the effort of the search, here the most
  if (!WebPValidateConfig(&config)) throw CoderError(row.name, "settings refused");

  Picture picture(row);
  // Must be set before the import: without it libwebp converts the pixels to YUV, which loses
  // colour precision.
  picture.p.use_argb = 1;
  picture.p.width = static_cast<int>(source.width);
  picture.p.height = static_cast<int>(source.height);
  if (!WebPPictureImportRGB(&picture.p, source.samples.data(),
                            static_cast<int>(source.RowSamples()))) {
    throw CoderError(row.name, "out of memory");
  }
  MemoryWriter writer;
  picture.p.writer = WebPMemoryWrite;
  picture.p.custom_ptr = &writer.w;
  if (!WebPEncode(&config, &picture.p)) {
    throw CoderError(row.name,
                     "encoder error " + std::to_string(static_cast<int>(picture.p.error_code)));
  }
  // The bytes are copied out here, before the writer's destructor releases its buffer.
  return Bytes(writer.w.mem, writer.w.mem + writer.w.size);
}

// The result is RGB whatever kind of image was encoded, so a grey source comes back with three
// samples per pixel.
Image WebpDecode(const Coder& row, ByteSpan stream) {
  int width = 0, height = 0;
  // Reads only the headers, for the dimensions; damage in the pixel data shows up in the decoding
  // call below.
  if (!WebPGetInfo(stream.data(), stream.size(), &width, &height))
    throw CoderError(row.name, "not a WebP stream");
  Image image = Blank(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                      imaging::PixelKind::Rgb);
  image.samples.resize(image.RowSamples() * image.height);
  if (!WebPDecodeRGBInto(stream.data(), stream.size(), image.samples.data(), image.samples.size(),
                         static_cast<int>(image.RowSamples()))) {
    throw CoderError(row.name, "damaged stream");
  }
  return image;
}

std::string WebpVersion() {
  // For example, 0x010302 gives "1.3.2".
  const int v = WebPGetEncoderVersion();  // major << 16 | minor << 8 | revision
  return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." +
         std::to_string(v & 0xFF);
}

}  // namespace ravek::coders
