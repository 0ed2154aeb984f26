// SPDX-License-Identifier: MIT
#include "coders/coder_table.hpp"

#include "coders/entropy.hpp"
#include "coders/image_codecs.hpp"
#include "coders/stream_coders.hpp"

namespace ravek::coders {
namespace {

using K = CoderKind;

// The library coders. The 7za formats come from their own table, ahead of these.
std::vector<Coder> LibraryRows() {
  return {
      {.name = "xz",
       .kind = K::Stream,
       .settings = "preset 9 extreme, .xz container, CRC64 check",
       .level = 9,
       .extreme = true,
       .command = "xz -9e -k FILE",
       .version = XzVersion,
       .compress = XzCompress,
       .decompress = XzDecompress},
      {.name = "zstd",
       .kind = K::Stream,
       .settings = "level 19, long matching (window log 27), content size and checksum",
       .level = 19,
       .window = 27,
       .command = "zstd -19 --long FILE",
       .version = ZstdVersion,
       .compress = ZstdCompress,
       .decompress = ZstdDecompress},
      {.name = "brotli",
       .kind = K::Stream,
       .settings = "quality 11, window log 24, generic mode, raw stream",
       .level = 11,
       .window = 24,
       .command = "brotli -q 11 -w 24 FILE",
       .version = BrotliVersion,
       .compress = BrotliCompress,
       .decompress = BrotliDecompress},
      {.name = "bzip2",
       .kind = K::Stream,
       .settings = "900k blocks, work factor 30",
       .level = 9,
       .command = "bzip2 -9 -k FILE",
       .version = Bzip2Version,
       .compress = Bzip2Compress,
       .decompress = Bzip2Decompress},
      {.name = "png",
       .kind = K::Image,
       .settings = "zlib level 9, adaptive filtering (all filters), palette at 1/2/4/8 bits",
       .level = 9,
       .version = PngVersion,
       .encode = PngEncode,
       .decode = PngDecode},
      {.name = "jpegls",
       .kind = K::Image,
       .settings = "lossless (NEAR 0), line interleaved, palette images as RGB",
       .version = JpeglsVersion,
       .encode = JpeglsEncode,
       .decode = JpeglsDecode},
      {.name = "webp",
       .kind = K::Image,
       .settings = "lossless, method 6, quality 100, exact, grey and palette images as RGB",
       .level = 6,
       .version = WebpVersion,
       .encode = WebpEncode,
       .decode = WebpDecode},
      {.name = "jxl",
       .kind = K::Image,
       .settings = "lossless (distance 0), effort 7, palette images as RGB",
       .level = 7,
       .version = JxlVersion,
       .encode = JxlEncode,
       .decode = JxlDecode},
      {.name = "jxl-e9",
       .kind = K::Image,
       .settings = "lossless (distance 0), effort 9, palette images as RGB",
       .level = 9,
       .version = JxlVersion,
       .encode = JxlEncode,
       .decode = JxlDecode},
      {.name = "j2k",
       .kind = K::Image,
       .settings = "reversible 5/3, RCT, 6 resolutions, one tile, one layer, J2K codestream, "
                   "palette images as RGB",
       .version = J2kVersion,
       .encode = J2kEncode,
       .decode = J2kDecode},
      {.name = "entropy",
       .kind = K::Entropy,
       .settings = "zero order, each side file with its own byte frequencies",
       .version = EntropyVersion},
  };
}

// "7za a -t7z ARCHIVE FILES"
std::string ArchiverCommand(const ArchiveFormat& format) {
  std::string command = "7za a";
  for (const std::string_view sw : format.switches) {
    if (sw.empty()) continue;
    command += ' ';
    command += sw;  // appended: GCC 12 warns falsely (-Wrestrict) on " " + string in Release
  }
  return command + " ARCHIVE FILES";
}

std::vector<Coder> AllRows() {
  std::vector<Coder> rows;
  for (const ArchiveFormat& f : ArchiveFormats()) {
    rows.push_back({.name = f.name,
                    .kind = K::Archive,
                    .settings = f.settings,
                    .format = &f,
                    .command = ArchiverCommand(f)});
  }
  for (Coder& row : LibraryRows()) rows.push_back(std::move(row));
  return rows;
}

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
      return "image codec";
    case CoderKind::Entropy:
      break;
  }
  return "entropy";
}

std::span<const Coder> Coders() {
  static const std::vector<Coder> rows = AllRows();
  return rows;
}

const Coder* CoderByName(std::string_view name) {
  for (const Coder& coder : Coders()) {
    if (coder.name == name) return &coder;
  }
  return nullptr;
}

const Coder& EntropyRow() {
  for (const Coder& coder : Coders()) {
    if (coder.kind == CoderKind::Entropy) return coder;
  }
  throw std::logic_error("the catalogue has no entropy row");
}

}  // namespace ravek::coders
