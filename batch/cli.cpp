// SPDX-License-Identifier: MIT
#include "batch/cli.hpp"

#include <sched.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <thread>

#include "engine/predictors.hpp"
#include "engine/working_state.hpp"
#include "version/version.hpp"

namespace ravek::batch {
namespace {

const char kHelp[] =
    "usage: ravek-batch [options] PATH...\n"
    "       ravek-batch merge PART.json... [--json FILE] [--csv FILE] [--plot FILE] [-q]\n"
    "\n"
    "Measures how much each of ravek's twenty pixel predictors helps general-purpose coders\n"
    "compress each image, next to lossless image codecs. PATH is a picture (BMP, PNG, PGM/PPM,\n"
    "TIFF) or a folder searched recursively for them. Nothing is written next to the images.\n"
    "\n"
    "  -p, --predictors=LIST  predictors: numbers, ranges and names, e.g. 0,10-12,s1ver\n"
    "                         (default: 0-19)\n"
    "  -f, --coders=LIST      7za formats and stream coders: 7z zip xz zstd brotli bzip2\n"
    "                         (default: 7z)\n"
    "      --codecs=LIST      reference image codecs: png jpegls webp jxl jxl-e9 j2k\n"
    "      --entropy          the zero-order entropy of the residuals, per predictor\n"
    "      --residuals=DIR    residual pictures and a contact sheet per image, into DIR\n"
    "  -j, --jobs=N           images measured at once (default: one per core it may run on)\n"
    "      --csv=FILE         one row per image, coder and predictor ('-': standard output)\n"
    "      --json=FILE        the same records, the totals and the run's settings ('-' too)\n"
    "      --plot=FILE        SVG charts: bits per pixel per predictor and coder, size\n"
    "                         against time\n"
    "      --records=FILE     each record as one JSON line as soon as it is measured\n"
    "                         (default with --json X.json: X.jsonl)\n"
    "      --resume           take over what the records file holds, measure the rest\n"
    "      --shard=K/N        measure only part K of N of the sorted image list\n"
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
    "\n"
    "Exit status: 0 all measured (or skipped as the window would), 1 something failed or no\n"
    "image was found, 2 wrong usage or a missing tool, 128+N stopped by signal N.\n";

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, ',')) parts.push_back(part);
  if (!text.empty() && text.back() == ',') parts.emplace_back();
  return parts;
}

bool ParseNumber(const std::string& text, unsigned max, unsigned& value) {
  if (text.empty() || text.size() > 6 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = static_cast<unsigned>(std::stoul(text));
  return value <= max;
}

bool PredictorByName(const std::string& text, unsigned& value) {
  for (unsigned p = 0; p < static_cast<unsigned>(Predictors().size()); ++p) {
    if (text == PredictorName(p)) {
      value = p;
      return true;
    }
  }
  return ParseNumber(text, static_cast<unsigned>(Predictors().size()) - 1, value);
}

// Coder names of one kind ("7za format" and "stream" for -f, "image codec" for --codecs).
std::string CoderList(bool images) {
  std::string list;
  for (const auto& coder : coders::Coders()) {
    if ((coder.kind == coders::CoderKind::Image) != images) continue;
    list += (list.empty() ? "" : ", ") + std::string(coder.name);
  }
  return list;
}

std::string ParseCoders(const std::string& text, bool images,
                        std::vector<const coders::Coder*>& out) {
  const auto parts = Split(text);
  if (parts.empty()) return "an empty list";
  for (const auto& part : parts) {
    const coders::Coder* coder = coders::CoderByName(part);
    if (coder == nullptr || (coder->kind == coders::CoderKind::Image) != images)
      return "no " + std::string(images ? "codec" : "coder") + " '" + part + "' (" +
             CoderList(images) + ")";
    if (std::find(out.begin(), out.end(), coder) == out.end()) out.push_back(coder);
  }
  return {};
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

int Usage(const std::string& problem) {
  std::cerr << "ravek-batch: " << problem << "\n"
            << "Try 'ravek-batch --help' for the options.\n";
  return 2;
}

std::string ParsePredictors(const std::string& text, std::vector<unsigned>& predictors) {
  const auto parts = Split(text);
  if (parts.empty()) return "an empty list";
  for (const auto& part : parts) {
    unsigned first = 0, last = 0;
    const auto dash = part.find('-');
    if (dash != std::string::npos && dash > 0) {
      if (!ParseNumber(part.substr(0, dash), static_cast<unsigned>(Predictors().size()) - 1,
                       first) ||
          !ParseNumber(part.substr(dash + 1), static_cast<unsigned>(Predictors().size()) - 1,
                       last) ||
          last < first) {
        return "no predictor range '" + part + "' (from 0 to 19)";
      }
    } else if (!PredictorByName(part, first)) {
      return "no predictor '" + part + "' (0 to 19, or a name such as p1hor or s1ver)";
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
  int i = 1;
  if (argc > 1 && std::string(argv[1]) == "merge") {
    cl.merge = true;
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
    auto value = [&](std::string& into) {
      if (hasAttached) {
        into = attached;
        hasAttached = false;
      } else if (i + 1 < argc) {
        into = argv[++i];
      } else {
        return false;
      }
      cl.arguments.back() += "=" + into;
      return true;
    };
    if (arg.size() > 1 && arg[0] == '-' && arg != "--") cl.arguments.push_back(arg);
    const bool mergeOption = arg == "--csv" || arg == "--json" || arg == "--plot" || arg == "-q" ||
                             arg == "--quiet" || arg == "-h" || arg == "--help" ||
                             arg == "--version";
    if (cl.merge && arg.size() > 1 && arg[0] == '-' && !mergeOption && arg != "--")
      return Usage("merge takes --json, --csv, --plot and -q, not " + arg);
    std::string v;
    if (arg == "-h" || arg == "--help") {
      std::cout << kHelp;
      return 0;
    } else if (arg == "--version") {
      std::cout << "ravek-batch " << Version() << "\n";
      return 0;
    } else if (arg == "-p" || arg == "--predictors") {
      if (!value(v)) return Usage(arg + " needs a list of predictors");
      const std::string problem = ParsePredictors(v, cl.options.predictors);
      if (!problem.empty()) return Usage(arg + ": " + problem);
    } else if (arg == "-f" || arg == "--coders") {
      if (!value(v)) return Usage(arg + " needs a list of coders");
      const std::string problem = ParseCoders(v, false, cl.options.coders);
      if (!problem.empty()) return Usage(arg + ": " + problem);
      coderGiven = true;
    } else if (arg == "--codecs") {
      if (!value(v)) return Usage(arg + " needs a list of codecs");
      const std::string problem = ParseCoders(v, true, cl.options.codecs);
      if (!problem.empty()) return Usage(arg + ": " + problem);
    } else if (arg == "--entropy") {
      cl.options.entropy = true;
    } else if (arg == "--residuals") {
      if (!value(cl.residuals) || cl.residuals.empty()) return Usage(arg + " needs a folder");
    } else if (arg == "-j" || arg == "--jobs") {
      if (!value(v) || !ParseNumber(v, 256, cl.jobs) || cl.jobs == 0)
        return Usage(arg + " needs a number from 1 to 256");
    } else if (arg == "--csv" || arg == "--json" || arg == "--plot" || arg == "--records") {
      std::string& into = arg == "--csv"    ? cl.csv
                          : arg == "--json" ? cl.json
                          : arg == "--plot" ? cl.plot
                                            : cl.records;
      if (!value(into) || into.empty()) return Usage(arg + " needs a file");
      if (into == "-" && (arg == "--plot" || arg == "--records"))
        return Usage(arg + " needs a file, not standard output");
    } else if (arg == "--resume") {
      cl.resume = true;
    } else if (arg == "--shard") {
      if (!value(v) || v.find('/') == std::string::npos ||
          !ParseNumber(v.substr(0, v.find('/')), 1000000, cl.shardIndex) ||
          !ParseNumber(v.substr(v.find('/') + 1), 1000000, cl.shardCount) || cl.shardIndex == 0 ||
          cl.shardIndex > cl.shardCount) {
        return Usage(arg + " needs K/N with 1 <= K <= N, e.g. 2/3");
      }
    } else if (arg == "-q" || arg == "--quiet") {
      cl.quiet = true;
    } else if (arg == "--") {
      for (++i; i < argc; ++i) cl.paths.emplace_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage("unknown option " + std::string(argv[i]));
    } else {
      cl.paths.push_back(argv[i]);
    }
    if (hasAttached) return Usage(arg + " takes no value");
  }
  if (cl.paths.empty()) return Usage(cl.merge ? "no PART.json given" : "no PATH given");
  if (cl.options.predictors.empty()) {
    for (unsigned p = 0; p < static_cast<unsigned>(Predictors().size()); ++p)
      cl.options.predictors.push_back(p);
  }
  if (!coderGiven) cl.options.coders.push_back(coders::CoderByName("7z"));
  if (cl.records.empty() && !cl.json.empty() && cl.json != "-") {
    const std::string& j = cl.json;
    cl.records = (j.size() > 5 && j.compare(j.size() - 5, 5, ".json") == 0 ? j : j + ".json") + "l";
  }
  if (cl.resume && cl.records.empty()) return Usage("--resume needs --records FILE or --json FILE");
  if (cl.merge) cl.records.clear();
  return -1;
}

}  // namespace ravek::batch
