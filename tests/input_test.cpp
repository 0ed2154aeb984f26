// SPDX-License-Identifier: MIT
// Image readers and the bitmap writer: fixtures made with libpng and libtiff in the test, the
// BMP conformance images, and PrepareInput's copy-or-convert rule.
#include "imaging/input.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/child.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::imaging {

// Failure messages show the picture's shape and where it first differs from a plain pattern.
void PrintTo(const Image& image, std::ostream* os) {
  // The names are looked up by the enumerator's number, so their order must follow PixelKind's. A
  // kind added there needs a name here too, or the lookup runs past the end of the array.
  static const char* kinds[] = {"Grey", "Indexed", "Rgb"};
  *os << image.width << "x" << image.height << " " << kinds[static_cast<int>(image.kind)] << ", "
      << image.palette.size() << " palette entries, samples";
  // At most 24 samples are printed, which keeps a failure readable. Differences further on show
  // only in the hash below, which runs over the whole picture.
  for (std::size_t i = 0; i < image.samples.size() && i < 24; ++i) {
    *os << " " << int{image.samples[i]};
  }
  // The sum depends on order as well as on content: samples 1, 2 give 33, while 2, 1 give 63. It
  // wraps modulo 2^64 on larger pictures, which does no harm, since it is printed for comparison
  // and not tested.
  std::uint64_t sum = 0;
  for (const auto s : image.samples) sum = sum * 31 + s;
  *os << " ... (hash " << sum << ")";
}

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using test::Bytes;

// A picture from a sample rule: sample(x, y, c) for each channel.
Image Make(PixelKind kind, std::uint32_t w, std::uint32_t h,
           const std::function<std::uint8_t(std::uint32_t, std::uint32_t, int)>& sample) {
  // The palette stays empty here, so a caller that asks for an Indexed picture has to add the
  // entries itself before comparing or writing it.
  Image image;
  image.kind = kind;
  image.width = w;
  image.height = h;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Samples are appended row by row from the top, with a pixel's channels side by side, so
      // sample (x, y, c) lands at (y * w + x) * Channels() + c. The loop order is what sets this
      // layout.
      for (int c = 0; c < image.Channels(); ++c) image.samples.push_back(sample(x, y, c));
    }
  }
  return image;
}

// Raw sample values of `bits` bits for the fixtures; 16-bit ones are distinct in both bytes.
std::uint32_t Value(std::uint32_t x, std::uint32_t y, int c, int bits) {
  // The factors make neighbouring columns, rows and channels differ, so swapped axes or channels
  // show up as wrong samples. Pixel (1, 0) in channel 0 gives 37 + 7 = 44, which at 4 bits is 44 %
  // 16 = 12.
  const std::uint32_t v = x * 37 + y * 101 + static_cast<std::uint32_t>(c) * 53 + 7;
  // The product wraps modulo 2^32 and its upper half is kept. For v = 7 it is 1401181143, and the
  // shift leaves 21380, or 0x5384, so a reader that took the low byte instead of the high one
  // would return 0x84 where 0x53 is due.
  return bits == 16 ? (v * 2654435761u) >> 16 : v % (1u << bits);
}

// ---- PNG fixtures, written with libpng ----

struct PngLayout {
  // The cases fill this struct by position, so a new field belongs at the end with a default; one
  // put in the middle would shift the values of the existing cases.
  int colorType;
  int bitDepth;
  bool interlace = false;
  // MakePng and Expected look at whether this is empty, not at colorType, to decide that samples
  // are indices. Fill it for PNG_COLOR_TYPE_PALETTE and leave it empty otherwise, or the samples
  // get reduced modulo its size.
  std::vector<png_color> palette = {};
  // One alpha value for each palette entry from the first on. It may be shorter than the palette;
  // PNG takes the entries after it as opaque.
  std::vector<png_byte> trns = {};
};

// The write callback for libpng. The io pointer is the Bytes object that MakePng registered with
// png_set_write_fn, so that object must outlive the writing.
void Append(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// The libpng calls that can fail while writing are gathered here because libpng reports an error
// by longjmp. Such a jump skips destructors, so this function holds nothing but pointers and
// numbers, and the vectors live in MakePng's frame. Keep objects with destructors out of it.
bool WritePngRows(png_structp png, png_infop info, const PngLayout* layout, std::uint32_t w,
                  std::uint32_t h, png_bytep* rows) {
  // setjmp returns 0 when it is first called and non-zero when libpng jumps back after an error,
  // so a failure anywhere below comes out as false. It has to run before the first call that may
  // fail.
  if (setjmp(png_jmpbuf(png))) return false;
  // The header fields come first because the palette and transparency calls depend on the colour
  // type and depth set here.
  png_set_IHDR(png, info, w, h, layout->bitDepth, layout->colorType,
               layout->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!layout->palette.empty()) {
    png_set_PLTE(png, info, layout->palette.data(), static_cast<int>(layout->palette.size()));
  }
  if (!layout->trns.empty()) {
    png_set_tRNS(png, info, layout->trns.data(), static_cast<int>(layout->trns.size()), nullptr);
  }
  // This writes the chunks that stand before the pixels, so the palette and transparency must
  // already be in `info`.
  png_write_info(png, info);
  // png_write_image makes the Adam7 passes itself when the header asks for them, so the rows are
  // handed over once, complete and in normal order, for interlaced fixtures too.
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// Samples stored for each pixel in the file, alpha included. Palette images take the default with
// plain grey, since a pixel there is a single index.
int PngChannels(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;
  }
}

// A w x h PNG whose raw samples are Value(x, y, c, bitDepth) (palette indices modulo the
// palette's size).
Bytes MakePng(const PngLayout& layout, std::uint32_t w, std::uint32_t h) {
  const int channels = PngChannels(layout.colorType);
  // Bits are rounded up to whole bytes for each row: 13 pixels of 4 bits are 52 bits, and (52 + 7)
  // / 8 gives 7 bytes, the last one half used.
  const std::size_t rowBytes = (std::size_t{w} * channels * layout.bitDepth + 7) / 8;
  // The rows start as zeros because narrow samples are OR-ed into their bytes below.
  std::vector<Bytes> data(h, Bytes(rowBytes, 0));
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        std::uint32_t v = Value(x, y, c, layout.bitDepth);
        // Narrow indices can exceed a palette that is not full. With 3 entries at 2 bits, the raw
        // value 3 becomes index 0. Expected applies the same modulo, and the two must stay in
        // step.
        if (!layout.palette.empty()) v %= layout.palette.size();
        const std::size_t i = std::size_t{x} * channels + c;
        if (layout.bitDepth == 16) {
          // PNG stores 16-bit samples with the high byte first, whatever the machine's order, so
          // the bytes are placed one by one.
          data[y][2 * i] = static_cast<png_byte>(v >> 8);
          data[y][2 * i + 1] = static_cast<png_byte>(v);
        } else if (layout.bitDepth == 8) {
          data[y][i] = static_cast<png_byte>(v);
        } else {
          const std::size_t bit = i * layout.bitDepth;
          // Narrow samples fill a byte from its high bit down. At 2 bits, sample 1 starts at bit 2
          // and is shifted by 8 - 2 - 2 = 4; sample 3 starts at bit 6 and is not shifted at all.
          data[y][bit / 8] |= static_cast<png_byte>(v << (8 - layout.bitDepth - bit % 8));
        }
      }
    }
  }
  std::vector<png_bytep> rows;
  // These pointers lead into `data`, so neither the vector nor its rows may change size from here
  // until the PNG is written.
  for (auto& r : data) rows.push_back(r.data());
  Bytes out;
  // With no error handler given, libpng uses its own, which jumps to the setjmp point in
  // WritePngRows.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, Append, nullptr);
  const bool ok = WritePngRows(png, info, &layout, w, h, rows.data());
  // The structs are released before `ok` is tested, so they are freed on the failing path as well,
  // ahead of the throw.
  png_destroy_write_struct(&png, &info);
  if (!ok) throw std::runtime_error("fixture PNG not written");
  return out;
}

// Entry 0 is (0, 255, 1), so its red and green differ, and Expected relies on exactly that to tell
// this palette from a grey one. Red and blue wrap past 255 in the longer palettes.
std::vector<png_color> ColourPalette(int n) {
  std::vector<png_color> p;
  for (int i = 0; i < n; ++i) {
    p.push_back({static_cast<png_byte>(i * 7), static_cast<png_byte>(255 - i),
                 static_cast<png_byte>(i * 3 + 1)});
  }
  return p;
}

// The levels fall from 255 to 0, so with 16 entries they step by 17 (255, 238, 221 and so on) and
// no index equals its own level. A reader that returned indices in place of levels would therefore
// fail. n must be at least 2, because n - 1 is the divisor.
std::vector<png_color> GreyPalette(int n) {
  std::vector<png_color> p;
  for (int i = 0; i < n; ++i) {
    const auto g = static_cast<png_byte>(255 - i * 255 / (n - 1));
    p.push_back({g, g, g});
  }
  return p;
}

// What the reader should give for the fixture: kept channels, high bytes, scaled narrow grey.
Image Expected(const PngLayout& layout, std::uint32_t w, std::uint32_t h) {
  const int bits = layout.bitDepth;
  if (!layout.palette.empty()) {
    // Repeats MakePng's choice of index, including the modulo, so that both sides speak of the
    // same palette entry.
    const auto index = [&](std::uint32_t x, std::uint32_t y) {
      return static_cast<std::uint8_t>(Value(x, y, 0, bits) % layout.palette.size());
    };
    const bool grey = layout.palette[0].red == layout.palette[0].green;  // the fixtures' two kinds
    if (grey) {
      // A palette of pure greys is expected to vanish: the picture becomes Grey and each sample is
      // the level its index pointed to.
      return Make(PixelKind::Grey, w, h,
                  [&](auto x, auto y, int) { return layout.palette[index(x, y)].red; });
    }
    // The indices are kept as stored and the palette entries are copied without their
    // transparency, which the reader reports as dropped.
    Image image = Make(PixelKind::Indexed, w, h, [&](auto x, auto y, int) { return index(x, y); });
    for (const auto& e : layout.palette) image.palette.push_back({e.red, e.green, e.blue});
    return image;
  }
  const bool colour = layout.colorType & PNG_COLOR_MASK_COLOR;
  const int channels = PngChannels(layout.colorType);
  // Make asks for only as many channels as the kind has, so c never reaches the alpha sample: for
  // RGBA it runs over 0 to 2, for grey with alpha it stays 0.
  return Make(colour ? PixelKind::Rgb : PixelKind::Grey, w, h, [&](auto x, auto y, int c) {
    // In the file, alpha follows the colour samples; Value is taken per file channel.
    (void)channels;
    const std::uint32_t v = Value(x, y, c, bits);
    if (bits == 16) return static_cast<std::uint8_t>(v >> 8);
    if (bits == 8) return static_cast<std::uint8_t>(v);
    // Stretches a narrow sample so that its largest value becomes 255. The divisors 1, 3 and 15 go
    // into 255 without remainder, so nothing is rounded: 1 of 3 gives 85 and 7 of 15 gives 119.
    return static_cast<std::uint8_t>(v * 255 / ((1u << bits) - 1));
  });
}

struct PngCase {
  const char* name;
  PngLayout layout;
  // The whole note expected from the reader, compared for equality; it is empty when the picture
  // is taken over with nothing changed or lost.
  const char* note;
};

TEST(PngInput, EveryColourTypeAndDepthReadsToItsSamplesAndRoundTripsThroughTheBitmap) {
  const PngCase cases[] = {
      {"grey1", {PNG_COLOR_TYPE_GRAY, 1}, "1-bit grey scaled to 0..255"},
      {"grey2", {PNG_COLOR_TYPE_GRAY, 2}, "2-bit grey scaled to 0..255"},
      {"grey4", {PNG_COLOR_TYPE_GRAY, 4}, "4-bit grey scaled to 0..255"},
      {"grey8", {PNG_COLOR_TYPE_GRAY, 8}, ""},
      {"grey16", {PNG_COLOR_TYPE_GRAY, 16}, "16-bit samples reduced to their high byte"},
      {"greyalpha8", {PNG_COLOR_TYPE_GRAY_ALPHA, 8}, "alpha dropped"},
      {"greyalpha16",
       {PNG_COLOR_TYPE_GRAY_ALPHA, 16},
       "16-bit samples reduced to their high byte; alpha dropped"},
      {"palette1", {PNG_COLOR_TYPE_PALETTE, 1, false, ColourPalette(2)}, ""},
      {"palette2", {PNG_COLOR_TYPE_PALETTE, 2, false, ColourPalette(3)}, ""},
      {"palette4", {PNG_COLOR_TYPE_PALETTE, 4, false, ColourPalette(13)}, ""},
      {"palette8", {PNG_COLOR_TYPE_PALETTE, 8, false, ColourPalette(256)}, ""},
      {"palette8trns",
       {PNG_COLOR_TYPE_PALETTE, 8, false, ColourPalette(40), {0, 128, 255}},
       "alpha dropped"},
      {"greypalette4",
       {PNG_COLOR_TYPE_PALETTE, 4, false, GreyPalette(16)},
       "grey palette replaced by its levels"},
      {"rgb8", {PNG_COLOR_TYPE_RGB, 8}, ""},
      {"rgb16", {PNG_COLOR_TYPE_RGB, 16}, "16-bit samples reduced to their high byte"},
      {"rgba8", {PNG_COLOR_TYPE_RGB_ALPHA, 8}, "alpha dropped"},
      {"rgba16",
       {PNG_COLOR_TYPE_RGB_ALPHA, 16},
       "16-bit samples reduced to their high byte; alpha dropped"},
      {"rgb8interlaced", {PNG_COLOR_TYPE_RGB, 8, true}, ""},
      {"palette4interlaced", {PNG_COLOR_TYPE_PALETTE, 4, true, ColourPalette(16)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t w = 13, h = 7;  // odd sizes: partial bytes, every Adam7 pass
    const Bytes png = MakePng(c.layout, w, h);
    ASSERT_EQ(DetectFormat(png), InputFormat::Png);
    const Decoded have = DecodePng(png);
    const Image want = Expected(c.layout, w, h);
    EXPECT_EQ(have.image.EightBit(), want);  // 16-bit samples: wide_input_test
    EXPECT_EQ(have.note, c.note);

    // BitmapBytes is given the image as decoded, before EightBit, so for the 16-bit cases the
    // bitmap itself must come out holding the high bytes. Reading it back is compared with `want`,
    // which ties reader and writer to the same fixture.
    const Bytes bitmap = BitmapBytes(have.image);
    EXPECT_TRUE(WindowTakesAsIs(bitmap));
    EXPECT_EQ(DecodeBmp(bitmap).image, want);
  }
}

TEST(PngInput, DamagedFilesAreRefusedWithTheReason) {
  const Bytes good = MakePng({PNG_COLOR_TYPE_RGB, 8}, 40, 30);
  Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes badCrc = good;
  // After the 8 signature bytes come 8 bytes of chunk length and type and 13 of data, so bytes 29
  // to 32 are the header chunk's checksum. Flipping byte 30 leaves width, height and depth intact,
  // and the file must still be refused.
  badCrc[30] ^= 0xff;  // inside IHDR
  const Bytes wide = MakePng({PNG_COLOR_TYPE_GRAY, 1}, 70000, 1);
  for (const auto& [bytes, text] :
       {std::pair{cut, "png: "}, std::pair{badCrc, "png: "},
        std::pair{wide, "png: 70000 pixels wide; the bitmap's width field holds at most 65535"}}) {
    try {
      DecodePng(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      // rfind with position 0 can match only at the start, so this is a test for a prefix. It
      // leaves libpng's own wording open for the damaged files while the width message is given in
      // full.
      EXPECT_EQ(std::string(e.what()).rfind(text, 0), 0u) << e.what();
    }
  }
  // The limit counts pixels. The picture has 1200 of them, so a limit of 1199 is the largest that
  // must refuse it.
  EXPECT_THROW(DecodePng(good, DecodeLimits{40 * 30 - 1}), InputError);
}

// ---- PGM and PPM ----

// Texts with zero bytes keep them: pass them as ""sv literals.
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(PnmInput, BinaryAndAsciiFormsAt8And16Bits) {
  struct Case {
    const char* name;
    Bytes bytes;
    Image want;
    const char* note;
  };
  // The comment line between the magic and the size has to be skipped by the header parser, in the
  // binary form too.
  Bytes p5_16 = Text("P5\n# a comment\n3 1\n65535\n");
  // 0x12ff tells cutting from rounding: its high byte is 0x12, while rounding to 8 bits would give
  // 0x13.
  for (const std::uint16_t v : {0x0000, 0x12ff, 0xff00}) {
    p5_16.push_back(static_cast<std::uint8_t>(v >> 8));
    p5_16.push_back(static_cast<std::uint8_t>(v));
  }
  Bytes p6 = Text("P6 2 1 255 ");
  for (const int v : {1, 2, 3, 250, 251, 252}) p6.push_back(static_cast<std::uint8_t>(v));
  Bytes p6_1023 = Text("P6\n1 1\n1023\n");
  // A maximum above 255 means two bytes a sample even though 1023 needs only ten bits. The samples
  // are scaled before they are narrowed: 1023 becomes 255, and 512, which is about 127.6 on the 0
  // to 255 scale, is expected as 128.
  for (const int v : {0, 1023, 512}) {  // big-endian 16-bit samples
    p6_1023.push_back(static_cast<std::uint8_t>(v >> 8));
    p6_1023.push_back(static_cast<std::uint8_t>(v));
  }
  const auto grey = [](std::vector<std::uint8_t> s) {
    Image i;
    i.kind = PixelKind::Grey;
    // The width is the number of samples, for a picture one row high. It is read before the vector
    // is moved from, and that order must stay.
    i.width = static_cast<std::uint32_t>(s.size());
    i.height = 1;
    i.samples = std::move(s);
    return i;
  };
  const auto rgb = [](std::uint32_t w, std::vector<std::uint8_t> s) {
    Image i;
    i.kind = PixelKind::Rgb;
    // The caller gives the width, which must be a third of the number of samples for the picture
    // to be consistent.
    i.width = w;
    i.height = 1;
    i.samples = std::move(s);
    return i;
  };
  // The cases keep a bare pointer into this string, so it has to live, unchanged, as long as they
  // do.
  const std::string high = "16-bit samples reduced to their high byte";
  const Case cases[] = {
      {"P5 8-bit", Text("P5 4 1 255\n\x00\x7f\x80\xff"sv), grey({0, 127, 128, 255}), ""},
      {"P5 16-bit", p5_16, grey({0x00, 0x12, 0xff}), high.c_str()},
      {"P5 maxval 15", Text("P5 2 1 15\n\x00\x0f"sv), grey({0, 255}),
       "samples of maximum value 15 scaled to 0..255"},
      {"P6 8-bit", p6, rgb(2, {1, 2, 3, 250, 251, 252}), ""},
      {"P6 maxval 1023", p6_1023, rgb(1, {0, 255, 128}), high.c_str()},
      {"P2", Text("P2\n2 2\n# grey\n255\n0 10\n200\n255\n"),
       [&] {
         // The helper lays the four samples out as 4 x 1. Only the shape is changed to 2 x 2; the
         // samples are already in row order.
         Image i = grey({0, 10, 200, 255});
         i.width = 2, i.height = 2;
         return i;
       }(),
       ""},
      {"P3", Text("P3 1 1 255 9 8 7"), rgb(1, {9, 8, 7}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(DetectFormat(c.bytes), InputFormat::Pnm);
    const Decoded have = DecodePnm(c.bytes);
    EXPECT_EQ(have.image.EightBit(), c.want);
    EXPECT_EQ(have.note, c.note);
    EXPECT_EQ(DecodeBmp(BitmapBytes(have.image)).image, c.want);
  }
}

TEST(PnmInput, MalformedHeadersAndDataAreRefused) {
  const std::string_view bad[] = {
      "P5 4 1 255\n\x01\x02\x03"sv,  // one sample short
      "P5 2 1 0\n\x00\x00"sv,        // maxval 0
      "P5 2 1 65536\n\x00\x00"sv,    // maxval over 16 bits
      "P5 2 1 15\n\x00\x10"sv,       // a sample above maxval
      "P5 0 1 255\n"sv,              // no pixels
      "P5 70000 1 255\n"sv,          // wider than the window's field
      "P5 4294967296 1 255\n"sv,     // overflowing number
      "P5 2 1 255"sv,                // no whitespace after maxval, no data
      "P5 1 1 255\n"sv,              // no data
      "P3 1 1 255 1 2"sv,            // ASCII, cut
      "P2 1 1 255 x"sv,              // ASCII, not a number
      "P4 1 1\n\x00"sv,              // the bitmap form is not read
  };
  for (const auto text : bad) {
    SCOPED_TRACE(text);
    // The decoder is called directly, without DetectFormat in front, so the refusal has to come
    // from DecodePnm itself, for the unsupported P4 form as well.
    EXPECT_THROW(DecodePnm(Text(text)), InputError);
  }
}

// ---- TIFF fixtures, written with libtiff ----

struct TiffSpec {
  const char* name;
  // The cases list these fields by position up to the last one they need, so the order here is
  // part of every table below.
  std::uint16_t photometric;
  std::uint16_t bps;
  // All samples of a pixel, extra ones included: RGB with alpha is 4, and CMYK without alpha is 4
  // as well. TiffColourSamples separates the two.
  std::uint16_t spp;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint32_t tile = 0;  // tile edge, 0 for strips
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  // Read only when `tile` is 0, since a file has either strips or tiles.
  std::uint32_t rowsPerStrip = 3;
};

// Sample (x, y, c) of the fixture in `bps` bits, and as the reader should give it.
std::uint32_t TiffValue(const TiffSpec& s, std::uint32_t x, std::uint32_t y, int c) {
  return Value(x, y, c, s.bps);
}

// How many of a pixel's samples carry colour. MakeTiff declares an extra sample when there are
// more than this, so CMYK must count as 4 here or its black ink would be declared as alpha.
int TiffColourSamples(std::uint16_t photometric) {
  switch (photometric) {
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_YCBCR:
      return 3;
    case PHOTOMETRIC_SEPARATED:
      return 4;
    default:
      return 1;
  }
}

// Pixels (x0, y0) .. (x0 + bw - 1, y0 + bh - 1) of one plane of the fixture as a TIFF stores
// them: rows of whole bytes, narrow samples from the high bit on, 16-bit ones in this machine's
// order (libtiff's for the files it writes, HandTiff's), pixels past the picture's edge zero.
Bytes StoredBlock(const TiffSpec& s, std::uint32_t w, std::uint32_t h, std::uint32_t x0,
                  std::uint32_t y0, std::uint32_t bw, std::uint32_t bh, int plane) {
  const bool separate = s.planar == PLANARCONFIG_SEPARATE;
  const int perPixel = separate ? 1 : s.spp;
  // Each row starts on a byte of its own: 37 grey pixels of 4 bits are 148 bits and take 19 bytes,
  // the last four bits unused.
  const std::size_t lineBytes = (std::size_t{bw} * perPixel * s.bps + 7) / 8;
  Bytes buf(lineBytes * bh, 0);
  for (std::uint32_t y = 0; y < bh; ++y) {
    for (std::uint32_t x = 0; x < bw; ++x) {
      for (int k = 0; k < perPixel; ++k) {
        // With separate planes a block holds one channel, chosen by `plane`. With interleaved
        // samples the block holds all of them and `plane` has no effect.
        const int c = separate ? plane : k;
        // Blocks at the right and bottom edges are stored full size. For 16-wide tiles on a
        // picture 37 wide, the tile at x0 = 32 has 5 columns of picture and 11 of zeros.
        const std::uint32_t v = x0 + x < w && y0 + y < h ? TiffValue(s, x0 + x, y0 + y, c) : 0;
        const std::size_t i = std::size_t{x} * perPixel + k;
        std::uint8_t* line = buf.data() + y * lineBytes;
        if (s.bps == 16) {
          const auto v16 = static_cast<std::uint16_t>(v);
          std::memcpy(line + 2 * i, &v16, 2);
        } else if (s.bps == 8) {
          line[i] = static_cast<std::uint8_t>(v);
        } else {
          const std::size_t bit = i * s.bps;
          // The same packing as in MakePng, from the high bit down. It relies on the buffer having
          // been filled with zeros.
          line[bit / 8] |= static_cast<std::uint8_t>(v << (8 - s.bps - bit % 8));
        }
      }
    }
  }
  return buf;
}

Bytes MakeTiff(const TiffSpec& s, std::uint32_t w, std::uint32_t h, const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (t == nullptr) throw std::runtime_error("cannot write the fixture");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bps);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.planar);
  TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
  TIFFSetField(t, TIFFTAG_ORIENTATION, s.orientation);
  // Without this tag, TIFF assumes chroma halved in both directions, which stores samples in
  // another arrangement. 1, 1 keeps three full samples for each pixel, as StoredBlock lays them
  // out.
  if (s.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
  // Exactly one extra sample is declared, so a spec may have at most one sample beyond its
  // colours.
  if (s.spp > TiffColourSamples(s.photometric)) {
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  std::vector<std::uint16_t> map[3];
  if (s.photometric == PHOTOMETRIC_PALETTE) {
    for (int c = 0; c < 3; ++c) {
      // A TIFF colour map has 16-bit levels and must hold 2^bps entries for each colour.
      // Multiplying by 257 repeats the byte in both halves, 90 becoming 0x5a5a, so the high byte
      // is the level that ExpectedTiff computes.
      for (std::uint32_t i = 0; i < (1u << s.bps); ++i) {
        map[c].push_back(
            static_cast<std::uint16_t>(((i * 40 + static_cast<unsigned>(c) * 90) % 256) * 257));
      }
    }
    TIFFSetField(t, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
  }
  // Interleaved samples are written in a single pass; separate planes need one pass for each
  // sample, alpha included.
  const int planes = s.planar == PLANARCONFIG_SEPARATE ? s.spp : 1;
  if (s.tile != 0) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, s.tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, s.tile);
    for (int p = 0; p < planes; ++p) {
      for (std::uint32_t y = 0; y < h; y += s.tile) {
        for (std::uint32_t x = 0; x < w; x += s.tile) {
          // The buffer covers a whole tile even at the picture's edges, because TIFFWriteTile
          // reads a full tile from it.
          Bytes buf = StoredBlock(s, w, h, x, y, s.tile, s.tile, p);
          TIFFWriteTile(t, buf.data(), x, y, 0, static_cast<std::uint16_t>(p));
        }
      }
    }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip);
    for (int p = 0; p < planes; ++p) {
      // Rows go out in ascending order within a plane, which compressed strips require, since
      // libtiff cannot go back inside one.
      for (std::uint32_t y = 0; y < h; ++y) {
        Bytes buf = StoredBlock(s, w, h, 0, y, w, 1, p);
        TIFFWriteScanline(t, buf.data(), y, static_cast<std::uint16_t>(p));
      }
    }
  }
  // Closing flushes the last strip and writes the directory, so the file must be closed before it
  // is read back.
  TIFFClose(t);
  return test::ReadBytes(path);
}

// ---- TIFF files laid out by hand ----

struct TiffTag {
  std::uint16_t tag;
  std::uint16_t type;  // TIFF_SHORT or TIFF_LONG
  std::vector<std::uint32_t> values;
};

template <typename T>
void PutNative(Bytes& out, T value) {
  std::uint8_t b[sizeof value];
  std::memcpy(b, &value, sizeof value);
  out.insert(out.end(), b, b + sizeof value);
}

// What libtiff's writer refuses (tile widths that are not multiples of 16, tiles far larger
// than the picture) or never makes: `data` at offset 8, then one directory of `tags`, then the
// values too long for their entries; in this machine's byte order, as StoredBlock's samples.
Bytes HandTiff(std::vector<TiffTag> tags, const Bytes& data) {
  // TIFF wants directory entries in ascending tag order. Sorting here lets callers such as
  // TinyTiff add their tags in any order.
  std::sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
  Bytes out =
      std::endian::native == std::endian::little ? Bytes{'I', 'I', 42, 0} : Bytes{'M', 'M', 0, 42};
  // The directory follows the data at an even offset, as TIFF requires: 16 data bytes put it at
  // 24, and 5 bytes put it at 14 with one byte of padding. The offset written next completes the
  // 8-byte header, which is why data starts at 8.
  const std::uint32_t ifdAt = 8 + static_cast<std::uint32_t>((data.size() + 1) / 2 * 2);
  PutNative(out, ifdAt);
  out.insert(out.end(), data.begin(), data.end());
  out.resize(ifdAt, 0);
  Bytes extra;
  // A directory takes 2 bytes for its count, 12 for each entry and 4 for the link to the next one.
  // With 8 entries at offset 24, the long values start at 24 + 2 + 96 + 4 = 126.
  const std::size_t extraAt = ifdAt + 2 + 12 * tags.size() + 4;
  PutNative(out, static_cast<std::uint16_t>(tags.size()));
  for (const auto& t : tags) {
    PutNative(out, t.tag);
    PutNative(out, t.type);
    PutNative(out, static_cast<std::uint32_t>(t.values.size()));
    Bytes value;
    for (const std::uint32_t v : t.values) {
      if (t.type == TIFF_SHORT) {
        PutNative(value, static_cast<std::uint16_t>(v));
      } else {
        PutNative(value, v);
      }
    }
    // Values of up to 4 bytes sit in the entry itself, from its first byte on, with zeros behind
    // them. Two shorts fit; the three bit depths of an RGB file take 6 bytes and go behind the
    // directory, with their offset in the entry.
    if (value.size() <= 4) {
      value.resize(4, 0);
      out.insert(out.end(), value.begin(), value.end());
    } else {
      PutNative(out, static_cast<std::uint32_t>(extraAt + extra.size()));
      extra.insert(extra.end(), value.begin(), value.end());
    }
  }
  PutNative(out, std::uint32_t{0});  // no further directory
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The fixture `s` (grey or RGB, uncompressed) in tiles of tw x th, of any size.
Bytes HandTiledTiff(const TiffSpec& s, std::uint32_t w, std::uint32_t h, std::uint32_t tw,
                    std::uint32_t th) {
  const int planes = s.planar == PLANARCONFIG_SEPARATE ? s.spp : 1;
  Bytes data;
  std::vector<std::uint32_t> offsets, counts;
  // Tiles are numbered left to right, then down, then plane by plane. The offsets and counts must
  // follow that order, as a reader finds a tile by its number alone.
  for (int p = 0; p < planes; ++p) {
    for (std::uint32_t y = 0; y < h; y += th) {
      for (std::uint32_t x = 0; x < w; x += tw) {
        const Bytes tile = StoredBlock(s, w, h, x, y, tw, th, p);
        // The 8 is where HandTiff places the data, after the file header. Offsets count from the
        // start of the file, so the two have to agree.
        offsets.push_back(8 + static_cast<std::uint32_t>(data.size()));
        counts.push_back(static_cast<std::uint32_t>(tile.size()));
        data.insert(data.end(), tile.begin(), tile.end());
      }
    }
  }
  return HandTiff({{TIFFTAG_IMAGEWIDTH, TIFF_LONG, {w}},
                   {TIFFTAG_IMAGELENGTH, TIFF_LONG, {h}},
                   {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, std::vector<std::uint32_t>(s.spp, s.bps)},
                   {TIFFTAG_COMPRESSION, TIFF_SHORT, {COMPRESSION_NONE}},
                   {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {s.photometric}},
                   {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {s.spp}},
                   {TIFFTAG_PLANARCONFIG, TIFF_SHORT, {s.planar}},
                   {TIFFTAG_TILEWIDTH, TIFF_LONG, {tw}},
                   {TIFFTAG_TILELENGTH, TIFF_LONG, {th}},
                   {TIFFTAG_TILEOFFSETS, TIFF_LONG, offsets},
                   {TIFFTAG_TILEBYTECOUNTS, TIFF_LONG, counts}},
                  data);
}

// Points the strips or tiles of a libtiff-written file from `first` on past the file's end, as
// in a file damaged or cut short after its directory.
void PointPastTheEnd(Bytes& tiff, std::uint32_t first) {
  // Reads a number of the type of `value` in this machine's order, which is the order libtiff
  // writes by default. The argument's content is overwritten and only its type matters.
  const auto get = [&](std::size_t at, auto value) {
    std::memcpy(&value, tiff.data() + at, sizeof value);
    return value;
  };
  const std::uint32_t ifd = get(4, std::uint32_t{});
  for (std::uint32_t i = 0; i < get(ifd, std::uint16_t{}); ++i) {
    const std::size_t entry = ifd + 2 + 12 * std::size_t{i};
    const std::uint16_t tag = get(entry, std::uint16_t{});
    if (tag != TIFFTAG_STRIPOFFSETS && tag != TIFFTAG_TILEOFFSETS) continue;
    // The loop below overwrites 4 bytes for each offset, so it would corrupt the neighbours if the
    // offsets were stored as shorts. A failed assertion leaves this helper, not the test that
    // called it.
    ASSERT_EQ(get(entry + 2, std::uint16_t{}), TIFF_LONG);
    const std::uint32_t count = get(entry + 4, std::uint32_t{});
    // A single offset is held in the entry itself; with more, the entry holds the place where the
    // list starts.
    const std::size_t at = count == 1 ? entry + 8 : get(entry + 8, std::uint32_t{});
    for (std::uint32_t k = first; k < count; ++k) {
      // Each one gets an offset of its own: with first = 20, strip 20 points 20000 bytes past the
      // end and strip 21 points 21000 past it.
      const auto past = static_cast<std::uint32_t>(tiff.size() + 1000 * k);
      std::memcpy(tiff.data() + at + 4 * k, &past, 4);
    }
  }
}

Image ExpectedTiff(const TiffSpec& s, std::uint32_t w, std::uint32_t h) {
  const auto to8 = [&](std::uint32_t v) {
    if (s.bps == 16) return static_cast<std::uint8_t>(v >> 8);
    if (s.bps == 8) return static_cast<std::uint8_t>(v);
    return static_cast<std::uint8_t>(v * 255 / ((1u << s.bps) - 1));
  };
  // Only the bottom-left origin is handled besides the usual one. There the file's first row is
  // the bottom of the picture, so with 21 rows the picture's row 0 is the file's row 20.
  const bool flip = s.orientation == ORIENTATION_BOTLEFT;
  const auto at = [&](std::uint32_t x, std::uint32_t y, int c) {
    return TiffValue(s, x, flip ? h - 1 - y : y, c);
  };
  switch (s.photometric) {
    case PHOTOMETRIC_PALETTE: {
      Image i = Make(PixelKind::Indexed, w, h,
                     [&](auto x, auto y, int) { return static_cast<std::uint8_t>(at(x, y, 0)); });
      // These are the bytes that MakeTiff's colour map holds in its high halves. Entry 4 is (160,
      // 250, 84), the last one being 340 wrapped at 256. A change to one formula needs the same
      // change in the other.
      for (std::uint32_t k = 0; k < (1u << s.bps); ++k) {
        i.palette.push_back({static_cast<std::uint8_t>((k * 40) % 256),
                             static_cast<std::uint8_t>((k * 40 + 90) % 256),
                             static_cast<std::uint8_t>((k * 40 + 180) % 256)});
      }
      return i;
    }
    case PHOTOMETRIC_RGB:
      return Make(PixelKind::Rgb, w, h, [&](auto x, auto y, int c) { return to8(at(x, y, c)); });
    // Grey with or without alpha. For min-is-white the sample is scaled first and inverted after,
    // so a 1-bit 0 becomes 255. CMYK has its own expectation in CmykExpected and must not come
    // through here.
    default:
      return Make(PixelKind::Grey, w, h, [&](auto x, auto y, int) {
        const std::uint8_t g = to8(at(x, y, 0));
        return s.photometric == PHOTOMETRIC_MINISWHITE ? static_cast<std::uint8_t>(255 - g) : g;
      });
  }
}

TEST(TiffInput, StripsTilesPlanesDepthsAndTheRgbaPath) {
  const TiffSpec cases[] = {
      {"grey8", PHOTOMETRIC_MINISBLACK, 8, 1},
      {"grey16 lzw", PHOTOMETRIC_MINISBLACK, 16, 1, PLANARCONFIG_CONTIG, COMPRESSION_LZW},
      {"grey1 min-is-white", PHOTOMETRIC_MINISWHITE, 1, 1},
      {"grey4", PHOTOMETRIC_MINISBLACK, 4, 1},
      {"grey+alpha", PHOTOMETRIC_MINISBLACK, 8, 2},
      {"palette8", PHOTOMETRIC_PALETTE, 8, 1},
      {"palette4 deflate", PHOTOMETRIC_PALETTE, 4, 1, PLANARCONFIG_CONTIG,
       COMPRESSION_ADOBE_DEFLATE},
      {"rgb8", PHOTOMETRIC_RGB, 8, 3},
      {"rgb16 planar", PHOTOMETRIC_RGB, 16, 3, PLANARCONFIG_SEPARATE},
      {"rgba8", PHOTOMETRIC_RGB, 8, 4},
      {"rgb8 tiled", PHOTOMETRIC_RGB, 8, 3, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 16},
      {"rgba16 tiled planar", PHOTOMETRIC_RGB, 16, 4, PLANARCONFIG_SEPARATE, COMPRESSION_LZW, 16},
      {"rgb8 bottom-up (RGBA reader)", PHOTOMETRIC_RGB, 8, 3, PLANARCONFIG_CONTIG, COMPRESSION_NONE,
       0, ORIENTATION_BOTLEFT},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t w = 37, h = 21;  // several tiles and strips, the last ones partial
    const Bytes tiff = MakeTiff(c, w, h, dir / "fixture.tif");
    ASSERT_EQ(DetectFormat(tiff), InputFormat::Tiff);
    const Decoded have = DecodeTiff(tiff);
    EXPECT_EQ(have.image.EightBit(), ExpectedTiff(c, w, h));
    // Two or four samples mean alpha only because this table has no CMYK case; adding one would
    // break the check.
    EXPECT_EQ(have.note.find("alpha dropped") != std::string::npos, c.spp == 2 || c.spp == 4);
    EXPECT_EQ(have.note.find("high byte") != std::string::npos, c.bps == 16);
    EXPECT_EQ(DecodeBmp(BitmapBytes(have.image)).image, have.image.EightBit());
  }
}

TEST(TiffInput, DamagedFilesAreRefused) {
  test::TempDir dir;
  const Bytes good = MakeTiff({"rgb8", PHOTOMETRIC_RGB, 8, 3}, 37, 21, dir / "f.tif");
  const Bytes header(good.begin(), good.begin() + 8);
  Bytes cut(good.begin(), good.begin() + 200);  // the directory is written last: gone
  // Eight bytes are the file header alone, whose directory offset leads past the end.
  EXPECT_THROW(DecodeTiff(header), InputError);
  EXPECT_THROW(DecodeTiff(cut), InputError);
  // 37 x 21 is 777 pixels, so a limit of 776 must refuse a file that is otherwise good.
  EXPECT_THROW(DecodeTiff(good, DecodeLimits{37 * 21 - 1}), InputError);
}

TEST(TiffInput, TilesOfAnySizeReadAsTheirStripTwin) {
  // TIFF wants tile edges in multiples of 16, but a careless or hostile writer puts any size:
  // a tile that starts or ends inside a byte must still put each sample at its pixel. 37 x 21
  // leaves partial tiles at the right and the bottom of every layout.
  const std::uint32_t w = 37, h = 21;
  // Widths 3 and 1 make narrow samples start in the middle of an output byte: at 1 bit, the second
  // tile of width 3 begins at bit 3 of the row. Width 17 splits 37 into 17, 17 and 3.
  const std::pair<std::uint32_t, std::uint32_t> tiles[] = {
      {4, 1}, {8, 2}, {3, 1}, {1, 1}, {17, 16}};
  const TiffSpec layouts[] = {
      {"grey", PHOTOMETRIC_MINISBLACK, 0, 1},
      {"rgb", PHOTOMETRIC_RGB, 0, 3},
      {"rgb planar", PHOTOMETRIC_RGB, 0, 3, PLANARCONFIG_SEPARATE},
  };
  test::TempDir dir;
  for (const std::uint16_t bps : {1, 2, 4, 8, 16}) {
    // The fixture is a copy, so that the depth can be set for this round without changing the
    // table. The table's own depth is never used.
    for (TiffSpec fixture : layouts) {
      fixture.bps = bps;
      const Decoded twin = DecodeTiff(MakeTiff(fixture, w, h, dir / "twin.tif"));
      // The twin is first checked against the computed samples. Without that, a mistake shared by
      // the strip and tile readers would pass the comparison below.
      ASSERT_EQ(twin.image.EightBit(), ExpectedTiff(fixture, w, h)) << fixture.name << " " << bps;
      for (const auto& [tw, th] : tiles) {
        SCOPED_TRACE(std::string(fixture.name) + ", " + std::to_string(bps) + " bits, " +
                     std::to_string(tw) + " x " + std::to_string(th) + " tiles");
        const Decoded have = DecodeTiff(HandTiledTiff(fixture, w, h, tw, th));
        // Compared without EightBit, so 16-bit pictures have to match in whatever the image keeps
        // beyond the high byte.
        EXPECT_EQ(have.image, twin.image);
        EXPECT_EQ(have.note, twin.note);
      }
    }
  }
}

// CMYK to RGB as libtiff's RGBA reader does it.
Image CmykExpected(const TiffSpec& s, std::uint32_t w, std::uint32_t h) {
  return Make(PixelKind::Rgb, w, h, [&](auto x, auto y, int c) {
    // Black scales the light that each ink leaves. At pixel (0, 0) the cyan sample is 7 and the
    // black one 166, so k is 89 and red is 89 * 248 / 255 = 86, the fraction cut off. A fifth
    // sample, alpha, is not looked at.
    const std::uint32_t k = 255 - TiffValue(s, x, y, 3);
    return static_cast<std::uint8_t>(k * (255 - TiffValue(s, x, y, c)) / 255);
  });
}

TEST(TiffInput, TheRgbaReaderGoesInBandsAndNamesOnlyRealExtraSamples) {
  // Over 2^16 pixels, so the RGBA reader reads several bands; a bottom-up file's bands land at
  // the bottom, reversed.
  const std::uint32_t w = 300, h = 250;
  struct Case {
    TiffSpec fixture;
    const char* note;
  };
  const char* rgba = "converted through libtiff's RGBA reader";
  const Case cases[] = {
      {{"rgb8 bottom-up", PHOTOMETRIC_RGB, 8, 3, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0,
        ORIENTATION_BOTLEFT},
       rgba},
      {{"rgb8 bottom-up tiled", PHOTOMETRIC_RGB, 8, 3, PLANARCONFIG_CONTIG, COMPRESSION_LZW, 16,
        ORIENTATION_BOTLEFT},
       rgba},
      {{"grey8 bottom-up, 7 rows a strip", PHOTOMETRIC_MINISBLACK, 8, 1, PLANARCONFIG_CONTIG,
        COMPRESSION_NONE, 0, ORIENTATION_BOTLEFT, 7},
       rgba},
      {{"cmyk", PHOTOMETRIC_SEPARATED, 8, 4}, rgba},
      {{"cmyk planar", PHOTOMETRIC_SEPARATED, 8, 4, PLANARCONFIG_SEPARATE}, rgba},
      {{"cmyk+alpha", PHOTOMETRIC_SEPARATED, 8, 5},
       "alpha dropped; converted through libtiff's RGBA reader"},
      {{"rgba8 bottom-up", PHOTOMETRIC_RGB, 8, 4, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0,
        ORIENTATION_BOTLEFT},
       "colours multiplied by their alpha, as libtiff's RGBA reader gives them; converted "
       "through libtiff's RGBA reader"},
      {{"ycbcr", PHOTOMETRIC_YCBCR, 8, 3}, rgba},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture.name);
    const Decoded have = DecodeTiff(MakeTiff(c.fixture, w, h, dir / "f.tif"));
    EXPECT_EQ(have.note, c.note);
    // CMYK is tested first because its plain form also has four samples and would otherwise be
    // taken for RGB with alpha by the next branch.
    if (c.fixture.photometric == PHOTOMETRIC_SEPARATED) {
      EXPECT_EQ(have.image, CmykExpected(c.fixture, w, h));
    } else if (c.fixture.spp == 4) {
      // These colours come multiplied by alpha, so they differ from ExpectedTiff's. Only the
      // number of samples is checked: three for each pixel, alpha gone.
      EXPECT_EQ(have.image.samples.size(), std::size_t{w} * h * 3);  // what the note says
    } else if (c.fixture.photometric == PHOTOMETRIC_YCBCR) {
      EXPECT_EQ(have.image.kind, PixelKind::Rgb);
      EXPECT_EQ(have.image.samples.size(), std::size_t{w} * h * 3);
    } else {
      EXPECT_EQ(have.image, ExpectedTiff(c.fixture, w, h));
    }
  }
}

TEST(TiffInput, AReadErrorInThePixelsFailsTheDecodeOnEitherPath) {
  // 64 x 64 in 64 strips of one row (or 16 tiles), of which all from the 20th (4th) on point
  // past the end of the file. Uncompressed ones are refused from the directory; compressed
  // ones when libtiff meets the missing data, with its own words.
  struct Case {
    TiffSpec fixture;
    // Number of the first strip or tile to be moved past the end; those before it stay readable,
    // so the decoder meets good data first. With 4 x 4 tiles, number 4 begins the second row of
    // tiles.
    std::uint32_t firstMissing;
  };
  const Case cases[] = {
      {{"cmyk", PHOTOMETRIC_SEPARATED, 8, 4, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0,
        ORIENTATION_TOPLEFT, 1},
       20},
      {{"cmyk deflate", PHOTOMETRIC_SEPARATED, 8, 4, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE,
        0, ORIENTATION_TOPLEFT, 1},
       20},
      {{"ycbcr", PHOTOMETRIC_YCBCR, 8, 3, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0,
        ORIENTATION_TOPLEFT, 1},
       20},
      {{"ycbcr lzw", PHOTOMETRIC_YCBCR, 8, 3, PLANARCONFIG_CONTIG, COMPRESSION_LZW, 0,
        ORIENTATION_TOPLEFT, 1},
       20},
      {{"grey8 deflate", PHOTOMETRIC_MINISBLACK, 8, 1, PLANARCONFIG_CONTIG,
        COMPRESSION_ADOBE_DEFLATE, 0, ORIENTATION_TOPLEFT, 1},
       20},
      {{"rgb8 tiled deflate", PHOTOMETRIC_RGB, 8, 3, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE,
        16},
       4},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture.name);
    Bytes tiff = MakeTiff(c.fixture, 64, 64, dir / "f.tif");
    // The undamaged file has to decode, so that the failure below can only come from the moved
    // offsets.
    ASSERT_NO_THROW(DecodeTiff(tiff));
    PointPastTheEnd(tiff, c.firstMissing);
    try {
      const Decoded d = DecodeTiff(tiff);
      ADD_FAILURE() << "accepted: " << d.note;
    } catch (const InputError& e) {
      const std::string what = e.what();
      // The text shows which check refused the file. For uncompressed data it must name strip 20,
      // the first one missing, which ties the message to firstMissing in those cases.
      if (c.fixture.compression == COMPRESSION_NONE) {
        EXPECT_EQ(what.rfind("tiff: strip 20 needs ", 0), 0u) << what;
      } else {
        EXPECT_EQ(what.rfind("tiff: TIFF", 0), 0u) << what;  // libtiff's module and text
      }
    }
  }
}

// ---- BMP ----

std::string Suite(const std::string& name) { return test::BmpSuiteDir() + "/" + name; }

Decoded DecodeFile(const std::string& path) { return DecodeBmp(test::ReadBytes(path)); }

// The picture's colours, palette applied.
Image Colours(const Image& image) {
  // Lets pictures with different palettes be compared by what they show. Each index must have an
  // entry, since the lookup is not checked here.
  if (image.kind != PixelKind::Indexed) return image;
  return Make(PixelKind::Rgb, image.width, image.height, [&](auto x, auto y, int c) {
    return image.palette[image.Row(y)[x]][static_cast<std::size_t>(c)];
  });
}

TEST(BmpInput, VariantsOfOnePictureDecodeAlikeAndRoundTrip) {
  if (test::BmpSuiteDir().empty()) GTEST_SKIP() << "no BMP conformance images";
  // Each group shows one picture in different encodings; every member must decode to the
  // first one's colours (palettes may differ in length), and its written bitmap must read
  // back to the same Image.
  const std::vector<std::vector<std::string>> groups = {
      {"g/pal8.bmp", "g/pal8topdown.bmp", "g/pal8rle.bmp", "g/pal8v4.bmp", "g/pal8v5.bmp",
       "g/pal8os2.bmp", "q/pal8os2v2.bmp", "q/pal8os2v2-16.bmp", "q/pal8offs.bmp",
       "q/pal8oversizepal.bmp", "x/ba-bm.bmp"},
      {"g/pal4.bmp", "g/pal4rle.bmp"},
      {"g/rgb24.bmp", "g/rgb32.bmp", "g/rgb32bf.bmp", "g/rgb32bfdef.bmp", "q/rgb24png.bmp",
       "q/rgb32-xbgr.bmp", "q/rgb32fakealpha.bmp", "q/rgb32h52.bmp", "g/rgb24pal.bmp",
       "q/rgb24prof.bmp"},
      {"q/rgba32-1.bmp", "q/rgba32abf.bmp", "q/rgba32h56.bmp"},
      {"g/rgb16.bmp", "q/rgb16faketrns.bmp", "q/rgba16-5551.bmp"},
      {"g/pal1.bmp"},
      {"g/pal4gs.bmp"},
      {"q/pal2.bmp"},
      {"g/rgb16-565.bmp", "g/rgb16-565pal.bmp"},
      {"q/rgb32-111110.bmp"},
  };
  for (const auto& group : groups) {
    // The first member is the reference for its group. It passes through the loop as well, so that
    // its own round trip is tested.
    const Decoded first = DecodeFile(Suite(group[0]));
    for (const auto& name : group) {
      SCOPED_TRACE(name);
      const Decoded have = DecodeFile(Suite(name));
      // Colours are compared between files, as their palettes may differ, but the round trip on
      // the next line must preserve kind, indices and palette exactly.
      EXPECT_EQ(Colours(have.image), Colours(first.image));
      EXPECT_EQ(DecodeBmp(BitmapBytes(have.image)).image, have.image);
    }
  }
  EXPECT_EQ(DecodeFile(Suite("g/pal8.bmp")).image.kind, PixelKind::Indexed);
  EXPECT_EQ(DecodeFile(Suite("g/pal8gs.bmp")).image.kind, PixelKind::Grey);
  EXPECT_EQ(DecodeFile(Suite("g/pal1.bmp")).image.kind, PixelKind::Grey);  // black and white
  EXPECT_EQ(DecodeFile(Suite("q/rgba32-1.bmp")).note, "alpha dropped");
  EXPECT_EQ(DecodeFile(Suite("q/rgb32-111110.bmp")).note,
            "bit fields over 8 bits reduced to their high 8 bits");
  EXPECT_EQ(DecodeFile(Suite("q/pal8rlecut.bmp")).note,
            "pixels the RLE data leaves out set to palette entry 0");
}

TEST(BmpInput, BadAndUnsupportedFilesAreRefusedWithTheReason) {
  if (test::BmpSuiteDir().empty()) GTEST_SKIP() << "no BMP conformance images";
  const std::pair<const char*, const char*> cases[] = {
      {"b/badbitcount.bmp", "bmp: 30000-bit pixels with compression 0 is not read"},
      {"b/badheadersize.bmp", "bmp: information header of 66 bytes"},
      {"b/badplanes.bmp", "bmp: 30000 planes"},
      {"b/badwidth.bmp", "bmp: width -127"},
      {"b/badrle.bmp", "bmp: RLE data past the picture's edge"},
      {"b/badrle4.bmp", "bmp: RLE data past the picture's edge"},
      {"b/pal8badindex.bmp", "bmp: palette index 102 beyond the palette's 101 entries"},
      {"b/reallybig.bmp", "bmp: 3000000 pixels wide; the bitmap's width field holds at most 65535"},
      {"b/rletopdown.bmp", "bmp: a top-down bitmap cannot be run-length coded"},
      {"b/shortfile.bmp", "bmp: the pixel data ends early"},
      {"q/rgb24jpeg.bmp", "bmp: a JPEG inside the bitmap is not read"},
      {"q/rgb24rle24.bmp", "bmp: RLE24 compression is not read"},
      {"q/pal1huffmsb.bmp", "bmp: Huffman 1D compression is not read"},
      {"q/rgba64.bmp", "bmp: 64-bit pixels with compression 0 is not read"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    try {
      DecodeFile(Suite(name));
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      // Equality, not a prefix as in the PNG test: these messages are wholly the reader's own,
      // down to the numbers taken from the header.
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

TEST(BitmapBytes, WritesTheUsualLayoutField_by_field) {
  Image grey = Make(PixelKind::Grey, 3, 2,
                    [](auto x, auto y, int) { return static_cast<std::uint8_t>(10 * y + x); });
  const Bytes g = BitmapBytes(grey);
  // 14 bytes of file header and 40 of information header make 54; a grey bitmap has 256 palette
  // entries of 4 bytes after them, so its pixels begin at 1078. The 3-byte rows are padded to 4,
  // hence 2 * 4 bytes of data.
  const std::size_t dataAt = 54 + 1024;
  ASSERT_EQ(g.size(), dataAt + 2 * 4);
  const Bytes header(g.begin(), g.begin() + 54);
  Bytes want = test::BmpHeader(3, 2, 8, static_cast<std::uint32_t>(g.size()));
  // The fields are little-endian: 1078 is 0x0436, stored as 0x36, 0x04.
  want[10] = dataAt & 0xff, want[11] = dataAt >> 8;        // pixels after the palette
  want[34] = 8;                                            // image size
  want[38] = want[42] = 0x13, want[39] = want[43] = 0x0b;  // 2835 dots a metre
  want[47] = 1;                                            // 256 colours used
  EXPECT_EQ(header, want);
  // Entry 200 must be the grey level 200 with a zero fourth byte, so that a grey sample can be
  // stored directly as its own index.
  EXPECT_EQ((Bytes{g[54 + 4 * 200], g[55 + 4 * 200], g[56 + 4 * 200], g[57 + 4 * 200]}),
            (Bytes{200, 200, 200, 0}));
  // Bottom row first, padded with zeros.
  EXPECT_EQ(Bytes(g.begin() + dataAt, g.end()), (Bytes{10, 11, 12, 0, 0, 1, 2, 0}));

  Image rgb = Make(PixelKind::Rgb, 1, 1,
                   [](auto, auto, int c) { return static_cast<std::uint8_t>(c + 1); });
  const Bytes r = BitmapBytes(rgb);
  EXPECT_EQ(Bytes(r.begin() + 54, r.end()), (Bytes{3, 2, 1, 0}));  // B, G, R, padding
  EXPECT_EQ(r[28], 24);

  Image indexed = Make(PixelKind::Indexed, 2, 1,
                       [](auto x, auto, int) { return static_cast<std::uint8_t>(x); });
  indexed.palette = {{1, 2, 3}, {4, 5, 6}};
  const Bytes i = BitmapBytes(indexed);
  EXPECT_EQ(i[46], 2);  // exact count
  // Two palette entries in blue, green, red, zero order, then the single row with indices 0 and 1
  // and two padding bytes.
  EXPECT_EQ(Bytes(i.begin() + 54, i.end()), (Bytes{3, 2, 1, 0, 6, 5, 4, 0, 0, 1, 0, 0}));
  EXPECT_TRUE(WindowTakesAsIs(i));
}

TEST(BitmapBytes, RefusesWhatTheWindowCannotTake) {
  Image wide = Make(PixelKind::Grey, 65536, 1, [](auto, auto, int) { return std::uint8_t{0}; });
  try {
    BitmapBytes(wide);
    ADD_FAILURE() << "accepted";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "bmp: 65536 pixels wide; the bitmap's width field holds at most 65535");
  }
  // The widest picture that must be accepted. The samples are cut along with the width, so that
  // the count still fits the shape.
  wide.width = 65535;
  wide.samples.resize(65535);
  EXPECT_NO_THROW(BitmapBytes(wide));
  Image bad = Make(PixelKind::Indexed, 2, 1,
                   [](auto x, auto, int) { return static_cast<std::uint8_t>(x); });
  bad.palette = {{0, 0, 0}};  // index 1 has no entry
  EXPECT_THROW(BitmapBytes(bad), InputError);
  // An Image as constructed, with nothing filled in, is refused too rather than written as an
  // empty bitmap.
  EXPECT_THROW(BitmapBytes(Image{}), InputError);
}

TEST(WindowTakesAsIs, EveryUncompressedBottomUpBitmapOfEightOr24BitsGoesInUnchanged) {
  if (test::BmpSuiteDir().empty()) GTEST_SKIP() << "no BMP conformance images";
  const std::pair<const char*, bool> cases[] = {
      {"g/rgb24.bmp", true},          {"g/pal8.bmp", true},         {"g/pal8-0.bmp", true},
      {"g/pal8w125.bmp", true},       {"b/pal8badindex.bmp", true}, {"g/pal8v5.bmp", true},
      {"g/pal8topdown.bmp", false},   {"g/pal8rle.bmp", false},     {"q/pal8offs.bmp", true},
      {"g/rgb24pal.bmp", true},       {"g/rgb32.bmp", false},       {"g/pal8os2.bmp", false},
      {"b/shortfile.bmp", false},     {"b/reallybig.bmp", false},   {"g/pal4.bmp", false},
      {"q/pal8oversizepal.bmp", true}};
  // b/pal8badindex.bmp is taken although DecodeBmp refuses it: this question is settled without
  // regard to indices beyond the palette. The short file is turned away here, while PrepareInput
  // has a rule of its own for files cut after some whole rows.
  for (const auto& [name, takes] : cases) {
    EXPECT_EQ(WindowTakesAsIs(test::ReadBytes(Suite(name))), takes) << name;
  }
}

// ---- PrepareInput ----

TEST(PrepareInput, CopiesWhatTheWindowTakesAndConvertsTheRest) {
  if (test::BmpSuiteDir().empty()) GTEST_SKIP() << "no BMP conformance images";
  test::TempDir dir;
  // The third file would fail a conversion because of its bad index, so passing here shows that a
  // bitmap the window takes is copied without its pixels being decoded.
  for (const char* name : {"g/rgb24.bmp", "g/pal8.bmp", "b/pal8badindex.bmp"}) {
    SCOPED_TRACE(name);
    const PreparedInput p = PrepareInput(Suite(name), dir / "out.bmp");
    EXPECT_FALSE(p.converted);
    EXPECT_EQ(p.note, "");
    EXPECT_EQ(p.width, 127u);
    EXPECT_EQ(p.rowsPresent, p.height);
    // The copy must match byte for byte, not just show the same picture.
    EXPECT_EQ(test::ReadBytes(dir / "out.bmp"), test::ReadBytes(Suite(name)));
  }
  // Grey or palette from the palette alone.
  EXPECT_EQ(PrepareInput(Suite("g/pal8gs.bmp"), dir / "out.bmp").kind, PixelKind::Grey);
  EXPECT_EQ(PrepareInput(Suite("g/pal8.bmp"), dir / "out.bmp").kind, PixelKind::Indexed);
  const PreparedInput v5 = PrepareInput(Suite("q/rgba32-1.bmp"), dir / "out.bmp");
  EXPECT_TRUE(v5.converted);
  EXPECT_EQ(v5.kind, PixelKind::Rgb);
  EXPECT_EQ(v5.note, "converted from bmp (32-bit, bit fields, 124-byte header): alpha dropped");
  EXPECT_EQ(v5.rowsPresent, v5.height);
  const Bytes out = test::ReadBytes(dir / "out.bmp");
  EXPECT_TRUE(WindowTakesAsIs(out));
  EXPECT_EQ(DecodeBmp(out).image, DecodeFile(Suite("q/rgba32-1.bmp")).image);
}

// An 8-bit bitmap 5 wide (rows of 8 bytes) and 10 high with a 4-entry palette, its rows cut
// after `bytes` bytes; index 200 in the first row, beyond the palette.
Bytes CutBitmap8(bool greyPalette, std::size_t bytes) {
  // The file size field is left 0, and PrepareInput must work from the bytes that are there.
  Bytes b = test::BmpHeader(5, 10, 8, 0);
  b[10] = 54 + 16;  // pixels after the palette
  b[46] = 4;        // colours used
  for (std::uint8_t i = 0; i < 4; ++i) {
    const auto level = static_cast<std::uint8_t>(i * 80);
    // Entries are stored blue, green, red, zero. The colour variant sets red to 9 throughout, so
    // entry 1 is blue 80, green 80, red 9, and the palette no longer counts as grey.
    b.insert(b.end(), {level, level, static_cast<std::uint8_t>(greyPalette ? level : 9), 0});
  }
  // `bytes` counts stored bytes, padding included, so a whole row is 8. Index 200 is the third
  // pixel of the first stored row and is present once `bytes` is 3 or more.
  for (std::size_t i = 0; i < bytes; ++i) b.push_back(i == 2 ? 200 : i % 4);
  return b;
}

TEST(PrepareInput, CopiesABitmapCutShortAndSaysHowManyWholeRowsItHolds) {
  // The window measures such a file as it is; the lab must know how much of it is pixels.
  // Grey or palette is told from the palette: the pixels (one beyond the palette) are not read.
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t rows;
    PixelKind kind;
    const char* note;
  };
  // In the second case the 4th row has all five of its pixels but none of its three padding bytes,
  // 29 bytes where 32 would be whole, and it does not count as present.
  const Case cases[] = {
      {"whole", CutBitmap8(true, 80), 10, PixelKind::Grey, ""},
      {"3 rows and part of a 4th", CutBitmap8(true, 3 * 8 + 5), 3, PixelKind::Grey,
       "3 of 10 rows present"},
      {"1 row, colour palette", CutBitmap8(false, 8), 1, PixelKind::Indexed,
       "1 of 10 rows present"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteBytes(dir / "in.bmp", c.bytes);
    const PreparedInput p = PrepareInput(dir / "in.bmp", dir / "out.bmp");
    EXPECT_FALSE(p.converted);
    EXPECT_EQ(p.width, 5u);
    EXPECT_EQ(p.height, 10u);
    EXPECT_EQ(p.rowsPresent, c.rows);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.note, c.note);
    EXPECT_EQ(test::ReadBytes(dir / "out.bmp"), c.bytes);
  }
  // Seven bytes are one short of a single row, the largest amount that still holds no whole row.
  test::WriteBytes(dir / "none.bmp", CutBitmap8(true, 7));
  try {
    PrepareInput(dir / "none.bmp", dir / "none-out.bmp");
    ADD_FAILURE() << "accepted";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "bmp: no row of pixels present (0 of 10 rows)");
  }
  // A refused input must leave nothing at the output name.
  EXPECT_FALSE(test::Exists(dir / "none-out.bmp"));
}

TEST(PrepareInput, TellsFormatsByContentAndRefusesUnknownBytes) {
  test::TempDir dir;
  // A PNG named .bmp and a bitmap named .png.
  test::WriteBytes(dir / "photo.bmp", MakePng({PNG_COLOR_TYPE_RGB, 16}, 5, 4));
  const PreparedInput png = PrepareInput(dir / "photo.bmp", dir / "a.bmp");
  EXPECT_EQ(png.format, InputFormat::Png);
  EXPECT_EQ(png.note, "converted from png (16-bit RGB): 16-bit samples reduced to their high byte");
  // The fixture has 16-bit samples, but the written bitmap must read back as the 8-bit picture
  // Expected gives, made of their high bytes.
  EXPECT_EQ(DecodeBmp(test::ReadBytes(dir / "a.bmp")).image,
            Expected({PNG_COLOR_TYPE_RGB, 16}, 5, 4));

  test::WriteBytes(dir / "text.png", Text("hello, not a picture"));
  try {
    PrepareInput(dir / "text.png", dir / "b.bmp");
    ADD_FAILURE() << "accepted";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(),
                 "not a picture ravek reads (BMP, PNG, PGM/PPM or TIFF, told by content)");
  }
  EXPECT_FALSE(test::Exists(dir / "b.bmp"));
  EXPECT_THROW(PrepareInput(dir / "missing.png", dir / "c.bmp"), std::runtime_error);
  // Listing the whole directory also shows that no temporary file is left behind, neither by the
  // conversion that worked nor by the two that failed.
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.bmp", "photo.bmp", "text.png"}));
}

TEST(PrepareInput, ReplacesASymlinkAtTheOutputNameWithoutWritingThroughIt) {
  test::TempDir dir;
  test::WriteBytes(dir / "victim", Text("keep me"));
  fs::create_symlink(dir / "victim", dir / "out.bmp");
  test::WriteBytes(dir / "in.pgm", Text("P5 1 1 255\n\x07"));
  PrepareInput(dir / "in.pgm", dir / "out.bmp");
  EXPECT_EQ(test::ReadBytes(dir / "victim"), Text("keep me"));
  // The name must now belong to a regular file. Together with the unchanged victim above, this
  // shows that the link was replaced and not followed.
  EXPECT_FALSE(fs::is_symlink(dir / "out.bmp"));
  EXPECT_TRUE(WindowTakesAsIs(test::ReadBytes(dir / "out.bmp")));
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in.pgm", "out.bmp", "victim"}));
}

// ---- Hostile headers ----

// The child's address space from now on: what it has plus `more` bytes.
void CapAddressSpace(std::uint64_t more) {
  // The first number in statm is the process's total address space in pages. Adding to it, instead
  // of setting a fixed cap, leaves `more` bytes to spare however much the test binary has already
  // mapped.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  const std::uint64_t cap = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + more;
  // Soft and hard limit are both set, so an unprivileged process cannot raise the cap again. Call
  // this only inside a child; in the test process it would bind every later test.
  const rlimit limit{cap, cap};
  ::setrlimit(RLIMIT_AS, &limit);
}

Bytes TinyTiff(std::uint32_t w, std::uint32_t h, std::uint16_t photometric, std::uint16_t spp,
               std::uint16_t compression, std::vector<TiffTag> layout, const Bytes& data) {
  // Adds the tags common to the cases, at 8 bits a sample; `layout` brings the strip or tile tags.
  // Their offsets must say 8, where HandTiff puts `data`. The CMYK case has 16 data bytes and 8
  // tags: 24 bytes, then 102 of directory, then 8 for the four depths, 134 in all.
  layout.insert(layout.end(),
                {{TIFFTAG_IMAGEWIDTH, TIFF_LONG, {w}},
                 {TIFFTAG_IMAGELENGTH, TIFF_LONG, {h}},
                 {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, std::vector<std::uint32_t>(spp, 8)},
                 {TIFFTAG_COMPRESSION, TIFF_SHORT, {compression}},
                 {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {photometric}},
                 {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {spp}}});
  return HandTiff(layout, data);
}

TEST(Input, HeadersPromisingLargePicturesTakeMemoryOnlyForPixelsThatCanBeThere) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves a large address space";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer reserves a large address space";
#endif
#endif
  // Each is read in a child whose address space is capped at 256 MiB over what it has: well
  // above the one picture decoded here (134 MB), below what the headers ask for (400 MB to
  // 800 MB). Uncompressed data must be in the file before the picture is allocated; RLE may
  // rightly leave most of a picture out, so only the pixel limit bounds it.
  Bytes rle8 = test::BmpHeader(65535, 2048, 8, 0);
  // The pixel offset 1078, split into its low and high byte; it counts the two headers and a full
  // palette of 256 entries.
  rle8[10] = (54 + 1024) & 0xff, rle8[11] = (54 + 1024) >> 8;
  rle8[30] = 1;  // RLE8
  for (int i = 0; i < 256; ++i) rle8.insert(rle8.end(), {7, static_cast<std::uint8_t>(i), 3, 0});
  rle8.insert(rle8.end(), {0, 1});  // end of bitmap at once: every pixel is entry 0
  Bytes rle8Taller = rle8;
  // Height starts at byte 22 with its low byte, which is 0 for both 2048 and 4096, so changing
  // byte 23 from 8 to 16 doubles it.
  rle8Taller[23] = 4096 >> 8;
  // 8192 x 16384 is exactly the pixel limit, so the size check lets it pass and the refusal must
  // come from the missing data: 100 bytes are there, less than one row of 24576.
  Bytes bmp24 = test::BmpHeader(8192, 16384, 24, 154);
  bmp24.resize(154, 0x55);
  // A negative height means rows stored from the top. Such a bitmap is not copied as it is, so
  // PrepareInput has to convert it and fails with the decoder's message instead of the count of
  // rows.
  Bytes bmp24TopDown = test::BmpHeader(8192, -16384, 24, 154);
  bmp24TopDown.resize(154, 0x55);
  struct Case {
    const char* name;
    Bytes bytes;
    bool prepare;      // through PrepareInput, else DecodeImage
    std::string want;  // the start of the answer
  };
  const Case cases[] = {
      {"24-bit bitmap of 8192 x 16384 in 154 bytes", bmp24, false,
       "bmp: the pixel data ends early"},
      {"the same, prepared", bmp24, true, "bmp: no row of pixels present (0 of 16384 rows)"},
      {"the same top-down, prepared", bmp24TopDown, true, "bmp: the pixel data ends early"},
      {"24-bit bitmap of 16384 x 16384", test::BmpHeader(16384, 16384, 24, 154), false,
       "bmp: 16384 x 16384 pixels is more than the limit of 134217728"},
      {"RLE8 of 65535 x 2048 in 1,080 bytes", rle8, false, "decoded 65535 x 2048"},
      {"RLE8 of 65535 x 4096", rle8Taller, false,
       "bmp: 65535 x 4096 pixels is more than the limit of 134217728"},
      {"uncompressed CMYK TIFF of 8192 x 16384 in 134 bytes",
       TinyTiff(
           8192, 16384, PHOTOMETRIC_SEPARATED, 4, COMPRESSION_NONE,
           {{TIFFTAG_STRIPOFFSETS, TIFF_LONG, {8}}, {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, {16}}},
           Bytes(16, 0)),
       false, "tiff: strip 0 needs "},
      {"PackBits TIFF of 16 x 16 in one 16 x 2^24 tile",
       TinyTiff(16, 16, PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_PACKBITS,
                {{TIFFTAG_TILEWIDTH, TIFF_LONG, {16}},
                 {TIFFTAG_TILELENGTH, TIFF_LONG, {1u << 24}},
                 {TIFFTAG_TILEOFFSETS, TIFF_LONG, {8}},
                 {TIFFTAG_TILEBYTECOUNTS, TIFF_LONG, {4}}},
                {0x81, 0, 0x81, 0}),
       false, "tiff: 16 x 16777216 tiles are larger than the 16 x 16 picture"},
      {"PackBits TIFF of 37 x 21 in tiles 2^31 wide",
       TinyTiff(37, 21, PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_PACKBITS,
                {{TIFFTAG_TILEWIDTH, TIFF_LONG, {1u << 31}},
                 {TIFFTAG_TILELENGTH, TIFF_LONG, {16}},
                 {TIFFTAG_TILEOFFSETS, TIFF_LONG, {8, 8}},
                 {TIFFTAG_TILEBYTECOUNTS, TIFF_LONG, {4, 4}}},
                {0x81, 0, 0x81, 0}),
       false, "tiff: 2147483648 x 16 tiles are larger than the 37 x 21 picture"},
      {"P6 of 10000 x 10000 in 29 bytes", Text("P6\n10000 10000\n255\n0123456789"), false,
       "pnm: the data ends early"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteBytes(dir / "in", c.bytes);
    const std::string answer = test::InChild([&]() -> std::string {
      // The cap is set in the child before any decoding, and the fixture bytes are already in
      // memory by then, so only what the reader allocates counts against the 256 MiB.
      CapAddressSpace(std::uint64_t{256} << 20);
      try {
        if (c.prepare) {
          const PreparedInput p = PrepareInput(dir / "in", dir / "out.bmp");
          return "prepared " + std::to_string(p.width) + " x " + std::to_string(p.height);
        }
        const Decoded d = DecodeImage(c.bytes);
        return "decoded " + std::to_string(d.image.width) + " x " + std::to_string(d.image.height);
      } catch (const InputError& e) {
        // Only the reader's own refusal is turned into an answer. Running out of memory throws
        // something else, so it cannot produce the expected text.
        return e.what();
      }
    });
    EXPECT_EQ(answer.rfind(c.want, 0), 0u) << answer;
  }
}

}  // namespace
}  // namespace ravek::imaging
