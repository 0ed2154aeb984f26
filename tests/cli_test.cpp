// SPDX-License-Identifier: MIT
// ravek-batch's command line: each option's forms, bundled flags, the commands' option sets as
// the output table gives them, usage errors, the arguments a run records, the help's width and
// the bash completion.
#include "batch/cli.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "batch/errors.hpp"
#include "batch/output_table.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::batch {
namespace {

// The status ParseCommandLine returns, and what it printed on standard output.
struct Parsed {
  int status = -1;
  std::string out;
  CommandLine cl;
};

Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "ravek-batch");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p;
  testing::internal::CaptureStdout();
  try {
    p.status = ParseCommandLine(static_cast<int>(args.size()), argv.data(), p.cl);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  p.out = testing::internal::GetCapturedStdout();
  return p;
}

// The usage error's text, or "" when the line parses.
std::string UsageProblem(const std::vector<std::string>& args) {
  try {
    Parse(args);
  } catch (const BatchError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Usage) << e.what();
    return e.what();
  }
  return {};
}

TEST(CommandLineOptions, LongShortAttachedAndSeparateFormsAgree) {
  struct Case {
    std::vector<std::vector<std::string>> forms;  // each followed by "a.bmp"
    std::function<void(const CommandLine&)> check;
  };
  const Case cases[] = {
      {{{"-p", "0,s1ver"}, {"-p0,s1ver"}, {"--predictors", "0,s1ver"}, {"--predictors=0,s1ver"}},
       [](const CommandLine& cl) {
         EXPECT_EQ(cl.options.predictors, (std::vector<unsigned>{0, 12}));
       }},
      {{{"-f", "zip,zstd:3"},
        {"-fzip,zstd:3"},
        {"--coders", "zip,zstd:3"},
        {"--coders=zip,zstd:3"}},
       [](const CommandLine& cl) {
         ASSERT_EQ(cl.options.coders.size(), 2u);
         EXPECT_EQ(std::string(cl.options.coders[1]->name), "zstd:3");
       }},
      {{{"-j", "3"}, {"-j3"}, {"--jobs", "3"}, {"--jobs=3"}},
       [](const CommandLine& cl) { EXPECT_EQ(cl.jobs, 3u); }},
      {{{"-q"}, {"--quiet"}}, [](const CommandLine& cl) { EXPECT_TRUE(cl.quiet); }},
      {{{"--codecs", "png"}, {"--codecs=png"}},
       [](const CommandLine& cl) { ASSERT_EQ(cl.options.codecs.size(), 1u); }},
      {{{"--measure", "pixels"}, {"--measure=pixels"}},
       [](const CommandLine& cl) { EXPECT_EQ(cl.options.mode, Mode::Pixels); }},
      {{{"--memory", "1.5K"}, {"--memory=1.5K"}},
       [](const CommandLine& cl) { EXPECT_EQ(cl.memory, 1536u); }},
      {{{"--shard", "2/3"}, {"--shard=2/3"}},
       [](const CommandLine& cl) {
         EXPECT_EQ(cl.shardIndex, 2u);
         EXPECT_EQ(cl.shardCount, 3u);
       }},
      {{{"--timeout", "0"}, {"--timeout=0"}},
       [](const CommandLine& cl) { EXPECT_EQ(cl.timeLimit, 0); }},
      {{{"--csv", "-"}, {"--csv=-"}},
       [](const CommandLine& cl) { EXPECT_EQ(cl.output(Output::Csv), "-"); }},
      // The records file goes beside the JSON unless named.
      {{{"--json", "r.json"}, {"--json=r.json"}},
       [](const CommandLine& cl) { EXPECT_EQ(cl.output(Output::Records), "r.jsonl"); }},
      {{{"--json", "r", "--records", "x"}},
       [](const CommandLine& cl) { EXPECT_EQ(cl.output(Output::Records), "x"); }},
      // Short flags bundle, the last of them may take its value attached or apart.
      {{{"-qj2"}, {"-qj", "2"}, {"-q", "-j2"}},
       [](const CommandLine& cl) {
         EXPECT_TRUE(cl.quiet);
         EXPECT_EQ(cl.jobs, 2u);
       }},
      {{{"-qp3-4"}},
       [](const CommandLine& cl) {
         EXPECT_TRUE(cl.quiet);
         EXPECT_EQ(cl.options.predictors, (std::vector<unsigned>{3, 4}));
       }},
  };
  for (const Case& c : cases) {
    for (std::vector<std::string> args : c.forms) {
      std::string line;
      for (const auto& a : args) line += a + " ";
      SCOPED_TRACE(line);
      args.push_back("a.bmp");
      const Parsed p = Parse(args);
      EXPECT_EQ(p.status, -1);
      EXPECT_EQ(p.cl.paths, std::vector<std::string>{"a.bmp"});
      c.check(p.cl);
    }
  }
}

TEST(CommandLineOptions, PathsMayComeAnywhereAndAfterTheMarkLookLikeOptions) {
  const Parsed p = Parse({"a", "-q", "merge", "--", "-j", "--", "compare"});
  EXPECT_FALSE(p.cl.merge);  // a command is the first word alone
  EXPECT_EQ(p.cl.paths, (std::vector<std::string>{"a", "merge", "-j", "--", "compare"}));
  EXPECT_EQ(Parse({"-"}).cl.paths, std::vector<std::string>{"-"});
  // A value is the next word whatever it looks like; "--opt=" is an empty one.
  EXPECT_EQ(Parse({"--csv", "-q", "a"}).cl.output(Output::Csv), "-q");
  EXPECT_EQ(UsageProblem({"--csv=", "a"}), "--csv needs a file");
}

TEST(CommandLineOptions, VersionHelpAndListPrintAndEnd) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-V"}, {"--version"}, {"merge", "-V"}, {"compare", "--version"}}) {
    const Parsed p = Parse(args);
    EXPECT_EQ(p.status, 0) << args.back();
    EXPECT_EQ(p.out.rfind("ravek-batch ", 0), 0u) << p.out;
  }
  // Printed as the line gets to it: what follows is not looked at.
  EXPECT_EQ(Parse({"-h", "--bogus"}).out.rfind("usage: ravek-batch [options] PATH...", 0), 0u);
  EXPECT_EQ(Parse({"merge", "--help"}).out.rfind("usage: ravek-batch merge PART.json...", 0), 0u);
  EXPECT_EQ(Parse({"compare", "-h"}).out.rfind("usage: ravek-batch compare A.json B.json", 0), 0u);
  const Parsed list = Parse({"--list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("s1ver"), std::string::npos);
}

// Every line of every help fits an 80-column terminal, and names every option its command
// takes.
TEST(CommandLineOptions, HelpFitsTheTerminalAndNamesEachOutput) {
  for (const std::string command : {"", "merge", "compare"}) {
    const std::string help = HelpText(command);
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    for (const OutputRow& row : OutputRows()) {
      const bool offered = command == "merge"     ? row.merge
                           : command == "compare" ? row.compare
                                                  : row.measure;
      if (row.option.empty()) continue;
      EXPECT_EQ(help.find("  " + std::string(row.option)) != std::string::npos, offered)
          << command << " " << row.option;
    }
  }
}

// What merge and compare take is what the output table says they offer; the others are usage
// errors that name them.
TEST(CommandLineOptions, CommandsTakeTheOutputsTheTableOffers) {
  for (const OutputRow& row : OutputRows()) {
    if (row.option.empty()) continue;
    std::vector<std::string> option = {std::string(row.option)};
    if (!row.value.empty()) option.emplace_back("out.x");
    for (const std::string command : {"", "merge", "compare"}) {
      const bool offered = command == "merge"     ? row.merge
                           : command == "compare" ? row.compare
                                                  : row.measure;
      std::vector<std::string> args;
      if (!command.empty()) args.push_back(command);
      args.insert(args.end(), option.begin(), option.end());
      args.insert(args.end(), {"a.json", "b.json"});
      SCOPED_TRACE(command + " " + option[0]);
      const std::string problem = UsageProblem(args);
      if (offered) {
        EXPECT_EQ(problem, "");
        EXPECT_EQ(Parse(args).cl.output(row.id), row.value.empty() ? "-" : "out.x");
      } else if (command.empty()) {
        EXPECT_EQ(problem, option[0] + " goes with compare");
      } else {
        EXPECT_EQ(problem.rfind(command + " takes ", 0), 0u) << problem;
        EXPECT_EQ(problem.substr(problem.size() - option[0].size() - 6), ", not " + option[0]);
      }
    }
  }
  EXPECT_EQ(Parse({"merge", "a.json", "--group-by", "folder", "-q"}).cl.byFolder, true);
  EXPECT_TRUE(Parse({"compare", "a.json", "b.json", "--per-image"}).cl.perImage);
  // Merge writes no records file, even beside its JSON.
  EXPECT_EQ(Parse({"merge", "a.json", "--json", "all.json"}).cl.output(Output::Records), "");
}

TEST(CommandLineOptions, MistakesAreUsageErrorsNamingTheOptionAsTyped) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-j"}, "-j needs a number"},
      {{"a", "--jobs"}, "--jobs needs a number"},
      {{"-qj"}, "-j needs a number"},
      {{"-j0", "a"}, "-j needs a number from 1 to 256"},
      {{"--jobs=257", "a"}, "--jobs needs a number from 1 to 256"},
      {{"--repeat=0", "a"}, "--repeat needs a number from 1 to 1000"},
      {{"--max-pixels=0", "a"}, "--max-pixels needs a number of pixels from 1 on"},
      {{"--memory=4Q", "a"}, "--memory needs a size such as 4G or 512M (0: no limit)"},
      {{"--shard", "0/3", "a"}, "--shard needs K/N with 1 <= K <= N, e.g. 2/3"},
      {{"--measure=both", "a"}, "--measure takes bitmap or pixels"},
      {{"--group-by", "image", "a"}, "--group-by takes class or folder"},
      {{"--entropy=yes", "a"}, "--entropy takes no value"},
      {{"--quiet=no", "a"}, "--quiet takes no value"},
      {{"-p", "", "a"}, "-p: an empty list"},
      {{"--predictors=9-3", "a"}, "--predictors: no predictor range '9-3' (from 0 to 25)"},
      {{"-f", "rar", "a"}, "-f: no coder 'rar'"},
      {{"--residuals=", "a"}, "--residuals needs a folder"},
      {{"--plot", "-", "a"}, "--plot needs a file, not standard output"},
      {{"--html=-", "a"}, "--html needs a file, not standard output"},
      {{"--bogus", "a"}, "unknown option --bogus"},
      {{"-qx", "a"}, "unknown option -x"},
      {{"--per-image", "a"}, "--per-image goes with compare"},
      {{"--resume", "a"}, "--resume needs --records FILE or --json FILE"},
      {{}, "no PATH given"},
      {{"merge"}, "no PART.json given"},
      {{"merge", "a", "--entropy"}, "merge takes --csv, --json, --plot, --html, --group-by and -q"},
      {{"merge", "a", "++", "--entropy"},
       "merge takes --csv, --json, --plot, --html, --group-by and -q, not ++"},
      {{"compare", "a"}, "compare takes two runs' JSON files, A and B"},
      {{"compare", "a", "b", "-q"},
       "compare takes -p, --html, --markdown, --latex and --per-image"},
      {{"compare", "a", "-p", "0"}, "-p takes two rows, A's and B's: X,Y"},
  };
  for (const auto& [args, expected] : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const std::string problem = UsageProblem(args);
    EXPECT_EQ(problem.substr(0, expected.size()), expected) << problem;
  }
}

// The options a run records are the ones it ran with, in their long form: given again, they
// make the same command line.
TEST(CommandLineOptions, RecordedArgumentsAreTakenBackAsTheyAre) {
  const Parsed first =
      Parse({"-qj2", "-p", "0,s1ver", "-f", "zstd:3", "--codecs=png", "--entropy", "--measure",
             "pixels", "--json", "r.json", "--shard", "1/2", "--group-by=folder", "a"});
  ASSERT_EQ(first.status, -1);
  EXPECT_EQ(
      first.cl.arguments,
      (std::vector<std::string>{"--quiet", "--jobs=2", "--predictors=0,s1ver", "--coders=zstd:3",
                                "--codecs=png", "--entropy", "--measure=pixels", "--json=r.json",
                                "--shard=1/2", "--group-by=folder"}));
  std::vector<std::string> again = first.cl.arguments;
  again.push_back("a");
  const Parsed second = Parse(again);
  EXPECT_EQ(second.cl.arguments, first.cl.arguments);
  EXPECT_EQ(second.cl.options.predictors, first.cl.options.predictors);
  EXPECT_EQ(second.cl.outputs, first.cl.outputs);
  EXPECT_EQ(second.cl.jobs, 2u);
}

// The completion script, sourced in bash, completing the words of a line.
class Completion : public testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(scripts / "ravek-batch.bash") << BashCompletion();
    std::ofstream(dir / "run.json") << "{}";
    std::filesystem::create_directory(dir.path() / "runs");
  }

  // The candidates for the line cut into `words`, the last one being completed.
  std::vector<std::string> Complete(const std::vector<std::string>& words) {
    std::string array;
    for (const auto& w : words) array += " '" + w + "'";
    const std::string command = "cd '" + dir.path().string() + "' && source '" +
                                scripts.path().string() + "/ravek-batch.bash' && COMP_WORDS=(" +
                                array + ") && COMP_CWORD=" + std::to_string(words.size() - 1) +
                                " && _ravek_batch && printf '%s\\n' \"${COMPREPLY[@]}\"";
    FILE* pipe = ::popen(("bash --norc --noprofile -c " + Quote(command) + " 2>&1").c_str(), "r");
    std::string out;
    char block[4096];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;)
      out.append(block, got);
    EXPECT_EQ(::pclose(pipe), 0) << out;
    std::vector<std::string> candidates;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) candidates.push_back(line);
    std::sort(candidates.begin(), candidates.end());
    return candidates;
  }

  static std::string Quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  test::TempDir dir, scripts;
};

TEST_F(Completion, CompletesOptionsCommandsListsAndFiles) {
  using V = std::vector<std::string>;
  const std::pair<V, V> cases[] = {
      // Options, by command.
      {{"ravek-batch", "--pl"}, {"--plot"}},
      {{"ravek-batch", "merge", "x", "--la"}, {}},
      {{"ravek-batch", "compare", "--la"}, {"--latex"}},
      {{"ravek-batch", "merge", "--g"}, {"--group-by"}},
      // The commands, and names of files in the first place.
      {{"ravek-batch", "m"}, {"merge"}},
      {{"ravek-batch", "r"}, {"run.json", "runs"}},
      // A list's item after its comma; a predictor's name or number.
      {{"ravek-batch", "-p", "0,s1v"}, {"0,s1ver", "0,s1verA", "0,s1verB"}},
      {{"ravek-batch", "--predictors", "=", "p0"}, {"p0"}},
      {{"ravek-batch", "-f", "7z,zs"}, {"7z,zstd"}},
      {{"ravek-batch", "-qf", "7z,zs"}, {"7z,zstd"}},
      // A coder's level: bash cuts the word at ':', and readline replaces what follows it.
      {{"ravek-batch", "-f", "zstd", ":", "1"},
       {"1", "10", "11", "12", "13", "14", "15", "16", "17", "18", "19"}},
      {{"ravek-batch", "--codecs", "jx"}, {"jxl", "jxl-e9"}},
      // Files and folders where an option takes them, after "=" too.
      {{"ravek-batch", "--json", "r"}, {"run.json", "runs"}},
      {{"ravek-batch", "--csv", "=", "ru"}, {"run.json", "runs"}},
      {{"ravek-batch", "--residuals", "r"}, {"runs"}},
      {{"ravek-batch", "--measure", "p"}, {"pixels"}},
      {{"ravek-batch", "--group-by", "=", ""}, {"class", "folder"}},
      // A number completes to nothing; after "--" an option's look is a file's.
      {{"ravek-batch", "-j", ""}, {}},
      {{"ravek-batch", "--", "-"}, {}},
  };
  for (const auto& [words, expected] : cases) {
    std::string line;
    for (const auto& w : words) line += w + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(Complete(words), expected);
  }
}

}  // namespace
}  // namespace ravek::batch
