// SPDX-License-Identifier: MIT
// The image readers on arbitrary bytes: PNG, PGM/PPM, TIFF and BMP each see every input, and
// whatever one of them decodes must make a bitmap the window takes that reads back the same (its
// 8-bit samples; 16-bit ones kept whole must lie within the bits the picture states).
// Build: cmake -DRAVEK_FUZZ=ON with clang (see fuzz/run.sh); replay_main.cpp drives the same
// entry point over the kept inputs without libFuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "imaging/decode_support.hpp"
#include "imaging/input.hpp"

namespace {

using namespace ravek::imaging;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Try(Decoded (*decode)(std::span<const std::uint8_t>, const DecodeLimits&),
         std::span<const std::uint8_t> bytes) {
  // A small limit keeps a hostile header from taking the fuzzer's memory; the checks
  // against it are the same whatever its value.
  const DecodeLimits limits{std::uint64_t{1} << 20};
  Decoded decoded;
  try {
    decoded = decode(bytes, limits);
  } catch (const InputError&) {
    return;  // refused with a reason: fine
  }
  const Image& image = decoded.image;
  Check(image.width >= 1 && image.width <= kMaxWidth && image.height >= 1);
  Check(std::uint64_t{image.width} * image.height <= limits.maxPixels);
  Check(image.samples.size() == image.RowSamples() * image.height);
  if (image.kind == PixelKind::Indexed) {
    Check(!image.palette.empty() && image.palette.size() <= 256);
    for (const std::uint8_t s : image.samples) Check(s < image.palette.size());
  }
  if (image.Wide()) {
    // 16-bit samples kept whole: grey or RGB, within the significant bits.
    Check(image.kind != PixelKind::Indexed && image.wide.size() == image.samples.size());
    Check(image.significantBits >= 1 && image.significantBits <= 16);
    for (const std::uint16_t v : image.wide) Check(v >> image.significantBits == 0);
  } else {
    Check(image.bits == 8 && image.significantBits == 8 && image.wide.empty());
  }
  const std::vector<std::uint8_t> bitmap = BitmapBytes(image);
  Check(WindowTakesAsIs(bitmap));
  Check(DecodeBmp(bitmap, limits).image == image.EightBit());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  Try(DecodePng, bytes);
  Try(DecodePnm, bytes);
  Try(DecodeTiff, bytes);
  Try(DecodeBmp, bytes);
  if (WindowTakesAsIs(bytes)) {
    // What PrepareInput tells of a bitmap it copies, from the headers and palette alone.
    const detail::AsIsBitmap facts = detail::DescribeAsIs(bytes);
    Check(facts.width >= 1 && facts.rowsPresent <= facts.height);
  }
  return 0;
}
