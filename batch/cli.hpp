// SPDX-License-Identifier: MIT
// ravek-batch's command line: options as GNU tools take them (--opt=value or --opt value,
// -jN or -j N), predictor lists with names and ranges, and the merge command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "batch/measure.hpp"

namespace ravek::batch {

struct CommandLine {
  bool merge = false;                    // "ravek-batch merge PART.json..."
  bool list = false;                     // --list: the catalogues
  bool compare = false;                  // "ravek-batch compare A.json B.json"
  bool markdown = false, latex = false;  // compare's tables for papers
  bool perImage = false;                 // compare's table of every image
  Options options;
  std::vector<std::string> paths;                   // PATHs, or the parts to merge
  std::string csv, json, plot, records, residuals;  // "-" is standard output for csv and json
  std::string html;                                 // --html FILE: the report as a web page
  std::string keepStreams;                          // --keep-streams DIR
  bool resume = false;
  bool byFolder = false;  // --group-by folder: populations by class and folder
  bool quiet = false;
  unsigned jobs = 1;
  double timeLimit = 600;                   // seconds one step may take; 0: no limit
  std::optional<std::uint64_t> memory;      // --memory: bytes a worker may take; 0: no limit
  unsigned shardIndex = 0, shardCount = 0;  // --shard K/N; 0/0 for the whole list
  // The options for the JSON, as ravek-batch takes them again: each in its long form, its value
  // after "=" ("--coders=7z,zip", "--quiet").
  std::vector<std::string> arguments;
};

// -1 when the run should go on; otherwise the exit status (after --help, --version or a
// usage error, which it has printed).
int ParseCommandLine(int argc, char** argv, CommandLine& cl);

// "4G", "512M", "1.5G", "0": a number of bytes with K, M, G or T (powers of 1024, an "iB" or
// "B" after them allowed). False when it is not one.
bool ParseMemory(const std::string& text, std::uint64_t& bytes);
// --memory's default: four fifths of the machine's memory shared by `jobs` workers.
std::uint64_t DefaultMemory(unsigned jobs);

// "0,10-12,s1ver" -> 0, 10, 11, 12: numbers, ranges of them and names of the catalogue's
// predictors, each taken once in the order given; "name=formula" (or "name:interleaved=...")
// makes a formula row (engine/formula_catalogue.hpp) and takes it. The list is split at the
// commas outside parentheses. "" or what is wrong; for a formula that does not parse, the
// reason, then after a line break the formula with a caret under the place.
std::string ParsePredictors(const std::string& text, std::vector<unsigned>& predictors);

}  // namespace ravek::batch
