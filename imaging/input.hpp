// SPDX-License-Identifier: MIT
// Any input picture to the bitmap the window takes: readers for PNG, PNM, TIFF and BMP into
// Image, a writer for the uncompressed bitmap, and the step that prepares one input file.
//
// What the readers keep of a picture:
// - 16-bit samples become their high byte (value >> 8): exact for 8-bit data stored as 16.
//   Grey and RGB pictures of 16 bits keep them whole besides, in Image::wide (bits 16): as the
//   picture means them, with the significant bits it states (a PNG's sBIT chunk, the largest
//   over its colours, the samples shifted down by the bits it leaves out; the bit length of a
//   PNM's maximum value above 255, the samples as they are; 16 for TIFF and other PNGs).
// - Alpha is dropped, not composited: the colour samples stay as stored.
// - A palette whose entries are all grey becomes Grey (each index replaced by its entry's
//   level); any other palette stays Indexed with the picture's own entries (at most 256).
// - Grey at 1, 2 or 4 bits is scaled to 0..255 (1-bit 1 is 255); samples of n bits in a BMP's
//   bit fields are scaled likewise (rounded v * 255 / (2^n - 1); the high byte above 8 bits).
// Every change of that kind is named in the note, so that a row measured on the result says so.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/image.hpp"

namespace ravek::imaging {

// A picture that cannot be read or written as asked: unknown format, damaged or cut data,
// a kind the readers leave out, a size over the limits. what() is the text to show.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class InputFormat { Unknown, Bmp, Png, Pnm, Tiff };

// By content: "BM" (and the OS/2 array "BA"), the PNG signature, "P2", "P3", "P5", "P6",
// "II*\0" or "MM\0*".
InputFormat DetectFormat(std::span<const std::uint8_t> bytes);
const char* FormatName(InputFormat format);  // "bmp", "png", "pnm", "tiff", "unknown"

// The window's two-byte width field bounds every picture; the pixel count bounds the memory a
// small damaged or hostile file can make a reader take. A picture over maxPixels is refused
// from its header, before anything is allocated for it; below it, a reader takes a small
// multiple of the decoded picture (a compressed file may rightly describe a picture far larger
// than itself, so the count, not the file's size, is the bound there).
inline constexpr std::uint32_t kMaxWidth = 65535;
struct DecodeLimits {
  std::uint64_t maxPixels = std::uint64_t{1} << 27;  // 134,217,728 pixels
};

// The note of a picture whose 16-bit samples were reduced to their high byte.
inline constexpr const char* kHighByteNote = "16-bit samples reduced to their high byte";

struct Decoded {
  Image image;
  std::string source;  // what was read, e.g. "16-bit RGBA", "4-bit palette, RLE4"
  std::string note;    // what was changed on the way ("16-bit samples reduced to their high
                       // byte; alpha dropped"), empty when nothing was
};

// Each throws InputError with the reason when the bytes are not a picture it can read.
Decoded DecodePng(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});
Decoded DecodePnm(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});
Decoded DecodeTiff(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});
Decoded DecodeBmp(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});
// By DetectFormat.
Decoded DecodeImage(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});

// The uncompressed bitmap of `image`: "BM", a 40-byte information header, then for Grey a
// 256-entry grey ramp, for Indexed the picture's own palette (its exact count, in the
// colours-used field), each entry B, G, R, 0; then the rows bottom-up, B, G, R for Rgb,
// each padded to 4 bytes with zeros. Throws InputError for a width over kMaxWidth, an empty
// picture, a malformed Image, or a file over 4 GiB.
std::vector<std::uint8_t> BitmapBytes(const Image& image);

// What the lab's pixels mode measures of `image`. SampleRows: the samples alone, rows
// top-down without padding, an RGB pixel's samples in the bitmap's order blue, green, red
// (the window's rows and their planes 1 to 3 are written for that order). SampleHeader: what a
// decoder needs besides them, counted once as a stream of its own: width and height (4 bytes
// each, little-endian), bits a sample (8, or 16 for a Wide() picture), significant bits (8, or
// the picture's significantBits for a Wide() one), channels (1 or 3), palette
// entries (2 bytes, little-endian; 0 but for a colour palette), then each entry R, G, B.
// Throws InputError for a malformed Image.
std::vector<std::uint8_t> SampleRows(const Image& image);
std::vector<std::uint8_t> SampleHeader(const Image& image);

// True for a bitmap whose figures the window gives: "BM", an information header of 40 bytes or
// more, bit count 8 or 24, no compression, width 1..65535, bottom-up rows. Such a file is
// measured as it is, byte for byte, so that its figures equal the window's, even where its
// header is larger than 40 bytes, its pixels start later, or it is cut short: the window cuts
// whatever follows byte 54 into rows, and so does every run on it. Everything else (1, 4, 16 or
// 32 bits, compressed, top-down, OS/2 headers) is decoded and converted.
bool WindowTakesAsIs(std::span<const std::uint8_t> bytes);
// Of those, the ones whose bytes from 54 on are exactly a 40-byte header's palette and full
// rows: the residual pictures place each residual at its pixel only in this layout.
bool UsualBitmapLayout(std::span<const std::uint8_t> bytes);

struct PreparedInput {
  InputFormat format = InputFormat::Unknown;
  bool converted = false;  // false: copied byte for byte
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelKind kind = PixelKind::Rgb;
  // Whole rows of pixels the file holds: the height, but fewer for a copied bitmap cut short
  // (counted from the pixel data offset in bytes 10..13), which the window measures all the
  // same, cutting whatever follows byte 54 into rows.
  std::uint32_t rowsPresent = 0;
  // "" when copied whole; "12 of 16384 rows present" when copied cut short; else
  // "converted from png (16-bit RGBA): ...".
  std::string note;
  // The bitmap the window takes: the file's own bytes when copied, else the converted one.
  std::vector<std::uint8_t> bitmap;
  // The decoded picture of a converted one (empty when copied: its pixels were not decoded),
  // 8 bits a sample as the bitmap holds them, even where the file's are 16 (Image::EightBit).
  Image picture;
};

// The bitmap the window takes for the picture in `file`: the same bytes when WindowTakesAsIs
// (grey or palette told from the palette alone, its pixels never decoded), otherwise
// BitmapBytes of the decoded picture. Throws InputError for pictures it cannot convert, and for
// a copied bitmap without a single whole row of pixels ("bmp: no row of pixels present (0 of M
// rows)").
PreparedInput PrepareBitmap(std::vector<std::uint8_t> file, const DecodeLimits& limits = {});

// Reads the picture at `path` and writes its PrepareBitmap to `outPath`, never through a
// symlink (see WriteFileReplacing). Throws as PrepareBitmap does, and std::runtime_error for
// files it cannot read or write.
PreparedInput PrepareInput(const std::string& path, const std::string& outPath,
                           const DecodeLimits& limits = {});

// The readers' libraries at run time: "libpng 1.6.39", "libtiff 4.5.0" as name and version.
std::string PngLibraryVersion();
std::string TiffLibraryVersion();

// The whole file. Throws std::runtime_error naming the path and the system's reason.
std::vector<std::uint8_t> ReadFileBytes(const std::string& path);
// Writes to a fresh temporary name in the same folder (O_EXCL) and renames it over `path`,
// so that a symlink or anything else at `path` is replaced, never followed. Throws
// std::runtime_error naming the path and the reason; leaves no temporary file behind.
void WriteFileReplacing(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace ravek::imaging
