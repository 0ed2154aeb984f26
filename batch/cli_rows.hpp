// SPDX-License-Identifier: MIT
// The option table of ravek-batch's command line, private to batch/cli.cpp, which parses by it,
// and batch/cli_documents.cpp, which makes the help, the manual page's parts and the shell
// completions from it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "batch/cli.hpp"
#include "coders/coder_table.hpp"

namespace ravek::batch {

// The commands an option belongs to.
enum Commands : unsigned { kMeasure = 1, kMerge = 2, kCompare = 4 };
inline constexpr const char* kCommandNames[] = {"", "merge", "compare"};

// What a value completes to in the shell.
enum class Completion { None, Files, Folders, Predictors, Coders, Codecs, Words };

// One occurrence of an option as it is taken: the command line it goes into, and the option as
// it was typed, which its messages name.
struct Context {
  CommandLine& cl;
  std::string spelled;
  bool coderGiven = false;
  // Taken after the other options: a list may name the file's rows wherever the file is given,
  // and --list shows them.
  std::vector<std::pair<std::string, std::string>> predictorLists;  // as spelled, the list
  std::string formulasFile;
  bool list = false;
};

// An option: its names, its value ("" for a flag) and what a missing one is called, its help,
// the commands that take it, what it does with one occurrence (an exit status when the program
// is done, else -1), and what its value completes to.
struct OptionRow {
  std::string shortName, longName, value, needs, help;
  unsigned commands = kMeasure;
  std::function<int(Context&, const std::string& value)> take;
  Completion completion = Completion::None;
  std::string words = {};  // for Completion::Words, separated by spaces
};

// Every option, in the help's order.
const std::vector<OptionRow>& OptionRows();

// The bit of a command by its name: "" (a run), "merge" or "compare".
unsigned CommandBit(const std::string& command);
// A command's operands as its synopsis names them: "PATH...", "PART.json...", "A.json B.json".
const char* Operands(unsigned command);
// Whether a coder is one of -f's (codecs false) or of --codecs' (true), named in their lists.
bool Listed(const coders::Coder& coder, bool codecs);

}  // namespace ravek::batch
