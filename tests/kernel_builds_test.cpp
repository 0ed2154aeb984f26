// SPDX-License-Identifier: MIT
// Every build of the row kernels the processor runs writes the bytes the baseline build writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/predictors.hpp"
#include "engine/working_state.hpp"

namespace ravek {
namespace {

// Puts the build back that the rows ran on before.
class BuildKept {
 public:
  BuildKept() : build_(CurrentKernelBuild()) {}
  ~BuildKept() { UseKernelBuild(build_); }
  BuildKept(const BuildKept&) = delete;
  BuildKept& operator=(const BuildKept&) = delete;

 private:
  KernelBuild build_;
};

enum class Bytes { Random, Extremes };  // any byte, or only 0 and 255

// Five rows of `width` pixels through the predictor on `build`, each row the one above of the
// next; the last one a short read that ends inside a pixel where the image has three channels.
// Returns everything the rows left: their planes, the positions and the state carried on.
std::vector<std::uint8_t> RunRows(KernelBuild build, const Predictor& row, int channels, int width,
                                  Bytes bytes) {
  UseKernelBuild(build);
  const auto s = std::make_unique<WorkingState>();
  s->PredNo = static_cast<std::uint8_t>(row.number);
  s->Channels = channels;
  s->RowBytes = width * channels;
  std::mt19937 random(static_cast<unsigned>(width * 31 + channels));
  std::vector<std::uint8_t> out;
  for (int y = 0; y < 5; ++y) {
    for (int i = 0; i < s->RowBytes; ++i) {
      const auto v = static_cast<std::uint8_t>(random());
      s->RowBuf[static_cast<std::size_t>(i)] = bytes == Bytes::Random ? v : (v & 1) * 255;
    }
    s->BytesRead = y == 4 && channels == 3 ? s->RowBytes - 1 : s->RowBytes;
    ApplyPredictor(*s);
    out.insert(out.end(),
               {static_cast<std::uint8_t>(s->InPos), static_cast<std::uint8_t>(s->OutLen),
                static_cast<std::uint8_t>(s->OutLen >> 8)});
    out.insert(out.end(), s->LeftPix.begin(), s->LeftPix.end());
    out.insert(out.end(), s->Left2Pix.begin(), s->Left2Pix.end());
    for (int c = 1; c <= PlaneCount(row, channels); ++c) {
      const int n = row.choices && c == kChoicePlane ? 1 : s->OutLen;
      out.insert(out.end(), s->PlaneBuf[c].begin(), s->PlaneBuf[c].begin() + n);
    }
    std::copy_n(s->PrevRow, s->RowBytes, s->PrevRow2.begin());
    std::copy_n(s->RowBuf.begin(), s->RowBytes, s->PrevRow);
  }
  return out;
}

TEST(KernelBuilds, EveryBuildWritesTheBaselinesBytes) {
  const BuildKept kept;
  const std::vector<KernelBuild> builds = KernelBuildsHere();
  ASSERT_FALSE(builds.empty());
  EXPECT_EQ(builds.front(), KernelBuild::Baseline);
  EXPECT_EQ(builds.back(), CurrentKernelBuild()) << "the widest build is the one chosen";
  // Widths about the vectors' sizes of each build, and odd ones.
  const int widths[] = {1, 2, 3, 4, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 257, 1021};
  for (const Predictor& row : Predictors()) {
    for (const int channels : {1, 3}) {
      if (channels == 1 && !row.eightBit) continue;
      for (const int width : widths) {
        for (const Bytes bytes : {Bytes::Random, Bytes::Extremes}) {
          const auto baseline = RunRows(KernelBuild::Baseline, row, channels, width, bytes);
          for (const KernelBuild build : builds) {
            SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(channels) + " channels, " +
                         std::to_string(width) + " pixels, build " +
                         std::string(KernelBuildName(build)) +
                         (bytes == Bytes::Extremes ? ", bytes 0 and 255" : ""));
            EXPECT_TRUE(RunRows(build, row, channels, width, bytes) == baseline);
            EXPECT_EQ(CurrentKernelBuild(), build);
          }
        }
      }
    }
  }
}

TEST(KernelBuilds, NamesAndRefusals) {
  const BuildKept kept;
  for (const KernelBuild build :
       {KernelBuild::Baseline, KernelBuild::Sse4, KernelBuild::Avx2, KernelBuild::Avx512}) {
    const std::string_view name = KernelBuildName(build);
    if (name.empty()) continue;  // not built here
    EXPECT_EQ(KernelBuildByName(name), build);
    const std::vector<KernelBuild> here = KernelBuildsHere();
    if (std::find(here.begin(), here.end(), build) == here.end()) {
      EXPECT_THROW(UseKernelBuild(build), std::runtime_error);
    } else {
      EXPECT_NO_THROW(UseKernelBuild(build));
    }
  }
  EXPECT_EQ(KernelBuildByName("avx3"), std::nullopt);
}

}  // namespace
}  // namespace ravek
