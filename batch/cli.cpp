// SPDX-License-Identifier: MIT
// ravek-batch's command line: the option table (batch/cli_rows.hpp), the predictor and formula
// lists, and the parser on CLI11. The documents made from the table, the help, the manual page's
// parts and the shell completions, are batch/cli_documents.cpp's.
#include "batch/cli.hpp"

#include <sched.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "batch/catalogue.hpp"
#include "batch/cli_rows.hpp"
#include "batch/errors.hpp"
#include "batch/outputs.hpp"
#include "batch/report.hpp"
#include "engine/formula_catalogue.hpp"
#include "engine/predictors.hpp"
#include "version/version.hpp"

namespace ravek::batch {
namespace {

using coders::Coder;
using coders::CoderKind;

// The parts of a predictor list: split at the commas outside parentheses, which a formula's
// arguments hold ("med,grad=median(W, N, NE),gap" has three).
std::vector<std::string> SplitPredictors(const std::string& text) {
  // Starts with one open part that each splitting comma closes, so "a,,b" gives an empty part in
  // the middle, which ParsePredictors then refuses. Only an empty text gives no parts at all.
  std::vector<std::string> parts(1);
  int depth = 0;
  for (const char c : text) {
    if (c == ',' && depth == 0) {
      parts.emplace_back();
      continue;
    }
    // The depth never falls below zero, so a stray ")" does not stop later commas from splitting.
    // An unclosed "(" keeps the rest of the text in one part.
    depth += c == '(' ? 1 : c == ')' && depth > 0 ? -1 : 0;
    parts.back() += c;
  }
  if (text.empty()) parts.clear();
  return parts;
}

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  // A text of nothing but blanks ends here, before the length below is worked out. For " a " the
  // first and last places are both 1, so the length is 1 - 1 + 1 = 1.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A file of formulas is a few lines, never without bound.
constexpr std::size_t kMaxFormulasFileBytes = std::size_t{1} << 20;

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, ',')) parts.push_back(part);
  // getline reports no empty field after a final comma, so it is added by hand: "zip," gives "zip"
  // and "", and the stray comma reaches ParseCoders as a name instead of vanishing.
  if (!text.empty() && text.back() == ',') parts.emplace_back();
  return parts;
}

// Takes digits alone, without sign or blanks. The limit of seven characters keeps stoul far from
// overflow and still admits 1000000, the largest maximum used here. A number above `max` has
// already been stored in `value` when false is returned, so callers must not use it then.
bool ParseNumber(const std::string& text, unsigned max, unsigned& value) {
  if (text.empty() || text.size() > 7 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = static_cast<unsigned>(std::stoul(text));
  return value <= max;
}

// Relies on the built-in rows being numbered from 0 without gaps, and on there being at least one.
unsigned LastPredictor() { return static_cast<unsigned>(Predictors().size()) - 1; }

// The predictors the window offers: the default set.
std::vector<unsigned> WindowPredictors() {
  std::vector<unsigned> numbers;
  for (const Predictor& p : Predictors()) {
    if (!p.windowItem.empty()) numbers.push_back(p.number);
  }
  return numbers;
}

// The name is looked up first, so a row named with digits would win over the number. Numbers reach
// the built-in rows only; a formula row's number lies outside what ParseNumber accepts here if it
// is above LastPredictor().
bool PredictorByText(const std::string& text, unsigned& value) {
  if (const Predictor* p = PredictorByName(text)) {
    value = p->number;
    return true;
  }
  return ParseNumber(text, LastPredictor(), value);
}

// The options a coder's kind belongs to: -f for 7za formats and streams, --codecs for codecs.
bool ForCodecs(const Coder& coder) { return coder.kind == CoderKind::Image; }

}  // namespace

// Entropy coders belong to neither list: the residuals' entropy has an option of its own,
// --entropy. Every other coder belongs to exactly one of -f and --codecs.
bool Listed(const Coder& coder, bool codecs) {
  return coder.kind != CoderKind::Entropy && ForCodecs(coder) == codecs;
}

namespace {

std::string CoderList(bool codecs, const char* separator) {
  std::string list;
  for (const Coder& coder : coders::Coders()) {
    if (!Listed(coder, codecs)) continue;
    if (!list.empty()) list += separator;
    list += coder.name;
  }
  return list;
}

// Appends to `out` rather than replacing it, so a repeated option adds to the earlier list, and
// the check for duplicates covers the coders given before as well. `option` is the name as typed
// and serves only the messages.
void ParseCoders(const std::string& option, const std::string& text, bool codecs,
                 std::vector<const Coder*>& out) {
  const auto parts = Split(text);
  if (parts.empty()) throw UsageError(option + ": an empty list");
  for (const auto& part : parts) {
    const Coder* coder = coders::CoderByName(part);
    // A coder that exists but belongs to the other option is refused like an unknown one, and the
    // message lists the names this option does take.
    if (coder == nullptr || !Listed(*coder, codecs))
      throw UsageError(option + ": no " + (codecs ? "codec" : "coder") + " '" + part + "' (" +
                       CoderList(codecs, ", ") + "; a level as name:N, see --list)");
    // One setting once, whatever its spelling: "zstd" and "zstd:19" are one coder.
    const auto same = [&](const Coder* other) {
      return other->kind == coder->kind && other->settings == coder->settings &&
             other->format == coder->format && other->compress == coder->compress &&
             other->encode == coder->encode;
    };
    if (std::none_of(out.begin(), out.end(), same)) out.push_back(coder);
  }
}

// The result of an option's action that lets the command line go on. ParseCommandLine returns any
// result of 0 or more at once as its own, which is how --help and --version end the run with 0.
int Go() { return -1; }

// Shows the first and last numbers alone, which describes the default set only while the window's
// predictors are consecutive. front() and back() need at least one such row.
std::string WindowRange() {
  const auto window = WindowPredictors();
  return std::to_string(window.front()) + "-" + std::to_string(window.back());
}

// The option of an output row: where it goes, checked for a place.
OptionRow OutputOption(const OutputRow& row) {
  // Turns the row's three yes-or-no columns into the bit set that decides which commands' parsers
  // get the option.
  const unsigned commands = (row.measure ? unsigned{kMeasure} : 0u) |
                            (row.merge ? unsigned{kMerge} : 0u) |
                            (row.compare ? unsigned{kCompare} : 0u);
  const Output id = row.id;
  if (row.value.empty()) {
    return {"",
            std::string(row.option),
            "",
            "",
            std::string(row.help),
            commands,
            [id](Context& c, const std::string&) {
              // An output option without a value stands for standard output, which is written as
              // the path "-"; an empty path would mean that the output was not asked for.
              c.cl.output(id) = "-";
              return Go();
            }};
  }
  const bool standardOutput = row.standardOutput;
  return {"",
          std::string(row.option),
          std::string(row.value),
          "a file",
          std::string(row.help),
          commands,
          [id, standardOutput](Context& c, const std::string& v) {
            if (v.empty()) throw UsageError(c.spelled + " needs a file");
            // A page links to files beside it, a chart is no text: they need a place.
            if (v == "-" && !standardOutput)
              throw UsageError(c.spelled + " needs a file, not standard output");
            c.cl.output(id) = v;
            return Go();
          },
          Completion::Files};
}

}  // namespace

// Every option, in the help's order.
const std::vector<OptionRow>& OptionRows() {
  // Built once, at the first call, and never changed afterwards: the parser keeps pointers to
  // these rows. Two rows may share a name, as -p does, as long as no command takes both, because
  // each command's parser declares only the rows that carry its bit.
  static const std::vector<OptionRow> rows = [] {
    std::vector<OptionRow> r;
    r.push_back(
        {"-p", "--predictors", "LIST", "a list of predictors",
         "predictors: numbers, ranges and names, e.g. 0,10-12,s1ver (default: " + WindowRange() +
             ", the window's); name=FORMULA adds a predictor stated as a formula, e.g. "
             "'grad=W + (N - NW) / 2'",
         kMeasure,
         [](Context& c, const std::string& v) {
           // The list is kept as text with the option's spelling and parsed after the whole line
           // is read, when the rows of a formulas file have been defined, wherever on the line the
           // file was named.
           c.predictorLists.emplace_back(c.spelled, v);
           return Go();
         },
         Completion::Predictors});
    r.push_back({"", "--formulas", "FILE", "a file",
                 "predictors as formulas, one 'name = formula' a line, '#' comments; measured "
                 "after -p's (default: the window's)",
                 kMeasure,
                 [](Context& c, const std::string& v) {
                   if (v.empty()) throw UsageError(c.spelled + " needs a file");
                   c.formulasFile = v;
                   return Go();
                 },
                 Completion::Files});
    r.push_back({"-p", "--predictors", "X,Y", "two predictors",
                 "A's row X against B's row Y, image by image; given one run, two of its rows",
                 kCompare,
                 [](Context& c, const std::string& v) {
                   // Names of formula rows are known once the runs are read.
                   const auto parts = SplitPredictors(v);
                   // The split leaves commas inside parentheses alone. The parts stay text here
                   // and are only trimmed, so a name that no run holds is not noticed at this
                   // point.
                   if (parts.size() != 2 || parts[0].empty() || parts[1].empty())
                     throw UsageError(c.spelled + " takes two rows, A's and B's: X,Y");
                   if (v.find('=') != std::string::npos)
                     throw UsageError(c.spelled + " takes rows the runs measured, not formulas");
                   c.cl.comparedRows = {Trimmed(parts[0]), Trimmed(parts[1])};
                   return Go();
                 },
                 Completion::Predictors});
    r.push_back({"-f", "--coders", "LIST", "a list of coders",
                 "7za formats and stream coders: " + CoderList(false, " ") +
                     " (default: 7z); a level as name:N, e.g. zstd:3 (--list)",
                 kMeasure,
                 [](Context& c, const std::string& v) {
                   ParseCoders(c.spelled, v, false, c.cl.options.coders);
                   // Remembers that -f was given, since only then is the default 7z left out.
                   // Asking for --codecs alone does not set it, so the 7z coder is measured beside
                   // the codecs.
                   c.coderGiven = true;
                   return Go();
                 },
                 Completion::Coders});
    r.push_back({"", "--codecs", "LIST", "a list of codecs",
                 "reference image codecs: " + CoderList(true, " "), kMeasure,
                 [](Context& c, const std::string& v) {
                   ParseCoders(c.spelled, v, true, c.cl.options.codecs);
                   return Go();
                 },
                 Completion::Codecs});
    r.push_back({"", "--entropy", "", "", "the zero-order entropy of the residuals, per predictor",
                 kMeasure, [](Context& c, const std::string&) {
                   c.cl.options.entropy = true;
                   return Go();
                 }});
    r.push_back({"", "--measure", "WHAT", "bitmap or pixels",
                 "bitmap: the bitmap the window takes, figures equal to its own (default); "
                 "pixels: the samples alone, rows top-down, the header a decoder needs as a "
                 "small stream of its own",
                 kMeasure,
                 [](Context& c, const std::string& v) {
                   if (v != "bitmap" && v != "pixels")
                     throw UsageError(c.spelled + " takes bitmap or pixels");
                   c.cl.options.mode = v == "pixels" ? Mode::Pixels : Mode::Bitmap;
                   return Go();
                 },
                 Completion::Words, "bitmap pixels"});
    r.push_back({"", "--residuals", "DIR", "a folder",
                 "residual pictures and a contact sheet per image, into DIR", kMeasure,
                 [](Context& c, const std::string& v) {
                   if (v.empty()) throw UsageError(c.spelled + " needs a folder");
                   c.cl.residuals = v;
                   return Go();
                 },
                 Completion::Folders});
    r.push_back({"", "--keep-streams", "DIR", "a folder",
                 "the bytes each stream coder and the entropy measured, into DIR", kMeasure,
                 [](Context& c, const std::string& v) {
                   if (v.empty()) throw UsageError(c.spelled + " needs a folder");
                   c.cl.keepStreams = v;
                   return Go();
                 },
                 Completion::Folders});
    r.push_back({"-j", "--jobs", "N", "a number",
                 "images measured at once (default: one per core it may run on)", kMeasure,
                 [](Context& c, const std::string& v) {
                   // Writes over the default that ParseCommandLine put in jobs beforehand. Zero
                   // passes ParseNumber and so needs its own test.
                   if (!ParseNumber(v, 256, c.cl.jobs) || c.cl.jobs == 0)
                     throw UsageError(c.spelled + " needs a number from 1 to 256");
                   return Go();
                 }});
    r.push_back({"", "--repeat", "N", "a number",
                 "time every encoding and decoding N times: median, least, most", kMeasure,
                 [](Context& c, const std::string& v) {
                   unsigned times = 0;
                   if (!ParseNumber(v, 1000, times) || times == 0)
                     throw UsageError(c.spelled + " needs a number from 1 to 1000");
                   c.cl.options.repeats = static_cast<int>(times);
                   return Go();
                 }});
    r.push_back({"", "--timeout", "SECONDS", "a number of seconds",
                 "the longest one coder may take on one image's predictor, or a codec on one "
                 "image (default 600; 0: no limit)",
                 kMeasure, [](Context& c, const std::string& v) {
                   unsigned seconds = 0;
                   // Unlike --jobs and --repeat this accepts 0, which here means no limit.
                   if (!ParseNumber(v, 1000000, seconds))
                     throw UsageError(c.spelled +
                                      " needs a number of seconds from 0 (no limit) to 1000000");
                   c.cl.timeLimit = seconds;
                   return Go();
                 }});
    r.push_back({"", "--max-pixels", "N", "a number of pixels",
                 "pictures with more pixels are failed records at once (default " +
                     std::to_string(imaging::DecodeLimits{}.maxPixels) + ")",
                 kMeasure, [](Context& c, const std::string& v) {
                   // Twelve digits at most keep stoull within range; ParseNumber's seven would be
                   // too few for pixel counts. The last test also refuses zeros written at length,
                   // such as "000".
                   if (v.empty() || v.size() > 12 ||
                       v.find_first_not_of("0123456789") != std::string::npos ||
                       std::stoull(v) == 0)
                     throw UsageError(c.spelled + " needs a number of pixels from 1 on");
                   c.cl.options.limits.maxPixels = std::stoull(v);
                   return Go();
                 }});
    r.push_back({"", "--memory", "SIZE", "a size",
                 "the memory each worker may take, e.g. 4G or 512M; a step that needs more is a "
                 "failed record (default: 4/5 of the machine's memory over -j; 0: no limit)",
                 kMeasure, [](Context& c, const std::string& v) {
                   std::uint64_t bytes = 0;
                   if (!ParseMemory(v, bytes))
                     throw UsageError(c.spelled + " needs a size such as 4G or 512M (0: no limit)");
                   c.cl.memory = bytes;
                   return Go();
                 }});
    for (const OutputRow& row : OutputRows()) {
      // An output without an option name cannot be asked for on the command line, so it gets no
      // row here.
      if (!row.option.empty()) r.push_back(OutputOption(row));
    }
    r.push_back({"", "--resume", "", "", "take over what the records file holds, measure the rest",
                 kMeasure, [](Context& c, const std::string&) {
                   c.cl.resume = true;
                   return Go();
                 }});
    r.push_back({"", "--shard", "K/N", "K/N", "measure only part K of N of the sorted image list",
                 kMeasure, [](Context& c, const std::string& v) {
                   // Only the first slash splits, so "2/3/4" fails because "3/4" is no number. N
                   // needs no test for zero of its own: K is at least 1 and may not exceed N.
                   const auto slash = v.find('/');
                   if (slash == std::string::npos ||
                       !ParseNumber(v.substr(0, slash), 1000000, c.cl.shardIndex) ||
                       !ParseNumber(v.substr(slash + 1), 1000000, c.cl.shardCount) ||
                       c.cl.shardIndex == 0 || c.cl.shardIndex > c.cl.shardCount)
                     throw UsageError(c.spelled + " needs K/N with 1 <= K <= N, e.g. 2/3");
                   return Go();
                 }});
    r.push_back({"", "--group-by", "WHAT", "class or folder",
                 "totals, best and plots per image class (default: class), or per class and "
                 "folder under the images' common folder (folder)",
                 kMeasure | kMerge,
                 [](Context& c, const std::string& v) {
                   if (v != "class" && v != "folder")
                     throw UsageError(c.spelled + " takes class or folder");
                   c.cl.byFolder = v == "folder";
                   return Go();
                 },
                 Completion::Words, "class folder"});
    r.push_back({"", "--per-image", "", "", "each image's change first", kCompare,
                 [](Context& c, const std::string&) {
                   c.cl.perImage = true;
                   return Go();
                 }});
    r.push_back({"", "--list", "", "",
                 "the predictors (0 to " + std::to_string(LastPredictor()) +
                     ") and the coders, with their settings",
                 kMeasure, [](Context& c, const std::string&) {
                   c.list = true;
                   return Go();
                 }});
    r.push_back({"-q", "--quiet", "", "", "no progress and no table", kMeasure | kMerge,
                 [](Context& c, const std::string&) {
                   c.cl.quiet = true;
                   return Go();
                 }});
    r.push_back({"-h", "--help", "", "",
                 "the usage, with examples; after merge or compare, the command's own",
                 kMeasure | kMerge | kCompare, [](Context& c, const std::string&) {
                   // The command is known by now, because ParseCommandLine sets merge and compare
                   // before it runs any option's action.
                   std::cout << HelpText(c.cl.merge ? "merge" : c.cl.compare ? "compare" : "");
                   return 0;
                 }});
    r.push_back({"-V", "--version", "", "", "the version", kMeasure | kMerge | kCompare,
                 [](Context&, const std::string&) {
                   std::cout << "ravek-batch " << Version() << "\n";
                   return 0;
                 }});
    return r;
  }();
  return rows;
}

// Any word other than the two commands, the empty one included, means measuring.
unsigned CommandBit(const std::string& command) {
  return command == "merge" ? kMerge : command == "compare" ? kCompare : kMeasure;
}
const char* Operands(unsigned command) {
  return command == kMerge ? "PART.json..." : command == kCompare ? "A.json B.json" : "PATH...";
}
namespace {

// The cores this process may run on, as nproc counts them. One worker per core keeps them all
// busy: the coders and codecs run single-threaded in a worker, and 7za's second thread is a
// small part of a run. More workers only compete for the same cores; the machine's count would
// oversubscribe a run confined to fewer (taskset, cpusets).
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  // hardware_concurrency may answer 0 when it cannot tell, hence the floor of one worker.
  return std::max(1u, std::thread::hardware_concurrency());  // more CPUs than a cpu_set_t holds
}

}  // namespace

// Reads a number with an optional unit K, M, G or T in either case, alone or followed by B or iB,
// as powers of 1024. "1.5G" gives 1.5 * 2^30 = 1,610,612,736. A unit of "B" alone, a sign or a
// blank is refused. `bytes` is written only on success.
bool ParseMemory(const std::string& text, std::uint64_t& bytes) {
  std::size_t end = 0;
  // Stops at the first character that is neither a digit nor a dot. A dot in front is not taken,
  // so ".5G" leaves end at 0 and is refused.
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) != 0 ||
                               (text[end] == '.' && end > 0)))
    ++end;
  // At most twenty characters of digits with one dot, so stod can neither fail nor overflow.
  if (end == 0 || end > 20 || std::count(text.begin(), text.begin() + end, '.') > 1) return false;
  const double number = std::stod(text.substr(0, end));
  std::string unit = text.substr(end);
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string units = "KMGT";
  double scale = 1;
  if (!unit.empty()) {
    const auto at = units.find(unit[0]);
    const std::string rest = unit.substr(1);
    if (at == std::string::npos || !(rest.empty() || rest == "B" || rest == "IB")) return false;
    // The place in "KMGT" gives the power: K at 0 gives 2^10, G at 2 gives 2^30.
    scale = std::ldexp(1.0, 10 * static_cast<int>(at + 1));
  } else if (end < text.size()) {
    return false;
  }
  const double value = number * scale;
  // Tested before the conversion, because turning a double too large for the integer type into one
  // is undefined. 8388608T is exactly 2^63 and is refused.
  if (value >= 0x1p63) return false;
  bytes = static_cast<std::uint64_t>(value);
  return true;
}

// Gives 0, which --memory takes for no limit, when the system does not tell its memory.
std::uint64_t DefaultMemory(unsigned jobs) {
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  const auto machine = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
  // Dividing first keeps the product from overflowing, at the cost of a few bytes. With 16 GiB and
  // 4 jobs: 17,179,869,184 / 5 * 4 = 13,743,895,344, and a quarter of that is 3,435,973,836 for
  // each worker.
  return machine / 5 * 4 / std::max(1u, jobs);
}

// Adds one formula row to the run's catalogue and its number to `predictors`. Returns an empty
// text on success and otherwise the problem, in words. The definition must hold a "="; both
// callers check that first. The first "=" divides it, and a later one is left for the formula's
// parser to judge.
std::string DefineFormula(const std::string& definition, std::vector<unsigned>& predictors) {
  const auto equals = definition.find('=');
  std::string name = Trimmed(definition.substr(0, equals));
  const std::string text = Trimmed(definition.substr(equals + 1));
  Layout layout = Layout::Planar;
  // The layout suffix is cut off before the name is checked or looked up: "grad:interleaved=W"
  // defines "grad" with one interleaved plane. Without the suffix each channel gets its own plane.
  if (const auto colon = name.find(':'); colon != std::string::npos) {
    if (name.substr(colon + 1) != "interleaved")
      return "'" + name + "': a formula row's name takes :interleaved after it, nothing else";
    layout = Layout::Interleaved;
    name.resize(colon);
  }
  if (std::string problem = FormulaNameProblem(name); !problem.empty())
    return problem + " ('" + name + "')";
  // Looks through all formula rows defined so far, so a name used both in the formulas file and in
  // -p is refused too.
  if (FormulaRowByName(name) != nullptr) return "the formula row '" + name + "' is given twice";
  try {
    // The formula is parsed before AddFormulaRow is entered, so one that does not parse leaves no
    // row behind.
    const Predictor& row = AddFormulaRow(name, Formula::Parse(text), layout);
    predictors.push_back(row.number);
  } catch (const FormulaError& e) {
    // The line break matters: formulaProblem in ParseCommandLine puts what comes before it in the
    // message and shows the rest, the marked formula, separately.
    return "the formula of " + name + " does not parse\n" + MarkFormulaError(text, e);
  }
  return {};
}

// Adds the file's rows in the order of its lines and stops at the first problem, which it returns
// with the path and, for a bad line, its number. Rows from earlier lines remain defined then.
std::string ParseFormulasFile(const std::string& path, std::vector<unsigned>& predictors) {
  std::string text;
  if (std::string problem = ReadRegularFile(path, kMaxFormulasFileBytes, text); !problem.empty())
    return path + ": " + problem;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before empty lines and comments are skipped, so that messages give the line's number
    // in the file.
    ++number;
    // The comment goes before the search for "=", so "# a = b" counts as an empty line and a
    // comment may follow a formula.
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    if (Trimmed(line).empty()) continue;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (line.find('=') == std::string::npos) return where + "not a line 'name = formula'";
    if (std::string problem = DefineFormula(line, predictors); !problem.empty())
      return where + problem;
  }
  return {};
}

// Adds to `predictors` in the order of mention and returns an empty text or the first problem.
// Several lists may be added one after another; a built-in number already present keeps its first
// place.
std::string ParsePredictors(const std::string& text, std::vector<unsigned>& predictors) {
  const auto parts = SplitPredictors(text);
  if (parts.empty()) return "an empty list";
  const std::string range = "from 0 to " + std::to_string(LastPredictor());
  for (const auto& part : parts) {
    // Comes before the search for a range, because a formula may well contain a "-", as in
    // "grad=W-NW".
    if (part.find('=') != std::string::npos) {
      std::vector<unsigned> defined;
      if (std::string problem = DefineFormula(part, defined); !problem.empty()) return problem;
      // Needs no search for duplicates: DefineFormula refuses a name given twice, so each
      // definition is a new row.
      predictors.push_back(defined.front());
      continue;
    }
    unsigned first = 0, last = 0;
    const auto dash = part.find('-');
    // A name that contains a dash is taken as a name before it is tried as a range, and a dash in
    // front never makes a range. "10-12" gives 10, 11 and 12, while "12-10" and "3-" are refused.
    if (dash != std::string::npos && dash > 0 && PredictorByName(part) == nullptr) {
      if (!ParseNumber(part.substr(0, dash), LastPredictor(), first) ||
          !ParseNumber(part.substr(dash + 1), LastPredictor(), last) || last < first) {
        return "no predictor range '" + part + "' (" + range + ")";
      }
    } else if (!PredictorByText(part, first)) {
      return "no predictor '" + part + "' (" + range +
             ", a name such as p1hor or s1ver, or name=formula)";
    } else {
      last = first;
    }
    // A single predictor is the range from itself to itself. Numbers already chosen are passed
    // over: "1,0-2" gives 1, 0, 2.
    for (unsigned p = first; p <= last; ++p) {
      if (std::find(predictors.begin(), predictors.end(), p) == predictors.end())
        predictors.push_back(p);
    }
  }
  return {};
}

// Lists the outputs in the order of the table of outputs, not in that of the command line. An
// empty path means the output was not asked for. The result points into the table and holds copies
// of the paths.
std::vector<ChosenOutput> CommandLine::Chosen() const {
  std::vector<ChosenOutput> chosen;
  for (const OutputRow& row : OutputRows()) {
    const std::string& path = output(row.id);
    if (!path.empty()) chosen.push_back({&row, path});
  }
  return chosen;
}

namespace {

// The CLI11 parser of the rows: the program, and merge and compare as its commands. Each name
// of an option is declared on its own, so that a message names the option as it was typed.
struct Parser {
  struct Use {
    // Points into the vector OptionRows() keeps for the whole run, so it stays valid as long as
    // the parser does.
    const OptionRow* row;
    std::string spelled;
  };
  CLI::App app{"", "ravek-batch"};
  // Indexed by half the command's bit, which works for the bits 1, 2 and 4: they give 0, 1 and 2.
  // The first entry points at this object's own app, so app has to be declared before it and a
  // Parser must stay where it was built.
  CLI::App* commands[3] = {&app, nullptr, nullptr};
  CLI::Option* operands[3] = {};
  std::map<const CLI::Option*, Use> uses;

  Parser() {
    // Removes CLI11's own help option, since -h and --help are rows of the table. This has to come
    // before the commands are added, because they inherit the help option from the app.
    app.set_help_flag();
    app.allow_extras();
    app.require_subcommand(0, 1);
    for (const unsigned command : {kMerge, kCompare})
      commands[command / 2] = app.add_subcommand(kCommandNames[command / 2]);
    for (const unsigned command : {kMeasure, kMerge, kCompare}) {
      CLI::App& cli = *commands[command / 2];
      // Words the command does not know are collected instead of raising CLI11's own error;
      // ParseCommandLine turns them into the messages of Unexpected.
      cli.allow_extras();
      for (const OptionRow& row : OptionRows()) {
        if (!(row.commands & command)) continue;
        for (const std::string& name : {row.shortName, row.longName}) {
          if (name.empty()) continue;
          CLI::Option* option = row.value.empty()
                                    ? cli.add_flag(name, row.help)
                                    : cli.add_option(name, row.help)->type_name(row.value);
          // Keeps every occurrence's value. ParseCommandLine walks through the occurrences one by
          // one and takes the values in step, so a policy that keeps only one of them would break
          // it.
          option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
          uses[option] = {&row, name};
        }
      }
      std::string operand = Operands(command);
      // Cuts the operands' help text down to a plain name for CLI11: "PART.json..." becomes PART,
      // "A.json B.json" becomes A.
      operand = operand.substr(0, operand.find_first_of(". "));
      // Accepts none at all, so that a missing PATH is reported by ParseCommandLine in its own
      // words, and only where one is needed: --help and --list work without.
      operands[command / 2] = cli.add_option(operand, "")
                                  ->expected(0, 1 << 30)
                                  ->allow_extra_args()
                                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
  }

  // The option a CLI11 message names first.
  const Use* Named(const std::string& message) const {
    // CLI11 begins such messages with the option's name and a colon. Gives nullptr when the
    // message starts with no known option, and the caller then passes on CLI11's text.
    const Use* best = nullptr;
    for (const auto& [option, use] : uses) {
      if (message.rfind(use.spelled + ":", 0) == 0 &&
          (best == nullptr || use.spelled.size() > best->spelled.size()))
        best = &use;
    }
    return best;
  }
};

// "a, b and c".
std::string Listing(const std::vector<std::string>& items, const std::string& last) {
  // `last` brings its own blanks: with " or ", the items a, b, c give "a, b or c". A single item
  // comes out bare, because the first item is tested for before the last.
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i)
    text += (i == 0 ? "" : i + 1 == items.size() ? last : ", ") + items[i];
  return text;
}

// The usage error of a word that `command` does not take.
BatchError Unexpected(unsigned command, const std::string& word) {
  // For merge and compare the message lists what the command does take, by short name where there
  // is one, without the help and version options. The error is returned, and the callers throw it.
  if (command != kMeasure) {
    std::vector<std::string> names;
    for (const OptionRow& row : OptionRows()) {
      if ((row.commands & command) && row.longName != "--help" && row.longName != "--version")
        names.push_back(row.shortName.empty() ? row.longName : row.shortName);
    }
    return UsageError(std::string(kCommandNames[command / 2]) + " takes " +
                      Listing(names, " and ") + ", not " + word);
  }
  // Drops a value written after "=", so "--per-image=1" is still recognised and reported as an
  // option that goes with compare.
  const std::string name = word.substr(0, word.find('='));
  for (const OptionRow& row : OptionRows()) {
    if (name != row.longName && name != row.shortName) continue;
    std::vector<std::string> with;
    for (const unsigned other : {kMerge, kCompare})
      if (row.commands & other) with.emplace_back(kCommandNames[other / 2]);
    return UsageError(word + " goes with " + Listing(with, " or "));
  }
  return UsageError("unknown option " + word);
}

}  // namespace

// Fills `cl` and returns -1 when there is work to do, or an exit status of 0 or more when an
// option such as --help has done it all. Every problem is thrown as a usage error. CLI11 only
// splits the words; the options' actions run afterwards, then the formulas and lists are parsed,
// and last the defaults are filled in.
int ParseCommandLine(int argc, char** argv, CommandLine& cl) {
  // Set before any option is read, so that -j can replace it.
  cl.jobs = UsableCores();
  // Leaves out the program's name, and also copes with an argc of 0.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // After "--" everything is a PATH.
  std::vector<std::string> operands;
  if (const auto mark = std::find(args.begin(), args.end(), "--"); mark != args.end()) {
    // Copied before the erase, which makes these places invalid. The cut also comes before the
    // command is looked for, so after "--" even "merge" is a PATH.
    operands.assign(mark + 1, args.end());
    args.erase(mark, args.end());
  }
  const std::string command =
      !args.empty() && (args[0] == "merge" || args[0] == "compare") ? args[0] : std::string();
  const unsigned bit = CommandBit(command);
  // Set before the options' actions run, since --help chooses its text by these two.
  cl.merge = bit == kMerge;
  cl.compare = bit == kCompare;

  Parser parser;
  // A command is the first word alone: a folder named so further on is a PATH.
  for (const unsigned other : {kMerge, kCompare})
    parser.commands[other / 2]->disabled(other != bit);
  // The chosen command's parser, or the program's own when measuring; the order of the options and
  // the leftover words are read from it.
  CLI::App& cli = *parser.commands[bit / 2];
  // "--csv=" gives --csv an empty value, not the next word.
  std::vector<std::string> words;
  for (const std::string& arg : args) {
    // CLI11 would end a command's words at "++"; ours end with the line.
    if (bit != kMeasure && arg == "++") throw Unexpected(bit, arg);
    // For "--csv=" the sign is at 5 and 5 + 1 is the word's length. Without a "=" the sum wraps
    // round to 0, which no word starting with "--" has as its length.
    const auto equals = arg.find('=');
    const CLI::Option* option = arg.rfind("--", 0) == 0 && equals + 1 == arg.size()
                                    ? cli.get_option_no_throw(arg.substr(0, equals))
                                    : nullptr;
    // Only an option that takes a value is split in two. A flag written "--quiet=" goes through as
    // it is.
    if (option != nullptr && option->get_expected_min() > 0) {
      words.push_back(arg.substr(0, equals));
      words.emplace_back();
    } else {
      words.push_back(arg);
    }
  }
  // CLI11 takes the words of a vector from its end, so they have to be handed over in reverse.
  std::reverse(words.begin(), words.end());
  // ArgumentMismatch is a kind of ParseError, so its handler has to stand first to be reached at
  // all.
  try {
    parser.app.parse(words);
  } catch (const CLI::ArgumentMismatch& e) {
    // A value missing at the end of the line.
    if (const Parser::Use* use = parser.Named(e.what()))
      throw UsageError(use->spelled + " needs " + use->row->needs);
    throw UsageError(e.what());
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }

  Context context{cl, {}, false, {}, {}, false};
  // How many values of each option have been used. parse_order names an option once for each
  // occurrence, and its results hold the values in the same order: in "-f zip a -f zstd" the
  // second visit to -f takes results[1], "zstd". -f and --coders are separate options here and
  // count separately.
  std::map<const CLI::Option*, std::size_t> taken;
  for (const CLI::Option* option : cli.parse_order()) {
    const std::string& value = option->results().at(taken[option]++);
    if (option == parser.operands[bit / 2]) {
      cl.paths.push_back(value);
      continue;
    }
    const Parser::Use& use = parser.uses.at(option);
    const OptionRow& row = *use.row;
    // Recorded long: "-f=7z" would not be taken back, "--coders=7z" is.
    cl.arguments.push_back(row.longName + (row.value.empty() ? "" : "=" + value));
    // CLI11 gives a flag written without a value the text "true", so anything else was typed after
    // a "=".
    if (row.value.empty() && value != "true") throw UsageError(use.spelled + " takes no value");
    // Set before the action runs, because the actions' messages name the option by it.
    context.spelled = use.spelled;
    if (const int status = row.take(context, value); status >= 0) return status;
  }
  // Reached only after the options' actions, so --help or --version takes effect even beside an
  // unknown word. The first leftover word is the one reported.
  for (const std::string& extra : cli.remaining()) throw Unexpected(bit, extra);
  cl.paths.insert(cl.paths.end(), operands.begin(), operands.end());

  // A formula that does not parse: its text with a caret under the place, before any work.
  const auto formulaProblem = [](const std::string& option, const std::string& problem) {
    const auto lineBreak = problem.find('\n');
    // Without a line break the position is npos, and substr then takes the whole problem.
    BatchError error = UsageError(option + ": " + problem.substr(0, lineBreak));
    if (lineBreak != std::string::npos) error.SetShown(problem.substr(lineBreak + 1));
    return error;
  };
  // Kept apart from the chosen predictors, because the file is parsed before the -p lists but its
  // rows are measured after theirs. A name defined in both places is therefore reported against
  // -p.
  std::vector<unsigned> fileRows;
  if (!context.formulasFile.empty()) {
    if (const std::string problem = ParseFormulasFile(context.formulasFile, fileRows);
        !problem.empty())
      throw formulaProblem("--formulas", problem);
  }
  for (const auto& [option, list] : context.predictorLists) {
    if (const std::string problem = ParsePredictors(list, cl.options.predictors); !problem.empty())
      throw formulaProblem(option, problem);
  }
  // Waits until the formulas are defined, so that the catalogue shows this line's own rows, and
  // comes before the test for a PATH, which a listing does not need.
  if (context.list) {
    std::cout << CatalogueText();
    return 0;
  }
  // With --formulas alone the window's predictors are measured too. This has to happen before the
  // file's rows are added, since afterwards the list is no longer empty and the default further
  // down would not apply.
  if (!fileRows.empty() && cl.options.predictors.empty())
    cl.options.predictors = WindowPredictors();
  for (const unsigned p : fileRows) {
    if (std::find(cl.options.predictors.begin(), cl.options.predictors.end(), p) ==
        cl.options.predictors.end())
      cl.options.predictors.push_back(p);
  }

  // compare leaves before the defaults below, which concern measuring and merging.
  if (cl.compare) {
    // One run: two of its rows against each other.
    if (cl.comparedRows && cl.paths.size() == 1) cl.paths.push_back(cl.paths[0]);
    if (cl.paths.size() != 2) throw UsageError("compare takes two runs' JSON files, A and B");
    return -1;
  }
  if (cl.paths.empty()) throw UsageError(cl.merge ? "no PART.json given" : "no PATH given");
  if (cl.options.predictors.empty()) cl.options.predictors = WindowPredictors();
  // Asks whether -f was given, not whether there is anything to measure, so --codecs alone still
  // gets the default coder.
  if (!context.coderGiven) cl.options.coders.push_back(coders::CoderByName("7z"));
  std::string& records = cl.output(Output::Records);
  const std::string& json = cl.output(Output::JsonReport);
  if (cl.merge) {
    // Merging measures nothing, so no records file is kept for it.
    records.clear();
  } else if (records.empty() && !json.empty() && json != "-") {
    // The records go beside the JSON report unless a file was named for them: "run.json" and "run"
    // both give "run.jsonl". A name that is only ".json" counts as having no extension and gives
    // ".json.jsonl". A report on standard output offers no name, so records stays empty.
    records = (json.size() > 5 && json.compare(json.size() - 5, 5, ".json") == 0 ? json
                                                                                 : json + ".json") +
              "l";
  }
  // Tested after the name is derived, so that a JSON report's file is enough for --resume. A
  // report sent to standard output is not.
  if (cl.resume && records.empty())
    throw UsageError("--resume needs " + std::string(RowOf(Output::Records).option) + " FILE or " +
                     std::string(RowOf(Output::JsonReport).option) + " FILE");
  return -1;
}

}  // namespace ravek::batch
