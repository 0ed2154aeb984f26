// SPDX-License-Identifier: MIT
// TIFF through libtiff, from memory. Grey, palette and RGB with 1 to 16 bits, in strips or
// tiles, contiguous or planar, are read sample by sample, so that their samples stay as stored;
// everything else (YCbCr, CMYK, Lab, other orientations) goes through libtiff's RGBA reader.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "imaging/decode_support.hpp"
#include "imaging/input.hpp"

namespace ravek::imaging {
namespace {

struct Memory {
  std::span<const std::uint8_t> bytes;
  std::uint64_t pos;
  char error[256];
};

tmsize_t ReadProc(thandle_t h, void* out, tmsize_t count) {
  auto* m = static_cast<Memory*>(h);
  if (count < 0 || m->pos >= m->bytes.size()) return 0;
  const auto n =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(count), m->bytes.size() - m->pos);
  std::memcpy(out, m->bytes.data() + m->pos, n);
  m->pos += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return 0; }
toff_t SeekProc(thandle_t h, toff_t offset, int whence) {
  auto* m = static_cast<Memory*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = m->pos;
  if (whence == SEEK_END) base = m->bytes.size();
  m->pos = base + offset;  // past the end reads nothing
  return m->pos;
}
int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) { return static_cast<Memory*>(h)->bytes.size(); }
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* m = static_cast<Memory*>(user);
  if (m->error[0] == '\0') {  // the first error is the cause; later ones follow from it
    char text[200];
    std::vsnprintf(text, sizeof text, format, args);
    std::snprintf(m->error, sizeof m->error, "%s: %s", module ? module : "libtiff", text);
  }
  return 1;
}
int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct CloseTiff {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct FreeOptions {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

[[noreturn]] void Fail(const Memory& m, const char* fallback) {
  throw InputError(std::string("tiff: ") + (m.error[0] ? m.error : fallback));
}

// A sample of `bps` bits (1, 2, 4, 8 or 16; the narrow ones packed from the high bit on).
std::uint32_t SampleAt(const std::uint8_t* row, std::uint64_t index, int bps) {
  switch (bps) {
    case 8:
      return row[index];
    case 16: {
      std::uint16_t v;
      std::memcpy(&v, row + 2 * index, 2);  // libtiff hands them in native order
      return v;
    }
    default: {
      const std::uint64_t bit = index * static_cast<unsigned>(bps);
      const int shift = 8 - bps - static_cast<int>(bit % 8);
      return (row[bit / 8] >> shift) & ((1u << bps) - 1);
    }
  }
}

std::uint8_t To8(std::uint32_t v, int bps) {
  if (bps == 16) return static_cast<std::uint8_t>(v >> 8);
  if (bps == 8) return static_cast<std::uint8_t>(v);
  return detail::ScaleTo8(v, bps);
}

// Fails when libtiff reported an error since the pixels began, even where the call that met it
// went on: a damaged picture is never measured as whole.
void CheckNoError(const Memory& m, const char* fallback) {
  if (m.error[0] != '\0') Fail(m, fallback);
}

// Hands `row(y, x0, count, data)` every stretch of stored samples of one plane (plane 0 when
// contiguous): pixels x0 .. x0 + count - 1 of row y, the first one starting at data's first bit.
// Strips give whole rows; tiles give each row's part of each tile, so tiles of any width (even
// those that do not end on a byte) are read by sample positions, never copied at bit offsets.
using RowFunction =
    std::function<void(std::uint32_t, std::uint32_t, std::uint32_t, const std::uint8_t*)>;

void ForEachRow(TIFF* tif, const Memory& m, std::uint32_t width, std::uint32_t height,
                std::uint16_t plane, const RowFunction& row) {
  if (!TIFFIsTiled(tif)) {
    const std::uint64_t lineBytes = TIFFScanlineSize64(tif);
    if (lineBytes == 0) Fail(m, "no scanline size");
    std::vector<std::uint8_t> line(lineBytes);  // at most 65535 pixels of 128 bits
    for (std::uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tif, line.data(), y, plane) < 0) Fail(m, "cannot read a scanline");
      CheckNoError(m, "cannot read a scanline");
      row(y, 0, width, line.data());
    }
    return;
  }
  std::uint32_t tileWidth = 0, tileLength = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
  const std::uint64_t tileBytes = TIFFTileSize64(tif);
  const std::uint64_t tileRowBytes = TIFFTileRowSize64(tif);
  if (tileWidth == 0 || tileLength == 0 || tileRowBytes == 0 ||
      tileBytes != tileRowBytes * tileLength) {
    Fail(m, "unusable tile size");
  }
  std::vector<std::uint8_t> tile(tileBytes);  // bounded by CheckTileArea
  // 64-bit positions: a tile edge near 2^32 must not wrap the loops.
  for (std::uint64_t top = 0; top < height; top += tileLength) {
    const auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(tileLength, height - top));
    for (std::uint64_t x = 0; x < width; x += tileWidth) {
      const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(tileWidth, width - x));
      if (TIFFReadTile(tif, tile.data(), static_cast<std::uint32_t>(x),
                       static_cast<std::uint32_t>(top), 0, plane) < 0) {
        Fail(m, "cannot read a tile");
      }
      CheckNoError(m, "cannot read a tile");
      for (std::uint32_t r = 0; r < rows; ++r) {
        row(static_cast<std::uint32_t>(top + r), static_cast<std::uint32_t>(x), count,
            tile.data() + r * tileRowBytes);
      }
    }
  }
}

// A tile is read whole, so one far larger than the picture would take memory the picture does
// not justify: a tile may cover at most the picture's pixels, or 256 x 256 for small pictures.
void CheckTileArea(TIFF* tif, std::uint32_t width, std::uint32_t height) {
  if (!TIFFIsTiled(tif)) return;
  std::uint32_t tileWidth = 0, tileLength = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
  const std::uint64_t area = std::uint64_t{tileWidth} * tileLength;
  if (area > std::max<std::uint64_t>(std::uint64_t{width} * height, 65536)) {
    throw InputError("tiff: " + std::to_string(tileWidth) + " x " + std::to_string(tileLength) +
                     " tiles are larger than the " + std::to_string(width) + " x " +
                     std::to_string(height) + " picture");
  }
}

// Uncompressed strips and tiles hold exactly their samples' bytes: a file too short for them
// is refused before anything is allocated for the picture. Compressed data may describe far
// more than its own size; there the pixel limit is the bound.
void CheckUncompressedDataPresent(TIFF* tif, std::uint64_t fileSize, std::uint32_t height) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_NONE) return;
  const bool tiled = TIFFIsTiled(tif);
  const std::uint64_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  std::uint32_t rowsPerStrip = height;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  rowsPerStrip = std::clamp<std::uint32_t>(rowsPerStrip, 1, height);
  const std::uint64_t stripsPerPlane = (std::uint64_t{height} + rowsPerStrip - 1) / rowsPerStrip;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t need = 0;
    if (tiled) {
      need = TIFFTileSize64(tif);
    } else {
      const std::uint64_t first = i % stripsPerPlane * rowsPerStrip;
      need = TIFFVStripSize64(
          tif, static_cast<std::uint32_t>(std::min<std::uint64_t>(rowsPerStrip, height - first)));
    }
    const auto strile = static_cast<std::uint32_t>(i);
    const std::uint64_t offset = TIFFGetStrileOffset(tif, strile);
    if (offset > fileSize || need > fileSize - offset) {
      throw InputError("tiff: " + std::string(tiled ? "tile " : "strip ") + std::to_string(i) +
                       " needs " + std::to_string(need) + " bytes at offset " +
                       std::to_string(offset) + ", past the end of the " +
                       std::to_string(fileSize) + "-byte file");
    }
  }
}

// Samples a pixel's colour takes; any beyond them are extra samples (alpha).
int ColourSamples(TIFF* tif, std::uint16_t photometric) {
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_PALETTE:
    case PHOTOMETRIC_MASK:
    case PHOTOMETRIC_LOGL:
      return 1;
    case PHOTOMETRIC_SEPARATED: {
      std::uint16_t inkSet = INKSET_CMYK, inks = 4;
      TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkSet);
      if (inkSet != INKSET_CMYK) TIFFGetField(tif, TIFFTAG_NUMBEROFINKS, &inks);
      return inkSet == INKSET_CMYK ? 4 : inks;
    }
    default:  // RGB, YCbCr, the CIE Lab kinds, LogLuv
      return 3;
  }
}

struct EndRgbaImage {
  void operator()(TIFFRGBAImage* image) const { TIFFRGBAImageEnd(image); }
};

// Everything the sample-by-sample path leaves out, through libtiff's RGBA reader, in bands of
// whole strips or tiles (each decoded once) of about 2^16 pixels: the RGBA raster never holds
// the whole picture beside the image unless one strip or tile row does.
void ReadThroughRgba(TIFF* tif, const Memory& m, bool grey, std::uint16_t orientation,
                     Image& image) {
  char reason[1024] = {};
  if (!TIFFRGBAImageOK(tif, reason)) throw InputError(std::string("tiff: ") + reason);
  TIFFRGBAImage rgba{};
  if (!TIFFRGBAImageBegin(&rgba, tif, 1, reason)) {
    throw InputError(std::string("tiff: ") + (reason[0] ? reason : "cannot read the picture"));
  }
  const std::unique_ptr<TIFFRGBAImage, EndRgbaImage> end(&rgba);
  rgba.req_orientation = ORIENTATION_TOPLEFT;
  const std::uint32_t width = image.width, height = image.height;

  std::uint32_t unit = height;  // rows one strip or tile row holds
  if (TIFFIsTiled(tif)) {
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit);
  }
  unit = std::clamp<std::uint32_t>(unit, 1, height);
  const std::uint64_t units =
      std::max<std::uint64_t>(1, (1u << 16) / (std::uint64_t{unit} * width));
  const auto band = static_cast<std::uint32_t>(std::min<std::uint64_t>(unit * units, height));
  std::vector<std::uint32_t> raster(std::size_t{width} * band);
  // libtiff turns these orientations upside down to give top-left rows: a band of the file's
  // rows top .. top + n - 1 then lands at the bottom, in reverse.
  const bool flipped = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT ||
                       orientation == ORIENTATION_RIGHTBOT || orientation == ORIENTATION_LEFTBOT;
  const int channels = image.Channels();
  for (std::uint64_t top = 0; top < height; top += band) {
    const auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(band, height - top));
    rgba.row_offset = static_cast<int>(top);
    rgba.col_offset = 0;
    if (!TIFFRGBAImageGet(&rgba, raster.data(), width, rows)) {
      Fail(m, "cannot read the picture");
    }
    CheckNoError(m, "cannot read the picture");
    const std::uint64_t first = flipped ? height - top - rows : top;
    std::uint8_t* dst = image.Row(static_cast<std::uint32_t>(first));
    for (std::size_t i = 0; i < std::size_t{width} * rows; ++i) {
      const std::uint32_t p = raster[i];
      dst[0] = static_cast<std::uint8_t>(TIFFGetR(p));
      if (!grey) {
        dst[1] = static_cast<std::uint8_t>(TIFFGetG(p));
        dst[2] = static_cast<std::uint8_t>(TIFFGetB(p));
      }
      dst += channels;
    }
  }
}

}  // namespace

Decoded DecodeTiff(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  Memory m{bytes, 0, {}};
  const std::unique_ptr<TIFFOpenOptions, FreeOptions> options(TIFFOpenOptionsAlloc());
  if (!options) throw std::bad_alloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), OnError, &m);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnWarning, &m);
  // libtiff's own buffers stay within what a picture at the limit needs.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(std::min<std::uint64_t>(
                                                         limits.maxPixels * 8, 1ull << 40)));
  const std::unique_ptr<TIFF, CloseTiff> tif(
      TIFFClientOpenExt("tiff", "rm", &m, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                        MapProc, UnmapProc, options.get()));
  if (!tif) Fail(m, "not a TIFF file");
  TIFF* t = tif.get();

  std::uint32_t width = 0, height = 0;
  std::uint16_t bps = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
  std::uint16_t format = SAMPLEFORMAT_UINT, orientation = ORIENTATION_TOPLEFT;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)) Fail(m, "no photometric tag");
  detail::CheckSize(width, height, limits, "tiff");
  // Bounds every row, strip and tile buffer to 16 bytes a pixel (8 samples of 16 bits).
  if (std::uint32_t{spp} * bps > 128) {
    throw InputError("tiff: " + std::to_string(spp) + " samples of " + std::to_string(bps) +
                     " bits a pixel; at most 128 bits a pixel are read");
  }
  CheckTileArea(t, width, height);
  CheckUncompressedDataPresent(t, bytes.size(), height);

  Decoded out;
  Image& image = out.image;
  image.width = width;
  image.height = height;
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  const bool palette = photometric == PHOTOMETRIC_PALETTE && spp == 1 && bps <= 8;
  const bool rgb = photometric == PHOTOMETRIC_RGB && spp >= 3;
  const bool plainBits = bps == 1 || bps == 2 || bps == 4 || bps == 8 || bps == 16;
  const int used = rgb ? 3 : 1;  // samples kept by the sample-by-sample path
  out.source = std::to_string(bps) + "-bit " +
               (grey      ? "grey"
                : palette ? "palette"
                : rgb     ? "RGB"
                          : "other") +
               ", " + std::to_string(spp) + (spp == 1 ? " sample" : " samples") + " a pixel";
  const bool extra = spp > ColourSamples(t, photometric);

  if (format == SAMPLEFORMAT_UINT && plainBits && orientation == ORIENTATION_TOPLEFT &&
      (grey || palette || rgb)) {
    image.kind = rgb ? PixelKind::Rgb : palette ? PixelKind::Indexed : PixelKind::Grey;
    if (palette) {
      std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
      if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b))
        Fail(m, "palette image without a colormap");
      const std::size_t entries = std::size_t{1} << bps;
      // Some writers store 8-bit entries in the 16-bit colormap; take those as they are.
      bool eightBit = true;
      for (std::size_t i = 0; i < entries; ++i)
        eightBit = eightBit && r[i] < 256 && g[i] < 256 && b[i] < 256;
      const int shift = eightBit ? 0 : 8;
      for (std::size_t i = 0; i < entries; ++i) {
        image.palette.push_back({static_cast<std::uint8_t>(r[i] >> shift),
                                 static_cast<std::uint8_t>(g[i] >> shift),
                                 static_cast<std::uint8_t>(b[i] >> shift)});
      }
    }
    if (extra) detail::AddNote(out.note, detail::kAlphaNote);
    image.samples.resize(image.RowSamples() * height);
    const bool wide = bps == 16;  // grey or RGB: the samples are kept whole besides
    if (wide) {
      image.bits = image.significantBits = 16;
      image.wide.resize(image.samples.size());
    }
    const bool contiguous = planar == PLANARCONFIG_CONTIG || spp == 1;
    const bool invert = photometric == PHOTOMETRIC_MINISWHITE;
    const int channels = image.Channels();
    m.error[0] = '\0';  // from here on, any error is in the pixels
    for (int c = 0; c < (contiguous ? 1 : used); ++c) {
      ForEachRow(
          t, m, width, height, static_cast<std::uint16_t>(c),
          [&](std::uint32_t y, std::uint32_t x0, std::uint32_t count, const std::uint8_t* data) {
            const std::size_t first = image.RowSamples() * y + std::size_t{x0} * channels;
            std::uint8_t* dst = image.samples.data() + first;
            for (std::uint32_t x = 0; x < count; ++x) {
              for (int k = contiguous ? 0 : c; k < (contiguous ? used : c + 1); ++k) {
                const std::uint64_t index = contiguous ? std::uint64_t{x} * spp + k : x;
                std::uint32_t v = SampleAt(data, index, bps);
                std::uint8_t s = palette ? static_cast<std::uint8_t>(v) : To8(v, bps);
                if (invert) s = static_cast<std::uint8_t>(255 - s);
                dst[std::size_t{x} * channels + k] = s;
                if (wide) {
                  if (invert) v = 65535 - v;
                  image.wide[first + std::size_t{x} * channels + k] = static_cast<std::uint16_t>(v);
                }
              }
            }
          });
    }
    detail::GreyPaletteToGrey(image, out.note);
    if (grey && bps < 8) detail::AddScaledGreyNote(out.note, bps);
    if (bps == 16) detail::AddNote(out.note, detail::kHighByteNote);
    return out;
  }

  // libtiff's RGBA reader multiplies RGB colours by an unassociated alpha; an associated one
  // it leaves as stored, and so do we.
  std::uint16_t extraCount = 0;
  std::uint16_t* extraKinds = nullptr;
  bool unassociated = false;
  if (rgb && TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds) &&
      extraKinds != nullptr) {
    for (std::uint16_t i = 0; i < extraCount; ++i)
      unassociated = unassociated || extraKinds[i] == EXTRASAMPLE_UNASSALPHA;
  }
  if (extra) {
    detail::AddNote(out.note, unassociated ? "colours multiplied by their alpha, as libtiff's RGBA "
                                             "reader gives them"
                                           : detail::kAlphaNote);
  }
  image.kind = grey ? PixelKind::Grey : PixelKind::Rgb;
  image.samples.resize(image.RowSamples() * height);
  m.error[0] = '\0';  // from here on, any error is in the pixels
  ReadThroughRgba(t, m, grey, orientation, image);
  detail::AddNote(out.note, "converted through libtiff's RGBA reader");
  return out;
}

// "LIBTIFF, Version 4.5.0\nCopyright ...": the number alone.
std::string TiffLibraryVersion() {
  const std::string text = TIFFGetVersion();
  const auto at = text.find("Version ");
  if (at == std::string::npos) return text.substr(0, text.find('\n'));
  const auto start = at + 8;
  return text.substr(start, text.find_first_of(" \n", start) - start);
}

}  // namespace ravek::imaging
