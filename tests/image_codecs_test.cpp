// SPDX-License-Identifier: MIT
// The lossless image codecs: round trips over a small table of pictures (grey, palettes of
// 2, 5 and 256 colours, RGB, odd sizes down to 1 x 1), the form each codec stores, the
// pictures they refuse, and real photographs.
#include "coders/image_codecs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "coders/coder_table.hpp"
#include "coders/measure.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::coders {
namespace {

using imaging::Image;
using imaging::PixelKind;

// A gradient with some noise, so that the codecs have something to predict and something
// they cannot.
Image Picture(std::uint32_t width, std::uint32_t height, PixelKind kind, std::size_t colours = 0) {
  Image image{width, height, kind, {}, {}};
  for (std::size_t i = 0; i < colours; ++i) {
    image.palette.push_back({static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(255 - i),
                             static_cast<std::uint8_t>(i * i)});
  }
  std::uint32_t state = width * 31 + height;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::size_t i = 0; i < image.RowSamples(); ++i) {
      state = state * 1103515245u + 12345u;
      const unsigned value = static_cast<unsigned>(i * 3 + y * 5) + ((state >> 24) & 7);
      image.samples.push_back(static_cast<std::uint8_t>(colours ? value % colours : value & 0xFF));
    }
  }
  return image;
}

struct Case {
  const char* what;
  Image image;
};

std::vector<Case> Pictures() {
  return {{"grey 8 x 6", Picture(8, 6, PixelKind::Grey)},
          {"grey 1 x 1", Picture(1, 1, PixelKind::Grey)},
          {"2 colours 7 x 5", Picture(7, 5, PixelKind::Indexed, 2)},
          {"5 colours 9 x 4", Picture(9, 4, PixelKind::Indexed, 5)},
          {"256 colours 17 x 16", Picture(17, 16, PixelKind::Indexed, 256)},
          {"RGB 7 x 5", Picture(7, 5, PixelKind::Rgb)},
          {"RGB 1 x 1", Picture(1, 1, PixelKind::Rgb)},
          {"RGB 40 x 33", Picture(40, 33, PixelKind::Rgb)}};
}

std::vector<std::string> ImageCodecNames() {
  std::vector<std::string> names;
  for (const Coder& c : Coders()) {
    if (c.kind == CoderKind::Image) names.emplace_back(c.name);
  }
  return names;
}

// The form each codec stores, as image_codecs.hpp lists it.
PixelKind Stored(std::string_view codec, PixelKind kind) {
  if (codec == "png") return kind;
  if (codec == "webp") return PixelKind::Rgb;
  return kind == PixelKind::Indexed ? PixelKind::Rgb : kind;
}

class ImageCodecTest : public ::testing::TestWithParam<std::string> {
 protected:
  const Coder& codec = *CoderByName(GetParam());
};

TEST_P(ImageCodecTest, RoundTripsEveryPictureWithTheSameBytesEachTime) {
  for (const Case& c : Pictures()) {
    SCOPED_TRACE(c.what);
    const Bytes stream = codec.encode(c.image);
    EXPECT_GT(stream.size(), 0u);
    EXPECT_TRUE(codec.encode(c.image) == stream) << "a second run wrote other bytes";
    // Exactly the stored form, samples and palette: more than the same colours.
    const Image back = codec.decode(stream);
    const PixelKind kind = Stored(codec.name, c.image.kind);
    EXPECT_EQ(back.kind, kind);
    EXPECT_TRUE(back == (kind == c.image.kind ? c.image : ToRgb(c.image)));
  }
}

TEST_P(ImageCodecTest, RefusesPicturesItCannotTake) {
  Image noPixels{0, 3, PixelKind::Rgb, {}, {}};
  Image shortSamples = Picture(4, 4, PixelKind::Rgb);
  shortSamples.samples.pop_back();
  Image indexOutside = Picture(4, 4, PixelKind::Indexed, 5);
  indexOutside.samples[6] = 5;
  Image noPalette = Picture(4, 4, PixelKind::Indexed, 5);
  noPalette.palette.clear();
  const Case cases[] = {{"no pixels", noPixels},
                        {"a sample short", shortSamples},
                        {"an index outside the palette", indexOutside},
                        {"no palette", noPalette}};
  for (const Case& c : cases) {
    try {
      codec.encode(c.image);
      ADD_FAILURE() << c.what;
    } catch (const CoderError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string(codec.name) + ": ", 0), 0u) << e.what();
    }
  }
}

TEST_P(ImageCodecTest, DamagedStreamsAreErrors) {
  const Image image = Picture(40, 33, PixelKind::Rgb);
  const Bytes stream = codec.encode(image);
  const auto givesBack = [&](ByteSpan s) {
    try {
      CheckSameImage(codec.name, image, codec.decode(s));
      return true;
    } catch (const CoderError&) {
      return false;
    }
  };
  EXPECT_TRUE(givesBack(stream));
  Bytes damaged = stream;
  damaged[damaged.size() / 2] ^= 0x10;
  EXPECT_FALSE(givesBack(damaged)) << "one bit changed";
  // Cut after the header: CharLS 2.4 takes seconds to reject a stream cut inside its scan.
  EXPECT_FALSE(givesBack(ByteSpan(stream).first(16))) << "cut";
  EXPECT_FALSE(givesBack({})) << "empty";
}

INSTANTIATE_TEST_SUITE_P(Coders, ImageCodecTest, ::testing::ValuesIn(ImageCodecNames()),
                         [](const auto& param) {
                           std::string name = param.param;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Noise: samples (or indices into a palette of 256 random colours) that no codec predicts.
Image Noise(std::uint32_t width, std::uint32_t height, PixelKind kind) {
  std::mt19937 random(width * 7919u + height);
  const auto next = [&random] { return static_cast<std::uint8_t>(random() >> 24); };
  Image image{width, height, kind, {}, {}};
  if (kind == PixelKind::Indexed) {
    for (int i = 0; i < 256; ++i) image.palette.push_back({next(), next(), next()});
  }
  image.samples.resize(image.RowSamples() * height);
  for (std::uint8_t& sample : image.samples) sample = next();
  return image;
}

struct Colour {
  const char* name;
  std::array<std::uint8_t, 3> rgb;
};
constexpr Colour kColours[] = {
    {"black", {0, 0, 0}},         {"white", {255, 255, 255}}, {"red", {255, 0, 0}},
    {"green", {0, 255, 0}},       {"blue", {0, 0, 255}},      {"grey 128", {128, 128, 128}},
    {"90 195 23", {90, 195, 23}},  // once drawn at random
};

// One colour all over: grey pictures take the mean of its levels, palette pictures hold it as
// their only entry.
Image Uniform(std::uint32_t width, std::uint32_t height, PixelKind kind, const Colour& colour) {
  Image image{width, height, kind, {}, {}};
  const auto [r, g, b] = colour.rgb;
  if (kind == PixelKind::Indexed) image.palette.push_back(colour.rgb);
  const std::size_t pixels = std::size_t{width} * height;
  for (std::size_t i = 0; i < pixels; ++i) {
    if (kind == PixelKind::Rgb) {
      image.samples.insert(image.samples.end(), {r, g, b});
    } else {
      image.samples.push_back(kind == PixelKind::Grey ? static_cast<std::uint8_t>((r + g + b) / 3)
                                                      : std::uint8_t{0});
    }
  }
  return image;
}

// Noise does not compress: its JPEG-LS stream is longer than its samples, which a buffer of
// one byte a sample (CharLS's own estimate) cannot hold.
TEST(ImageCodecs, JpeglsCodesNoiseLongerThanItsSamples) {
  for (const PixelKind kind : {PixelKind::Grey, PixelKind::Rgb}) {
    const Image noise = Noise(256, 256, kind);
    const Figure figure = MeasureImage(*CoderByName("jpegls"), noise);
    EXPECT_GT(figure.bytes, static_cast<std::int64_t>(noise.samples.size() + 1024));
  }
}

// The lab records a CoderLimit as skipped, with its text as the reason.
TEST(ImageCodecs, WebpGivesItsFormatLimitPast16383PixelsASide) {
  const Coder& webp = *CoderByName("webp");
  // One colour: a limit is of size, and WebP's strongest search takes seconds on long lines
  // (1 x 16383 the longest, so the boundary is tried across only).
  const Colour& red = kColours[2];
  EXPECT_GT(MeasureImage(webp, Uniform(16383, 1, PixelKind::Rgb, red)).bytes, 0);
  for (const auto& [width, height, reason] :
       {std::tuple{16384u, 1u, "webp: at most 16383 pixels wide (the format's limit)"},
        {1u, 16384u, "webp: at most 16383 pixels high (the format's limit)"}}) {
    try {
      webp.encode(Uniform(width, height, PixelKind::Rgb, red));
      ADD_FAILURE() << width << " x " << height << " encoded";
    } catch (const CoderLimit& e) {
      EXPECT_STREQ(e.what(), reason);
    }
  }
}

// libpng stops at 1,000,000 pixels a side unless told otherwise; PNG holds 2^31 - 1.
TEST(ImageCodecs, PngTakesLinesLongerThanLibpngsDefaultGuard) {
  const Coder& png = *CoderByName("png");
  EXPECT_GT(MeasureImage(png, Noise(1000001, 1, PixelKind::Grey)).bytes, 0);
  EXPECT_GT(MeasureImage(png, Noise(1, 1000001, PixelKind::Grey)).bytes, 0);
}

// A window of a photograph, large enough for real statistics and small enough for the
// slowest settings.
Image Crop(const Image& image, std::uint32_t width, std::uint32_t height) {
  Image crop{width, height, image.kind, image.palette, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    crop.samples.insert(crop.samples.end(), image.Row(y), image.Row(y) + crop.RowSamples());
  }
  return crop;
}

TEST(ImageCodecs, PhotographsRoundTripSmallerThanTheirSamples) {
  const auto folder = std::filesystem::path(RAVEK_SOURCE_DIR) / "../shared/testdata/photos";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no photographs at " << folder;
  for (const char* name : {"coffee.png", "coins.png"}) {
    const Image photo = Crop(PngDecode(test::ReadBytes((folder / name).string())), 160, 120);
    for (const std::string& codec : ImageCodecNames()) {
      SCOPED_TRACE(std::string(name) + " " + codec);
      const Figure figure = MeasureImage(*CoderByName(codec), photo);
      EXPECT_LT(figure.bytes, static_cast<std::int64_t>(photo.samples.size()));
    }
  }
}

}  // namespace
}  // namespace ravek::coders
