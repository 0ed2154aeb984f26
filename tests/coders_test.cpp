// SPDX-License-Identifier: MIT
// The table of coders, the entropy figures and the measuring rules every coder goes through:
// side files read once, round trips compared before a size counts.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>
#include <set>

#include "coders/coder_table.hpp"
#include "coders/entropy.hpp"
#include "coders/image_codecs.hpp"
#include "coders/measure.hpp"
#include "coders/stream_coders.hpp"
#include "engine/conversion.hpp"
#include "engine/working_state.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::coders {
namespace {

using imaging::Image;
using imaging::PixelKind;

TEST(CoderTable, EveryRowHasWhatItsKindNeeds) {
  std::set<std::string_view> names;
  for (const Coder& c : Coders()) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_TRUE(names.insert(c.name).second) << "duplicate name";
    EXPECT_EQ(CoderByName(c.name), &c);
    EXPECT_FALSE(c.settings.empty());
    switch (c.kind) {
      case CoderKind::Archive:
        // What 7za's command line needs, for the formats the window already offers.
        EXPECT_EQ(c.arcSwitch, "-t" + std::string(c.name));
        EXPECT_EQ(c.arcExt, "." + std::string(c.name));
        EXPECT_EQ(c.version, nullptr);
        break;
      case CoderKind::Stream:
        EXPECT_TRUE(c.compress && c.decompress && c.version);
        EXPECT_NE(c.command.find("FILE"), std::string_view::npos);
        break;
      case CoderKind::Image:
        EXPECT_TRUE(c.encode && c.decode && c.version);
        break;
    }
  }
  for (const char* name : {"7z", "zip", "xz", "zstd", "brotli", "bzip2", "png", "jpegls", "webp",
                           "jxl", "jxl-e9", "j2k"}) {
    EXPECT_NE(CoderByName(name), nullptr) << name;
  }
  EXPECT_EQ(CoderByName("7Z"), nullptr);
  EXPECT_EQ(CoderByName(""), nullptr);
}

TEST(CoderTable, VersionsAreTheLibrariesOwnNumbers) {
  // Packed numbers (brotli, webp, jxl) unpacked, dated ones (bzip2) cut to the number.
  const std::regex version(R"(\d+\.\d+\.\d+)");
  for (const Coder& c : Coders()) {
    if (c.version) {
      EXPECT_TRUE(std::regex_match(c.version(), version)) << c.name << " " << c.version();
    }
  }
}

TEST(Entropy, BitsPerByteAndIdealSize) {
  struct Case {
    const char* what;
    test::Bytes data;
    double bits;
  };
  test::Bytes all(1024);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  const Case cases[] = {
      {"no bytes", {}, 0},
      {"one value", test::Bytes(1000, 'a'), 0},
      {"every value equally often", all, 8},
      {"two values equally often", {1, 2, 2, 1, 1, 2}, 1},
      // -(2/3 log2 2/3 + 1/3 log2 1/3)
      {"a a b", {'a', 'a', 'b'}, std::log2(3.0) - 2.0 / 3.0},
      {"four values, p = 1/2 1/4 1/8 1/8", {0, 0, 0, 0, 1, 1, 2, 3}, 1.75},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(EntropyBitsPerByte(c.data), c.bits, 1e-12) << c.what;
    EXPECT_NEAR(IdealBytes(c.data), static_cast<double>(c.data.size()) * c.bits / 8, 1e-9)
        << c.what;
  }
  // Over several files each counts with its own frequencies: two one-value files cost
  // nothing, though together they would cost a bit a byte.
  const SideFile files[] = {{"a", test::Bytes(8, 1)}, {"b", test::Bytes(8, 2)}};
  EXPECT_EQ(IdealBytes(files), 0);
  const SideFile mixed[] = {{"a", {1, 2}}, {"b", {0, 0, 0, 0, 1, 1, 2, 3}}};
  EXPECT_NEAR(IdealBytes(mixed), 2.0 / 8 + 8 * 1.75 / 8, 1e-12);
}

// ---- Round trips that fail must be errors, never figures

TEST(RoundTripCheck, NamesTheFirstDifference) {
  const test::Bytes in{1, 2, 3, 4};
  EXPECT_NO_THROW(CheckSameBytes("x", in, in));
  struct Case {
    test::Bytes decoded;
    const char* text;
  };
  const Case cases[] = {{{1, 2, 9, 4}, "x: decoded byte 2 is 9 instead of 3"},
                        {{1, 2, 3}, "x: decoded 3 bytes instead of 4"},
                        {{1, 2, 3, 4, 0}, "x: decoded 5 bytes instead of 4"},
                        {{}, "x: decoded 0 bytes instead of 4"}};
  for (const auto& c : cases) {
    try {
      CheckSameBytes("x", in, c.decoded);
      ADD_FAILURE() << c.text;
    } catch (const CoderError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(RoundTripCheck, ComparesColoursWhateverTheCodecStores) {
  const Image indexed{3, 1, PixelKind::Indexed, {{0, 0, 0}, {10, 20, 30}}, {1, 0, 1}};
  Image grey{3, 1, PixelKind::Grey, {}, {5, 5, 5}};
  EXPECT_NO_THROW(CheckSameImage("x", indexed, ToRgb(indexed)));
  EXPECT_NO_THROW(CheckSameImage("x", ToRgb(grey), grey));

  struct Case {
    Image decoded;
    const char* text;
  };
  Image wrongColour = ToRgb(indexed);
  wrongColour.samples[5] = 31;
  Image badIndex = indexed;
  badIndex.samples[1] = 7;
  const Case cases[] = {
      {wrongColour, "x: decoded pixel (1, 0) is 0 0 31 instead of 0 0 0"},
      {badIndex, "x: decoded pixel (1, 0) is an index outside the palette instead of 0 0 0"},
      {Image{1, 3, PixelKind::Indexed, indexed.palette, {1, 0, 1}},
       "x: decoded a 1 x 3 image instead of 3 x 1"},
      {Image{3, 1, PixelKind::Rgb, {}, {1, 2, 3}},
       "x: the decoded image holds 3 samples for 3 x 1 pixels"},
  };
  for (const auto& c : cases) {
    try {
      CheckSameImage("x", indexed, c.decoded);
      ADD_FAILURE() << c.text;
    } catch (const CoderError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// Rows whose decoders lose something: the measurement must refuse them.
Bytes LastByteFlipped(ByteSpan stream, std::size_t size) {
  Bytes out = Bzip2Decompress(stream, size);
  out.back() ^= 1;
  return out;
}
Image OnePixelChanged(ByteSpan stream) {
  Image image = PngDecode(stream);
  image.samples[4] ^= 1;
  return image;
}

TEST(RoundTripCheck, MeasuringABrokenCoderThrows) {
  const Coder brokenStream{.name = "broken",
                           .kind = CoderKind::Stream,
                           .settings = "bzip2, one decoded byte flipped",
                           .compress = Bzip2Compress,
                           .decompress = LastByteFlipped};
  const test::Bytes data(100, 7);
  EXPECT_THROW(
      {
        try {
          MeasureStream(brokenStream, data);
        } catch (const CoderError& e) {
          EXPECT_STREQ(e.what(), "broken: decoded byte 99 is 6 instead of 7");
          throw;
        }
      },
      CoderError);

  const Coder brokenCodec{.name = "broken",
                          .kind = CoderKind::Image,
                          .settings = "png, one decoded sample changed",
                          .encode = PngEncode,
                          .decode = OnePixelChanged};
  const Image image{2, 2, PixelKind::Rgb, {}, test::Bytes(12, 100)};
  EXPECT_THROW(MeasureImage(brokenCodec, image), CoderError);
  // The kinds are not interchangeable.
  EXPECT_THROW(MeasureStream(*CoderByName("png"), data), CoderError);
  EXPECT_THROW(MeasureImage(*CoderByName("zstd"), image), CoderError);
  EXPECT_THROW(MeasureStream(*CoderByName("7z"), data), CoderError);
}

// ---- Side files: what a conversion run leaves, read once

class SideFilesTest : public ::testing::Test {
 protected:
  // A conversion run without the packing step, which would delete the side files.
  void Run(const test::Bytes& bitmap, unsigned predNo) {
    input = dir / "image.bmp";
    test::WriteBytes(input, bitmap);
    display.input = input;
    state->PredNo = static_cast<std::uint8_t>(predNo);
    ConversionEngine(*state, display, packer).ConvertAndPack();
  }

  test::TempDir dir;
  std::string input;
  std::unique_ptr<WorkingState> state = std::make_unique<WorkingState>();
  test::RecordingDisplay display;
  test::CountingPacker packer;
};

TEST_F(SideFilesTest, HeaderAndPlanesThatExistInOrder) {
  Run(test::PatternBitmap24(13, 9), 12);  // planes 1 to 3 hold data
  auto files = ReadSideFiles(input);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].path, HeaderFileName(input));
  for (int plane = 1; plane <= 3; ++plane) {
    EXPECT_EQ(files[plane].path, PlaneFileName(input, plane));
    EXPECT_EQ(files[plane].bytes, test::ReadBytes(PlaneFileName(input, plane)));
  }
  EXPECT_EQ(files[0].bytes, test::ReadBytes(HeaderFileName(input)));

  // Predictors 0 to 9 leave planes 2 and 3 empty: each still counts as an empty stream, as
  // the command-line tool compresses an empty file.
  Run(test::PatternBitmap24(13, 9), 2);
  files = ReadSideFiles(input);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_TRUE(files[2].bytes.empty() && files[3].bytes.empty());
  const Coder& bzip2 = *CoderByName("bzip2");
  const std::int64_t empty = MeasureStream(bzip2, {}).bytes;
  EXPECT_GT(empty, 0);
  EXPECT_EQ(MeasureSideFiles(bzip2, files).bytes, MeasureStream(bzip2, files[0].bytes).bytes +
                                                      MeasureStream(bzip2, files[1].bytes).bytes +
                                                      2 * empty);
}

TEST_F(SideFilesTest, MissingPlanesOfAnEightBitImageCountNothing) {
  Run(test::PatternBitmap8(11, 7), 1);
  const auto files = ReadSideFiles(input);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, HeaderFileName(input));
  EXPECT_EQ(files[1].path, PlaneFileName(input, 1));
  const Coder& zstd = *CoderByName("zstd");
  EXPECT_EQ(MeasureSideFiles(zstd, files).bytes,
            MeasureStream(zstd, files[0].bytes).bytes + MeasureStream(zstd, files[1].bytes).bytes);
  EXPECT_TRUE(ReadSideFiles(dir / "never-converted.bmp").empty());
}

}  // namespace
}  // namespace ravek::coders
