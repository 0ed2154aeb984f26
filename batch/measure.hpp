// SPDX-License-Identifier: MIT
// The lab's measurement, headless: one image through the window's predictors and every chosen
// coder, and through the reference image codecs, in a private temporary folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "coders/coder_table.hpp"

namespace ravek::batch {

enum class Status { Measured, Skipped, Failed };
const char* StatusName(Status status);
// "measured", ...; false for anything else.
bool StatusByName(const std::string& name, Status& status);

// One figure: an image, a coder, and a predictor (none for the image codecs).
struct Record {
  // The image.
  std::string image;        // the path as found
  std::string hash;         // SHA-256 of the file's bytes, hex; empty when it could not be read
  std::uint32_t width = 0;  // pixels, 0 when unknown
  std::uint32_t height = 0;
  std::string note;  // how the file became the bitmap measured: "" when used as it is
  // The coder.
  std::string coder;  // a name from the table of coders: "7z", "zstd", "png", "entropy", ...
  std::string kind;   // the row's kind: "7za format", "stream", "image codec", "entropy"
  std::string settings;
  std::string version;
  std::optional<unsigned> predictor;  // none for image codecs
  // The figure.
  Status status = Status::Measured;
  std::int64_t bytes = 0;      // exact size; for entropy the ideal size rounded up
  double idealBytes = 0;       // entropy only: the ideal size itself
  std::int64_t kilobytes = 0;  // 7za formats only: the window's figure, bytes div 1024 + 1
  double bitsPerPixel = 0;     // bits over width x height
  double ratioToP0 = 0;        // bytes over predictor 0's for the same image and coder, or 0
  bool best = false;           // smallest of the image and coder over the predictors
  double encodeSeconds = 0;    // 7za: the whole archiver run; streams: the sum over side files
  double decodeSeconds = 0;    // 0 for 7za formats, which are not decoded
  std::string reason;          // why skipped or failed

  bool Measured() const { return status == Status::Measured; }
};

// What --resume matches: the same bytes measured by the same coder, settings and version,
// with the same predictor (-1 for none).
using RecordKey = std::tuple<std::string, std::string, std::string, std::string, int>;
RecordKey KeyOf(const Record& record);

struct Options {
  std::vector<unsigned> predictors;          // in order, each once
  std::vector<const coders::Coder*> coders;  // 7za formats and streams (-f), in order
  std::vector<const coders::Coder*> codecs;  // image codecs (--codecs), in order
  bool entropy = false;                      // the entropy row per predictor
  std::string residualsDir;                  // residual pictures go here, when set
  std::string tempRoot;                      // where the private folders are made
  std::string archiverVersion;               // 7za's, for the 7za formats' records
  // Measured records of an earlier run (--resume): a coder whose records for an image are
  // all here is not run again; its records are taken over.
  std::map<RecordKey, Record> earlier;
};

// Measures one image: each 7za format with fresh engine state as the window has right after
// start-up, then the stream coders and the entropy on the side files of one more such sweep,
// then the image codecs on the bitmap's pixels, and writes the residual pictures. Calls
// `done` with each coder's records as soon as they are final. Stops early when `stop` becomes
// true: a running 7za is ended, and records not finished then are not returned. Never throws
// for what the image or the machine does.
std::vector<Record> MeasureImage(const std::string& path, const Options& options,
                                 const std::atomic<bool>& stop,
                                 const std::function<void(const std::vector<Record>&)>& done = {});

// One failed record per coder and predictor (and codec) for `path`, all with `reason`.
std::vector<Record> FailedRecords(const std::string& path, const Options& options,
                                  const std::string& reason);

// A folder that could not be read whole: its images may be missing from the search.
struct SearchProblem {
  std::string path;
  std::string reason;  // the system's words: "Permission denied", "Too many open files"
};

// Whether the search takes a file of this name: .bmp, .png, .ppm, .pgm, .pnm, .tif, .tiff in
// any case.
bool IsImageName(const std::string& path);

// The pictures named by `paths`: files as given, folders searched recursively for regular
// files that IsImageName takes; all sorted by path and each once, so that the list, and a
// shard of it, does not depend on the order of the PATHs. Folders that cannot be opened or
// read to the end go to `problems`; PATHs that do not exist go to `missing`.
std::vector<std::string> FindImages(const std::vector<std::string>& paths,
                                    std::vector<SearchProblem>* problems = nullptr,
                                    std::vector<SearchProblem>* missing = nullptr);

// Part `index` (1-based) of `count` balanced, contiguous parts of `images`.
std::vector<std::string> Shard(const std::vector<std::string>& images, unsigned index,
                               unsigned count);

}  // namespace ravek::batch
