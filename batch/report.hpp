// SPDX-License-Identifier: MIT
// What a lab run reports: the aligned table, CSV, JSON and the records file, and reading the
// JSON and the records back (to merge shards and to resume).
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "batch/measure.hpp"
#include "batch/total.hpp"

namespace ravek::batch {

// What makes a run reproducible.
struct RunInfo {
  std::string ravek;     // ravek's version
  std::string archiver;  // 7za's version, when a 7za format was used
  std::vector<std::pair<std::string, std::string>> libraries;  // name, version
  std::vector<std::string> arguments;                          // the command line's options
  std::string date;                                            // ISO 8601, UTC
  unsigned cores = 0;
  std::string shard;  // "K/N", or "" for a whole run; a merge lists its parts' shards
};

// One total per coder and predictor (per codec), over the measured records: coders in the
// order their records first appear, predictors ascending. Predictors that measured no image
// are left out.
std::vector<Total> Totals(const std::vector<Record>& records);

// The aligned table: per image and coder the best predictor, then the totals.
void PrintTable(std::ostream& out, const std::vector<Record>& records,
                const std::vector<Total>& totals);

std::string CsvHeader();
std::string CsvRow(const Record& record);
void WriteCsv(std::ostream& out, const std::vector<Record>& records);

// One record as one line of JSON (no line break): the records file has one a line.
std::string RecordJson(const Record& record);
void WriteJson(std::ostream& out, const RunInfo& run, const std::vector<Record>& records,
               const std::vector<Total>& totals);

// Reading back what WriteJson and RecordJson wrote. Return "" or what is wrong.
std::string ReadJson(const std::string& text, RunInfo& run, std::vector<Record>& records);
std::string ReadRecordLines(const std::string& text, std::vector<Record>& records);

}  // namespace ravek::batch
