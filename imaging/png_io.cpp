// SPDX-License-Identifier: MIT
// PNG through libpng. libpng reports errors by longjmp: every setjmp sits in a small function
// whose frame holds nothing with a destructor, and all buffers live in the callers' frames.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "imaging/decode_support.hpp"
#include "imaging/input.hpp"
#include "imaging/png_writer.hpp"

namespace ravek::imaging {
namespace {

// The caller's bytes and how far libpng has read into them. `pos` never passes `size`, so `size -
// pos` in ReadFromSource cannot wrap.
struct Source {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

// Holds the last libpng message in a plain array, so a longjmp past it skips no destructor. It
// lives in the frame of DecodePng or EncodePng, which read it once a helper has returned false.
struct ErrorText {
  char text[256];
};

// libpng requires that this handler does not return. The message is copied before the jump,
// because the frames that may hold it are gone afterwards; longer text is cut to 255 characters.
void OnError(png_structp png, png_const_charp message) {
  auto* sink = static_cast<ErrorText*>(png_get_error_ptr(png));
  std::snprintf(sink->text, sizeof sink->text, "%s", message);
  png_longjmp(png, 1);
}

// Given explicitly because libpng's default handler prints warnings to stderr.
void OnWarning(png_structp, png_const_charp) {}

void ReadFromSource(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  // Compares with what is left instead of adding `count` to `pos`, which could overflow. png_error
  // does not return, so the copy below runs only when all the bytes are there.
  if (count > source->size - source->pos) png_error(png, "the data ends early");
  std::memcpy(out, source->data + source->pos, count);
  source->pos += count;
}

// Owns libpng's read and info structs, so that each throw in DecodePng frees them. The ErrorText
// passed in must outlive it, since libpng keeps its address; copying is deleted because two owners
// would free the same structs.
class ReadStruct {
 public:
  explicit ReadStruct(ErrorText& errors)
      : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, OnError, OnWarning)) {
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (png_ == nullptr || info_ == nullptr) throw std::bad_alloc();
  }
  ~ReadStruct() { png_destroy_read_struct(&png_, &info_, nullptr); }
  ReadStruct(const ReadStruct&) = delete;
  ReadStruct& operator=(const ReadStruct&) = delete;
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// What ReadHeader and SetTransforms hand back to DecodePng. Depth and colour type stay as the file
// states them, while `rowBytes` describes rows after the transforms.
struct Header {
  png_uint_32 width;
  png_uint_32 height;
  int bitDepth;
  int colorType;
  int interlace;
  // Sweeps over the rows that ReadRows must make: 7 for an interlaced picture, otherwise 1.
  int passes;
  int paletteCount;
  png_color palette[256];
  bool hasTrns;
  int significantBits;  // 16-bit pictures: the sBIT chunk's largest colour value, else 16
  std::size_t rowBytes;
};

// Reads the chunks before the pixels. False after a libpng error.
bool ReadHeader(png_structp png, png_infop info, Header* h) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_get_IHDR(png, info, &h->width, &h->height, &h->bitDepth, &h->colorType, &h->interlace,
               nullptr, nullptr);
  return true;
}

// Sets the transforms that give 8-bit samples (16-bit ones as stored, big-endian), one byte an
// index, no alpha, and reads the palette and the significant bits. False after a libpng error.
bool SetTransforms(png_structp png, png_infop info, Header* h) {
  // A jump target dies with the function that set it, so the one from ReadHeader cannot serve
  // here; each helper sets its own before its first libpng call.
  if (setjmp(png_jmpbuf(png))) return false;
  h->hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  h->paletteCount = 0;
  png_colorp palette = nullptr;
  if (h->colorType == PNG_COLOR_TYPE_PALETTE &&
      png_get_PLTE(png, info, &palette, &h->paletteCount) != 0) {
    // libpng owns the array behind `palette`, so the entries are copied out; a PNG palette has at
    // most 256, which is what `h->palette` holds.
    std::memcpy(h->palette, palette, sizeof(png_color) * static_cast<unsigned>(h->paletteCount));
  }
  h->significantBits = h->bitDepth == 16 ? 16 : 8;
  png_color_8p sig = nullptr;
  if (h->bitDepth == 16 && png_get_sBIT(png, info, &sig) != 0 && sig != nullptr) {
    // The largest colour value wins, so that no channel loses bits: sBIT 10, 12, 10 gives 12. A
    // value outside 1..16 is ignored and 16 stays.
    const int most = (h->colorType & PNG_COLOR_MASK_COLOR)
                         ? std::max({sig->red, sig->green, sig->blue})
                         : sig->gray;
    if (most >= 1 && most <= 16) h->significantBits = most;
  }
  if (h->colorType & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
  if (h->colorType == PNG_COLOR_TYPE_GRAY && h->bitDepth < 8) {
    // Scales the levels as well as unpacking them: a 4-bit 5 becomes 85.
    png_set_expand_gray_1_2_4_to_8(png);
  }
  // Unpacks to one byte an index without scaling, since an index must keep its value to find its
  // palette entry.
  if (h->colorType == PNG_COLOR_TYPE_PALETTE && h->bitDepth < 8) png_set_packing(png);
  h->passes = png_set_interlace_handling(png);
  // Comes after every png_set_ call above, because it fixes the transforms and recomputes the row
  // size that the next line reads.
  png_read_update_info(png, info);
  h->rowBytes = png_get_rowbytes(png, info);
  return true;
}

// Each pass of an interlaced picture fills in only some pixels of the same rows, so the buffers
// must keep their contents from one pass to the next.
bool ReadRows(png_structp png, png_bytep* rows, png_uint_32 height, int passes) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, rows[y], nullptr);
  }
  return true;
}

// Built from the file's own header, so a grey palette later turned into Grey is still described as
// a palette, e.g. "4-bit palette with tRNS, interlaced".
std::string Describe(const Header& h) {
  std::string kind;
  switch (h.colorType) {
    case PNG_COLOR_TYPE_GRAY:
      kind = "grey";
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      kind = "grey+alpha";
      break;
    case PNG_COLOR_TYPE_PALETTE:
      kind = "palette";
      break;
    case PNG_COLOR_TYPE_RGB:
      kind = "RGB";
      break;
    default:
      kind = "RGBA";
      break;
  }
  std::string text = std::to_string(h.bitDepth) + "-bit " + kind;
  if (h.hasTrns) text += " with tRNS";
  if (h.interlace != PNG_INTERLACE_NONE) text += ", interlaced";
  return text;
}

struct Sink {
  std::vector<std::uint8_t>* out;
};

// libpng delivers the encoded file in pieces, in order; appending each leaves the whole file in
// the vector.
void WriteToSink(png_structp png, png_bytep data, png_size_t count) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  try {
    sink->out->insert(sink->out->end(), data, data + count);
  } catch (...) {
    png_error(png, "out of memory");
  }
}

// Memory needs no flushing, but a null flush function would make libpng use its default one, which
// treats the io pointer as a FILE*.
void FlushSink(png_structp) {}

class WriteStruct {
 public:
  explicit WriteStruct(ErrorText& errors)
      : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, OnError, OnWarning)) {
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (png_ == nullptr || info_ == nullptr) throw std::bad_alloc();
  }
  ~WriteStruct() { png_destroy_write_struct(&png_, &info_); }
  WriteStruct(const WriteStruct&) = delete;
  WriteStruct& operator=(const WriteStruct&) = delete;
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// Does all the libpng calls that emit data under one setjmp. `rows` and `palette` belong to
// EncodePng and must stay valid until this returns.
bool WriteAll(png_structp png, png_infop info, const Image* image, const png_color* palette,
              int paletteCount, png_bytep* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  const int type = image->kind == PixelKind::Rgb       ? PNG_COLOR_TYPE_RGB
                   : image->kind == PixelKind::Indexed ? PNG_COLOR_TYPE_PALETTE
                                                       : PNG_COLOR_TYPE_GRAY;
  png_set_IHDR(png, info, image->width, image->height, 8, type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The palette must be set before png_write_info, which writes it out; a count of 0 marks Grey
  // and Rgb.
  if (paletteCount > 0) png_set_PLTE(png, info, palette, paletteCount);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

// Works in a fixed order: header, size check, transforms, allocation, rows, then the 16-bit split
// and the palette check. `errors` and `source` stay in this frame because libpng holds pointers to
// both.
Decoded DecodePng(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  ErrorText errors{};
  ReadStruct read(errors);
  Source source{bytes.data(), bytes.size(), 0};
  png_set_read_fn(read.png(), &source, ReadFromSource);
  // The size is checked here, before libpng allocates its row buffers.
  png_set_user_limits(read.png(), 0x7fffffff, 0x7fffffff);

  Header h{};
  if (!ReadHeader(read.png(), read.info(), &h)) {
    throw InputError(std::string("png: ") + errors.text);
  }
  detail::CheckSize(h.width, h.height, limits, "png");
  if (!SetTransforms(read.png(), read.info(), &h)) {
    throw InputError(std::string("png: ") + errors.text);
  }

  Decoded out;
  Image& image = out.image;
  image.width = h.width;
  image.height = h.height;
  // Palette is tested first because its colour type also has the PNG_COLOR_MASK_COLOR bit and
  // would otherwise pass for Rgb.
  image.kind = h.colorType == PNG_COLOR_TYPE_PALETTE  ? PixelKind::Indexed
               : (h.colorType & PNG_COLOR_MASK_COLOR) ? PixelKind::Rgb
                                                      : PixelKind::Grey;
  const bool wide = h.bitDepth == 16;
  // libpng writes `rowBytes` into each row, so this must equal the room given to it: a 16-bit RGB
  // row 10 pixels wide has 30 samples and takes 60 bytes.
  if (h.rowBytes != image.RowSamples() * (wide ? 2 : 1)) {
    throw InputError("png: unexpected row size after the transforms");
  }
  if (image.kind == PixelKind::Indexed) {
    if (h.paletteCount < 1) throw InputError("png: palette image without a palette");
    for (int i = 0; i < h.paletteCount; ++i) {
      image.palette.push_back({h.palette[i].red, h.palette[i].green, h.palette[i].blue});
    }
  }
  image.samples.resize(image.RowSamples() * image.height);
  if (wide) image.wide.resize(image.samples.size());
  // 16-bit rows are read into `wide` as stored, two bytes big-endian a sample, and taken apart
  // in place: 3 bytes a sample in all.
  std::vector<png_bytep> rows(image.height);
  // The pointers lead into `samples` or `wide`, so neither vector may be resized until ReadRows is
  // done.
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = wide ? reinterpret_cast<png_bytep>(image.wide.data() + y * image.RowSamples())
                   : image.Row(y);
  }
  if (!ReadRows(read.png(), rows.data(), h.height, h.passes)) {
    throw InputError(std::string("png: ") + errors.text);
  }
  if (wide) {
    image.bits = 16;
    image.significantBits = h.significantBits;
    const auto* stored = reinterpret_cast<const std::uint8_t*>(image.wide.data());
    const int shift = 16 - h.significantBits;
    for (std::size_t i = 0; i < image.wide.size(); ++i) {
      // Both bytes are read before `wide[i]` overwrites those same two bytes, so later samples are
      // untouched. With 12 significant bits, stored 0x12 0x34 gives v = 0x1234, sample 0x12 and
      // wide 0x123. Joining the bytes by hand makes the result independent of the host's byte
      // order.
      const auto v = static_cast<std::uint16_t>(stored[2 * i] << 8 | stored[2 * i + 1]);
      image.samples[i] = static_cast<std::uint8_t>(v >> 8);  // the high byte, not rounded
      image.wide[i] = static_cast<std::uint16_t>(v >> shift);
    }
  }

  if (image.kind == PixelKind::Indexed) {
    // Must run before GreyPaletteToGrey, which looks entries up unchecked. A 4-bit picture with 10
    // entries can still hold index 12.
    for (const std::uint8_t s : image.samples) {
      if (s >= image.palette.size()) {
        throw InputError("png: palette index " + std::to_string(s) + " beyond the palette's " +
                         std::to_string(image.palette.size()) + " entries");
      }
    }
    detail::GreyPaletteToGrey(image, out.note);
  }
  out.source = Describe(h);
  if (h.colorType == PNG_COLOR_TYPE_GRAY && h.bitDepth < 8)
    detail::AddScaledGreyNote(out.note, h.bitDepth);
  if (h.bitDepth == 16) detail::AddNote(out.note, detail::kHighByteNote);
  // A tRNS chunk counts as alpha too: it is never expanded into samples, so its transparency is
  // lost just as a stripped channel is.
  if ((h.colorType & PNG_COLOR_MASK_ALPHA) || h.hasTrns) {
    detail::AddNote(out.note, detail::kAlphaNote);
  }
  return out;
}

// Encodes `samples` alone, so a 16-bit picture is written with its 8-bit samples.
std::vector<std::uint8_t> EncodePng(const Image& image) {
  // The row pointers below are computed from width and height, so a shorter `samples` would be
  // read past its end.
  if (image.width == 0 || image.height == 0 ||
      image.samples.size() != image.RowSamples() * image.height) {
    throw InputError("png: the picture is empty or its samples do not fill it");
  }
  const bool indexed = image.kind == PixelKind::Indexed;
  if (indexed && (image.palette.empty() || image.palette.size() > 256)) {
    throw InputError("png: a palette needs 1 to 256 entries");
  }
  png_color palette[256];
  // For other kinds the loop does not run and `palette` stays unset; WriteAll then gets a count of
  // 0 and does not read it.
  for (std::size_t i = 0; indexed && i < image.palette.size(); ++i) {
    palette[i] = {image.palette[i][0], image.palette[i][1], image.palette[i][2]};
  }
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = const_cast<png_bytep>(image.Row(y));  // libpng's write takes non-const rows
  }
  std::vector<std::uint8_t> out;
  Sink sink{&out};
  ErrorText errors{};
  WriteStruct write(errors);
  png_set_write_fn(write.png(), &sink, WriteToSink, FlushSink);
  if (!WriteAll(write.png(), write.info(), &image, palette,
                indexed ? static_cast<int>(image.palette.size()) : 0, rows.data())) {
    throw InputError(std::string("png: ") + errors.text);
  }
  return out;
}

// libpng ignores the argument, so no struct has to be made for this.
std::string PngLibraryVersion() { return png_get_libpng_ver(nullptr); }

}  // namespace ravek::imaging
