// SPDX-License-Identifier: MIT
// ravek-batch's command line, on CLI11: options as GNU tools take them (--opt=value or
// --opt value, -jN or -j N, short flags bundled as -qj2), predictor lists with names and
// ranges, and the commands merge and compare. Every option is a row of one table
// (batch/cli_rows.hpp), the outputs' rows made from batch/output_table.hpp; the parser
// (batch/cli.cpp), and the help, the manual page's parts and the shell completions
// (batch/cli_documents.cpp) are made from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch/compare.hpp"
#include "batch/measure.hpp"
#include "batch/output_table.hpp"

namespace ravek::batch {

struct CommandLine {
  bool merge = false;     // "ravek-batch merge PART.json..."
  bool compare = false;   // "ravek-batch compare A.json B.json"
  bool perImage = false;  // compare's table of every image
  // compare --predictors X,Y: A's row X against B's row Y (of one run when one is given), as
  // given: a formula row's name is known once the runs are read.
  std::optional<std::pair<std::string, std::string>> comparedRows;
  Options options;
  std::vector<std::string> paths;  // PATHs, or the parts to merge, or the two runs to compare
  // Where each output of the table (batch/output_table.hpp) goes, by its row: "" for nowhere,
  // "-" for standard output (always, for a form chosen by a flag).
  std::array<std::string, static_cast<std::size_t>(Output::Count)> outputs;
  std::string residuals;    // --residuals DIR
  std::string keepStreams;  // --keep-streams DIR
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

  const std::string& output(Output id) const { return outputs[static_cast<std::size_t>(id)]; }
  std::string& output(Output id) { return outputs[static_cast<std::size_t>(id)]; }
  // The outputs given, in the table's order (the terminal's table is not one of them).
  std::vector<ChosenOutput> Chosen() const;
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

// The help of the program ("") or of one of its commands ("merge", "compare").
std::string HelpText(const std::string& command = {});

// A bash completion script for ravek-batch: its options per command, the catalogues'
// predictors and coders (with their levels) in -p, -f and --codecs lists, file and folder names
// where an option takes them.
std::string BashCompletion();
// The same for zsh (the function file _ravek-batch) and for fish.
std::string ZshCompletion();
std::string FishCompletion();

// The manual page's synopsis lines of merge and compare, and its list of the options that name
// a report of a run, in roff.
std::string SynopsisRoff();
std::string OutputsRoff();
// The manual page's list of the options of a run (.TP, the option's forms, its help).
std::string OptionsRoff();

}  // namespace ravek::batch
