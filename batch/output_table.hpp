// SPDX-License-Identifier: MIT
// What ravek-batch writes, as rows of one table: each output names its option, its value, its
// help line, whether standard output may take it, which commands offer it, and its writer.
// The command line, the checks of the outputs' places, the help and the shell completion are
// all made from these rows; an output is one row and its writer.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/compare.hpp"
#include "batch/record.hpp"
#include "batch/report.hpp"
#include "batch/total.hpp"

namespace ravek::batch {

// The rows, for the few places that name one: the table's order, the help's.
enum class Output : std::size_t {
  Terminal,
  Csv,
  JsonReport,
  Plot,
  Html,
  Records,
  Markdown,
  Latex,
  Count
};

struct OutputRow;

// An output and where it goes ("-": standard output).
struct ChosenOutput {
  const OutputRow* row;
  std::string path;
};

// What a run or a merge made, for the outputs that report it.
struct RunResults {
  const RunInfo& run;
  const std::vector<Record>& records;
  const std::vector<Total>& totals;
  const std::vector<ChosenOutput>& outputs;  // all of them: the page links the others
  const std::vector<std::pair<std::string, std::string>>& sheets;  // image, contact sheet
};

// Two runs as compare reads them.
struct ComparedRuns {
  std::string names[2];
  RunInfo runs[2];
  std::vector<Record> records[2];
  bool perImage = false;
  std::optional<PredictorPair> rows;  // two rows paired, in place of each row with itself
};

// A writer puts its report on `out` (for the file `path`, which places a page's links) and
// returns what is wrong with the results ("" when nothing is).
using RunWriter = std::string (*)(std::ostream& out, const std::string& path, const RunResults&);
using CompareWriter = std::string (*)(std::ostream& out, const std::string& path,
                                      const ComparedRuns&);

struct OutputRow {
  Output id;
  std::string_view option;  // "--csv"; "" for the terminal's table, which -q leaves out
  std::string_view value;   // "FILE"; "" for a form chosen by a flag, which goes to standard output
  std::string_view help;
  bool standardOutput;            // "-" may name it
  bool measure, merge, compare;   // the commands that offer it
  std::string_view link;          // what the page calls it when linked beside it; "" for none
  RunWriter write;                // for a run and a merge; nullptr: written as the run goes
  CompareWriter writeComparison;  // for compare; nullptr when compare does not offer it
};

std::span<const OutputRow> OutputRows();
const OutputRow& RowOf(Output id);

}  // namespace ravek::batch
