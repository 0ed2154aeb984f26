// SPDX-License-Identifier: MIT
// Pictures of 16-bit samples: what the readers keep of them (files built here byte by byte, and
// the real 16-bit pictures in the shared test data), the image codecs' round trips at the bits
// the samples use, their limits, and their figures beside the codecs' own tools.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "coders/coder_table.hpp"
#include "coders/image_codecs.hpp"
#include "coders/measure.hpp"
#include "imaging/input.hpp"
#include "imaging/wide_samples.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::coders {
namespace {

namespace fs = std::filesystem;
using imaging::Image;
using imaging::PixelKind;
using test::Bytes;
using Values = std::vector<std::uint16_t>;

// ---- Files built byte by byte, without the libraries the readers use ----

void Put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Chunk(Bytes& png, const char* type, const Bytes& data) {
  Put32(png, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  Put32(png, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A 16-bit PNG of `stored` (the file's samples, alpha included, row by row), unfiltered, with an
// sBIT chunk of `sbit` when given; Adam7-interlaced when asked.
Bytes HandPng(std::uint32_t w, std::uint32_t h, int colourType, const Values& stored,
              const Bytes& sbit = {}, bool interlaced = false) {
  const int channels = colourType == 0 ? 1 : colourType == 4 ? 2 : colourType == 2 ? 3 : 4;
  Bytes raw;
  const auto row = [&](std::uint32_t y, std::uint32_t x0, std::uint32_t dx) {
    if (x0 >= w) return;
    raw.push_back(0);  // filter: none
    for (std::uint32_t x = x0; x < w; x += dx) {
      for (int c = 0; c < channels; ++c) {
        const std::uint16_t v = stored[(std::size_t{y} * w + x) * channels + c];
        raw.push_back(static_cast<std::uint8_t>(v >> 8));
        raw.push_back(static_cast<std::uint8_t>(v));
      }
    }
  };
  if (interlaced) {
    constexpr std::array<std::array<std::uint32_t, 4>, 7> kPasses = {{{0, 0, 8, 8},
                                                                      {4, 0, 8, 8},
                                                                      {0, 4, 4, 8},
                                                                      {2, 0, 4, 4},
                                                                      {0, 2, 2, 4},
                                                                      {1, 0, 2, 2},
                                                                      {0, 1, 1, 2}}};
    for (const auto& [x0, y0, dx, dy] : kPasses) {
      for (std::uint32_t y = y0; y < h; y += dy) row(y, x0, dx);
    }
  } else {
    for (std::uint32_t y = 0; y < h; ++y) row(y, 0, 1);
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(size);
  EXPECT_EQ(compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
  packed.resize(size);

  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  Put32(header, w);
  Put32(header, h);
  header.insert(header.end(), {16, static_cast<std::uint8_t>(colourType), 0, 0,
                               static_cast<std::uint8_t>(interlaced ? 1 : 0)});
  Chunk(png, "IHDR", header);
  if (!sbit.empty()) Chunk(png, "sBIT", sbit);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", {});
  return png;
}

// An uncompressed little-endian TIFF of one strip of 16-bit grey samples.
Bytes HandTiff(std::uint32_t w, std::uint32_t h, std::uint16_t photometric, const Values& values) {
  Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const auto put = [&tiff](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) tiff.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const std::array<std::array<std::uint32_t, 3>, 9> tags = {{
      {256, 4, w},                   // width (type LONG)
      {257, 4, h},                   // height
      {258, 3, 16},                  // bits a sample (SHORT)
      {259, 3, 1},                   // no compression
      {262, 3, photometric},         //
      {273, 4, 8 + 2 + 9 * 12 + 4},  // the strip, right after the directory
      {277, 3, 1},                   // samples a pixel
      {278, 4, h},                   // rows a strip
      {279, 4, 2 * w * h},           // the strip's bytes
  }};
  put(static_cast<std::uint32_t>(tags.size()), 2);
  for (const auto& [tag, type, value] : tags) {
    put(tag, 2);
    put(type, 2);
    put(1, 4);
    put(value, 4);
  }
  put(0, 4);  // no further directory
  for (const std::uint16_t v : values) put(v, 2);
  return tiff;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A binary PGM or PPM of 16-bit samples.
Bytes HandPnm(char form, std::uint32_t w, std::uint32_t h, std::uint32_t maxval,
              const Values& values) {
  Bytes pnm = Text(std::string("P") + form + "\n" + std::to_string(w) + " " + std::to_string(h) +
                   "\n" + std::to_string(maxval) + "\n");
  for (const std::uint16_t v : values)
    pnm.insert(pnm.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
  return pnm;
}

// What each sample of a 16-bit file becomes in `samples`: the readers' rules from before they
// kept the samples whole (a PNM's rounded to 0..65535 first).
std::vector<std::uint8_t> Eight(const Values& values, const std::function<int(int)>& rule) {
  std::vector<std::uint8_t> out;
  for (const std::uint16_t v : values) out.push_back(static_cast<std::uint8_t>(rule(v)));
  return out;
}

Values Each(const Values& values, const std::function<int(int)>& rule) {
  Values out;
  for (const std::uint16_t v : values) out.push_back(static_cast<std::uint16_t>(rule(v)));
  return out;
}

struct ReaderCase {
  const char* name;
  Bytes file;
  PixelKind kind;
  int bits;
  int significantBits;
  Values wide;  // empty for an 8-bit picture
  std::vector<std::uint8_t> samples;
};

TEST(WideInput, ReadersKeepSixteenBitSamplesAsThePictureMeansThem) {
  // 2 x 2 pixels; every value distinct in both bytes.
  const Values grey = {0x0000, 0x1234, 0xfedc, 0xffff};
  const Values twelve = {0x0000, 0x0abc, 0x0fff, 0x0001};
  const Values rgb = {0x0123, 0x0456, 0x0789, 0x0abc, 0x0def, 0x0fed,
                      0x0cba, 0x0987, 0x0654, 0x0321, 0x0000, 0x0fff};
  const auto high = [](int v) { return v >> 8; };
  const auto up4 = [](int v) { return v << 4; };
  const auto down4 = [](int v) { return v >> 4; };
  const auto scaled = [](int maxval) {
    return [maxval](int v) { return (v * 65535 + maxval / 2) / maxval >> 8; };
  };
  Values greyAlpha;  // the grey samples, each with an alpha of its own
  for (const std::uint16_t v : twelve)
    greyAlpha.insert(greyAlpha.end(), {Values::value_type(v << 4), 0x8000});
  Values many;  // 11 x 5 pixels of 12 bits: every pass of Adam7 has some
  for (std::uint32_t i = 0; i < 55; ++i)
    many.push_back(static_cast<std::uint16_t>(i * 2654435761u >> 20));
  const Values p1000 = {0, 999, 1000, 512};
  const Values p256 = {0, 1, 255, 256, 7, 128};
  const ReaderCase cases[] = {
      {"png grey, no sBIT", HandPng(2, 2, 0, grey), PixelKind::Grey, 16, 16, grey,
       Eight(grey, high)},
      {"png grey, sBIT 12", HandPng(2, 2, 0, Each(twelve, up4), {12}), PixelKind::Grey, 16, 12,
       twelve, Eight(Each(twelve, up4), high)},
      {"png grey, sBIT 12, low bits set", HandPng(2, 2, 0, grey, {12}), PixelKind::Grey, 16, 12,
       Each(grey, down4), Eight(grey, high)},
      {"png grey, sBIT 12, interlaced", HandPng(11, 5, 0, Each(many, up4), {12}, true),
       PixelKind::Grey, 16, 12, many, Eight(Each(many, up4), high)},
      {"png RGB, sBIT 10 12 9: the largest", HandPng(2, 2, 2, Each(rgb, up4), {10, 12, 9}),
       PixelKind::Rgb, 16, 12, rgb, Eight(Each(rgb, up4), high)},
      {"png grey and alpha, sBIT 12 16: alpha dropped", HandPng(2, 2, 4, greyAlpha, {12, 16}),
       PixelKind::Grey, 16, 12, twelve, Eight(Each(twelve, up4), high)},
      {"pnm maxval 65535", HandPnm('5', 2, 2, 65535, grey), PixelKind::Grey, 16, 16, grey,
       Eight(grey, high)},
      {"pnm maxval 4095", HandPnm('5', 2, 2, 4095, twelve), PixelKind::Grey, 16, 12, twelve,
       Eight(twelve, scaled(4095))},
      {"pnm maxval 256, RGB", HandPnm('6', 2, 1, 256, p256), PixelKind::Rgb, 16, 9, p256,
       Eight(p256, scaled(256))},
      {"pnm maxval 1000, text", Text("P2 2 2 1000 0 999\n1000 512\n"), PixelKind::Grey, 16, 10,
       p1000, Eight(p1000, scaled(1000))},
      {"pnm maxval 255: 8 bits", Text("P2 2 1 255 0 255"), PixelKind::Grey, 8, 8, {}, {0, 255}},
      {"tiff 16-bit grey", HandTiff(2, 2, 1, grey), PixelKind::Grey, 16, 16, grey,
       Eight(grey, high)},
      {"tiff 16-bit white is zero", HandTiff(2, 2, 0, grey), PixelKind::Grey, 16, 16,
       Each(grey, [](int v) { return 65535 - v; }),
       Eight(grey, [](int v) { return 255 - (v >> 8); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = imaging::DecodeImage(c.file).image;
    EXPECT_EQ(image.kind, c.kind);
    EXPECT_EQ(image.bits, c.bits);
    EXPECT_EQ(image.significantBits, c.significantBits);
    EXPECT_EQ(image.wide, c.wide);
    EXPECT_EQ(image.samples, c.samples);
    // The header the pixels mode counts: bits a sample and significant bits after the size.
    const Bytes header = imaging::SampleHeader(image);
    ASSERT_GE(header.size(), 11u);
    EXPECT_EQ(header[8], c.bits);
    EXPECT_EQ(header[9], c.significantBits);
    // The window's bitmap, and the picture the default mode's codecs take, stay 8-bit.
    const imaging::PreparedInput prepared = imaging::PrepareBitmap(c.file);
    EXPECT_EQ(prepared.picture, image.EightBit());
    EXPECT_EQ(prepared.bitmap, imaging::BitmapBytes(image.EightBit()));
  }
}

// The shared 16-bit pictures, with the largest sample their README states (the smallest is 0).
struct SixteenFile {
  const char* name;
  std::uint16_t most;
};
constexpr SixteenFile kSixteen[] = {{"ct-small.png", 2063},
                                    {"mr-small.png", 2018},
                                    {"nm-strip.png", 275},
                                    {"ct-head-a.png", 5807},
                                    {"ct-head-b.png", 3896}};

fs::path SixteenDir() { return fs::path(RAVEK_SOURCE_DIR) / "../shared/testdata/sixteen"; }

Image ReadSixteen(const char* name) {
  return imaging::DecodePng(test::ReadBytes((SixteenDir() / name).string())).image;
}

TEST(WideInput, TheSharedSixteenBitPicturesReadWhole) {
  if (!fs::is_directory(SixteenDir())) GTEST_SKIP() << "no 16-bit pictures at " << SixteenDir();
  for (const auto& [name, most] : kSixteen) {
    SCOPED_TRACE(name);
    const Image image = ReadSixteen(name);
    EXPECT_EQ(image.kind, PixelKind::Grey);
    EXPECT_EQ(image.bits, 16);
    EXPECT_EQ(image.significantBits, 16);  // they have no sBIT chunk
    ASSERT_EQ(image.wide.size(), image.samples.size());
    EXPECT_EQ(*std::min_element(image.wide.begin(), image.wide.end()), 0);
    EXPECT_EQ(*std::max_element(image.wide.begin(), image.wide.end()), most);
    EXPECT_EQ(image.samples, Eight(image.wide, [](int v) { return v >> 8; }));
  }
}

// ---- The codecs ----

// A gradient with noise, of samples within `significantBits`; `samples` as a 16-bit PNG of it
// gives them.
Image WidePicture(std::uint32_t w, std::uint32_t h, PixelKind kind, int significantBits) {
  Image image = Blank(w, h, kind, significantBits);
  std::mt19937 random(w * 31u + h + static_cast<unsigned>(significantBits));
  const std::uint32_t most = (1u << significantBits) - 1;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < image.Channels(); ++c) {
        const std::uint32_t v = (x * 977 + y * 613 + static_cast<unsigned>(c) * 4099) * most /
                                    (w * 977 + h * 613 + 8198) +
                                random() % 5;
        image.wide.push_back(static_cast<std::uint16_t>(std::min(v, most)));
      }
    }
  }
  imaging::FillHighBytes(image);
  return image;
}

constexpr const char* kWideCodecs[] = {"png", "jpegls", "jxl", "j2k"};

TEST(WideCodecs, EachCodecGivesBackTheSixteenBitPicture) {
  struct Case {
    PixelKind kind;
    int significantBits;
  };
  const Case pictures[] = {{PixelKind::Grey, 16}, {PixelKind::Grey, 12}, {PixelKind::Rgb, 10},
                           {PixelKind::Rgb, 16},  {PixelKind::Grey, 5},  {PixelKind::Grey, 8},
                           {PixelKind::Grey, 9}};
  for (const char* codec : kWideCodecs) {
    const Coder& row = *CoderByName(codec);
    for (const auto& [kind, bits] : pictures) {
      SCOPED_TRACE(std::string(codec) + ", " + std::to_string(bits) + " bits, " +
                   (kind == PixelKind::Rgb ? "RGB" : "grey"));
      const Image image = WidePicture(37, 19, kind, bits);
      EXPECT_NO_THROW(MeasureImage(row, image));
      const Image back = row.decode(row, row.encode(row, image));
      // Only png's stream says that 8 bits were 16; the others' give the 8-bit picture of them.
      EXPECT_EQ(back, bits == 8 && row.name != "png" ? image.EightBit() : image);
    }
  }
}

// JPEG-LS behind a colour transform: RGB of 8 or 16 bits given back exactly, each transform its
// own stream; grey coded as jpegls codes it; the bits between, which CharLS's transforms do not
// take, no picture for it.
TEST(WideCodecs, JpeglsColourTransformsGiveBackTheRgbPicture) {
  const Image eight = WidePicture(29, 17, PixelKind::Rgb, 8).EightBit();
  for (const char* name : {"jpegls-hp1", "jpegls-hp2", "jpegls-hp3"}) {
    const Coder& row = *CoderByName(name);
    SCOPED_TRACE(name);
    for (const Image& image : {eight, WidePicture(29, 17, PixelKind::Rgb, 16)}) {
      EXPECT_NO_THROW(MeasureImage(row, image)) << image.significantBits;
      EXPECT_EQ(row.decode(row, row.encode(row, image)), image) << image.significantBits;
    }
    EXPECT_NE(row.encode(row, eight), CoderByName("jpegls")->encode(*CoderByName("jpegls"), eight));
    const Image grey = WidePicture(8, 8, PixelKind::Grey, 8).EightBit();
    EXPECT_EQ(row.encode(row, grey), CoderByName("jpegls")->encode(*CoderByName("jpegls"), grey));
    EXPECT_THROW(row.encode(row, WidePicture(8, 8, PixelKind::Rgb, 12)), CoderLimit);
  }
}

TEST(WideCodecs, PngWritesTheSignificantBitsAndTheReaderTakesThemBack) {
  for (const int bits : {16, 12, 5}) {
    SCOPED_TRACE(bits);
    const Image image = WidePicture(13, 7, PixelKind::Rgb, bits);
    const Bytes png = PngEncode(*CoderByName("png"), image);
    const std::string text(png.begin(), png.end());
    EXPECT_EQ(text.find("sBIT") != std::string::npos, bits < 16);
    EXPECT_EQ(imaging::DecodePng(png).image, image);
  }
}

TEST(WideCodecs, LimitsAndFaultsOfSixteenBitPictures) {
  Image indexed = WidePicture(4, 4, PixelKind::Grey, 12);
  indexed.kind = PixelKind::Indexed;
  indexed.palette = {{0, 0, 0}};
  Image over = WidePicture(4, 4, PixelKind::Grey, 12);
  over.wide[5] = 4096;
  Image short_ = WidePicture(4, 4, PixelKind::Grey, 12);
  short_.wide.pop_back();
  struct Case {
    const char* codec;
    Image image;
    bool limit;  // CoderLimit, a skipped record; else a CoderError, a fault
    const char* text;
  };
  const Case cases[] = {
      {"webp", WidePicture(4, 4, PixelKind::Grey, 12), true,
       "webp: no lossless mode for samples over 8 bits (the format's limit)"},
      {"jpegls", WidePicture(4, 4, PixelKind::Grey, 1), true,
       "jpegls: at least 2 bits a sample (the format's limit)"},
      {"png", indexed, false, "png: a palette of 16-bit samples"},
      {"jxl", over, false, "jxl: a sample of 4096 over 12 significant bits"},
      {"j2k", short_, false, "j2k: the 16-bit samples do not fill the image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Coder& row = *CoderByName(c.codec);
    try {
      row.encode(row, c.image);
      ADD_FAILURE() << "encoded";
    } catch (const CoderLimit& e) {
      EXPECT_TRUE(c.limit);
      EXPECT_STREQ(e.what(), c.text);
    } catch (const CoderError& e) {
      EXPECT_FALSE(c.limit);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(WideCodecs, TheRoundTripCheckComparesTheWholeSamples) {
  const Image image = WidePicture(3, 2, PixelKind::Grey, 12);
  Image changed = image;
  changed.wide[4] ^= 1;  // the same high byte
  Image fewerBits = image;
  fewerBits.significantBits = 13;
  const std::pair<Image, std::string> cases[] = {
      {changed, "x: decoded sample 0 of pixel (1, 1) is " + std::to_string(changed.wide[4]) +
                    " instead of " + std::to_string(image.wide[4])},
      {fewerBits, "x: decoded grey of 13 significant bits instead of grey of 12 significant bits"},
      {image.EightBit(),
       "x: decoded grey of 8 significant bits instead of grey of 12 significant "
       "bits"},
  };
  for (const auto& [decoded, text] : cases) {
    try {
      CheckSameImage("x", image, decoded);
      ADD_FAILURE() << "passed: " << text;
    } catch (const CoderError& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  EXPECT_NO_THROW(CheckSameImage("x", image, image));
}

TEST(WideCodecs, TheSharedSixteenBitPicturesRoundTrip) {
  if (!fs::is_directory(SixteenDir())) GTEST_SKIP() << "no 16-bit pictures at " << SixteenDir();
  for (const auto& file : kSixteen) {
    const Image image = ReadSixteen(file.name);
    for (const char* codec : kWideCodecs) {
      SCOPED_TRACE(std::string(file.name) + " " + codec);
      const Figure figure = MeasureImage(*CoderByName(codec), image);
      EXPECT_LT(figure.bytes, static_cast<std::int64_t>(2 * image.wide.size()));
    }
  }
}

// ---- Beside the codecs' own tools ----

bool HasTool(const std::string& tool) {
  return std::system(("command -v " + tool + " > /dev/null 2>&1").c_str()) == 0;
}

// What `command` writes to OUT for FILE, with COLOUR filled in, or nothing when it fails.
std::optional<Bytes> ToolStream(std::string command, const std::string& file,
                                const std::string& colour, const std::string& out) {
  for (const auto& [word, value] :
       {std::pair<std::string_view, std::string>{"FILE", file}, {"OUT", out}, {"COLOUR", colour}}) {
    if (const auto at = command.find(word); at != std::string::npos)
      command.replace(at, word.size(), value);
  }
  fs::remove(out);
  if (std::system((command + " > /dev/null 2>&1").c_str()) != 0 || !fs::exists(out))
    return std::nullopt;
  return test::ReadBytes(out);
}

// The rows' settings as the tools' arguments. cjxl takes a PNG without colour chunks as sRGB of
// perceptual rendering intent, which the stream's header states in two more bytes (RGB) or
// differently in the same bytes (grey); the codec writes libjxl's sRGB, of relative intent,
// which COLOUR names: with it the streams are the same bytes.
struct ToolCase {
  const char* codec;
  const char* command;  // FILE the PNG, OUT the stream
  const char* extension;
};
constexpr ToolCase kTools[] = {
    {"jxl", "cjxl -d 0 -e 7 --num_threads=0 -x color_space=COLOUR FILE OUT", ".jxl"},
    {"jxl-e9", "cjxl -d 0 -e 9 --num_threads=0 -x color_space=COLOUR FILE OUT", ".jxl"},
    {"j2k", "opj_compress -i FILE -o OUT", ".j2k"},
};

// Each row's stream for each PNG file equals its tool's, byte for byte.
void ExpectTheToolsStreams(const std::vector<fs::path>& files) {
  for (const auto& tool : kTools) {
    const std::string command = tool.command;
    if (!HasTool(command.substr(0, command.find(' '))))
      GTEST_SKIP() << command.substr(0, command.find(' ')) << " is not installed";
  }
  test::TempDir dir;
  for (const fs::path& file : files) {
    const Image image = imaging::DecodePng(test::ReadBytes(file.string())).image;
    const std::string colour =
        image.kind == PixelKind::Rgb ? "RGB_D65_SRG_Rel_SRG" : "Gra_D65_Rel_SRG";
    for (const auto& tool : kTools) {
      SCOPED_TRACE(file.filename().string() + " " + tool.codec);
      const Coder& row = *CoderByName(tool.codec);
      // opj_compress takes a PNG's samples at 16 bits whatever its sBIT chunk says; a PNM's
      // maximum value sets the precision.
      std::string input = file.string();
      if (row.name == "j2k" && image.Wide() && image.significantBits < 16) {
        input = dir / (image.kind == PixelKind::Rgb ? "twin.ppm" : "twin.pgm");
        test::WriteBytes(
            input, HandPnm(image.kind == PixelKind::Rgb ? '6' : '5', image.width, image.height,
                           (1u << image.significantBits) - 1, image.wide));
      }
      const auto theirs =
          ToolStream(tool.command, input, colour, dir / (std::string("out") + tool.extension));
      ASSERT_TRUE(theirs) << tool.command << " failed";
      const Bytes ours = row.encode(row, image);
      EXPECT_TRUE(ours == *theirs) << ours.size() << " bytes, the tool's " << theirs->size();
      EXPECT_EQ(MeasureImage(row, image).bytes, static_cast<std::int64_t>(theirs->size()));
    }
  }
}

TEST(WideCodecs, JxlAndJ2kWriteTheirToolsStreamsForSixteenBitPictures) {
  if (!fs::is_directory(SixteenDir())) GTEST_SKIP() << "no 16-bit pictures at " << SixteenDir();
  // And a picture of 12 significant bits in an sBIT chunk, as png writes it.
  test::TempDir dir;
  const std::string twelve = dir / "twelve.png";
  test::WriteBytes(twelve, PngEncode(*CoderByName("png"), WidePicture(61, 47, PixelKind::Rgb, 12)));
  ExpectTheToolsStreams({SixteenDir() / "ct-small.png", SixteenDir() / "mr-small.png",
                         SixteenDir() / "ct-head-a.png", twelve});
}

TEST(WideCodecs, EightBitPhotographsGiveTheToolsStreams) {
  const fs::path photos = fs::path(RAVEK_SOURCE_DIR) / "../shared/testdata/photos";
  if (!fs::is_directory(photos)) GTEST_SKIP() << "no photographs at " << photos;
  ExpectTheToolsStreams({photos / "coins.png", photos / "coffee.png"});
}

}  // namespace
}  // namespace ravek::coders
