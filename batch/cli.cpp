// SPDX-License-Identifier: MIT
#include "batch/cli.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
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

std::string Help() {
  const std::string last = std::to_string(LastPredictor());
  std::string text =
      "usage: ravek-batch [options] PATH...\n"
      "       ravek-batch merge PART.json... [--json FILE] [--csv FILE] [--plot FILE]\n"
      "                         [--html FILE] [--group-by WHAT] [-q]\n"
      "       ravek-batch compare A.json B.json [--markdown | --latex] [--per-image]\n"
      "                         [--html FILE]\n"
      "       ravek-batch --list\n"
      "\n"
      "Measures how much each of ravek's pixel predictors helps general-purpose coders\n"
      "compress each image, next to lossless image codecs. PATH is a picture (BMP, PNG, PGM/PPM,\n"
      "TIFF) or a folder searched recursively for them. Nothing is written next to the images.\n"
      "\n"
      "  -p, --predictors=LIST  predictors: numbers, ranges and names, e.g. 0,10-12,s1ver\n"
      "                         (default: " +
      std::to_string(WindowPredictors().front()) + "-" + std::to_string(WindowPredictors().back()) +
      ", the window's); name=FORMULA adds a predictor\n"
      "                         stated as a formula, e.g. 'grad=W + (N - NW) / 2'\n"
      "      --formulas=FILE    predictors as formulas, one 'name = formula' a line, '#'\n"
      "                         comments; measured after -p's (default: the window's)\n"
      "  -f, --coders=LIST      7za formats and stream coders: " +
      CoderList(false, " ") +
      "\n"
      "                         (default: 7z); a level as name:N, e.g. zstd:3 (--list)\n"
      "      --codecs=LIST      reference image codecs: " +
      CoderList(true, " ") +
      "\n"
      "      --entropy          the zero-order entropy of the residuals, per predictor\n"
      "      --measure=WHAT     bitmap: the bitmap the window takes, figures equal to its own\n"
      "                         (default); pixels: the samples alone, rows top-down, the\n"
      "                         header a decoder needs as a small stream of its own\n"
      "      --residuals=DIR    residual pictures and a contact sheet per image, into DIR\n"
      "      --keep-streams=DIR the bytes each stream coder and the entropy measured, into DIR\n"
      "  -j, --jobs=N           images measured at once (default: one per core it may run on)\n"
      "      --repeat=N         time every encoding and decoding N times: median, least, most\n"
      "      --timeout=SECONDS  the longest one coder may take on one image's predictor, or a\n"
      "                         codec on one image (default 600; 0: no limit)\n"
      "      --max-pixels=N     pictures with more pixels are failed records at once\n"
      "                         (default " +
      std::to_string(imaging::DecodeLimits{}.maxPixels) +
      ")\n"
      "      --memory=SIZE      the memory each worker may take, e.g. 4G or 512M; a step that\n"
      "                         needs more is a failed record (default: 4/5 of the machine's\n"
      "                         memory over -j; 0: no limit)\n"
      "      --csv=FILE         one row per image, coder and predictor ('-': standard output)\n"
      "      --json=FILE        the same records, the totals and the run's settings ('-' too)\n"
      "      --plot=FILE        SVG charts: bits per pixel per predictor and coder, size\n"
      "                         against time\n"
      "      --html=FILE        one web page: the run, the totals, each image's figures, the\n"
      "                         charts and the residual pictures (linked beside it)\n"
      "      --records=FILE     each record as one JSON line as soon as it is measured\n"
      "                         (default with --json X.json: X.jsonl)\n"
      "      --resume           take over what the records file holds, measure the rest\n"
      "      --shard=K/N        measure only part K of N of the sorted image list\n"
      "      --group-by=WHAT    totals, best and plots per image class (default: class), or per\n"
      "                         class and folder under the images' common folder (folder)\n"
      "      --list             the predictors (0 to " +
      last +
      ") and the coders, with their settings\n"
      "  -q, --quiet            no progress and no table\n"
      "  -h, --help             this text\n"
      "      --version          the version\n"
      "\n"
      "Examples:\n"
      "  ravek-batch photos/\n"
      "  ravek-batch -f 7z,zip,xz,zstd,brotli,bzip2 --codecs png,jpegls,webp,jxl,j2k \\\n"
      "              --entropy --residuals pics/ --json out.json --plot out.svg kodak/\n"
      "  ravek-batch --shard 2/3 --json part2.json kodak/   # then:\n"
      "  ravek-batch merge part1.json part2.json part3.json --json all.json\n"
      "  ravek-batch compare before.json after.json --markdown   # --latex, --per-image\n"
      "\n"
      "Exit status: 0 all measured (or skipped as the window would), 1 something failed or no\n"
      "image was found, 2 wrong usage or a missing tool, 128+N stopped by signal N.\n";
  return text;
}

// An option's long name: what a short one stands for.
std::string LongForm(const std::string& option) {
  static const std::pair<const char*, const char*> kShort[] = {{"-p", "--predictors"},
                                                               {"-f", "--coders"},
                                                               {"-j", "--jobs"},
                                                               {"-q", "--quiet"},
                                                               {"-h", "--help"}};
  for (const auto& [shortName, longName] : kShort) {
    if (option == shortName) return longName;
  }
  return option;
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

int ParseCommandLine(int argc, char** argv, CommandLine& cl) {
  cl.jobs = UsableCores();
  bool coderGiven = false;
  // Taken after the other options: a list may name the file's rows wherever the file is given.
  std::vector<std::pair<std::string, std::string>> predictorLists;
  std::string formulasFile;
  int i = 1;
  if (argc > 1 && std::string(argv[1]) == "merge") {
    cl.merge = true;
    i = 2;
  } else if (argc > 1 && std::string(argv[1]) == "compare") {
    cl.compare = true;
    i = 2;
  }
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    std::string attached;  // "--csv=F", "-j2"
    bool hasAttached = false;
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      attached = arg.substr(arg.find('=') + 1);
      arg.resize(arg.find('='));
      hasAttached = true;
    } else if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
      attached = arg.substr(2);
      arg.resize(2);
      hasAttached = true;
    }
    auto value = [&](const char* what) {
      std::string into;
      if (hasAttached) {
        into = attached;
        hasAttached = false;
      } else if (i + 1 < argc) {
        into = argv[++i];
      } else {
        throw UsageError(arg + " needs " + what);
      }
      cl.arguments.back() += "=" + into;
      return into;
    };
    // Recorded long: "-f=7z" would not be taken back, "--coders=7z" is.
    if (arg.size() > 1 && arg[0] == '-' && arg != "--") cl.arguments.push_back(LongForm(arg));
    const bool mergeOption = arg == "--csv" || arg == "--json" || arg == "--plot" ||
                             arg == "--html" || arg == "-q" || arg == "--quiet" || arg == "-h" ||
                             arg == "--help" || arg == "--version" || arg == "--group-by";
    if (cl.merge && arg.size() > 1 && arg[0] == '-' && !mergeOption && arg != "--")
      throw UsageError("merge takes --json, --csv, --plot, --html, --group-by and -q, not " + arg);
    const bool compareOption = arg == "--markdown" || arg == "--latex" || arg == "--per-image" ||
                               arg == "--html" || arg == "-h" || arg == "--help" ||
                               arg == "--version";
    if (cl.compare && arg.size() > 1 && arg[0] == '-' && !compareOption && arg != "--")
      throw UsageError("compare takes --markdown or --latex, --per-image and --html, not " + arg);
    if (arg == "-h" || arg == "--help") {
      std::cout << Help();
      return 0;
    } else if (arg == "--version") {
      std::cout << "ravek-batch " << Version() << "\n";
      return 0;
    } else if (arg == "--list") {
      cl.list = true;
    } else if (arg == "--markdown") {
      cl.markdown = true;
    } else if (arg == "--latex") {
      cl.latex = true;
    } else if (arg == "--per-image") {
      cl.perImage = true;
    } else if (arg == "-p" || arg == "--predictors") {
      predictorLists.emplace_back(arg, value("a list of predictors"));
    } else if (arg == "--formulas") {
      formulasFile = value("a file");
      if (formulasFile.empty()) throw UsageError(arg + " needs a file");
    } else if (arg == "-f" || arg == "--coders") {
      ParseCoders(arg, value("a list of coders"), false, cl.options.coders);
      coderGiven = true;
    } else if (arg == "--codecs") {
      ParseCoders(arg, value("a list of codecs"), true, cl.options.codecs);
    } else if (arg == "--entropy") {
      cl.options.entropy = true;
    } else if (arg == "--keep-streams") {
      cl.keepStreams = value("a folder");
      if (cl.keepStreams.empty()) throw UsageError(arg + " needs a folder");
    } else if (arg == "--residuals") {
      cl.residuals = value("a folder");
      if (cl.residuals.empty()) throw UsageError(arg + " needs a folder");
    } else if (arg == "-j" || arg == "--jobs") {
      if (!ParseNumber(value("a number"), 256, cl.jobs) || cl.jobs == 0)
        throw UsageError(arg + " needs a number from 1 to 256");
    } else if (arg == "--repeat") {
      unsigned times = 0;
      if (!ParseNumber(value("a number"), 1000, times) || times == 0)
        throw UsageError(arg + " needs a number from 1 to 1000");
      cl.options.repeats = static_cast<int>(times);
    } else if (arg == "--timeout") {
      unsigned seconds = 0;
      if (!ParseNumber(value("a number of seconds"), 1000000, seconds))
        throw UsageError(arg + " needs a number of seconds from 0 (no limit) to 1000000");
      cl.timeLimit = seconds;
    } else if (arg == "--max-pixels") {
      const std::string v = value("a number of pixels");
      if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos ||
          std::stoull(v) == 0)
        throw UsageError(arg + " needs a number of pixels from 1 on");
      cl.options.limits.maxPixels = std::stoull(v);
    } else if (arg == "--memory") {
      std::uint64_t bytes = 0;
      if (!ParseMemory(value("a size"), bytes))
        throw UsageError(arg + " needs a size such as 4G or 512M (0: no limit)");
      cl.memory = bytes;
    } else if (arg == "--csv" || arg == "--json" || arg == "--plot" || arg == "--html" ||
               arg == "--records") {
      std::string& into = arg == "--csv"    ? cl.csv
                          : arg == "--json" ? cl.json
                          : arg == "--plot" ? cl.plot
                          : arg == "--html" ? cl.html
                                            : cl.records;
      into = value("a file");
      if (into.empty()) throw UsageError(arg + " needs a file");
      // The page links to files beside it: it needs a place.
      if (into == "-" && (arg == "--plot" || arg == "--html" || arg == "--records"))
        throw UsageError(arg + " needs a file, not standard output");
    } else if (arg == "--resume") {
      cl.resume = true;
    } else if (arg == "--measure") {
      const std::string v = value("bitmap or pixels");
      if (v != "bitmap" && v != "pixels") throw UsageError(arg + " takes bitmap or pixels");
      cl.options.mode = v == "pixels" ? Mode::Pixels : Mode::Bitmap;
    } else if (arg == "--group-by") {
      const std::string v = value("class or folder");
      if (v != "class" && v != "folder") throw UsageError(arg + " takes class or folder");
      cl.byFolder = v == "folder";
    } else if (arg == "--shard") {
      const std::string v = value("K/N");
      if (v.find('/') == std::string::npos ||
          !ParseNumber(v.substr(0, v.find('/')), 1000000, cl.shardIndex) ||
          !ParseNumber(v.substr(v.find('/') + 1), 1000000, cl.shardCount) || cl.shardIndex == 0 ||
          cl.shardIndex > cl.shardCount) {
        throw UsageError(arg + " needs K/N with 1 <= K <= N, e.g. 2/3");
      }
    } else if (arg == "-q" || arg == "--quiet") {
      cl.quiet = true;
    } else if (arg == "--") {
      for (++i; i < argc; ++i) cl.paths.emplace_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw UsageError("unknown option " + std::string(argv[i]));
    } else {
      cl.paths.push_back(argv[i]);
    }
    if (hasAttached) throw UsageError(arg + " takes no value");
  }
  // A formula that does not parse: its text with a caret under the place, before any work.
  const auto formulaProblem = [](const std::string& option, const std::string& problem) {
    const auto lineBreak = problem.find('\n');
    BatchError error = UsageError(option + ": " + problem.substr(0, lineBreak));
    if (lineBreak != std::string::npos) error.SetShown(problem.substr(lineBreak + 1));
    return error;
  };
  std::vector<unsigned> fileRows;
  if (!formulasFile.empty()) {
    if (const std::string problem = ParseFormulasFile(formulasFile, fileRows); !problem.empty())
      throw formulaProblem("--formulas", problem);
  }
  for (const auto& [option, list] : predictorLists) {
    if (const std::string problem = ParsePredictors(list, cl.options.predictors); !problem.empty())
      throw formulaProblem(option, problem);
  }
  if (cl.list) {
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
    if (cl.paths.size() != 2) throw UsageError("compare takes two runs' JSON files, A and B");
    if (cl.markdown && cl.latex) throw UsageError("--markdown or --latex, not both");
    return -1;
  }
  if (cl.markdown || cl.latex || cl.perImage)
    throw UsageError("--markdown, --latex and --per-image go with compare");
  if (cl.paths.empty()) throw UsageError(cl.merge ? "no PART.json given" : "no PATH given");
  if (cl.options.predictors.empty()) cl.options.predictors = WindowPredictors();
  if (!coderGiven) cl.options.coders.push_back(coders::CoderByName("7z"));
  if (cl.records.empty() && !cl.json.empty() && cl.json != "-") {
    const std::string& j = cl.json;
    cl.records = (j.size() > 5 && j.compare(j.size() - 5, 5, ".json") == 0 ? j : j + ".json") + "l";
  }
  if (cl.resume && cl.records.empty())
    throw UsageError("--resume needs --records FILE or --json FILE");
  if (cl.merge) cl.records.clear();
  return -1;
}

}  // namespace ravek::batch
