// SPDX-License-Identifier: MIT
// The table of coders, the entropy figures and the measuring rules every coder goes through:
// side files read once, round trips compared before a size counts.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "engine/predictors.hpp"
#include "engine/working_state.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::coders {
namespace {

using imaging::Image;
using imaging::PixelKind;

TEST(CoderTable, EveryRowHasWhatItsKindNeeds) {
  std::set<std::string_view> names, extensions;
  for (const Coder& c : Coders()) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_TRUE(names.insert(c.name).second) << "duplicate name";
    EXPECT_EQ(CoderByName(c.name), &c);
    EXPECT_FALSE(c.settings.empty());
    switch (c.kind) {
      case CoderKind::Archive:
        // What 7za's command line needs; no two formats ever update one archive.
        ASSERT_NE(c.format, nullptr);
        EXPECT_FALSE(c.format->switches[0].empty());
        EXPECT_TRUE(extensions.insert(c.format->extension).second) << "shared archive";
        EXPECT_EQ(c.command.rfind("7za a " + std::string(c.format->switches[0]), 0), 0u);
        EXPECT_EQ(c.version, nullptr);
        break;
      case CoderKind::Stream:
        EXPECT_TRUE(c.compress && c.decompress && c.version);
        EXPECT_NE(c.command.find("FILE"), std::string_view::npos);
        break;
      case CoderKind::Image:
        EXPECT_TRUE(c.encode && c.decode && c.version);
        break;
      case CoderKind::Entropy: {
        const auto rows = EntropyRows();
        EXPECT_NE(std::find(rows.begin(), rows.end(), &c), rows.end());
        EXPECT_TRUE(c.version);
        break;
      }
    }
  }
  for (const char* name : {"7z", "zip", "xz", "zstd", "brotli", "bzip2", "png", "jpegls", "webp",
                           "jxl", "jxl-e9", "j2k"}) {
    EXPECT_NE(CoderByName(name), nullptr) << name;
  }
  EXPECT_EQ(CoderByName("7Z"), nullptr);
  EXPECT_EQ(CoderByName(""), nullptr);
}

// "name:N" is a row of the same functions at level N, with its level in its words and its
// command; a level outside the row's range, or on a row without levels, is no row.
TEST(CoderTable, LevelsAreRowsOfTheSameFunctions) {
  for (const Coder& c : Coders()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.settings.find('{'), std::string::npos);
    EXPECT_EQ(c.command.find('{'), std::string::npos);
    if (c.maxLevel < c.minLevel) {
      EXPECT_EQ(CoderByName(c.name + ":1"), nullptr);
      continue;
    }
    const Coder* low = CoderByName(c.name + ":" + std::to_string(c.minLevel));
    ASSERT_NE(low, nullptr);
    EXPECT_EQ(low, CoderByName(low->name));  // made once
    EXPECT_EQ(low->level, c.minLevel);
    EXPECT_EQ(low->compress, c.compress);
    EXPECT_EQ(low->encode, c.encode);
    EXPECT_NE(low->settings.find(std::to_string(c.minLevel)), std::string::npos) << low->settings;
    EXPECT_EQ(CoderByName(c.name + ":" + std::to_string(c.maxLevel + 1)), nullptr);
    if (c.kind == CoderKind::Image) {
      const Image image{5, 3, PixelKind::Rgb, {}, test::Bytes(45, 9)};
      EXPECT_GT(MeasureImage(*low, image).bytes, 0);
    }
  }
  EXPECT_EQ(CoderByName("zstd:"), nullptr);
  EXPECT_EQ(CoderByName("zstd:x"), nullptr);
  EXPECT_EQ(CoderByName("zstd:3e"), nullptr);  // zstd has no extreme variant
}

TEST(CoderTable, VersionsAreTheLibrariesOwnNumbers) {
  // Packed numbers (brotli, webp, jxl) unpacked, dated ones (bzip2) cut to the number.
  const std::regex version(R"(\d+\.\d+\.\d+)");
  for (const Coder& c : Coders()) {
    if (c.version && c.kind != CoderKind::Entropy) {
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
  const test::Bytes a(8, 1), b(8, 2), c{1, 2}, d{0, 0, 0, 0, 1, 1, 2, 3};
  const ByteSpan files[] = {a, b};
  EXPECT_EQ(IdealBytes(std::span<const ByteSpan>(files)), 0);
  const ByteSpan mixed[] = {c, d};
  EXPECT_NEAR(IdealBytes(std::span<const ByteSpan>(mixed)), 2.0 / 8 + 8 * 1.75 / 8, 1e-12);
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
Bytes LastByteFlipped(const Coder& row, ByteSpan stream, std::size_t size) {
  Bytes out = Bzip2Decompress(row, stream, size);
  out.back() ^= 1;
  return out;
}
Image OnePixelChanged(const Coder& row, ByteSpan stream) {
  Image image = CoderByName("png")->decode(row, stream);
  image.samples[4] ^= 1;
  return image;
}

TEST(RoundTripCheck, MeasuringABrokenCoderThrows) {
  const Coder brokenStream{.name = "broken",
                           .kind = CoderKind::Stream,
                           .settings = "bzip2, one decoded byte flipped",
                           .level = 9,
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
                          .encode = CoderByName("png")->encode,
                          .decode = OnePixelChanged};
  const Image image{2, 2, PixelKind::Rgb, {}, test::Bytes(12, 100)};
  EXPECT_THROW(MeasureImage(brokenCodec, image), CoderError);
  // The kinds are not interchangeable.
  EXPECT_THROW(MeasureStream(*CoderByName("png"), data), CoderError);
  EXPECT_THROW(MeasureImage(*CoderByName("zstd"), image), CoderError);
  EXPECT_THROW(MeasureStream(*CoderByName("7z"), data), CoderError);
}

// ---- What a run hands the coders: the side files' bytes, in memory

// Every predictor on a 24-bit and an 8-bit bitmap: the planes in memory are the side files
// byte for byte, and the streams are the header and one per channel, empty ones included, or
// the choice plane too where that is more.
TEST(RunStreams, AreTheSideFilesBytesForByte) {
  test::TempDir dir;
  for (const auto& bitmap : {test::PatternBitmap24(13, 9), test::PatternBitmap8(11, 7)}) {
    const std::string input = dir / "image.bmp";
    test::WriteBytes(input, bitmap);
    const int channels = bitmap[28] == 24 ? 3 : 1;
    const auto state = std::make_unique<WorkingState>();
    ConversionEngine engine(*state);
    SideFiles files(*state);
    PlanesInMemory planes;
    BothSinks both(files, planes);
    for (const Predictor& p : Predictors()) {
      SCOPED_TRACE(std::string(p.name) + " on " + std::to_string(8 * channels) + " bits");
      state->PredNo = static_cast<std::uint8_t>(p.number);
      engine.Convert(input, both);
      const auto streams = RunStreams(planes);
      const int count = p.eightBit || channels == 3 ? PlaneCount(p, channels) : 1;
      ASSERT_EQ(streams.size(), static_cast<std::size_t>(1 + count));
      EXPECT_TRUE(std::ranges::equal(streams[0], test::ReadBytes(HeaderFileName(input))));
      for (int c = 1; c <= count; ++c) {
        EXPECT_TRUE(std::ranges::equal(streams[static_cast<std::size_t>(c)],
                                       test::ReadBytes(PlaneFileName(input, c))))
            << "plane " << c;
      }
    }
  }
}

// A row that chooses predictors row by row pays for its choices in every figure: on an 8-bit
// image too its run has a second plane, a byte a row, and the streams and the ideal size take
// it in.
TEST(RunStreams, CarryTheChoicePlane) {
  test::TempDir dir;
  // 1024 + 9 x 12 bytes: rows of 12 bytes, the last one of 4.
  const test::Bytes bitmap = test::PatternBitmap8(12, 9);
  test::WriteBytes(dir / "image.bmp", bitmap);
  const auto state = std::make_unique<WorkingState>();
  ConversionEngine engine(*state);
  PlanesInMemory planes;
  state->PredNo = static_cast<std::uint8_t>(PredictorByName("png-adaptive")->number);
  ASSERT_EQ(engine.Convert(dir / "image.bmp", planes), ravek::RunOutcome::Converted);
  const auto streams = RunStreams(planes);
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[1].size(), bitmap.size() - 54);
  ASSERT_EQ(streams[2].size(), (bitmap.size() - 54 + 11) / 12);
  EXPECT_TRUE(std::ranges::all_of(streams[2], [](std::uint8_t choice) { return choice < 5; }));
  EXPECT_EQ(streams[2].data(), planes.planes[1].data());
  EXPECT_DOUBLE_EQ(IdealBytes(streams),
                   IdealBytes(streams[0]) + IdealBytes(streams[1]) + IdealBytes(streams[2]));
}

// An interleaved predictor leaves planes 2 and 3 of a 24-bit image empty: each still counts as
// an empty stream, as the command-line tool compresses an empty file.
TEST(RunStreams, EmptyPlanesCountAsTheStreamAToolWritesForAnEmptyFile) {
  test::TempDir dir;
  test::WriteBytes(dir / "image.bmp", test::PatternBitmap24(13, 9));
  const auto state = std::make_unique<WorkingState>();
  ConversionEngine engine(*state);
  PlanesInMemory planes;
  state->PredNo = 2;
  engine.Convert(dir / "image.bmp", planes);
  const auto streams = RunStreams(planes);
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_TRUE(streams[2].empty() && streams[3].empty());
  const Coder& bzip2 = *CoderByName("bzip2");
  const std::int64_t empty = MeasureStream(bzip2, {}).bytes;
  EXPECT_GT(empty, 0);
  EXPECT_EQ(
      MeasureStreams(bzip2, streams).bytes,
      MeasureStream(bzip2, streams[0]).bytes + MeasureStream(bzip2, streams[1]).bytes + 2 * empty);
}

}  // namespace
}  // namespace ravek::coders
