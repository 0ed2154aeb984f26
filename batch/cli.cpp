// SPDX-License-Identifier: MIT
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
  std::vector<std::string> parts(1);
  int depth = 0;
  for (const char c : text) {
    if (c == ',' && depth == 0) {
      parts.emplace_back();
      continue;
    }
    depth += c == '(' ? 1 : c == ')' && depth > 0 ? -1 : 0;
    parts.back() += c;
  }
  if (text.empty()) parts.clear();
  return parts;
}

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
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
  if (!text.empty() && text.back() == ',') parts.emplace_back();
  return parts;
}

bool ParseNumber(const std::string& text, unsigned max, unsigned& value) {
  if (text.empty() || text.size() > 7 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = static_cast<unsigned>(std::stoul(text));
  return value <= max;
}

unsigned LastPredictor() { return static_cast<unsigned>(Predictors().size()) - 1; }

// The predictors the window offers: the default set.
std::vector<unsigned> WindowPredictors() {
  std::vector<unsigned> numbers;
  for (const Predictor& p : Predictors()) {
    if (!p.windowItem.empty()) numbers.push_back(p.number);
  }
  return numbers;
}

bool PredictorByText(const std::string& text, unsigned& value) {
  if (const Predictor* p = PredictorByName(text)) {
    value = p->number;
    return true;
  }
  return ParseNumber(text, LastPredictor(), value);
}

// The options a coder's kind belongs to: -f for 7za formats and streams, --codecs for codecs.
bool ForCodecs(const Coder& coder) { return coder.kind == CoderKind::Image; }
bool Listed(const Coder& coder, bool codecs) {
  return coder.kind != CoderKind::Entropy && ForCodecs(coder) == codecs;
}

std::string CoderList(bool codecs, const char* separator) {
  std::string list;
  for (const Coder& coder : coders::Coders()) {
    if (!Listed(coder, codecs)) continue;
    if (!list.empty()) list += separator;
    list += coder.name;
  }
  return list;
}

void ParseCoders(const std::string& option, const std::string& text, bool codecs,
                 std::vector<const Coder*>& out) {
  const auto parts = Split(text);
  if (parts.empty()) throw UsageError(option + ": an empty list");
  for (const auto& part : parts) {
    const Coder* coder = coders::CoderByName(part);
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

// The commands an option belongs to.
enum Commands : unsigned { kMeasure = 1, kMerge = 2, kCompare = 4 };
constexpr const char* kCommandNames[] = {"", "merge", "compare"};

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

int Go() { return -1; }

std::string WindowRange() {
  const auto window = WindowPredictors();
  return std::to_string(window.front()) + "-" + std::to_string(window.back());
}

// The option of an output row: where it goes, checked for a place.
OptionRow OutputOption(const OutputRow& row) {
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

// Every option, in the help's order.
const std::vector<OptionRow>& OptionRows() {
  static const std::vector<OptionRow> rows = [] {
    std::vector<OptionRow> r;
    r.push_back(
        {"-p", "--predictors", "LIST", "a list of predictors",
         "predictors: numbers, ranges and names, e.g. 0,10-12,s1ver (default: " + WindowRange() +
             ", the window's); name=FORMULA adds a predictor stated as a formula, e.g. "
             "'grad=W + (N - NW) / 2'",
         kMeasure,
         [](Context& c, const std::string& v) {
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
      if (!row.option.empty()) r.push_back(OutputOption(row));
    }
    r.push_back({"", "--resume", "", "", "take over what the records file holds, measure the rest",
                 kMeasure, [](Context& c, const std::string&) {
                   c.cl.resume = true;
                   return Go();
                 }});
    r.push_back({"", "--shard", "K/N", "K/N", "measure only part K of N of the sorted image list",
                 kMeasure, [](Context& c, const std::string& v) {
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

unsigned CommandBit(const std::string& command) {
  return command == "merge" ? kMerge : command == "compare" ? kCompare : kMeasure;
}

// "-p, --predictors=LIST", "    --csv=FILE".
std::string NameColumn(const OptionRow& row) {
  std::string text = row.shortName.empty() ? "    " : row.shortName + ", ";
  text += row.longName;
  if (!row.value.empty()) text += "=" + row.value;
  return text;
}

// `text` in lines of at most `width` characters, each after `indent` spaces but the first,
// which follows what is already on its line (`used` characters).
std::string Wrap(const std::string& text, std::size_t used, std::size_t indent,
                 std::size_t width = 79) {
  std::string out;
  std::istringstream words(text);
  std::size_t column = used;
  bool first = true;
  for (std::string word; words >> word;) {
    if (!first && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  return out;
}

// The synopsis of a command's options: "[--csv FILE]", and the forms that each take standard
// output as one choice, "[--markdown | --latex]".
std::vector<std::string> SynopsisItems(unsigned command) {
  std::vector<std::string> items;
  std::string forms;
  for (const OptionRow& row : OptionRows()) {
    if (!(row.commands & command) || row.longName == "--help" || row.longName == "--version")
      continue;
    const std::string name = row.shortName.empty() ? row.longName : row.shortName;
    const bool form = std::any_of(OutputRows().begin(), OutputRows().end(), [&](const auto& o) {
      return o.option == row.longName && o.value.empty();
    });
    if (form) {
      forms += (forms.empty() ? "" : " | ") + name;
      continue;
    }
    if (!forms.empty()) {
      items.push_back("[" + forms + "]");
      forms.clear();
    }
    items.push_back("[" + name + (row.value.empty() ? "" : " " + row.value) + "]");
  }
  if (!forms.empty()) items.push_back("[" + forms + "]");
  return items;
}

const char* Operands(unsigned command) {
  return command == kMerge ? "PART.json..." : command == kCompare ? "A.json B.json" : "PATH...";
}

std::string SynopsisLine(unsigned command, std::size_t indent) {
  const std::string head = std::string("ravek-batch ") + kCommandNames[command / 2] +
                           (command == kMeasure ? "" : " ") + Operands(command);
  std::string items;
  for (const auto& item : SynopsisItems(command)) items += (items.empty() ? "" : " ") + item;
  // An item is not cut: its parts join with no-break spaces while wrapping.
  std::string glued = items;
  for (std::size_t at = 0, depth = 0; at < glued.size(); ++at) {
    if (glued[at] == '[') ++depth;
    if (glued[at] == ']') --depth;
    if (glued[at] == ' ' && depth > 0) glued[at] = '\x01';
  }
  std::string text = head + " " + Wrap(glued, indent + head.size() + 1, indent + 18);
  std::replace(text.begin(), text.end(), '\x01', ' ');
  return text;
}
// The cores this process may run on, as nproc counts them. One worker per core keeps them all
// busy: the coders and codecs run single-threaded in a worker, and 7za's second thread is a
// small part of a run. More workers only compete for the same cores; the machine's count would
// oversubscribe a run confined to fewer (taskset, cpusets).
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());  // more CPUs than a cpu_set_t holds
}

}  // namespace

bool ParseMemory(const std::string& text, std::uint64_t& bytes) {
  std::size_t end = 0;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) != 0 ||
                               (text[end] == '.' && end > 0)))
    ++end;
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
    scale = std::ldexp(1.0, 10 * static_cast<int>(at + 1));
  } else if (end < text.size()) {
    return false;
  }
  const double value = number * scale;
  if (value >= 0x1p63) return false;
  bytes = static_cast<std::uint64_t>(value);
  return true;
}

std::uint64_t DefaultMemory(unsigned jobs) {
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  const auto machine = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
  return machine / 5 * 4 / std::max(1u, jobs);
}

std::string DefineFormula(const std::string& definition, std::vector<unsigned>& predictors) {
  const auto equals = definition.find('=');
  std::string name = Trimmed(definition.substr(0, equals));
  const std::string text = Trimmed(definition.substr(equals + 1));
  Layout layout = Layout::Planar;
  if (const auto colon = name.find(':'); colon != std::string::npos) {
    if (name.substr(colon + 1) != "interleaved")
      return "'" + name + "': a formula row's name takes :interleaved after it, nothing else";
    layout = Layout::Interleaved;
    name.resize(colon);
  }
  if (std::string problem = FormulaNameProblem(name); !problem.empty())
    return problem + " ('" + name + "')";
  if (FormulaRowByName(name) != nullptr) return "the formula row '" + name + "' is given twice";
  try {
    const Predictor& row = AddFormulaRow(name, Formula::Parse(text), layout);
    predictors.push_back(row.number);
  } catch (const FormulaError& e) {
    return "the formula of " + name + " does not parse\n" + MarkFormulaError(text, e);
  }
  return {};
}

std::string ParseFormulasFile(const std::string& path, std::vector<unsigned>& predictors) {
  std::string text;
  if (std::string problem = ReadRegularFile(path, kMaxFormulasFileBytes, text); !problem.empty())
    return path + ": " + problem;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    if (Trimmed(line).empty()) continue;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (line.find('=') == std::string::npos) return where + "not a line 'name = formula'";
    if (std::string problem = DefineFormula(line, predictors); !problem.empty())
      return where + problem;
  }
  return {};
}

std::string ParsePredictors(const std::string& text, std::vector<unsigned>& predictors) {
  const auto parts = SplitPredictors(text);
  if (parts.empty()) return "an empty list";
  const std::string range = "from 0 to " + std::to_string(LastPredictor());
  for (const auto& part : parts) {
    if (part.find('=') != std::string::npos) {
      std::vector<unsigned> defined;
      if (std::string problem = DefineFormula(part, defined); !problem.empty()) return problem;
      predictors.push_back(defined.front());
      continue;
    }
    unsigned first = 0, last = 0;
    const auto dash = part.find('-');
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
    for (unsigned p = first; p <= last; ++p) {
      if (std::find(predictors.begin(), predictors.end(), p) == predictors.end())
        predictors.push_back(p);
    }
  }
  return {};
}

std::vector<ChosenOutput> CommandLine::Chosen() const {
  std::vector<ChosenOutput> chosen;
  for (const OutputRow& row : OutputRows()) {
    const std::string& path = output(row.id);
    if (!path.empty()) chosen.push_back({&row, path});
  }
  return chosen;
}

std::string HelpText(const std::string& command) {
  const unsigned bit = CommandBit(command);
  std::string text;
  if (bit == kMeasure) {
    text = "usage: ravek-batch [options] PATH...\n";
    for (const unsigned other : {kMerge, kCompare})
      text += "       " + SynopsisLine(other, 7) + "\n";
    text +=
        "       ravek-batch --list\n"
        "\n"
        "Measures how much each of ravek's pixel predictors helps general-purpose coders\n"
        "compress each image, next to lossless image codecs. PATH is a picture (BMP, PNG,\n"
        "PGM/PPM, TIFF) or a folder searched recursively for them. Nothing is written\n"
        "next to the images.\n";
  } else {
    text = "usage: " + SynopsisLine(bit, 7) + "\n\n";
    text += bit == kMerge
                ? "Joins the JSON reports of the shards of one run (or of one whole run) into the\n"
                  "reports of one run over the whole image list.\n"
                : "Sets two runs side by side: per class, coder and predictor, the totals and\n"
                  "image by image what changed from A to B, with the paired tests' p-values.\n";
  }
  text += "\n";
  for (const OptionRow& row : OptionRows()) {
    if (!(row.commands & bit)) continue;
    const std::string name = "  " + NameColumn(row);
    const std::size_t column = 25;
    text += name + (name.size() + 2 <= column ? std::string(column - name.size(), ' ') : " ");
    text += Wrap(row.help, std::max(column, name.size() + 1), column) + "\n";
  }
  if (bit != kMeasure) return text;
  const auto flag = [](Output id) { return std::string(RowOf(id).option) + " "; };
  text +=
      "\nExamples:\n"
      "  ravek-batch photos/\n"
      "  ravek-batch -f 7z,zip,xz,zstd,brotli,bzip2 --codecs png,jpegls,webp,jxl,j2k \\\n"
      "              --entropy --residuals pics/ " +
      flag(Output::JsonReport) + "out.json " + flag(Output::Plot) +
      "out.svg kodak/\n"
      "  ravek-batch --shard 2/3 " +
      flag(Output::JsonReport) +
      "part2.json kodak/   # then:\n"
      "  ravek-batch merge part1.json part2.json part3.json " +
      flag(Output::JsonReport) +
      "all.json\n"
      "  ravek-batch compare before.json after.json " +
      std::string(RowOf(Output::Markdown).option) +
      "\n"
      "  ravek-batch merge --help; ravek-batch compare --help\n"
      "\n" +
      Wrap(
          "Exit status: 0 all measured (or skipped as the window would), 1 something failed or "
          "no image was found, 2 wrong usage or a missing tool, 128+N stopped by signal N.",
          0, 0) +
      "\n";
  return text;
}

std::string SynopsisRoff() {
  std::string out;
  for (const unsigned command : {kMerge, kCompare}) {
    out += ".br\n.B ravek\\-batch " + std::string(kCommandNames[command / 2]) + "\n";
    out += command == kMerge ? ".IR PART.json .\\|.\\|.\n" : ".I A.json B.json\n";
    for (std::string item : SynopsisItems(command)) {
      item = item.substr(1, item.size() - 2);
      std::string escaped;
      for (const char ch : item) escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
      const auto space = escaped.find(' ');
      if (escaped.find(" | ") != std::string::npos) {
        std::string alternatives = ".RB [ ";
        std::istringstream parts(escaped);
        for (std::string part; parts >> part;)
          alternatives += part == "|" ? std::string("\" | \" ") : part + " ";
        out += alternatives + "]\n";
      } else if (space == std::string::npos) {
        out += ".RB [ " + escaped + " ]\n";
      } else {
        out += ".RB [ " + escaped.substr(0, space) + "\n.IR " + escaped.substr(space + 1) + " ]\n";
      }
    }
  }
  return out;
}

namespace {

// The words a completion offers from the catalogues: predictors' numbers and names, the coders'
// and codecs' names, and each level as "name:N" (and "name:Ne").
struct CatalogueWords {
  std::vector<std::string> predictors, coders, codecs, levels;
};

CatalogueWords CompletionWords() {
  CatalogueWords words;
  for (const Predictor& p : Predictors()) {
    words.predictors.push_back(std::to_string(p.number));
    words.predictors.emplace_back(p.name);
  }
  for (const Coder& coder : coders::Coders()) {
    for (const bool codecs : {false, true}) {
      if (!Listed(coder, codecs)) continue;
      (codecs ? words.codecs : words.coders).emplace_back(coder.name);
      for (int n = coder.minLevel; n <= coder.maxLevel; ++n) {
        const std::string level = std::string(coder.name) + ":" + std::to_string(n);
        words.levels.push_back(level);
        if (coder.extreme) words.levels.push_back(level + "e");
      }
    }
  }
  return words;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

}  // namespace

std::string BashCompletion() {
  const auto join = Joined;
  const CatalogueWords catalogue = CompletionWords();
  const auto& [predictors, coderNames, codecNames, levels] = catalogue;
  std::string cases, options[3], flagLetters, valueLetters;
  for (const OptionRow& row : OptionRows()) {
    if (!row.shortName.empty())
      (row.value.empty() ? flagLetters : valueLetters) += row.shortName[1];
    for (const unsigned command : {kMeasure, kMerge, kCompare}) {
      if (!(row.commands & command)) continue;
      std::string& list = options[command / 2];
      if (!row.shortName.empty()) list += (list.empty() ? "" : " ") + row.shortName;
      list += (list.empty() ? "" : " ") + row.longName;
    }
    if (row.value.empty()) continue;
    cases += "    " + (row.shortName.empty() ? "" : row.shortName + "|") + row.longName + ") ";
    switch (row.completion) {
      case Completion::None:
        cases += "COMPREPLY=(); return 0";
        break;
      case Completion::Files:
        cases += "kind=files";
        break;
      case Completion::Folders:
        cases += "kind=folders";
        break;
      case Completion::Predictors:
        cases += "kind=list; list=$predictors";
        break;
      case Completion::Coders:
        cases += "kind=list; list=$coders";
        break;
      case Completion::Codecs:
        cases += "kind=list; list=$codecs";
        break;
      case Completion::Words:
        cases += "kind=words; list='" + row.words + "'";
        break;
    }
    cases += " ;;\n";
  }
  return "# bash completion for ravek-batch: its options, the catalogues' predictors and coders,\n"
         "# file and folder names. Made by the build from the program's own tables.\n"
         "_ravek_batch() {\n"
         "  local predictors='" +
         join(predictors) +
         "'\n"
         "  local coders='" +
         join(coderNames) +
         "'\n"
         "  local codecs='" +
         join(codecNames) +
         "'\n"
         "  local levels='" +
         join(levels) +
         "'\n"
         "  # The words as the program takes them: bash cuts them at '=' and ':'.\n"
         "  local words=() w i join=0 positional=0\n"
         "  for ((i = 0; i <= COMP_CWORD; i++)); do\n"
         "    w=${COMP_WORDS[i]}\n"
         "    if ((i > 1)) && [[ $w == [=:] || $join == 1 ]]; then\n"
         "      words[${#words[@]}-1]+=$w\n"
         "    else\n"
         "      words+=(\"$w\")\n"
         "    fi\n"
         "    [[ $w == [=:] ]] && join=1 || join=0\n"
         "  done\n"
         "  local n=${#words[@]}\n"
         "  local cur=${words[n-1]} prev=\n"
         "  ((n > 2)) && prev=${words[n-2]}\n"
         "  for w in \"${words[@]:1:n-2}\"; do [[ $w == -- ]] && positional=1; done\n"
         "  local command=measure\n"
         "  ((n > 2)) && [[ ${words[1]} == merge || ${words[1]} == compare ]] && "
         "command=${words[1]}\n"
         "  # What readline replaces: the part of the word after its last '=' or ':'.\n"
         "  local typed=${COMP_WORDS[COMP_CWORD]}\n"
         "  [[ $typed == [=:] ]] && typed=\n"
         "  local option= value=$cur kind= list=\n"
         "  if ((positional == 0)); then\n"
         "    if [[ $cur == --*=* ]]; then\n"
         "      option=${cur%%=*}\n"
         "      value=${cur#*=}\n"
         "    elif [[ $prev == -[" +
         flagLetters + "]*[" + valueLetters +
         "] ]]; then\n"
         "      option=-${prev: -1}  # a value's short option, after bundled flags\n"
         "    elif [[ $prev == -* ]]; then\n"
         "      option=$prev\n"
         "    fi\n"
         "  fi\n"
         "  case $option in\n" +
         cases +
         "  esac\n"
         "  COMPREPLY=()\n"
         "  if [[ -z $kind ]]; then\n"
         "    value=$cur\n"
         "    if ((positional == 0)) && [[ $cur == -* ]]; then\n"
         "      case $command in\n"
         "        merge) list='" +
         options[1] +
         "' ;;\n"
         "        compare) list='" +
         options[2] +
         "' ;;\n"
         "        *) list='" +
         options[0] +
         "' ;;\n"
         "      esac\n"
         "      kind=words\n"
         "    else\n"
         "      kind=files\n"
         "      ((n == 2)) && COMPREPLY=($(compgen -W 'merge compare' -- \"$cur\"))\n"
         "    fi\n"
         "  fi\n"
         "  case $kind in\n"
         "    files)\n"
         "      compopt -o filenames 2> /dev/null\n"
         "      COMPREPLY+=($(compgen -f -- \"$value\")) ;;\n"
         "    folders)\n"
         "      compopt -o filenames 2> /dev/null\n"
         "      COMPREPLY=($(compgen -d -- \"$value\")) ;;\n"
         "    words) COMPREPLY=($(compgen -W \"$list\" -- \"$value\")) ;;\n"
         "    list)\n"
         "      # One item after the last comma; a coder's level after its ':'.\n"
         "      local head= last=$value\n"
         "      if [[ $value == *,* ]]; then\n"
         "        head=${value%,*},\n"
         "        last=${value##*,}\n"
         "      fi\n"
         "      [[ $last == *:* ]] && list=$levels\n"
         "      COMPREPLY=($(compgen -P \"$head\" -W \"$list\" -- \"$last\")) ;;\n"
         "  esac\n"
         "  local strip=${value%\"$typed\"}\n"
         "  [[ -n $strip ]] && COMPREPLY=(\"${COMPREPLY[@]#\"$strip\"}\")\n"
         "  return 0\n"
         "}\n"
         "complete -F _ravek_batch ravek-batch\n";
}

namespace {

// `text` inside single quotes of a shell: each ' closed, escaped and opened again (zsh), or
// escaped with a backslash as \ is (fish).
std::string ZshQuoted(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "'" + out + "'";
}
std::string FishQuoted(const std::string& text) {
  std::string out;
  for (const char c : text)
    out += c == '\'' || c == '\\' ? std::string{'\\', c} : std::string(1, c);
  return "'" + out + "'";
}

// An option of `row` as _arguments takes it: repeatable, the short form's value attached or
// apart, the long form's after '=' or apart; its help, and what its value completes to.
std::string ZshSpec(const OptionRow& row) {
  std::string help;
  for (const char c : row.help) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') help += '\\';
    help += c;
  }
  const bool once = row.longName == "--help" || row.longName == "--version";
  const std::string suffix = row.value.empty() ? "" : row.shortName.empty() ? "=" : "+";
  std::string names = row.shortName.empty() ? row.longName + (row.value.empty() ? "" : "=")
                                            : "{" + row.shortName + suffix + "," + row.longName +
                                                  (row.value.empty() ? "" : "=") + "}";
  std::string spec = std::string(once ? "" : "'*'") + names + ZshQuoted("[" + help + "]");
  if (row.value.empty()) return spec;
  std::string action;
  switch (row.completion) {
    case Completion::None:
      action = " ";
      break;
    case Completion::Files:
      action = "_files";
      break;
    case Completion::Folders:
      action = "_files -/";
      break;
    case Completion::Predictors:
      action = "_ravek_batch_list predictors";
      break;
    case Completion::Coders:
      action = "_ravek_batch_list coders";
      break;
    case Completion::Codecs:
      action = "_ravek_batch_list codecs";
      break;
    case Completion::Words:
      action = "(" + row.words + ")";
      break;
  }
  return spec + ZshQuoted(":" + row.needs + ":" + action);
}

}  // namespace

std::string ZshCompletion() {
  const CatalogueWords words = CompletionWords();
  std::string specs[3];
  for (const OptionRow& row : OptionRows()) {
    for (const unsigned command : {kMeasure, kMerge, kCompare})
      if (row.commands & command) specs[command / 2] += "      " + ZshSpec(row) + " \\\n";
  }
  return "#compdef ravek-batch\n"
         "# zsh completion for ravek-batch: its options per command, the catalogues' predictors\n"
         "# and coders, file and folder names. Made by the build from the program's own tables.\n"
         "\n"
         "# One item of a list after its last comma: a predictor, or a coder or codec by name,\n"
         "# or with its level after ':'. The last argument names the list; _arguments puts\n"
         "# compadd's options before it.\n"
         "_ravek_batch_list() {\n"
         "  local kind=${@[-1]}\n"
         "  local -a items\n"
         "  compset -P '*,'\n"
         "  if [[ $kind != predictors && $PREFIX == *:* ]]; then\n"
         "    items=($levels)\n"
         "  else\n"
         "    items=(${(P)kind})\n"
         "  fi\n"
         "  compadd \"${@[1,-2]}\" -S '' -a items\n"
         "}\n"
         "\n"
         "# The first word: a command, or a PATH.\n"
         "_ravek_batch_first() {\n"
         "  (( CURRENT == 2 )) && compadd merge compare\n"
         "  _files\n"
         "}\n"
         "\n"
         "_ravek_batch() {\n"
         "  local -a predictors=(" +
         Joined(words.predictors) +
         ")\n"
         "  local -a coders=(" +
         Joined(words.coders) +
         ")\n"
         "  local -a codecs=(" +
         Joined(words.codecs) +
         ")\n"
         "  local -a levels=(" +
         Joined(words.levels) +
         ")\n"
         "  local command=measure\n"
         "  if (( CURRENT > 2 )) && [[ $words[2] == (merge|compare) ]]; then\n"
         "    command=$words[2]\n"
         "    shift words\n"
         "    (( CURRENT-- ))\n"
         "  fi\n"
         "  case $command in\n"
         "    merge)\n"
         "      _arguments -s -S : \\\n" +
         specs[1] +
         "      '*:PART.json:_files' ;;\n"
         "    compare)\n"
         "      _arguments -s -S : \\\n" +
         specs[2] +
         "      '*:run:_files' ;;\n"
         "    *)\n"
         "      _arguments -s -S : \\\n" +
         specs[0] +
         "      '1:PATH or command:_ravek_batch_first' '*:PATH:_files' ;;\n"
         "  esac\n"
         "}\n"
         "\n"
         "_ravek_batch \"$@\"\n";
}

std::string FishCompletion() {
  // Each word with what it is: a predictor's description, a coder's settings.
  std::vector<std::string> predictors, coderPairs, codecPairs, levels;
  for (const Predictor& p : Predictors()) {
    for (const std::string& word : {std::to_string(p.number), std::string(p.name)}) {
      predictors.push_back(word);
      predictors.push_back((word == p.name ? "" : std::string(p.name) + ": ") +
                           std::string(p.description));
    }
  }
  for (const Coder& coder : coders::Coders()) {
    for (const bool codecs : {false, true}) {
      if (!Listed(coder, codecs)) continue;
      auto& list = codecs ? codecPairs : coderPairs;
      list.push_back(coder.name);
      list.push_back(coder.settings);
    }
  }
  for (const std::string& level : CompletionWords().levels) {
    levels.push_back(level);
    levels.emplace_back("level");
  }
  const auto pairs = [](const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : " ") + FishQuoted(w);
    return text;
  };
  std::string lines, flagLetters, valueLetters;
  for (const OptionRow& row : OptionRows()) {
    if (!row.shortName.empty() && row.commands & kMeasure)
      (row.value.empty() ? flagLetters : valueLetters) += row.shortName[1];
    std::string commands;
    for (const unsigned command : {kMeasure, kMerge, kCompare})
      if (row.commands & command)
        commands +=
            std::string(" ") + (command == kMeasure ? "measure" : kCommandNames[command / 2]);
    std::string line = "complete -c ravek-batch -n '__ravek_batch_is" + commands + "'";
    if (!row.shortName.empty()) line += " -s " + row.shortName.substr(1);
    line += " -l " + row.longName.substr(2);
    if (!row.value.empty()) {
      switch (row.completion) {
        case Completion::None:
          line += " -x";
          break;
        case Completion::Files:
          line += " -r -F";
          break;
        case Completion::Folders:
          line += " -x -a '(__fish_complete_directories (__ravek_batch_value))'";
          break;
        case Completion::Predictors:
          line += " -x -a '(__ravek_batch_list predictors)'";
          break;
        case Completion::Coders:
          line += " -x -a '(__ravek_batch_list coders)'";
          break;
        case Completion::Codecs:
          line += " -x -a '(__ravek_batch_list codecs)'";
          break;
        case Completion::Words:
          line += " -x -a " + FishQuoted("(printf '%s\\t\\n' " + row.words + ")");
          break;
      }
    }
    lines += line + " -d " + FishQuoted(row.help) + "\n";
  }
  return "# fish completion for ravek-batch: its options per command, the catalogues' predictors\n"
         "# and coders, file and folder names. Made by the build from the program's own tables.\n"
         "\n"
         "# Whether the line is for one of the commands named (measure, merge, compare).\n"
         "function __ravek_batch_is\n"
         "    set -l words (commandline -opc)\n"
         "    set -l command measure\n"
         "    if test (count $words) -ge 2; and contains -- $words[2] merge compare\n"
         "        set command $words[2]\n"
         "    end\n"
         "    contains -- $command $argv\n"
         "end\n"
         "\n"
         "# The value being typed, without the option written before it in the same word.\n"
         "function __ravek_batch_value\n"
         "    commandline -ct | string replace -r -- '^(--[^=]*=|-[" +
         flagLetters + "]*[" + valueLetters +
         "])' ''\n"
         "end\n"
         "\n"
         "# The candidates for a list's value: the items after its last comma, a coder's levels\n"
         "# after its ':'; each with what it is.\n"
         "function __ravek_batch_list -a kind\n"
         "    set -l predictors " +
         pairs(predictors) +
         "\n"
         "    set -l coders " +
         pairs(coderPairs) +
         "\n"
         "    set -l codecs " +
         pairs(codecPairs) +
         "\n"
         "    set -l levels " +
         pairs(levels) +
         "\n"
         "    set -l value (__ravek_batch_value)\n"
         "    set -l head (string match -r -- '^.*,' $value)\n"
         "    set -q head[1]; or set head ''\n"
         "    set -l last (string replace -r -- '^.*,' '' $value)\n"
         "    set -l items $$kind\n"
         "    if test $kind != predictors; and string match -q -- '*:*' $last\n"
         "        set items $levels\n"
         "    end\n"
         "    for i in (seq 1 2 (count $items))\n"
         "        printf '%s%s\\t%s\\n' $head $items[$i] $items[(math $i + 1)]\n"
         "    end\n"
         "end\n"
         "\n"
         "complete -c ravek-batch -e\n"
         "complete -c ravek-batch -n 'test (count (commandline -opc)) -eq 1' -a 'merge' -d "
         "'join the shards of a run'\n"
         "complete -c ravek-batch -n 'test (count (commandline -opc)) -eq 1' -a 'compare' -d "
         "'set two runs side by side'\n" +
         lines;
}

namespace {

// Text for a roff page: '-' as \-, '\' as \e, and a line that starts with a control character
// guarded.
std::string RoffText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '-') {
      out += "\\-";
    } else if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

std::string OptionsRoff() {
  std::string out;
  for (const OptionRow& row : OptionRows()) {
    if (!(row.commands & kMeasure)) continue;
    out += ".TP\n";
    const std::string longName = RoffText(row.longName);
    if (row.value.empty()) {
      out += row.shortName.empty()
                 ? ".B " + longName + "\n"
                 : ".BR " + RoffText(row.shortName) + " \", \" " + longName + "\n";
    } else {
      const std::string names = row.shortName.empty()
                                    ? longName + "="
                                    : "\"" + RoffText(row.shortName) + ", " + longName + "=\"";
      out += ".BI " + names + " " + RoffText(row.value) + "\n";
    }
    // The help as a sentence, unless it starts with one of the words the option takes.
    std::string help = RoffText(row.help);
    const std::string first = row.help.substr(0, row.help.find_first_of(" :"));
    const bool literal = (" " + row.words + " ").find(" " + first + " ") != std::string::npos;
    if (!help.empty() && !literal && std::islower(static_cast<unsigned char>(help[0])) != 0)
      help[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(help[0])));
    if (!help.empty() && help.back() != '.') help += '.';
    out += help + "\n";
  }
  return out;
}

std::string OutputsRoff() {
  std::vector<std::string> names;
  for (const OutputRow& row : OutputRows()) {
    if (row.measure && !row.value.empty()) {
      std::string name;
      for (const char ch : row.option) name += ch == '-' ? std::string("\\-") : std::string(1, ch);
      names.push_back(name);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out += i + 1 < names.size() ? ".BR " + names[i] + " ,\n" : ".B " + names[i] + "\n";
  return out;
}

namespace {

// The CLI11 parser of the rows: the program, and merge and compare as its commands. Each name
// of an option is declared on its own, so that a message names the option as it was typed.
struct Parser {
  struct Use {
    const OptionRow* row;
    std::string spelled;
  };
  CLI::App app{"", "ravek-batch"};
  CLI::App* commands[3] = {&app, nullptr, nullptr};
  CLI::Option* operands[3] = {};
  std::map<const CLI::Option*, Use> uses;

  Parser() {
    app.set_help_flag();
    app.allow_extras();
    app.require_subcommand(0, 1);
    for (const unsigned command : {kMerge, kCompare})
      commands[command / 2] = app.add_subcommand(kCommandNames[command / 2]);
    for (const unsigned command : {kMeasure, kMerge, kCompare}) {
      CLI::App& cli = *commands[command / 2];
      cli.allow_extras();
      for (const OptionRow& row : OptionRows()) {
        if (!(row.commands & command)) continue;
        for (const std::string& name : {row.shortName, row.longName}) {
          if (name.empty()) continue;
          CLI::Option* option = row.value.empty()
                                    ? cli.add_flag(name, row.help)
                                    : cli.add_option(name, row.help)->type_name(row.value);
          option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
          uses[option] = {&row, name};
        }
      }
      std::string operand = Operands(command);
      operand = operand.substr(0, operand.find_first_of(". "));
      operands[command / 2] = cli.add_option(operand, "")
                                  ->expected(0, 1 << 30)
                                  ->allow_extra_args()
                                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
  }

  // The option a CLI11 message names first.
  const Use* Named(const std::string& message) const {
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
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i)
    text += (i == 0 ? "" : i + 1 == items.size() ? last : ", ") + items[i];
  return text;
}

// The usage error of a word that `command` does not take.
BatchError Unexpected(unsigned command, const std::string& word) {
  if (command != kMeasure) {
    std::vector<std::string> names;
    for (const OptionRow& row : OptionRows()) {
      if ((row.commands & command) && row.longName != "--help" && row.longName != "--version")
        names.push_back(row.shortName.empty() ? row.longName : row.shortName);
    }
    return UsageError(std::string(kCommandNames[command / 2]) + " takes " +
                      Listing(names, " and ") + ", not " + word);
  }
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

int ParseCommandLine(int argc, char** argv, CommandLine& cl) {
  cl.jobs = UsableCores();
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // After "--" everything is a PATH.
  std::vector<std::string> operands;
  if (const auto mark = std::find(args.begin(), args.end(), "--"); mark != args.end()) {
    operands.assign(mark + 1, args.end());
    args.erase(mark, args.end());
  }
  const std::string command =
      !args.empty() && (args[0] == "merge" || args[0] == "compare") ? args[0] : std::string();
  const unsigned bit = CommandBit(command);
  cl.merge = bit == kMerge;
  cl.compare = bit == kCompare;

  Parser parser;
  // A command is the first word alone: a folder named so further on is a PATH.
  for (const unsigned other : {kMerge, kCompare})
    parser.commands[other / 2]->disabled(other != bit);
  CLI::App& cli = *parser.commands[bit / 2];
  // "--csv=" gives --csv an empty value, not the next word.
  std::vector<std::string> words;
  for (const std::string& arg : args) {
    // CLI11 would end a command's words at "++"; ours end with the line.
    if (bit != kMeasure && arg == "++") throw Unexpected(bit, arg);
    const auto equals = arg.find('=');
    const CLI::Option* option = arg.rfind("--", 0) == 0 && equals + 1 == arg.size()
                                    ? cli.get_option_no_throw(arg.substr(0, equals))
                                    : nullptr;
    if (option != nullptr && option->get_expected_min() > 0) {
      words.push_back(arg.substr(0, equals));
      words.emplace_back();
    } else {
      words.push_back(arg);
    }
  }
  std::reverse(words.begin(), words.end());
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
    if (row.value.empty() && value != "true") throw UsageError(use.spelled + " takes no value");
    context.spelled = use.spelled;
    if (const int status = row.take(context, value); status >= 0) return status;
  }
  for (const std::string& extra : cli.remaining()) throw Unexpected(bit, extra);
  cl.paths.insert(cl.paths.end(), operands.begin(), operands.end());

  // A formula that does not parse: its text with a caret under the place, before any work.
  const auto formulaProblem = [](const std::string& option, const std::string& problem) {
    const auto lineBreak = problem.find('\n');
    BatchError error = UsageError(option + ": " + problem.substr(0, lineBreak));
    if (lineBreak != std::string::npos) error.SetShown(problem.substr(lineBreak + 1));
    return error;
  };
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
  if (context.list) {
    std::cout << CatalogueText();
    return 0;
  }
  if (!fileRows.empty() && cl.options.predictors.empty())
    cl.options.predictors = WindowPredictors();
  for (const unsigned p : fileRows) {
    if (std::find(cl.options.predictors.begin(), cl.options.predictors.end(), p) ==
        cl.options.predictors.end())
      cl.options.predictors.push_back(p);
  }

  if (cl.compare) {
    // One run: two of its rows against each other.
    if (cl.comparedRows && cl.paths.size() == 1) cl.paths.push_back(cl.paths[0]);
    if (cl.paths.size() != 2) throw UsageError("compare takes two runs' JSON files, A and B");
    return -1;
  }
  if (cl.paths.empty()) throw UsageError(cl.merge ? "no PART.json given" : "no PATH given");
  if (cl.options.predictors.empty()) cl.options.predictors = WindowPredictors();
  if (!context.coderGiven) cl.options.coders.push_back(coders::CoderByName("7z"));
  std::string& records = cl.output(Output::Records);
  const std::string& json = cl.output(Output::JsonReport);
  if (cl.merge) {
    records.clear();
  } else if (records.empty() && !json.empty() && json != "-") {
    records = (json.size() > 5 && json.compare(json.size() - 5, 5, ".json") == 0 ? json
                                                                                 : json + ".json") +
              "l";
  }
  if (cl.resume && records.empty())
    throw UsageError("--resume needs " + std::string(RowOf(Output::Records).option) + " FILE or " +
                     std::string(RowOf(Output::JsonReport).option) + " FILE");
  return -1;
}

}  // namespace ravek::batch
