// SPDX-License-Identifier: MIT
// Residual pictures: the engine's side files laid out as pictures, the contact sheet, the files.
#include "imaging/residuals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "engine/conversion.hpp"
#include "engine/predictors.hpp"
#include "imaging/input.hpp"
#include "imaging/png_writer.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::imaging {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

Image Gradient(PixelKind kind, std::uint32_t w, std::uint32_t h,
               std::uint8_t (*sample)(std::uint32_t x, std::uint32_t y, int c)) {
  Image image;
  image.kind = kind;
  image.width = w;
  image.height = h;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < image.Channels(); ++c) image.samples.push_back(sample(x, y, c));
    }
  }
  return image;
}

std::uint8_t At(const Image& image, std::uint32_t x, std::uint32_t y, int c = 0) {
  return image.Row(
      y)[std::size_t{x} * static_cast<unsigned>(image.Channels()) + static_cast<unsigned>(c)];
}

constexpr std::uint8_t kStep = 3;

// The runs of `predictors` on `bitmap`, ascending on one working state as the window's sweep
// runs them, each cut into the picture's rows; those an 8-bit bitmap does not take left out.
std::vector<Residuals> Runs(const Bytes& bitmap, std::vector<unsigned> predictors) {
  test::TempDir dir;
  test::WriteBytes(dir / "in.bmp", bitmap);
  std::sort(predictors.begin(), predictors.end());
  const auto state = std::make_unique<WorkingState>();
  ConversionEngine engine(*state);
  PlanesInMemory planes;
  std::vector<Residuals> runs;
  for (const unsigned p : predictors) {
    const Predictor& row = *PredictorByNumber(p);
    if (bitmap[28] == 8 && !row.eightBit) continue;
    state->PredNo = static_cast<std::uint8_t>(p);
    EXPECT_EQ(engine.Convert(dir / "in.bmp", planes), RunOutcome::Converted);
    runs.push_back(CutRun(row, planes));
  }
  return runs;
}

std::vector<unsigned> AllPredictors() {
  std::vector<unsigned> all;
  for (const Predictor& p : Predictors()) all.push_back(p.number);
  return all;
}

TEST(ResidualPicture, HorizontalGradientUnderP1horIsFlatPastTheFirstColumn) {
  // 64 wide: the 1024-byte palette is 16 whole rows, so the run's rows match the picture's.
  const Image grey = Gradient(PixelKind::Grey, 64, 10, [](std::uint32_t x, std::uint32_t y, int) {
    return static_cast<std::uint8_t>(x * kStep + y);
  });
  const auto runs = Runs(BitmapBytes(grey), {1, 0});
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].predictor, 0u);  // ascending, as the sweep runs
  const Image p0 = ResidualPicture(runs[0]);
  EXPECT_EQ(p0, grey);  // p0 shows the bytes as they are, top row first

  const Image p1 = ResidualPicture(runs[1]);
  ASSERT_EQ(p1.kind, PixelKind::Grey);
  ASSERT_EQ(p1.width, 64u);
  ASSERT_EQ(p1.height, 10u);
  for (std::uint32_t y = 0; y < p1.height; ++y) {
    for (std::uint32_t x = 1; x < p1.width; ++x) {
      ASSERT_EQ(At(p1, x, y), 128 + kStep) << x << "," << y;
    }
  }
}

TEST(ResidualPicture, PlanarPredictorsDrawThreePanesInterleavedOnesOneColourPicture) {
  // Red rises along x, green is flat, blue rises along y.
  const Image rgb = Gradient(PixelKind::Rgb, 10, 6, [](std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<std::uint8_t>(c == 0 ? x * kStep : c == 1 ? 77 : y * 5);
  });
  const auto runs = Runs(BitmapBytes(rgb), {11, 2, 10});
  ASSERT_EQ(runs.size(), 3u);

  const Image s1hor = ResidualPicture(runs[2]);
  ASSERT_EQ(s1hor.kind, PixelKind::Grey);
  ASSERT_EQ(s1hor.width, 3 * 10 + 2 * kPaneGap);
  ASSERT_EQ(s1hor.height, 6u);
  const std::uint32_t pane = 10 + kPaneGap;
  for (std::uint32_t y = 0; y < 6; ++y) {
    for (std::uint32_t x = 1; x < 10; ++x) {
      EXPECT_EQ(At(s1hor, x, y), 128) << "plane 1 (blue) is flat along x";
      EXPECT_EQ(At(s1hor, pane + x, y), 128) << "plane 2 (green)";
      EXPECT_EQ(At(s1hor, 2 * pane + x, y), 128 + kStep) << "plane 3 (red)";
    }
    for (std::uint32_t g = 0; g < kPaneGap; ++g) EXPECT_EQ(At(s1hor, 10 + g, y), 255);
  }
  // s0 shows the bytes: the planes are the channels themselves.
  const Image s0 = ResidualPicture(runs[1]);
  EXPECT_EQ(At(s0, 2 * pane + 4, 0), 4 * kStep);
  EXPECT_EQ(At(s0, 4, 5), 25);

  // p1ver, interleaved: one colour picture; each row minus the one below it (rows are stored
  // bottom-up) leaves red 0, green 0, blue -5, except the bottom row, predicted from zeros.
  const Image p1ver = ResidualPicture(runs[0]);
  ASSERT_EQ(p1ver.kind, PixelKind::Rgb);
  ASSERT_EQ(p1ver.width, 10u);
  for (std::uint32_t y = 0; y + 1 < 6; ++y) {
    for (std::uint32_t x = 0; x < 10; ++x) {
      EXPECT_EQ(At(p1ver, x, y, 0), 128);
      EXPECT_EQ(At(p1ver, x, y, 1), 128);
      EXPECT_EQ(At(p1ver, x, y, 2), 128 - 5);
    }
  }
  EXPECT_EQ(At(p1ver, 3, 5, 1), 128 + 77);
}

TEST(ResidualPicture, EightBitOddWidthsKeepTheirSize) {
  // 37 wide: the palette is not a whole number of rows, so the run's rows straddle the picture's.
  const Image grey = Gradient(PixelKind::Grey, 37, 5, [](std::uint32_t x, std::uint32_t y, int) {
    return static_cast<std::uint8_t>(x ^ y);
  });
  const auto runs = Runs(BitmapBytes(grey), AllPredictors());
  ASSERT_GE(runs.size(), 5u);
  EXPECT_EQ(ResidualPicture(runs[0]), grey);
  for (const auto& run : runs) {
    const Image picture = ResidualPicture(run);
    EXPECT_EQ(picture.width, 37u);
    EXPECT_EQ(picture.height, 5u);
  }
}

TEST(ResidualPicture, RefusesBitmapsWhosePixelsARunDoesNotCutIntoRows) {
  if (test::BmpSuiteDir().empty()) GTEST_SKIP() << "no BMP conformance images";
  // A 124-byte header: the run's rows start inside it.
  EXPECT_THROW(Runs(test::ReadBytes(test::BmpSuiteDir() + "/g/pal8v5.bmp"), {0}), InputError);
  // Cut short: the last rows are not there.
  Bytes cut = test::PatternBitmap24(6, 5, 2);
  cut.resize(cut.size() - 30);
  EXPECT_THROW(Runs(cut, {11}), InputError);
}

TEST(ContactSheet, LaysOutEveryRunAtOneScaleWithLabels) {
  const Image rgb = Gradient(PixelKind::Rgb, 600, 400, [](std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<std::uint8_t>(x + y * c);
  });
  const auto runs = Runs(BitmapBytes(rgb),
                         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
  ContactSheet contact(600, 400, "gradient.png");
  for (const auto& run : runs) contact.Add(run);
  const Image sheet = contact.Draw();
  EXPECT_EQ(sheet.kind, PixelKind::Rgb);
  // Scale 1/3: panes of 200 x 134. Lines: 0-4, 5-9, then two three-pane runs each.
  const std::uint32_t planarCell = 3 * 200 + 2 * kPaneGap;
  EXPECT_GE(sheet.width, 16 + 2 * planarCell + 16 + 16);  // or the header's notes, if wider
  const std::uint32_t header = 16 + 3 * (18 + 6) + 16;
  const std::uint32_t line = 18 + 6 + 134 + 16;
  EXPECT_EQ(sheet.height, header + 7 * line);
}

TEST(ResidualPictureFiles, NameOneFilePerRunAndTheSheetAndReplaceSymlinks) {
  test::TempDir dir;
  const Image grey = Gradient(PixelKind::Grey, 8, 8, [](std::uint32_t x, std::uint32_t y, int) {
    return static_cast<std::uint8_t>(x * 16 + y);
  });
  test::WriteBytes(dir / "in.bmp", BitmapBytes(grey));
  test::WriteBytes(dir / "victim", Bytes{1, 2, 3});
  fs::create_symlink(dir / "victim", dir / "ramp.png.p1-p1hor.png");

  ResidualPictureFiles files(dir / "ramp.png", 8, 8, "ramp.png");
  const auto state = std::make_unique<WorkingState>();
  ConversionEngine engine(*state);
  PlanesInMemory planes;
  std::vector<std::string> written;
  for (const unsigned p : {1u, 4u}) {
    state->PredNo = static_cast<std::uint8_t>(p);
    engine.Convert(dir / "in.bmp", planes);
    written.push_back(files.Add(*PredictorByNumber(p), planes));
  }
  EXPECT_EQ(written, (std::vector<std::string>{dir / "ramp.png.p1-p1hor.png",
                                               dir / "ramp.png.p4-p1pae.png"}));
  EXPECT_EQ(files.Finish(), dir / "ramp.png.sheet.png");
  EXPECT_EQ(test::ReadBytes(dir / "victim"), (Bytes{1, 2, 3}));
  EXPECT_FALSE(fs::is_symlink(dir / "ramp.png.p1-p1hor.png"));
  EXPECT_EQ(DecodePng(test::ReadBytes(written[0])).image,
            ResidualPicture(Runs(BitmapBytes(grey), {1})[0]));
  EXPECT_EQ(DecodePng(test::ReadBytes(dir / "ramp.png.sheet.png")).image.kind, PixelKind::Rgb);
  EXPECT_EQ(dir.Entries(),
            (std::vector<std::string>{"in.bmp", "ramp.png.p1-p1hor.png", "ramp.png.p4-p1pae.png",
                                      "ramp.png.sheet.png", "victim"}));
}

}  // namespace
}  // namespace ravek::imaging
