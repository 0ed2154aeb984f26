// SPDX-License-Identifier: MIT
// The lab's measurement of one image, headless: the window's predictors in one sweep, each run's
// planes handed to every chosen coder, the entropy and the residual pictures, then the
// reference image codecs on the same pixels; all in a private temporary folder.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "batch/record.hpp"
#include "coders/coder_table.hpp"
#include "imaging/input.hpp"

namespace ravek::batch {

// What the predictors, coders, codecs and the entropy see (--measure). Bitmap: the bitmap the
// window takes, from byte 54 on (the palette cut into rows, the rows bottom-up with their
// padding), and its header as a stream; figures equal to the window's. Pixels: the samples
// alone (rows top-down, no palette, no padding) and, as a small stream of its own, what a
// decoder needs besides them (imaging::SampleHeader and the predictor's number).
enum class Mode { Bitmap, Pixels };
const char* ModeName(Mode mode);  // "bitmap", "pixels"

struct Options {
  Mode mode = Mode::Bitmap;
  std::vector<unsigned> predictors;          // in order, each once
  std::vector<const coders::Coder*> coders;  // 7za formats and streams (-f), in order
  std::vector<const coders::Coder*> codecs;  // image codecs (--codecs), in order
  bool entropy = false;                      // the entropy row per predictor
  std::string tempRoot;                      // where the private folders are made
  std::string archiverVersion;               // 7za's, for the 7za formats' records
  imaging::DecodeLimits limits;              // the largest picture read
  // Bytes of memory each worker may take (--memory), what it starts included; 0: no limit.
  // The runner enforces it; a step that would pass it is a failed record saying so.
  std::uint64_t memoryLimit = 0;
  int repeats = 1;  // each time measured this often
  // Measured and skipped records of an earlier run (--resume): what is here for the same
  // content, coder, settings, version and predictor is taken over, not measured again.
  std::map<RecordKey, Record> earlier;
};

// The coders of a run in the order their records come: -f, the entropy, --codecs.
std::vector<const coders::Coder*> RunCoders(const Options& options);
// The predictors a coder's records are for: every chosen one, or none (the codecs).
std::vector<std::optional<unsigned>> PredictorsOf(const coders::Coder& coder,
                                                  const Options& options);

// One figure's place: a coder and a predictor (none for a codec).
using Slot = std::pair<std::string, std::optional<unsigned>>;

struct ImageTask {
  std::string path;
  std::set<Slot> skip;   // measured already, or lost with a worker: not measured here
  std::string pictures;  // the residual pictures' base path ("<folder>/<name>"), or ""
  std::string streams;   // where its kept streams go, the same way, or ""
  std::string folder;    // its folder under the folder all the run's images share
};

// The folder all of `images` share, made absolute and normal ("/" at worst).
std::string CommonFolder(const std::vector<std::string>& images);
// `image`'s path under `common` (its folder, for Folder; "." for `common` itself).
std::string PathUnder(const std::string& image, const std::string& common);
std::string FolderUnder(const std::string& image, const std::string& common);

// What a measurement tells as it goes.
class Observer {
 public:
  virtual ~Observer() = default;
  // The work that starts now: reading the picture ("read"), a predictor's conversion
  // ("convert"), a coder on its planes, a codec on the pixels, or the residual pictures
  // ("pictures").
  virtual void Step(const Slot& slot) = 0;
  // A final record (not yet ranked).
  virtual void Done(const Record& record) = 0;
  // What went wrong outside every record (the residual pictures); the run then fails.
  virtual void Problem(const std::string& text) = 0;
};

// Measures one image. Every slot of RunCoders x PredictorsOf that the task does not skip gets
// one record: measured, skipped (a predictor the image does not take, a picture over a
// codec's limits) or failed (with the reason). Never throws for what the image or the
// machine does. Returns false when it stopped early, right after the record of a step that ran
// out of memory: a library may leave its memory behind then, so the slots left are for a
// fresh process.
bool MeasureImage(const ImageTask& task, const Options& options, Observer& observer);

// "4 GiB", "512 MiB", "1.5 GiB": a number of bytes as --memory takes it.
std::string MemoryText(std::uint64_t bytes);
// What a step that needed more memory than `limit` (0: no limit, the machine's) gives after
// its name: "needs more memory than the limit of 4 GiB (--memory)".
std::string MemoryReason(std::uint64_t limit);

// Ratios to predictor 0 and the smallest, over the records of one image and coder.
void Rank(std::vector<Record>& records);

// One failed record per slot of `path` that the task does not skip, all with `reason`.
std::vector<Record> FailedRecords(const std::string& path, const Options& options,
                                  const std::set<Slot>& skip, const std::string& reason);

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
