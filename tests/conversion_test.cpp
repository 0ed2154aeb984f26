// SPDX-License-Identifier: MIT
// Conversion runs end to end on files, with a recording display and a counting packer.
#include "engine/conversion.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <memory>

#include "engine/predictors.hpp"
#include "engine/working_state.hpp"
#include "platform/byte_file.hpp"
#include "tests/support/child.hpp"
#include "tests/support/test_support.hpp"

namespace ravek {
namespace {

using test::Bytes;

class ConversionTest : public ::testing::Test {
 protected:
  // Runs predictor `predNo` on a file holding `content`.
  void Run(const Bytes& content, unsigned predNo) {
    test::WriteBytes(input(), content);
    RunOnInput(predNo);
  }
  void RunOnInput(unsigned predNo) {
    display.input = input();
    state->PredNo = static_cast<std::uint8_t>(predNo);
    engine.ConvertAndPack();
  }
  std::string input() const { return dir / "a.bmp"; }
  Bytes Side(const std::string& suffix) const { return test::ReadBytes(input() + suffix); }

  test::TempDir dir;
  std::unique_ptr<WorkingState> state = std::make_unique<WorkingState>();
  test::RecordingDisplay display;
  test::CountingPacker packer;
  ConversionEngine engine{*state, display, packer};
};

Bytes Slice(const Bytes& b, std::size_t from, std::size_t to = std::string::npos) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               to == std::string::npos ? b.end() : b.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes WithPredictor(Bytes header, std::uint8_t predNo) {
  header.resize(54);
  header.push_back(predNo);
  return header;
}

TEST_F(ConversionTest, P0On24BitImageCopiesRowsAndPaddingIntoPlaneOne) {
  // 3 pixels wide: RowBytes 9, three bytes of padding per row.
  const Bytes image = test::PatternBitmap24(3, 4);
  Run(image, 0);
  EXPECT_EQ(Side("1"), Slice(image, 54));
  EXPECT_TRUE(Side("2").empty());
  EXPECT_TRUE(Side("3").empty());
  EXPECT_EQ(Side(".header"), WithPredictor(image, 0));
  EXPECT_EQ(state->Channels, 3);
  EXPECT_EQ(state->RowBytes, 9);
  EXPECT_EQ(display.bpp, "24");
  EXPECT_EQ(display.predictor, "0");
  EXPECT_EQ(display.status, " > 0");
  EXPECT_EQ(packer.packed, std::vector<unsigned>{0});
  EXPECT_TRUE(display.messages.empty());
  EXPECT_EQ(display.repaints, (std::vector<std::string>{"Status= > 0", "Predictor=0", "BPP=24"}));
}

TEST_F(ConversionTest, EightBitImageCutsThePaletteIntoRows) {
  // 4 pixels wide: RowBytes 4, no padding; the palette's 1,024 bytes are rows 0 to 255.
  const Bytes image = test::PatternBitmap8(4, 3);
  Run(image, 4);
  EXPECT_EQ(state->Channels, 1);
  EXPECT_EQ(state->RowBytes, 4);
  EXPECT_FALSE(test::Exists(input() + "2"));
  EXPECT_EQ(Side(".header"), WithPredictor(image, 4));
  EXPECT_TRUE(display.messages.empty());
  EXPECT_EQ(display.bpp, "8");
  EXPECT_EQ(state->BytesRead, 0);  // the last pass read nothing
}

TEST_F(ConversionTest, EightBitImageRefusesPredictorsAboveFour) {
  const Bytes image = test::PatternBitmap8(5, 2);
  Run(image, 7);
  ASSERT_EQ(display.messages.size(), 1u);
  EXPECT_EQ(display.messages[0], kEightBitPredictorMessage);
  EXPECT_EQ(state->PredNo, 0);
  EXPECT_EQ(Side(".header").back(), 0);
  EXPECT_EQ(display.predictor, "0");
  EXPECT_EQ(display.status, " > 0");
  EXPECT_EQ(Side("1"), Slice(image, 54));  // what p0 gives
  EXPECT_EQ(packer.packed, std::vector<unsigned>{0});
}

TEST_F(ConversionTest, UnsupportedBitCountsSkipTheRun) {
  for (std::uint16_t bits : {1, 4, 16, 32, 0, 7, 9, 23, 25, 255, 0x0110}) {
    SCOPED_TRACE(bits);
    test::TempDir fresh;
    const std::string path = fresh / "x.bmp";
    test::WriteBytes(path, test::Bitmap(4, 1, bits, Bytes(16, 9)));
    display = {};
    display.input = path;
    display.status = "old";
    state->Channels = 3;
    state->PredNo = 5;
    engine.ConvertAndPack();
    ASSERT_EQ(display.messages.size(), 1u);
    EXPECT_EQ(display.messages[0], kUnsupportedTypeMessage);
    EXPECT_EQ(display.log, "Skipped");
    EXPECT_EQ(display.predictor, "n/a");
    EXPECT_EQ(display.status, " ");
    EXPECT_TRUE(display.repaints.empty());
    EXPECT_EQ(test::ReadBytes(path + ".header"), Slice(test::ReadBytes(path), 0, 54));
    EXPECT_FALSE(test::Exists(path + "1"));
    EXPECT_EQ(state->Channels, 3);
    EXPECT_EQ(state->PredNo, 5);
    EXPECT_EQ(engine.LastRunChannels(), 0);
  }
  EXPECT_TRUE(packer.packed.empty());
}

TEST_F(ConversionTest, BitCountFieldCountsOnlyItsLowByte) {
  Run(test::Bitmap(4, 1, 264, Bytes(4, 1)), 0);  // 264 = 8 + 256
  EXPECT_TRUE(display.messages.empty());
  EXPECT_EQ(state->Channels, 1);
  EXPECT_EQ(display.bpp, "8");
}

TEST_F(ConversionTest, HeaderOnlyInputGivesEmptyPlanes) {
  const Bytes image = test::BmpHeader(3, 1, 24, 54);
  Run(image, 0);
  EXPECT_EQ(Side(".header").size(), 55u);
  EXPECT_TRUE(Side("1").empty());
  EXPECT_TRUE(Side("2").empty());
  EXPECT_EQ(state->BytesRead, 0);
}

TEST_F(ConversionTest, InputEndingInsideARowWritesThePartialRow) {
  // 3 pixels: RowBytes 9 plus 3 padding; one whole row, then 2 bytes of the next.
  Bytes image = test::PatternBitmap24(3, 1);
  image.push_back(0xAB);
  image.push_back(0xCD);
  Run(image, 0);
  EXPECT_EQ(Side("1"), Slice(image, 54));
  EXPECT_EQ(state->BytesRead, 0);  // the padding read after the partial row found the end
}

TEST_F(ConversionTest, WidthCountsOnlyTheTwoLowBytes) {
  // 65,538 = 0x00010002: two pixels, RowBytes 6, two bytes of padding.
  const Bytes image =
      test::Bitmap(65538, 2, 24, Bytes{1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0});
  Run(image, 0);
  EXPECT_EQ(state->RowBytes, 6);
  EXPECT_EQ(Side("1"), Slice(image, 54));
}

TEST_F(ConversionTest, WideRowsBeyond65536BytesAreConverted) {
  // 30,000 pixels of 24 bits: 90,000 bytes a row.
  const Bytes image = test::PatternBitmap24(30000, 2);
  Run(image, 0);
  EXPECT_EQ(state->RowBytes, 90000);
  EXPECT_EQ(Side("1"), Slice(image, 54));
}

TEST_F(ConversionTest, ShortInputIsUnsupportedAndHidesOlderHeaderBytes) {
  Run(test::PatternBitmap24(2, 2), 0);  // leaves a 24-bit header in the working state
  for (std::size_t length : {0u, 1u, 28u, 29u, 53u}) {
    SCOPED_TRACE(length);
    display = {};
    Run(Slice(test::PatternBitmap24(2, 2), 0, length), 0);
    ASSERT_EQ(display.messages.size(), 1u);
    EXPECT_EQ(display.messages[0], kUnsupportedTypeMessage);
    Bytes expected = Slice(test::PatternBitmap24(2, 2), 0, length);
    expected.resize(54, 0);
    EXPECT_EQ(Side(".header"), expected);
  }
}

// The row-start seed of LeftPix is taken before PrevRow is refreshed, so it comes from the row
// two above. After the last (empty) pass of a three-row image it holds bytes 1 to 3 of row 1.
TEST_F(ConversionTest, RowStartSeedsComeFromTheRowTwoAbove) {
  const Bytes rows = {10, 11, 12, 13, 14, 15, 0, 0,  //
                      20, 21, 22, 23, 24, 25, 0, 0,  //
                      30, 31, 32, 33, 34, 35, 0, 0};
  Run(test::Bitmap(2, 3, 24, rows), 0);
  EXPECT_EQ(state->LeftPix[1], 21);
  EXPECT_EQ(state->LeftPix[2], 22);
  EXPECT_EQ(state->LeftPix[3], 23);
}

TEST_F(ConversionTest, FileErrorsCarryTheirRunTimeTexts) {
  struct Case {
    const char* what;
    std::string path;
    const char* text;
  };
  const std::string readOnly = dir / "ro.bmp";
  test::WriteBytes(readOnly, test::PatternBitmap24(2, 2));
  ::chmod(readOnly.c_str(), 0444);
  const Case cases[] = {
      {"missing file", dir / "none.bmp", "File not found"},
      {"missing folder", dir / "nowhere/a.bmp", "Invalid filename"},
      {"read-only input, also for root", readOnly, "Access denied"},
      {"a folder", dir.path().string() + "/", "Access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    display.input = c.path;
    try {
      engine.ConvertAndPack();
      ADD_FAILURE() << "no error";
    } catch (const platform::IoError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  EXPECT_FALSE(test::Exists(readOnly + ".header"));  // no side file is created
  EXPECT_TRUE(packer.packed.empty());
}

TEST_F(ConversionTest, InputHeldByAnotherOpenerIsAccessDenied) {
  test::WriteBytes(input(), test::PatternBitmap24(2, 2));
  platform::ByteFile holder;
  holder.OpenExisting(input());
  display.input = input();
  try {
    engine.ConvertAndPack();
    ADD_FAILURE() << "no error";
  } catch (const platform::IoError& e) {
    EXPECT_STREQ(e.what(), "Access denied");
  }
}

TEST_F(ConversionTest, FailedWriteIsReportedWithItsCodeAndFilesAreReleased) {
  test::WriteBytes(input(), test::PatternBitmap24(64, 64));
  display.input = input();
  // p0 hands its rows to the plane file; p1hor makes its residuals in the file's own room.
  for (const char* name : {"p0", "p1hor"}) {
    SCOPED_TRACE(name);
    state->PredNo = static_cast<std::uint8_t>(PredictorByName(name)->number);
    // In a child whose files may not grow past 4 KiB: the plane file's first block fails.
    const std::string answer = test::InChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{4096, 4096};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("SKIP: no file size limit");
      std::string error;
      try {
        engine.ConvertAndPack();
      } catch (const platform::IoError& e) {
        error = e.what();
      }
      // The run released its files: the input can be held again at once.
      platform::ByteFile again;
      again.OpenExisting(input());
      return error + "|" + std::to_string(packer.packed.size());
    });
    if (answer.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, "Unknown Run-Time error : 223|0");  // a file too large, never packed
    EXPECT_TRUE(test::Exists(input() + ".header"));
  }
}

TEST_F(ConversionTest, PredictorAboveNineteenWritesNoResiduals) {
  const Bytes image = test::PatternBitmap24(3, 2);
  Run(image, 200);
  // Only the padding reaches plane 1.
  EXPECT_EQ(Side("1"), (Bytes{image[54 + 9], image[55 + 9], image[56 + 9], image[54 + 21],
                              image[55 + 21], image[56 + 21]}));
}

}  // namespace
}  // namespace ravek
