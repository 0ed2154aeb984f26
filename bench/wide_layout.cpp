// SPDX-License-Identifier: MIT
// How a plane of 16-bit residuals should reach the byte coders: the high bytes of all its
// residuals, then the low bytes, or little-endian pairs. Runs the rows that take 16-bit
// samples on each picture given and codes each residual plane both ways with every stream
// coder; prints the bytes per row and coder, summed over the pictures, and their ratio.
//   wide_layout FILE...   (16-bit PNG, TIFF or PNM; 8-bit pictures are passed over)
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "coders/coder_table.hpp"
#include "engine/predictors.hpp"
#include "engine/wide_rows.hpp"
#include "imaging/input.hpp"

int main(int argc, char** argv) {
  using ravek::WideLayout;
  const std::vector<const char*> coderNames = {"xz", "zstd", "brotli", "bzip2"};
  // (row, coder) -> bytes with high-then-low planes, and with pairs.
  std::map<std::pair<std::string, std::string>, std::pair<long long, long long>> sums;
  std::vector<std::string> rows;
  int pictures = 0;
  try {
    for (int i = 1; i < argc; ++i) {
      const ravek::imaging::Image image =
          ravek::imaging::DecodeImage(ravek::imaging::ReadFileBytes(argv[i])).image;
      if (!image.Wide()) {
        std::fprintf(stderr, "%s: 8-bit samples, passed over\n", argv[i]);
        continue;
      }
      ++pictures;
      std::vector<std::uint16_t> samples = image.wide;  // blue, green, red, as the rows take them
      if (image.Channels() == 3) {
        for (std::size_t k = 0; k + 2 < samples.size(); k += 3)
          std::swap(samples[k], samples[k + 2]);
      }
      const ravek::WideSamples picture{image.width, image.height, image.Channels(), samples,
                                       ravek::UsedBits(samples)};
      for (const ravek::Predictor& row : ravek::Predictors()) {
        if (row.wide == nullptr || (image.Channels() == 1 && !row.eightBit)) continue;
        if (pictures == 1) rows.emplace_back(row.name);
        const ravek::WideRun run = ravek::RunWide(row, picture);
        for (const char* name : coderNames) {
          const ravek::coders::Coder& coder = *ravek::coders::CoderByName(name);
          auto& [highLow, pairs] = sums[{std::string(row.name), name}];
          for (const auto& plane : run.residuals) {
            highLow += static_cast<long long>(
                coder.compress(coder, ravek::WideBytes(plane, WideLayout::HighThenLow)).size());
            pairs += static_cast<long long>(
                coder.compress(coder, ravek::WideBytes(plane, WideLayout::LittleEndianPairs))
                    .size());
          }
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wide_layout: %s\n", e.what());
    return 1;
  }
  std::printf("%d pictures; bytes of the residual planes, summed\n", pictures);
  std::printf("| row | coder | high then low | LE pairs | pairs / high-low |\n");
  std::printf("| --- | --- | ---: | ---: | ---: |\n");
  for (const std::string& row : rows) {
    for (const char* name : coderNames) {
      const auto [highLow, pairs] = sums[{row, name}];
      std::printf("| %s | %s | %lld | %lld | %.3f |\n", row.c_str(), name, highLow, pairs,
                  highLow > 0 ? static_cast<double>(pairs) / static_cast<double>(highLow) : 0.0);
    }
  }
  return 0;
}
