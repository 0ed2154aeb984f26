// SPDX-License-Identifier: MIT
// One figure of the lab and its fields: one table of fields from which the CSV row, the JSON
// object and the reading back of both are made.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace ravek::batch {

// Objects keep their fields in the order written, as the documentation lists them.
using Json = nlohmann::ordered_json;

enum class Status { Measured, Skipped, Failed };

// The classes of each mode: a population never pools two of them.
inline constexpr std::array<std::string_view, 2> kBitmapClasses = {"8-bit", "24-bit"};
inline constexpr std::array<std::string_view, 5> kPixelsClasses = {"grey", "palette", "rgb",
                                                                   "grey-16", "rgb-16"};
const char* StatusName(Status status);

// One figure: an image, a coder, and a predictor (none for the image codecs). A field without
// a value is empty here and null in the JSON.
struct Record {
  // The image.
  std::string image;                  // the path as found: bytes, which need not be UTF-8
  std::optional<std::string> hash;    // SHA-256 of the file's bytes, hex
  std::optional<std::int64_t> width;  // pixels
  std::optional<std::int64_t> height;
  // Pixels the figure covers: width x height, or fewer when the file holds fewer rows.
  std::optional<std::int64_t> pixels;
  std::optional<std::string> note;  // how the file became the bitmap measured
  // The population it belongs to. Measured on the bitmap: "8-bit" (grey or palette) or
  // "24-bit" (RGB), as the window takes it. Measured on the pixels: "grey", "palette" (colour,
  // measured on its indices), "rgb", "grey 16-bit" or "rgb 16-bit".
  std::optional<std::string> imageClass;
  // What was measured: "bitmap" (the window's file from byte 54, palette and padding included,
  // rows bottom-up) or "pixels" (the samples alone, rows top-down).
  std::string mode = "bitmap";
  // Its folder under the folder all the run's images share ("." for that folder itself).
  std::optional<std::string> folder;
  // Bytes of the side files that are not pixels: the header file (54 bytes and the predictor),
  // the palette and whatever else lies between the header and the pixels, and the rows'
  // padding. The window's files carry them; an image codec does not. Predictors' records.
  std::optional<std::int64_t> headerBytes;
  std::optional<std::int64_t> paletteBytes;
  std::optional<std::int64_t> paddingBytes;
  // The coder.
  std::string coder;  // a row of the catalogue: "7z", "zstd", "png", "entropy", ...
  std::string kind;   // the row's kind: "7za format", "stream", "image codec", "entropy"
  std::string settings;
  std::string version;
  std::string ravek;                  // the version of ravek that measured it
  std::optional<unsigned> predictor;  // none for image codecs
  // The figure.
  Status status = Status::Measured;
  std::optional<std::int64_t> bytes;      // exact size; for entropy the ideal size rounded up
  std::optional<std::int64_t> kilobytes;  // 7za formats: the window's figure
  std::optional<double> bitsPerPixel;     // bits over the pixels present
  std::optional<double> idealBytes;       // entropy: the ideal size itself
  std::optional<double> ratioToP0;        // bytes over predictor 0's, same image and coder
  // Stream coders and entropy rows: what each stream the coder was given came to, the header
  // and planes 1 to 3 as the run wrote them (a channel, a colour component of rct-med, the
  // choices of png-adaptive; entropy rows: ideal sizes); empty where the run has no such
  // plane, and for 7za formats (one archive) and codecs.
  std::array<std::optional<double>, 4> streamBytes;
  bool best = false;  // the smallest of the image and coder
  // Times, in seconds, of encoding and decoding, each measured `repeats` times: the median,
  // the smallest and the largest wall-clock time; the median, smallest and largest CPU time
  // (of the thread that ran an in-process coder and of the coder's helper threads, as zstd's
  // worker; 7za's own user and system time); the spread of
  // each, (largest - smallest) / median; and the input's megabytes (10^6 bytes) a second at
  // the median. Empty where nothing was measured (the entropy has no coder).
  std::optional<std::int64_t> repeats;
  std::optional<std::int64_t> inputBytes;  // what the coder was given
  // The predictor's conversion that made the coder's input, once per image and predictor,
  // wall-clock and the thread's CPU time: the same figures on every record of the predictor.
  std::optional<double> convertSeconds, convertCpuSeconds;
  std::optional<double> encodeSeconds, encodeMinSeconds, encodeMaxSeconds, encodeCpuSeconds;
  std::optional<double> encodeCpuMinSeconds, encodeCpuMaxSeconds, encodeSpread, encodeCpuSpread;
  std::optional<double> encodeMBps;
  std::optional<double> decodeSeconds, decodeMinSeconds, decodeMaxSeconds, decodeCpuSeconds;
  std::optional<double> decodeCpuMinSeconds, decodeCpuMaxSeconds, decodeSpread, decodeCpuSpread;
  std::optional<double> decodeMBps;
  std::optional<std::string> reason;  // why skipped or failed

  bool Measured() const { return status == Status::Measured; }
};

// What --resume matches: the same bytes measured in the same mode by the same coder, settings
// and version, with the same predictor (-1 for none), by the same version of ravek; for a 7za
// format also the same file name, which the archive holds.
using RecordKey = std::tuple<std::string, std::string, std::string, std::string, std::string,
                             std::string, std::string, int>;
RecordKey KeyOf(const Record& record);

// The record's fields in the documented order, as JSON (null for an empty field).
Json RecordJson(const Record& record);
// A record from a JSON object, every field checked for its type and range and the whole for
// sense: a measured record has its bytes, a failed one its reason; the coder is a row of the
// catalogue, of its kind and settings; bpp, kb and the ideal size agree with the bytes and
// the pixels. "" or what is wrong.
std::string RecordFrom(const Json& object, Record& record);

// JSON text parsed as the lab reads it back: a NUL (which some readers take for the end) and
// a key given twice in one object (of which a reader keeps one or the other) are refused.
// "" or what is wrong.
std::string ParseJson(const std::string& text, Json& value);

// The CSV header line and one record's line, the same fields in the same order. A cell that
// a spreadsheet would take for a formula (=, +, -, @ first) is quoted with a leading
// apostrophe; names keep their bytes.
std::string CsvHeader();
std::string CsvRow(const Record& record);

// JSON text of a value: invalid UTF-8 in strings (file names are bytes) becomes U+FFFD, so the
// text always parses. A record's image name that is not UTF-8 keeps its exact bytes in
// "image_bytes" as well.
std::string JsonText(const Json& value, int indent = -1);

// Length of the well-formed UTF-8 sequence that starts text[i], or 0 when the byte there
// starts none (an overlong form, a surrogate, above U+10FFFF, cut short).
std::size_t Utf8Length(const std::string& text, std::size_t i);
bool IsUtf8(const std::string& text);

}  // namespace ravek::batch
