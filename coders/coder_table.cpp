// SPDX-License-Identifier: MIT
#include "coders/coder_table.hpp"

#include <array>
#include <string>

#include "coders/image_codecs.hpp"
#include "coders/stream_coders.hpp"

namespace ravek::coders {
namespace {

using K = CoderKind;

const std::array kCoders{
    Coder{.name = "7z",
          .kind = K::Archive,
          .settings = "7za defaults: LZMA2, level 5, solid",
          .command = "7za a -t7z ARCHIVE FILES",
          .arcSwitch = "-t7z",
          .arcExt = ".7z"},
    Coder{.name = "zip",
          .kind = K::Archive,
          .settings = "7za defaults: deflate, level 5",
          .command = "7za a -tzip ARCHIVE FILES",
          .arcSwitch = "-tzip",
          .arcExt = ".zip"},
    Coder{.name = "xz",
          .kind = K::Stream,
          .settings = "preset 9 extreme, .xz container, CRC64 check",
          .command = "xz -9e -k FILE",
          .version = XzVersion,
          .compress = XzCompress,
          .decompress = XzDecompress},
    Coder{.name = "zstd",
          .kind = K::Stream,
          .settings = "level 19, long matching (window log 27), content size and checksum",
          .command = "zstd -19 --long FILE",
          .version = ZstdVersion,
          .compress = ZstdCompress,
          .decompress = ZstdDecompress},
    Coder{.name = "brotli",
          .kind = K::Stream,
          .settings = "quality 11, window log 24, generic mode, raw stream",
          .command = "brotli -q 11 -w 24 FILE",
          .version = BrotliVersion,
          .compress = BrotliCompress,
          .decompress = BrotliDecompress},
    Coder{.name = "bzip2",
          .kind = K::Stream,
          .settings = "900k blocks, work factor 30",
          .command = "bzip2 -9 -k FILE",
          .version = Bzip2Version,
          .compress = Bzip2Compress,
          .decompress = Bzip2Decompress},
    Coder{.name = "png",
          .kind = K::Image,
          .settings = "zlib level 9, adaptive filtering (all filters), palette at 1/2/4/8 bits",
          .version = PngVersion,
          .encode = PngEncode,
          .decode = PngDecode},
    Coder{.name = "jpegls",
          .kind = K::Image,
          .settings = "lossless (NEAR 0), line interleaved, palette images as RGB",
          .version = JpeglsVersion,
          .encode = JpeglsEncode,
          .decode = JpeglsDecode},
    Coder{.name = "webp",
          .kind = K::Image,
          .settings = "lossless, method 6, quality 100, exact, grey and palette images as RGB",
          .version = WebpVersion,
          .encode = WebpEncode,
          .decode = WebpDecode},
    Coder{.name = "jxl",
          .kind = K::Image,
          .settings = "lossless (distance 0), effort 7, palette images as RGB",
          .version = JxlVersion,
          .encode = JxlEncodeEffort7,
          .decode = JxlDecode},
    Coder{.name = "jxl-e9",
          .kind = K::Image,
          .settings = "lossless (distance 0), effort 9, palette images as RGB",
          .version = JxlVersion,
          .encode = JxlEncodeEffort9,
          .decode = JxlDecode},
    Coder{.name = "j2k",
          .kind = K::Image,
          .settings = "reversible 5/3, RCT, 6 resolutions, one tile, one layer, J2K codestream, "
                      "palette images as RGB",
          .version = J2kVersion,
          .encode = J2kEncode,
          .decode = J2kDecode},
};

}  // namespace

CoderError::CoderError(std::string_view coder, std::string_view what)
    : std::runtime_error(std::string(coder) + ": " + std::string(what)) {}

std::string_view KindName(CoderKind kind) {
  switch (kind) {
    case CoderKind::Archive:
      return "7za format";
    case CoderKind::Stream:
      return "stream";
    case CoderKind::Image:
      break;
  }
  return "image codec";
}

std::span<const Coder> Coders() { return kCoders; }

const Coder* CoderByName(std::string_view name) {
  for (const Coder& coder : kCoders) {
    if (coder.name == name) return &coder;
  }
  return nullptr;
}

}  // namespace ravek::coders
