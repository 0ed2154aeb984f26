// SPDX-License-Identifier: MIT
// The lab's runs on images in memory, and its pixels mode: the samples alone, measured as the
// textbook formulas say, undone exactly, and never mixed with figures of the bitmap.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/conversion.hpp"
#include "engine/plane_sink.hpp"
#include "engine/predictors.hpp"
#include "engine/row_source.hpp"
#include "engine/working_state.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::test {
namespace {

// Every predictor on a bitmap read from memory gives what the same run on its file gives, the
// header included, also for a bitmap cut short inside a row and one with a larger header.
TEST(PixelsMode, RunsFromMemoryEqualRunsFromTheFile) {
  TempDir dir;
  Bytes cut = PatternBitmap24(7, 6, 2);
  cut.resize(cut.size() - 10);
  Bytes larger = PatternBitmap8(5, 4, 3);
  larger.insert(larger.begin() + 54, {9, 9, 9, 9});
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"24-bit 7 wide", PatternBitmap24(7, 6, 2)},
      {"8-bit 5 wide", PatternBitmap8(5, 4, 3)},
      {"24-bit cut inside a row", cut},
      {"8-bit, four bytes more before the palette", larger},
      {"header only", BmpHeader(4, 4, 24, 54)}};
  for (const auto& [what, bitmap] : cases) {
    const std::string file = dir / "in.bmp";
    WriteBytes(file, bitmap);
    const auto fromFile = std::make_unique<WorkingState>();
    const auto fromMemory = std::make_unique<WorkingState>();
    ConversionEngine a(*fromFile), b(*fromMemory);
    BytesInMemory source(bitmap);
    for (const Predictor& row : Predictors()) {
      fromFile->PredNo = fromMemory->PredNo = static_cast<std::uint8_t>(row.number);
      PlanesInMemory x, y;
      const RunOutcome outcome = a.Convert(file, x);
      EXPECT_EQ(b.Convert(file, source, y), outcome) << what << ", " << row.name;
      EXPECT_EQ(x.header, y.header) << what << ", " << row.name;
      EXPECT_EQ(x.planes, y.planes) << what << ", " << row.name;
    }
  }
}

}  // namespace
}  // namespace ravek::test
