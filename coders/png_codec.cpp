// SPDX-License-Identifier: MIT
// PNG through libpng. libpng reports errors by longjmp; every libpng call runs inside
// Guarded(), and what it touches is plain data, so a jump skips no destructor. The C++ work
// (allocations, checks, exceptions) happens between the guarded steps.
#include <png.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "coders/image_codecs.hpp"

namespace ravek::coders {
namespace {

using imaging::Image;
using imaging::PixelKind;

// Shared by the callbacks and the guarded steps of one image.
struct PngJob {
  char error[200] = "libpng error";
  Bytes* out = nullptr;  // writing: the stream so far
  ByteSpan in;           // reading: the stream and the position in it
  std::size_t readPos = 0;
  // The picture's layout, set by the caller when writing and by ReadHeader when reading.
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colourType = 0, interlace = 0;
  png_color palette[256] = {};
  int paletteSize = 0;
  // 16-bit samples: the bits they use, in the sBIT chunk when fewer than 16.
  int significantBits = 16;
  int level = 9;  // zlib's
  png_bytepp rows = nullptr;
};

PngJob& JobOf(png_structp png) { return *static_cast<PngJob*>(png_get_error_ptr(png)); }

void OnError(png_structp png, png_const_charp message) {
  std::snprintf(JobOf(png).error, sizeof JobOf(png).error, "%s", message);
  png_longjmp(png, 1);
}
void OnWarning(png_structp, png_const_charp) {}

void OnWrite(png_structp png, png_bytep data, png_size_t n) {
  bool full = false;
  try {
    JobOf(png).out->insert(JobOf(png).out->end(), data, data + n);
  } catch (const std::bad_alloc&) {
    full = true;
  }
  if (full) png_error(png, "out of memory");  // outside the handler: the jump leaves it
}
void OnFlush(png_structp) {}

void OnRead(png_structp png, png_bytep data, png_size_t n) {
  PngJob& job = JobOf(png);
  if (n > job.in.size() - job.readPos) png_error(png, "truncated stream");
  std::memcpy(data, job.in.data() + job.readPos, n);
  job.readPos += n;
}

using Step = void (*)(png_structp, png_infop, PngJob&);

// Runs `step`; false when libpng reported an error (its text is in job.error).
bool Guarded(png_structp png, png_infop info, PngJob& job, Step step) {
  if (setjmp(png_jmpbuf(png))) return false;
  step(png, info, job);
  return true;
}

void WriteAll(png_structp png, png_infop info, PngJob& job) {
  png_set_write_fn(png, &job, OnWrite, OnFlush);
  png_set_IHDR(png, info, job.width, job.height, job.bitDepth, job.colourType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (job.paletteSize > 0) png_set_PLTE(png, info, job.palette, job.paletteSize);
  png_color_8 sig{};
  const bool shifted = job.bitDepth == 16 && job.significantBits < 16;
  if (shifted) {
    sig.red = sig.green = sig.blue = sig.gray = static_cast<png_byte>(job.significantBits);
    png_set_sBIT(png, info, &sig);
  }
  png_set_compression_level(png, job.level);
  // Every row tries all five filters and keeps the one libpng's heuristic rates best; libpng
  // would leave palette rows unfiltered by default.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  if (job.bitDepth < 8) png_set_packing(png);  // rows hold one index a byte
  if (job.bitDepth == 16) {
    // Rows of 16-bit samples in the machine's order, each moved up to the top bits.
    if constexpr (std::endian::native == std::endian::little) png_set_swap(png);
    if (shifted) png_set_shift(png, &sig);
  }
  png_write_image(png, job.rows);
  png_write_end(png, info);
}

void ReadHeader(png_structp png, png_infop info, PngJob& job) {
  png_set_read_fn(png, &job, OnRead);
  png_read_info(png, info);
  png_get_IHDR(png, info, &job.width, &job.height, &job.bitDepth, &job.colourType, &job.interlace,
               nullptr, nullptr);
  png_color_8p sig = nullptr;
  job.significantBits = 16;
  if (job.bitDepth == 16 && png_get_sBIT(png, info, &sig) != 0 && sig != nullptr) {
    const int most = (job.colourType & PNG_COLOR_MASK_COLOR)
                         ? std::max({sig->red, sig->green, sig->blue})
                         : sig->gray;
    if (most >= 1 && most <= 16) job.significantBits = most;
  }
  png_colorp palette = nullptr;
  int n = 0;
  if (png_get_PLTE(png, info, &palette, &n) != 0 && n > 0 && n <= 256) {
    std::memcpy(job.palette, palette, sizeof(png_color) * static_cast<std::size_t>(n));
    job.paletteSize = n;
  }
  if (job.bitDepth < 8) png_set_packing(png);
  png_read_update_info(png, info);
}

void ReadRows(png_structp png, png_infop info, PngJob& job) {
  png_read_image(png, job.rows);
  png_read_end(png, info);
}

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() { png_destroy_write_struct(&png, &info); }
};
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// libpng refuses to write or read a picture wider or higher than 1,000,000 pixels unless told
// otherwise, a guard for reading files from anywhere; the streams here are our own.
void LiftSizeLimits(png_structp png) { png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX); }

std::vector<png_bytep> RowPointers(std::uint8_t* samples, std::size_t rowSamples,
                                   std::uint32_t height) {
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = samples + y * rowSamples;
  return rows;
}

}  // namespace

Bytes PngEncode(const Coder& row, const Image& image) {
  CheckImage(row.name, image);
  CheckFormatLimit(row.name, image, PNG_UINT_31_MAX);
  auto job = std::make_unique<PngJob>();
  job->level = row.level;
  job->width = image.width;
  job->height = image.height;
  job->bitDepth = image.Wide() ? 16 : 8;
  job->significantBits = image.significantBits;
  switch (image.kind) {
    case PixelKind::Grey:
      job->colourType = PNG_COLOR_TYPE_GRAY;
      break;
    case PixelKind::Rgb:
      job->colourType = PNG_COLOR_TYPE_RGB;
      break;
    case PixelKind::Indexed: {
      job->colourType = PNG_COLOR_TYPE_PALETTE;
      const std::size_t n = image.palette.size();
      job->bitDepth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
      for (std::size_t i = 0; i < n; ++i)
        job->palette[i] = {image.palette[i][0], image.palette[i][1], image.palette[i][2]};
      job->paletteSize = static_cast<int>(n);
      break;
    }
  }
  // libpng copies each row before it filters it; the samples are only read.
  std::vector<png_bytep> rows =
      image.Wide()
          ? RowPointers(
                reinterpret_cast<std::uint8_t*>(const_cast<std::uint16_t*>(image.wide.data())),
                image.RowSamples() * 2, image.height)
          : RowPointers(const_cast<std::uint8_t*>(image.samples.data()), image.RowSamples(),
                        image.height);
  job->rows = rows.data();
  Bytes out;
  job->out = &out;

  PngWriter w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job.get(), OnError, OnWarning);
  if (w.png) w.info = png_create_info_struct(w.png);
  if (!w.info) throw CoderError(row.name, "out of memory");
  LiftSizeLimits(w.png);
  if (!Guarded(w.png, w.info, *job, WriteAll)) throw CoderError(row.name, job->error);
  return out;
}

Image PngDecode(const Coder& row, ByteSpan stream) {
  auto job = std::make_unique<PngJob>();
  job->in = stream;
  PngReader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job.get(), OnError, OnWarning);
  if (r.png) r.info = png_create_info_struct(r.png);
  if (!r.info) throw CoderError(row.name, "out of memory");
  LiftSizeLimits(r.png);
  if (!Guarded(r.png, r.info, *job, ReadHeader)) throw CoderError(row.name, job->error);

  // Only the layouts PngEncode writes.
  const bool wide = job->bitDepth == 16 && (job->colourType == PNG_COLOR_TYPE_GRAY ||
                                            job->colourType == PNG_COLOR_TYPE_RGB);
  Image image = wide ? Blank(job->width, job->height, PixelKind::Rgb, job->significantBits)
                     : Blank(job->width, job->height, PixelKind::Rgb);
  if (job->colourType == PNG_COLOR_TYPE_GRAY && (job->bitDepth == 8 || wide)) {
    image.kind = PixelKind::Grey;
  } else if (job->colourType == PNG_COLOR_TYPE_PALETTE && job->paletteSize > 0) {
    image.kind = PixelKind::Indexed;
    for (int i = 0; i < job->paletteSize; ++i)
      image.palette.push_back({job->palette[i].red, job->palette[i].green, job->palette[i].blue});
  } else if (job->colourType != PNG_COLOR_TYPE_RGB || (job->bitDepth != 8 && !wide)) {
    throw CoderError(row.name, "not an 8-bit grey, RGB or palette PNG, nor a 16-bit grey or RGB");
  }
  if (job->interlace != PNG_INTERLACE_NONE) throw CoderError(row.name, "an interlaced PNG");
  const std::size_t rowBytes = image.RowSamples() * (wide ? 2 : 1);
  if (png_get_rowbytes(r.png, r.info) != rowBytes)
    throw CoderError(row.name, "unexpected row length");
  image.samples.resize(image.RowSamples() * image.height);
  if (wide) image.wide.resize(image.samples.size());
  // 16-bit rows are read into `wide` as stored, two bytes big-endian a sample, and taken apart
  // in place as the PNG reader does: the high byte, and the value shifted down to its bits.
  std::vector<png_bytep> rows =
      wide ? RowPointers(reinterpret_cast<std::uint8_t*>(image.wide.data()), rowBytes, image.height)
           : RowPointers(image.samples.data(), rowBytes, image.height);
  job->rows = rows.data();
  if (!Guarded(r.png, r.info, *job, ReadRows)) throw CoderError(row.name, job->error);
  if (wide) {
    const auto* stored = reinterpret_cast<const std::uint8_t*>(image.wide.data());
    const int shift = 16 - image.significantBits;
    for (std::size_t i = 0; i < image.wide.size(); ++i) {
      const auto v = static_cast<std::uint16_t>(stored[2 * i] << 8 | stored[2 * i + 1]);
      image.samples[i] = static_cast<std::uint8_t>(v >> 8);
      image.wide[i] = static_cast<std::uint16_t>(v >> shift);
    }
  }
  return image;
}

std::string PngVersion() { return png_get_libpng_ver(nullptr); }

}  // namespace ravek::coders
