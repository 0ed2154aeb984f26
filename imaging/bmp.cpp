// SPDX-License-Identifier: MIT
// BMP, read and written here. A bitmap is a header around uncompressed rows (or, with RLE4 and
// RLE8, a byte-level run-length scheme): a container, not a codec worth a library. The general
// image libraries in Debian turn every palette into RGB and bring their own policies along,
// while the window's bitmap keeps the palette.
#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "imaging/decode_support.hpp"
#include "imaging/input.hpp"

namespace ravek::imaging {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Both helpers read little-endian and do no bounds check, so callers first make sure that the
// bytes are there. U32 shifts an unsigned high half, so a set top bit does not overflow a signed
// int.
std::uint32_t U16(Bytes b, std::size_t at) { return b[at] | b[at + 1] << 8; }
std::uint32_t U32(Bytes b, std::size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

[[noreturn]] void Fail(const std::string& why) { throw InputError("bmp: " + why); }

// Compression values of the information header.
enum : std::uint32_t {
  kRgb = 0,
  kRle8 = 1,
  kRle4 = 2,
  kBitFields = 3,  // Huffman 1D in OS/2 2.x headers
  kJpeg = 4,       // RLE24 in OS/2 2.x headers
  kPng = 5,
  kAlphaBitFields = 6,
};

// A channel's mask in a 16- or 32-bit pixel.
struct Field {
  std::uint32_t mask = 0;
  int shift = 0;
  // Number of set bits; 0 means that the pixel has no such channel and Get gives 0.
  int bits = 0;

  explicit Field(std::uint32_t m) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    bits = std::popcount(m);
    // Shifted down, a mask without gaps is 2^bits - 1: 0x07e0 has shift 5 and 6 bits, and 0x3f
    // passes, while 0x0500 gives 5 where 3 is expected. A full 32-bit mask skips the test, since
    // shifting by 32 is undefined.
    if (bits < 32 && (m >> shift) != (std::uint32_t{1} << bits) - 1)
      Fail("bit-field mask with gaps");
  }
  std::uint8_t Get(std::uint32_t pixel) const {
    if (bits == 0) return 0;
    const std::uint32_t v = (pixel & mask) >> shift;
    // Wide channels drop their low bits: with 10 bits, 1023 >> 2 is 255.
    if (bits > 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    return detail::ScaleTo8(v, bits);
  }
};

// The fields as the file states them, with both header families brought to one form. ReadHeader
// does not judge the size, depth or compression; DecodeBmp does that before using them. Width and
// height are 64-bit so that negating a height of -2^31 cannot overflow. The two offsets count from
// the start of the bytes, not from base.
struct Header {
  std::size_t base = 0;  // where the "BM" file header starts (14 in an OS/2 array)
  std::uint32_t headerSize = 0;
  bool os2 = false;  // OS/2 1.x or 2.x information header
  std::int64_t width = 0;
  std::int64_t height = 0;  // negative: rows top-down
  std::uint32_t planes = 1;
  std::uint32_t bitCount = 0;
  std::uint32_t compression = kRgb;
  std::uint32_t colorsUsed = 0;
  std::uint32_t masks[4] = {};  // red, green, blue, alpha
  std::uint64_t paletteAt = 0;
  std::uint64_t dataAt = 0;
};

// Reads the file header and the information header in steps, each after a check that its bytes
// exist. The size of the information header decides which family it belongs to and which fields it
// has.
Header ReadHeader(Bytes b) {
  Header h;
  if (b.size() >= 2 && b[0] == 'B' && b[1] == 'A') h.base = 14;  // first bitmap of an array
  // 18 bytes are the 14-byte file header and the 4-byte size that opens the information header,
  // which is all that the next reads touch.
  if (b.size() < h.base + 18 || b[h.base] != 'B' || b[h.base + 1] != 'M') Fail("not a bitmap");
  h.dataAt = U32(b, h.base + 10);
  h.headerSize = U32(b, h.base + 14);
  const std::size_t at = h.base + 14;
  const std::uint32_t size = h.headerSize;
  const bool windows = size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
  // The Windows sizes are matched first, because 40, 52 and 56 also lie in the 16 to 64 range that
  // is otherwise taken as OS/2 2.x. Bounding the size here also keeps the sum below small.
  if (size != 12 && !windows && (size < 16 || size > 64)) {
    Fail("information header of " + std::to_string(size) + " bytes");
  }
  if (b.size() < at + size) Fail("the header ends early");
  h.os2 = !windows;
  if (size == 12) {
    // The 12-byte header has unsigned 16-bit sizes, so its rows are bottom-up, and it has no
    // compression field, so kRgb stays.
    h.width = U16(b, at + 4);
    h.height = U16(b, at + 6);
    h.planes = U16(b, at + 8);
    h.bitCount = U16(b, at + 10);
  } else {
    h.width = static_cast<std::int32_t>(U32(b, at + 4));
    h.height = static_cast<std::int32_t>(U32(b, at + 8));
    h.planes = U16(b, at + 12);
    h.bitCount = U16(b, at + 14);
    // An OS/2 2.x header may stop after any field; what it leaves out keeps its default. The
    // compression ends at byte 20 of the header and the colour count at byte 36.
    if (size >= 20) h.compression = U32(b, at + 16);
    if (size >= 36) h.colorsUsed = U32(b, at + 32);
  }
  std::uint64_t afterHeader = at + size;
  const bool fields = !h.os2 && (h.compression == kBitFields || h.compression == kAlphaBitFields);
  if (fields) {
    // Masks inside the longer headers, after the 40-byte one otherwise.
    const int count = size >= 56 || h.compression == kAlphaBitFields ? 4 : 3;
    std::size_t maskAt = at + 40;
    // With a 40-byte header the masks stand between header and palette, so the palette moves back:
    // from 54 to 66 with three masks in a file that starts with its "BM" header.
    if (size == 40) afterHeader += 4 * static_cast<unsigned>(count);
    if (b.size() < maskAt + 4 * static_cast<unsigned>(count)) Fail("the bit-field masks are cut");
    for (int i = 0; i < count; ++i, maskAt += 4) h.masks[i] = U32(b, maskAt);
  }
  h.paletteAt = afterHeader;
  return h;
}

// Builds the text for Decoded::source, such as "8-bit, RLE8". The ordinary case, a 40-byte Windows
// header with rows bottom-up, adds nothing beyond the depth and compression.
std::string Describe(const Header& h) {
  std::string text = std::to_string(h.bitCount) + "-bit";
  if (h.compression == kRle8) text += ", RLE8";
  if (h.compression == kRle4) text += ", RLE4";
  if (!h.os2 && (h.compression == kBitFields || h.compression == kAlphaBitFields)) {
    text += ", bit fields";
  }
  if (h.height < 0) text += ", top-down";
  // Tested before os2, which is set for this header as well.
  if (h.headerSize == 12) {
    text += ", OS/2 1.x header";
  } else if (h.os2) {
    text += ", OS/2 2.x header";
  } else if (h.headerSize != 40) {
    text += ", " + std::to_string(h.headerSize) + "-byte header";
  }
  return text;
}

// Needs a depth of at most 8 bits. The palette may come out shorter than the depth allows, so
// DecodeBmp checks the indices against it once the pixels are read.
void ReadPalette(Bytes b, const Header& h, Image& image) {
  const std::size_t entrySize = h.headerSize == 12 ? 3 : 4;
  // The depth caps the stated count: a 4-bit bitmap that claims 20 colours gets 16. A stated count
  // of 0 means the full number.
  std::uint64_t count = std::uint64_t{1} << h.bitCount;
  if (h.colorsUsed != 0) count = std::min<std::uint64_t>(count, h.colorsUsed);
  // Some files hold fewer entries than the count says: those before the pixel data count.
  if (h.dataAt > h.paletteAt) count = std::min(count, (h.dataAt - h.paletteAt) / entrySize);
  // The count falls to 0 when less than one whole entry fits before the pixel data.
  if (count == 0 || h.paletteAt + count * entrySize > b.size()) Fail("no palette");
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = h.paletteAt + i * entrySize;
    // Entries are stored blue, green, red; the palette is kept red first, and the fourth byte of
    // longer entries is ignored.
    image.palette.push_back({b[at + 2], b[at + 1], b[at]});
  }
}

// Bytes in a stored row, padded to a multiple of four: 5 pixels of 24 bits are 120 bits, (120 +
// 31) / 32 is 4, so 16 bytes.
std::uint64_t Stride(std::uint64_t width, std::uint32_t bitCount) {
  return (width * bitCount + 31) / 32 * 4;
}

// Uncompressed rows are all in the file, checked before the picture is allocated: a header
// alone must not make the reader take memory for pixels that are not there.
void CheckRowsPresent(Bytes b, const Header& h, std::uint64_t width, std::uint64_t height) {
  const std::uint64_t stride = Stride(width, h.bitCount);  // at most 65535 * 32 bits
  // The offset is tested first, since the subtraction would wrap if the data began past the end.
  if (h.dataAt > b.size() || stride * height > b.size() - h.dataAt) {
    Fail("the pixel data ends early");
  }
}

// Rows of indices or pixels, uncompressed; CheckRowsPresent has passed.
void ReadRows(Bytes b, const Header& h, Image& image, std::string& note) {
  const std::uint64_t stride = Stride(image.width, h.bitCount);
  const bool fields = !h.os2 && (h.compression == kBitFields || h.compression == kAlphaBitFields);
  std::uint32_t masks[4] = {h.masks[0], h.masks[1], h.masks[2], h.masks[3]};
  if (!fields && h.bitCount == 16) {
    // Without stated masks a 16-bit pixel has five bits a channel, red highest, and its top bit is
    // ignored.
    masks[0] = 0x7c00, masks[1] = 0x03e0, masks[2] = 0x001f, masks[3] = 0;
  } else if (!fields && h.bitCount == 32) {
    masks[0] = 0xff0000, masks[1] = 0xff00, masks[2] = 0xff, masks[3] = 0;  // 4th byte unused
  }
  // A mask with gaps is refused here, before any pixel is read. At depths other than 16 and 32 the
  // masks are all 0, so none of the notes below are added.
  const Field red(masks[0]), green(masks[1]), blue(masks[2]);
  if (masks[3] != 0) detail::AddNote(note, detail::kAlphaNote);
  if (red.bits > 8 || green.bits > 8 || blue.bits > 8) {
    detail::AddNote(note, "bit fields over 8 bits reduced to their high 8 bits");
  }
  const auto under8 = [](const Field& f) { return f.bits > 0 && f.bits < 8; };
  if (under8(red) || under8(green) || under8(blue)) {
    detail::AddNote(note, "bit fields under 8 bits scaled to 0..255");
  }

  for (std::uint32_t y = 0; y < image.height; ++y) {
    // The picture is kept top row first, while a positive height means that the file starts with
    // the bottom row: of 3 rows, row 0 is file row 2.
    const std::uint32_t fileRow = h.height < 0 ? y : image.height - 1 - y;
    const std::uint8_t* src = b.data() + h.dataAt + fileRow * stride;
    std::uint8_t* dst = image.Row(y);
    for (std::uint32_t x = 0; x < image.width; ++x) {
      switch (h.bitCount) {
        case 1:
        case 2:
        case 4: {
          const std::uint64_t bit = std::uint64_t{x} * h.bitCount;
          // The leftmost pixel sits in the highest bits. At 4 bits, pixel 0 has shift 4 and pixel
          // 1 has shift 8 - 4 - 4 = 0.
          const int shift = 8 - static_cast<int>(h.bitCount) - static_cast<int>(bit % 8);
          dst[x] = static_cast<std::uint8_t>((src[bit / 8] >> shift) & ((1u << h.bitCount) - 1));
          break;
        }
        case 8:
          dst[x] = src[x];
          break;
        case 24:
          dst[3 * x] = src[3 * x + 2];
          dst[3 * x + 1] = src[3 * x + 1];
          dst[3 * x + 2] = src[3 * x];
          break;
        // Only 16 and 32 bits get here, as DecodeBmp refuses other depths before calling.
        default: {
          const std::uint32_t pixel =
              h.bitCount == 16 ? src[2 * x] | src[2 * x + 1] << 8
                               : src[4 * x] | src[4 * x + 1] << 8 | src[4 * x + 2] << 16 |
                                     static_cast<std::uint32_t>(src[4 * x + 3]) << 24;
          dst[3 * x] = red.Get(pixel);
          dst[3 * x + 1] = green.Get(pixel);
          dst[3 * x + 2] = blue.Get(pixel);
        }
      }
    }
  }
}

// RLE8 and RLE4: runs and literal stretches of indices, bottom row first. Pixels the data
// skips (by a delta, an early end of line or of the bitmap) are index 0.
void ReadRle(Bytes b, const Header& h, Image& image, std::string& note) {
  // From here on pos stays within the bytes, which the subtraction in need relies on.
  if (h.dataAt > b.size()) Fail("the pixel data ends early");
  const bool four = h.compression == kRle4;
  std::size_t pos = h.dataAt;
  // y counts rows from the bottom. Within a row x only grows, and y never goes back, so no pixel
  // is written twice and written can be compared with the picture's size at the end.
  std::uint64_t x = 0, y = 0, written = 0;
  auto need = [&](std::size_t n) {
    if (b.size() - pos < n) Fail("the RLE data ends early");
  };
  auto put = [&](std::uint8_t index) {
    // The position is checked when a pixel is written, not when it moves, so an end of line after
    // the top row is harmless. A run does not wrap into the next row; it is refused at the right
    // edge.
    if (x >= image.width || y >= image.height) Fail("RLE data past the picture's edge");
    image.Row(static_cast<std::uint32_t>(image.height - 1 - y))[x++] = index;
    ++written;
  };
  for (;;) {
    need(2);
    const std::uint8_t count = b[pos], value = b[pos + 1];
    pos += 2;
    if (count > 0) {
      for (int i = 0; i < count; ++i) {
        // An RLE4 run alternates the two halves of its byte, high one first: count 5 with value
        // 0x1a gives 1, 10, 1, 10, 1.
        put(four ? static_cast<std::uint8_t>(i % 2 ? value & 15 : value >> 4) : value);
      }
    } else if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      // The one way out of the loop without an error: data that stops without this marker is
      // refused by need.
      break;
    } else if (value == 2) {  // delta
      need(2);
      // The two bytes are unsigned, so a delta moves right and up only.
      x += b[pos];
      y += b[pos + 1];
      pos += 2;
    } else {  // a literal stretch of `value` indices, padded to 16 bits
      // value is at least 3 here, as 0 to 2 are the codes above. Five RLE4 indices take (5 + 1) /
      // 2 = 3 bytes and one of padding, and the padding must be present too.
      const std::size_t bytes = four ? (value + 1u) / 2 : value;
      need(bytes + bytes % 2);
      for (int i = 0; i < value; ++i) {
        const std::uint8_t byte = b[pos + (four ? i / 2 : i)];
        put(four ? static_cast<std::uint8_t>(i % 2 ? byte & 15 : byte >> 4) : byte);
      }
      pos += bytes + bytes % 2;
    }
  }
  if (written < std::uint64_t{image.width} * image.height) {
    detail::AddNote(note, "pixels the RLE data leaves out set to palette entry 0");
  }
}

}  // namespace

// Refuses what it can from the header alone, then reads the palette, then allocates and fills the
// samples. The order matters: the row and palette readers rely on the checks made before them.
Decoded DecodeBmp(Bytes bytes, const DecodeLimits& limits) {
  const Header h = ReadHeader(bytes);
  Decoded out;
  // An embedded PNG brings its own size and format, so the bitmap's remaining fields are not
  // looked at and the limits are passed on to DecodePng.
  if (h.compression == kPng && !h.os2) {
    if (h.dataAt > bytes.size()) Fail("the embedded PNG is missing");
    out = DecodePng(bytes.subspan(h.dataAt), limits);
    out.source = "PNG inside a bitmap, " + out.source;
    return out;
  }
  if (h.planes != 1) Fail(std::to_string(h.planes) + " planes");
  if (h.width <= 0) Fail("width " + std::to_string(h.width));
  const std::uint64_t height = static_cast<std::uint64_t>(h.height < 0 ? -h.height : h.height);
  detail::CheckSize(static_cast<std::uint64_t>(h.width), height, limits, "bmp");

  const std::uint32_t bc = h.bitCount;
  const std::uint32_t c = h.compression;
  // Each run-length scheme goes with one depth only; ReadRle tells them apart by the compression
  // alone.
  const bool rle = (c == kRle8 && bc == 8) || (c == kRle4 && bc == 4);
  const bool fields = !h.os2 && (c == kBitFields || c == kAlphaBitFields) && (bc == 16 || bc == 32);
  const bool plain =
      c == kRgb && (bc == 1 || bc == 2 || bc == 4 || bc == 8 || bc == 16 || bc == 24 || bc == 32);
  if (!rle && !fields && !plain) {
    std::string what = std::to_string(bc) + "-bit pixels with compression " + std::to_string(c);
    // The same compression value names different schemes in the two header families, so the
    // message depends on both.
    if (h.os2 && c == kBitFields) what = "Huffman 1D compression";
    if (h.os2 && c == kJpeg) what = "RLE24 compression";
    if (!h.os2 && c == kJpeg) what = "a JPEG inside the bitmap";
    Fail(what + " is not read");
  }
  if (rle && h.height < 0) Fail("a top-down bitmap cannot be run-length coded");

  Image& image = out.image;
  image.width = static_cast<std::uint32_t>(h.width);
  image.height = static_cast<std::uint32_t>(height);
  image.kind = bc <= 8 ? PixelKind::Indexed : PixelKind::Rgb;
  if (bc <= 8) ReadPalette(bytes, h, image);
  // RLE data may leave any part of the picture out (palette entry 0), so a small file can
  // describe a large picture: there the pixel limit is the bound.
  if (!rle) CheckRowsPresent(bytes, h, image.width, image.height);
  // The zeros matter for RLE: pixels that ReadRle never writes keep index 0, which exists because
  // ReadPalette returns at least one entry.
  image.samples.assign(image.RowSamples() * image.height, 0);
  if (rle) {
    ReadRle(bytes, h, image, out.note);
  } else {
    ReadRows(bytes, h, image, out.note);
  }
  if (bc <= 8) {
    // Done before the grey conversion, so that a bad index is refused whatever the palette's
    // colours. With 16 entries, index 16 fails.
    for (const std::uint8_t s : image.samples) {
      if (s >= image.palette.size()) {
        Fail("palette index " + std::to_string(s) + " beyond the palette's " +
             std::to_string(image.palette.size()) + " entries");
      }
    }
    detail::GreyPaletteToGrey(image, out.note);
  }
  out.source = Describe(h);
  return out;
}

// Judges the headers alone and does not look at whether palette or rows are complete. The 54 bytes
// cover a file header and a 40-byte information header, so the fixed offsets read here and in
// DescribeAsIs exist. Top-down bitmaps fail the height test.
bool WindowTakesAsIs(Bytes b) {
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return false;
  const std::uint32_t bitCount = U16(b, 28);
  const auto width = static_cast<std::int32_t>(U32(b, 18));
  const auto height = static_cast<std::int32_t>(U32(b, 22));
  return U32(b, 14) >= 40 && (bitCount == 8 || bitCount == 24) && U32(b, 30) == kRgb &&
         width >= 1 && width <= static_cast<std::int32_t>(kMaxWidth) && height >= 1;
}

namespace detail {

// Call only when WindowTakesAsIs holds. Then the width fits the 16 bits read here, the stride is
// not 0 and the header fields are present.
AsIsBitmap DescribeAsIs(Bytes b) {
  AsIsBitmap facts;
  facts.width = U16(b, 18);
  facts.height = U32(b, 22);
  const std::uint32_t bitCount = U16(b, 28);
  // Added in 64 bits, since the header size has no upper limit here and could wrap.
  const std::uint64_t headerEnd = 14 + std::uint64_t{U32(b, 14)};
  const std::uint64_t dataAt = U32(b, 10);
  if (bitCount == 24) {
    facts.kind = PixelKind::Rgb;
  } else {
    // The entries ReadPalette would take: the count the header gives (256 when 0), no more
    // than fit before the pixel data.
    const std::uint32_t used = U32(b, 46);
    std::uint64_t count = used == 0 ? 256 : std::min<std::uint32_t>(used, 256);
    if (dataAt > headerEnd) count = std::min(count, (dataAt - headerEnd) / 4);
    // A palette that runs past the end of the file is not examined and counts as Indexed; the loop
    // reads only entries known to be there.
    bool grey = count > 0 && headerEnd + 4 * count <= b.size();
    for (std::uint64_t i = 0; grey && i < count; ++i) {
      const std::size_t at = headerEnd + 4 * i;
      grey = b[at] == b[at + 1] && b[at + 1] == b[at + 2];
    }
    facts.kind = grey ? PixelKind::Grey : PixelKind::Indexed;
  }
  const std::uint64_t stride = Stride(facts.width, bitCount);
  // Only whole rows count: 8-bit rows of 10 pixels take 12 bytes, so 30 bytes hold 2 rows. Bytes
  // after the last row are cut off by the minimum below.
  const std::uint64_t rows = dataAt < b.size() ? (b.size() - dataAt) / stride : 0;
  facts.rowsPresent = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, facts.height));
  return facts;
}

}  // namespace detail

// True for the layout BitmapBytes writes: a 40-byte header, the palette directly behind it, the
// pixels directly behind that, and all rows present. Extra bytes at the end are allowed.
// WindowTakesAsIs comes first because it ensures the bytes the other reads need.
bool UsualBitmapLayout(Bytes b) {
  if (!WindowTakesAsIs(b) || U32(b, 14) != 40 || U16(b, 26) != 1) return false;
  const std::uint32_t bitCount = U16(b, 28);
  const std::uint64_t width = U32(b, 18), height = U32(b, 22);
  std::uint64_t paletteBytes = 0;
  if (bitCount == 8) {
    const std::uint32_t used = U32(b, 46);
    if (used > 256) return false;
    paletteBytes = 4 * std::uint64_t{used == 0 ? 256 : used};
  }
  const std::uint64_t dataAt = U32(b, 10);
  const std::uint64_t stride = (width * (bitCount / 8) + 3) / 4 * 4;
  return dataAt == 54 + paletteBytes && b.size() >= dataAt + stride * height;
}

// Writes the 8-bit samples as an uncompressed bottom-up bitmap that WindowTakesAsIs accepts and
// DecodeBmp reads back as the same 8-bit picture; fuzz_input.cpp checks both. Every refusal comes
// before the output is allocated.
std::vector<std::uint8_t> BitmapBytes(const Image& image) {
  if (image.width == 0 || image.height == 0) throw InputError("bmp: the picture has no pixels");
  if (image.width > kMaxWidth) {
    throw InputError("bmp: " + std::to_string(image.width) +
                     " pixels wide; the bitmap's width field holds at most 65535");
  }
  if (image.samples.size() != image.RowSamples() * image.height) {
    throw InputError("bmp: the samples do not fill the picture");
  }
  const bool indexed = image.kind == PixelKind::Indexed;
  if (indexed && (image.palette.empty() || image.palette.size() > 256)) {
    throw InputError("bmp: a palette needs 1 to 256 entries");
  }
  if (indexed) {
    for (const std::uint8_t s : image.samples) {
      if (s >= image.palette.size()) throw InputError("bmp: an index beyond the palette");
    }
  }
  // A grey picture has no palette of its own but is stored as 8-bit indices, so it gets a ramp of
  // 256 greys.
  const std::uint64_t entries = image.kind == PixelKind::Rgb ? 0
                                : indexed                    ? image.palette.size()
                                                             : 256;
  const std::uint64_t rowBytes = image.RowSamples();
  const std::uint64_t stride = (rowBytes + 3) / 4 * 4;
  const std::uint64_t dataAt = 54 + 4 * entries;
  const std::uint64_t fileSize = dataAt + stride * image.height;
  // The size and offset fields have 32 bits and put32 would drop the rest. The height field is
  // signed: a larger value would read back as negative, meaning top-down.
  if (fileSize > 0xffffffffu || image.height > 0x7fffffffu) {
    throw InputError("bmp: the bitmap would be over 4 GiB");
  }

  // What is not written below relies on this zero fill: the compression field (kRgb), the reserved
  // fields, the fourth byte of palette entries and the row padding.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(fileSize), 0);
  auto put16 = [&](std::size_t at, std::uint32_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  auto put32 = [&](std::size_t at, std::uint64_t v) {
    put16(at, static_cast<std::uint32_t>(v & 0xffff));
    put16(at + 2, static_cast<std::uint32_t>(v >> 16));
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, fileSize);
  put32(10, dataAt);
  put32(14, 40);
  put32(18, image.width);
  put32(22, image.height);
  put16(26, 1);
  put16(28, image.kind == PixelKind::Rgb ? 24 : 8);
  put32(34, stride * image.height);
  put32(38, 2835);  // 72 dots an inch, as most writers put
  put32(42, 2835);
  put32(46, entries);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t at = 54 + 4 * i;
    const auto grey = static_cast<std::uint8_t>(i);
    const std::array<std::uint8_t, 3> rgb =
        indexed ? image.palette[i] : std::array{grey, grey, grey};
    out[at] = rgb[2];
    out[at + 1] = rgb[1];
    out[at + 2] = rgb[0];
  }
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // File row 0 is the picture's last row, to match the positive height in the header.
    const std::uint8_t* src = image.Row(image.height - 1 - y);
    std::uint8_t* dst = out.data() + dataAt + y * stride;
    if (image.kind == PixelKind::Rgb) {
      for (std::uint32_t x = 0; x < image.width; ++x) {
        dst[3 * x] = src[3 * x + 2];
        dst[3 * x + 1] = src[3 * x + 1];
        dst[3 * x + 2] = src[3 * x];
      }
    } else {
      std::copy(src, src + rowBytes, dst);
    }
  }
  return out;
}

// The 8-bit samples top row first and without padding, with RGB turned to blue, green, red as in a
// bitmap's rows. Grey samples and indices stay as they are.
std::vector<std::uint8_t> SampleRows(const Image& image) {
  if (image.samples.size() != image.RowSamples() * image.height) {
    throw InputError("the samples do not fill the picture");
  }
  std::vector<std::uint8_t> out = image.samples;
  if (image.kind == PixelKind::Rgb) {
    // Written as i + 2 < size so that an empty picture does not wrap a subtraction.
    for (std::size_t i = 0; i + 2 < out.size(); i += 3) std::swap(out[i], out[i + 2]);
  }
  return out;
}

// Packs the picture's shape in 13 bytes, numbers low byte first, followed by three bytes for each
// palette entry, red first: a palette of 256 gives 13 + 768 = 781 bytes.
std::vector<std::uint8_t> SampleHeader(const Image& image) {
  if (image.kind == PixelKind::Indexed && image.palette.size() > 256) {
    throw InputError("a palette of more than 256 entries");
  }
  std::vector<std::uint8_t> out;
  const auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(image.width, 4);
  put(image.height, 4);
  put(image.Wide() ? 16 : 8, 1);
  put(image.Wide() ? static_cast<std::uint64_t>(image.significantBits) : 8, 1);
  put(static_cast<std::uint64_t>(image.Channels()), 1);
  const std::size_t entries = image.kind == PixelKind::Indexed ? image.palette.size() : 0;
  // Two bytes, because a full palette's 256 does not fit in one.
  put(entries, 2);
  for (std::size_t i = 0; i < entries; ++i)
    out.insert(out.end(), image.palette[i].begin(), image.palette[i].end());
  return out;
}

}  // namespace ravek::imaging
