// SPDX-License-Identifier: MIT
// What a lab run reports: the totals, the aligned table, the CSV and the JSON document, and
// reading the document and the records file back (to merge shards and to resume).
#pragma once

#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch/figures.hpp"
#include "batch/record.hpp"
#include "batch/table_writer.hpp"
#include "batch/total.hpp"

namespace ravek::batch {

// The shape of the JSON document: raised when a field changes its meaning or goes.
inline constexpr int kSchemaVersion = 2;

// A predictor the run stated as a formula (-p name=formula, --formulas).
struct FormulaRowInfo {
  unsigned number = 0;
  std::string name;
  std::string formula;
  bool interleaved = false;  // name:interleaved: one plane
  bool operator==(const FormulaRowInfo&) const = default;
};
// The formula rows among `predictors`, from the run's catalogue.
std::vector<FormulaRowInfo> FormulaRowsOf(const std::vector<unsigned>& predictors);

// What makes a run reproducible, and what tells whether parts belong to one run.
struct RunInfo {
  int schema = kSchemaVersion;
  std::string ravek;            // ravek's version
  std::string mode = "bitmap";  // what was measured: "bitmap" or "pixels" (--measure)
  std::string archiver;         // 7za's version, when a 7za format was used
  std::vector<std::pair<std::string, std::string>> libraries;  // name, version
  std::vector<std::string> arguments;                          // the command line's options
  std::string date;                                            // ISO 8601, UTC
  unsigned cores = 0;
  unsigned jobs = 0;  // images measured at once
  std::string cpu;    // the processor's model, as the system names it
  double cpuMHz = 0;  // its clock as /proc/cpuinfo gives it for the first core; 0: unknown
  // The load average (1, 5 and 15 minutes, /proc/loadavg) as the run started and ended; empty
  // where it could not be read.
  std::optional<std::array<double, 3>> loadBefore, loadAfter;
  std::string system;    // the operating system and its kernel
  std::string compiler;  // what built ravek-batch, and its flags
  std::string flags;
  // The image list the run was cut from: its length and the SHA-256 of its paths, one a line.
  std::size_t images = 0;
  std::string listHash;
  std::string shard;  // "K/N", or "" for a whole run
  // What was measured: the predictors' numbers and the coders' names, in order.
  std::vector<unsigned> predictors;
  std::vector<std::string> coders;
  // Those predictors that are formula rows, their names and texts (read back, the numbers
  // those rows have in the reading run's catalogue).
  std::vector<FormulaRowInfo> formulas;
  // A merged run: each part's shard, date, machine and arguments, in shard order.
  std::vector<RunInfo> parts;
};

// What a mode measures, in words: "the pixels (samples alone, ...)".
std::string ModeText(const std::string& mode);

// The machine and the build: cpu, its clock, system, compiler and flags; the load before.
void DescribeMachine(RunInfo& run);

// The load averages of `path` (/proc/loadavg's form: "0.52 0.58 0.59 1/467 12345"), or
// nothing when it cannot be read or holds no three numbers.
std::optional<std::array<double, 3>> ReadLoadAverage(const std::string& path = "/proc/loadavg");
// Whether a load average means more runnable work than `cores`: other work shared the
// processors, and wall-clock times say less than CPU times.
bool LoadExceedsCores(double load, unsigned cores);
// What to warn of the run's load: its 1-minute average before or after, where above its
// cores; "" where neither is (or none could be read).
std::string LoadWarning(const RunInfo& run);
// The run's header above the terminal table: the machine, its load, and the load's warning.
void PrintRunHeader(std::ostream& out, const RunInfo& run);

// The SHA-256 of the image list, as RunInfo keeps it.
std::string ListHash(const std::vector<std::string>& images);

// Ranks each image and coder's records (ratio to p0, best), in place.
void RankAll(std::vector<Record>& records);

// Totals per population (the images' class, and their folder when `byFolder`), never pooling
// two: one per coder and predictor (per codec) over the measured records, then for each coder
// of the predictors the per-image best (each image with its smallest figure). Populations
// ascending, coders in the order their records first appear, predictors ascending.
// Predictors that measured no image are left out.
std::vector<Total> Totals(const std::vector<Record>& records, bool byFolder = false);

// The terminal's table (batch/terminal_table.cpp): per population the totals in bits per
// pixel, predictors as rows and coders as columns (each coder's best marked), the image codecs
// in a line of their own, in stacked blocks within 80 columns; then the images' notes and what
// failed or was skipped. Control characters in names are shown escaped, never sent.
void PrintTable(std::ostream& out, const std::vector<Record>& records,
                const std::vector<Total>& totals);

void WriteCsv(std::ostream& out, const std::vector<Record>& records);
void WriteJson(std::ostream& out, const RunInfo& run, const std::vector<Record>& records,
               const std::vector<Total>& totals);

// Reading back what WriteJson wrote; "" or what is wrong.
std::string ReadJson(const std::string& text, RunInfo& run, std::vector<Record>& records);

// The records of a run's document against its run: made by its ravek, of its coders (rows of
// the catalogue, at the versions the run names) and predictors, exactly one record of each
// coder and predictor for each image, an image alike (hash, size, class) in all its records,
// and as many images as its shard holds, or for a whole run the very list it was cut from.
// "" or what is wrong.
std::string CheckRun(const RunInfo& run, const std::vector<Record>& records);

// The images `records` name, sorted, each once. Without `unlisted`, a path the search could not
// read as a folder (all its records failed, no hash, not an image's name) is left out: a run
// reports it, but its list does not hold it.
std::vector<std::string> ImagesOf(const std::vector<Record>& records, bool unlisted = true);
// Whether `images`, sorted, are the list `run` was cut from (its length and list_sha256).
bool IsListOf(const std::vector<std::string>& images, const RunInfo& run);

}  // namespace ravek::batch
