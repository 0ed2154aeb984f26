// SPDX-License-Identifier: MIT
// The lossless image codecs behind the table's Image rows, each with the strongest standard
// lossless settings its library offers. Every codec stores exact 8-bit samples; what it
// cannot store as given it stores as RGB, and its decoder gives back what it stored:
//
//   codec   Grey           Indexed                          Rgb
//   png     grey           palette, 1/2/4/8 bits an index   RGB
//   jpegls  1 component    RGB                              3 components
//   (jpegls-hp1 to -hp3: the same, RGB through CharLS's colour transform HP1 to HP3, an
//   extension, at 8 or 16 bits a sample: CoderLimit for the bits between)
//   webp    RGB            RGB                              RGB
//   jxl     1 channel      RGB                              3 channels
//   j2k     1 component    RGB                              3 components
//
// A Wide() image (16-bit grey or RGB) is coded from its whole samples, `wide`, at the bits
// they use, its significantBits (S):
//
//   codec   Grey or Rgb of 16 bits
//   png     16-bit grey or RGB, the samples shifted up to the top (their bits repeated below
//           them, as libpng's png_set_shift writes), and an sBIT chunk of S when S < 16
//   jpegls  S bits a sample (CoderLimit for S = 1: the format takes 2 to 16)
//   webp    CoderLimit: no lossless mode for samples over 8 bits
//   jxl     S bits a sample, from 16-bit samples
//   j2k     components of precision S
//
// Their decoders give back a Wide() image of S significant bits, `samples` the high bytes the
// PNG reader would give for a 16-bit PNG of it (imaging::FillHighBytes); png reads S from the
// sBIT chunk. A stream of exactly 8 bits a sample says nothing of the picture it came from: a
// Wide() image with S = 8 comes back from jpegls, jxl and j2k as the 8-bit image of the same
// values, which CheckSameImage takes as equal.
//
// Encoders throw CoderError for an image they cannot take: no pixels, samples that do not
// fill width x height, an index outside the palette. They throw CoderLimit for a sound image
// wider or higher than their format holds:
//
//   png     2^31 - 1 pixels (libpng's default of 1,000,000 for a safe read is lifted)
//   jpegls  none: CharLS writes sizes above 65535 in an oversize-dimension segment
//   webp    16383 pixels
//   jxl     2^30 pixels, and 2^40 pixels in all
//   j2k     none: the codestream's sizes are 32-bit, as the image's are
#pragma once

#include <cstdint>
#include <string>

#include "coders/coder_table.hpp"

namespace ravek::coders {

// Throws CoderError(coder, ...) unless the image has pixels, exactly width x height x
// channels samples and, when Indexed, a palette of 1 to 256 entries holding every index; when
// Wide(), grey or RGB with as many 16-bit samples, each within 1 to 16 significant bits.
void CheckImage(std::string_view coder, const imaging::Image& image);
// Throws CoderLimit(coder, "at most N pixels wide (the format's limit)"), or "high", unless
// the image is at most `most` pixels wide and high.
void CheckFormatLimit(std::string_view coder, const imaging::Image& image, std::uint64_t most);
// An image of that size and kind without samples: 8 bits a sample, or 16 with those
// significant bits.
imaging::Image Blank(std::uint32_t width, std::uint32_t height, imaging::PixelKind kind);
imaging::Image Blank(std::uint32_t width, std::uint32_t height, imaging::PixelKind kind,
                     int significantBits);
// The same picture as Rgb: palette entries looked up, grey levels repeated three times.
imaging::Image ToRgb(const imaging::Image& image);

// PNG through libpng: zlib level 9, adaptive filtering over all five filters, no interlace.
// Indexed images are palette PNGs of the smallest bit depth that holds every index.
Bytes PngEncode(const Coder& row, const imaging::Image& image);
imaging::Image PngDecode(const Coder& row, ByteSpan stream);
std::string PngVersion();

// JPEG-LS through CharLS: lossless (NEAR 0), default coding parameters, 3 components
// line-interleaved; no colour transform, which would be outside the standard.
Bytes JpeglsEncode(const Coder& row, const imaging::Image& image);
imaging::Image JpeglsDecode(const Coder& row, ByteSpan stream);
std::string JpeglsVersion();

// WebP lossless through libwebp: method 6, quality 100 (the strongest search), exact.
Bytes WebpEncode(const Coder& row, const imaging::Image& image);
imaging::Image WebpDecode(const Coder& row, ByteSpan stream);
std::string WebpVersion();

// JPEG XL through libjxl: a bare codestream, lossless (distance 0, original colour profile,
// sRGB), effort 7 (the library's default) or 9, one thread. A picture that needs level 10
// (above 262144 pixels a side or 2^28 in all) comes in the container, whose level box says so.
Bytes JxlEncode(const Coder& row, const imaging::Image& image);
imaging::Image JxlDecode(const Coder& row, ByteSpan stream);
std::string JxlVersion();

// JPEG 2000 through OpenJPEG: a raw J2K codestream (no JP2 boxes), reversible 5/3 wavelet,
// the reversible colour transform on 3 components, one tile, one quality layer, 64 x 64
// code blocks, 6 resolutions (fewer when the image is too small for them).
Bytes J2kEncode(const Coder& row, const imaging::Image& image);
imaging::Image J2kDecode(const Coder& row, ByteSpan stream);
std::string J2kVersion();

}  // namespace ravek::coders
