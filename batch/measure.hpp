// The window's measurement, headless: one image's sweep over the chosen predictors and
// formats, in a private temporary folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace ravek::batch {

enum class Status { Measured, Skipped, Failed };
const char* StatusName(Status status);

struct Format {
  std::string name;  // "7z" or "zip"
  std::string ArcSwitch;
  std::string ArcExt;
};
// "7z" or "zip"; false for anything else.
bool FormatByName(const std::string& name, Format& format);

// One run: an image, a format, a predictor.
struct Record {
  std::string image;
  std::string format;
  unsigned predictor = 0;
  Status status = Status::Measured;
  std::int64_t bytes = 0;      // the archive's exact size after this run
  std::int64_t kilobytes = 0;  // the window's figure
  double bitsPerPixel = 0;     // archive bits over width x rows read
  double ratioToP0 = 0;        // bytes over predictor 0's bytes for the same image and format
  bool best = false;           // smallest archive of the image and format
  std::string reason;          // why skipped or failed: the window's text
};

struct Options {
  std::vector<unsigned> predictors;  // in order
  std::vector<Format> formats;
  std::string tempRoot;  // where the private folders are made
};

// Measures one image for every format and predictor, each format with fresh engine state as
// the window has right after start-up. Stops early when `stop` becomes true; the rows not
// measured then are not returned. Never throws for what the image or the machine does.
std::vector<Record> MeasureImage(const std::string& path, const Options& options,
                                 const std::atomic<bool>& stop);

// One failed row per format and predictor for `path`, all with `reason`.
std::vector<Record> FailedRecords(const std::string& path, const Options& options,
                                  const std::string& reason);

// A folder that could not be read whole: its images may be missing from the search.
struct SearchProblem {
  std::string path;
  std::string reason;  // the system's words: "Permission denied", "Too many open files"
};

// The bitmaps named by `paths`: files as given, folders searched recursively for regular
// files whose names pass the window's ".bmp" rule, sorted within each PATH. Paths that do
// not exist, and files given by name that fail the rule, are returned too: measuring them
// reports why. Folders that cannot be opened or read to the end go to `problems`.
std::vector<std::string> FindImages(const std::vector<std::string>& paths,
                                    std::vector<SearchProblem>* problems = nullptr);

}  // namespace ravek::batch
