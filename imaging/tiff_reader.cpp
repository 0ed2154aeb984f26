// SPDX-License-Identifier: MIT
// TIFF through libtiff, from memory. Grey, palette and RGB with 1 to 16 bits, in strips or
// tiles, contiguous or planar, are read sample by sample, so that their samples stay as stored;
// everything else (YCbCr, CMYK, Lab, other orientations) goes through libtiff's RGBA reader.
#include <tiffio.h>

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

// Calls `row(y, bytes)` for every row of one plane (plane 0 when contiguous), top to bottom.
void ForEachRow(TIFF* tif, const Memory& m, std::uint32_t height, std::uint16_t plane,
                const DecodeLimits& limits,
                const std::function<void(std::uint32_t, const std::uint8_t*)>& row) {
  const std::uint64_t lineBytes = TIFFScanlineSize64(tif);
  if (lineBytes == 0) Fail(m, "no scanline size");
  std::vector<std::uint8_t> line(lineBytes);
  if (!TIFFIsTiled(tif)) {
    for (std::uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tif, line.data(), y, plane) < 0) Fail(m, "cannot read a scanline");
      row(y, line.data());
    }
    return;
  }
  std::uint32_t tileWidth = 0, tileLength = 0, width = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  const std::uint64_t tileBytes = TIFFTileSize64(tif);
  const std::uint64_t tileRowBytes = TIFFTileRowSize64(tif);
  if (tileWidth == 0 || tileLength == 0 || tileBytes == 0 || tileRowBytes == 0 ||
      tileBytes != tileRowBytes * tileLength || tileLength > limits.maxPixels / lineBytes) {
    Fail(m, "unusable tile size");
  }
  std::vector<std::uint8_t> tile(tileBytes);
  std::vector<std::uint8_t> band(lineBytes * tileLength);
  for (std::uint32_t top = 0; top < height; top += tileLength) {
    for (std::uint32_t x = 0; x < width; x += tileWidth) {
      if (TIFFReadTile(tif, tile.data(), x, top, 0, plane) < 0) Fail(m, "cannot read a tile");
      // Tile widths are multiples of 16 pixels, so tiles start on whole bytes.
      const std::uint64_t start = tileRowBytes * (x / tileWidth);
      const std::uint64_t count = std::min(tileRowBytes, lineBytes - start);
      for (std::uint32_t r = 0; r < tileLength; ++r) {
        std::memcpy(band.data() + r * lineBytes + start, tile.data() + r * tileRowBytes, count);
      }
    }
    for (std::uint32_t r = 0; r < tileLength && top + r < height; ++r) {
      row(top + r, band.data() + r * lineBytes);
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

  Decoded out;
  Image& image = out.image;
  image.width = width;
  image.height = height;
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  const bool palette = photometric == PHOTOMETRIC_PALETTE && spp == 1 && bps <= 8;
  const bool rgb = photometric == PHOTOMETRIC_RGB && spp >= 3;
  const bool plainBits = bps == 1 || bps == 2 || bps == 4 || bps == 8 || bps == 16;
  const int used = rgb ? 3 : 1;  // samples kept; the rest are extra samples (alpha)
  out.source = std::to_string(bps) + "-bit " +
               (grey      ? "grey"
                : palette ? "palette"
                : rgb     ? "RGB"
                          : "other") +
               ", " + std::to_string(spp) + (spp == 1 ? " sample" : " samples") + " a pixel";
  if (spp > used) detail::AddNote(out.note, detail::kAlphaNote);

  if (format == SAMPLEFORMAT_UINT && plainBits && orientation == ORIENTATION_TOPLEFT &&
      (grey || palette || rgb)) {
    image.kind = rgb ? PixelKind::Rgb : palette ? PixelKind::Indexed : PixelKind::Grey;
    image.samples.resize(image.RowSamples() * height);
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
    const bool contiguous = planar == PLANARCONFIG_CONTIG || spp == 1;
    const bool invert = photometric == PHOTOMETRIC_MINISWHITE;
    const int channels = image.Channels();
    for (int c = 0; c < (contiguous ? 1 : used); ++c) {
      ForEachRow(t, m, height, static_cast<std::uint16_t>(c), limits,
                 [&](std::uint32_t y, const std::uint8_t* row) {
                   std::uint8_t* dst = image.Row(y);
                   for (std::uint32_t x = 0; x < width; ++x) {
                     for (int k = contiguous ? 0 : c; k < (contiguous ? used : c + 1); ++k) {
                       const std::uint64_t index = contiguous ? std::uint64_t{x} * spp + k : x;
                       const std::uint32_t v = SampleAt(row, index, bps);
                       std::uint8_t s = palette ? static_cast<std::uint8_t>(v) : To8(v, bps);
                       if (invert) s = static_cast<std::uint8_t>(255 - s);
                       dst[std::size_t{x} * channels + k] = s;
                     }
                   }
                 });
    }
    detail::GreyPaletteToGrey(image);
    if (bps == 16) detail::AddNote(out.note, detail::kHighByteNote);
    return out;
  }

  char reason[1024] = {};
  if (!TIFFRGBAImageOK(t, reason)) throw InputError(std::string("tiff: ") + reason);
  std::vector<std::uint32_t> raster(std::size_t{width} * height);
  if (!TIFFReadRGBAImageOriented(t, width, height, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    Fail(m, "cannot read the picture");
  }
  image.kind = grey ? PixelKind::Grey : PixelKind::Rgb;
  image.samples.resize(image.RowSamples() * height);
  std::uint8_t* dst = image.samples.data();
  for (const std::uint32_t p : raster) {
    *dst++ = static_cast<std::uint8_t>(TIFFGetR(p));
    if (!grey) {
      *dst++ = static_cast<std::uint8_t>(TIFFGetG(p));
      *dst++ = static_cast<std::uint8_t>(TIFFGetB(p));
    }
  }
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
