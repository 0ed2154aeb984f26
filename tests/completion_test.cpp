// SPDX-License-Identifier: MIT
// The zsh and fish completions, run in their shells on a few lines, and ravek-batch(1) as the
// build makes it: its synopsis and its list of options name the options --help names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "batch/cli.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::batch {
namespace {

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What `command` prints, and whether it exited with 0.
std::pair<bool, std::string> Shell(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char block[4096];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;)
    out.append(block, got);
  return {::pclose(pipe) == 0, out};
}

bool Installed(const std::string& program) {
  return Shell("command -v " + program + " >/dev/null").first;
}

using Words = std::vector<std::string>;

// The lines each shell completes, and the words it should offer for the last word: as the word
// is typed after the last comma (or ':' for a level, or '=' of an option).
struct Case {
  std::string line;
  Words expected;
};
const Case kCases[] = {
    // Options, by command.
    {"ravek-batch --pl", {"--plot"}},
    {"ravek-batch compare --la", {"--latex"}},
    {"ravek-batch merge --g", {"--group-by"}},
    {"ravek-batch merge --la", {}},
    {"ravek-batch merge x --res", {}},
    // The commands in the first place, besides files.
    {"ravek-batch m", {"merge"}},
    {"ravek-batch r", {"run.json", "runs/"}},
    // Predictors by name and number, an item after the list's last comma, a bundled -p.
    {"ravek-batch -p me", {"med"}},
    {"ravek-batch -qp 0,s1v", {"s1ver", "s1verA", "s1verB"}},
    {"ravek-batch --predictors=p0", {"p0"}},
    {"ravek-batch compare -p 1,me", {"med"}},
    // Coders, codecs, and a level after ':'.
    {"ravek-batch -f 7z,zs", {"zstd"}},
    {"ravek-batch -f zstd:1",
     {"zstd:1", "zstd:10", "zstd:11", "zstd:12", "zstd:13", "zstd:14", "zstd:15", "zstd:16",
      "zstd:17", "zstd:18", "zstd:19"}},
    {"ravek-batch --codecs=jx", {"jxl", "jxl-e9"}},
    // Words, folders and files where an option takes them.
    {"ravek-batch --measure p", {"pixels"}},
    {"ravek-batch --group-by=", {"class", "folder"}},
    {"ravek-batch --residuals r", {"runs/"}},
    {"ravek-batch --json ru", {"run.json", "runs/"}},
    // A number completes to nothing; after bundled flags and a value, options go on; after "--"
    // every word is a PATH.
    {"ravek-batch -j ", {}},
    {"ravek-batch -qj2 --pl", {"--plot"}},
    {"ravek-batch -- --pl", {}},
};

// A folder with a file and a folder to complete, and the scripts.
class ShellCompletion : public testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir / "run.json") << "{}";
    std::filesystem::create_directory(dir.path() / "runs");
    std::ofstream(scripts / "_ravek-batch") << ZshCompletion();
    std::ofstream(scripts / "ravek-batch.fish") << FishCompletion();
  }

  // The candidates, sorted, with the part of the word before the item cut off.
  static Words Sorted(const std::string& out, const std::string& line) {
    std::string typed = line.substr(line.find_last_of(" =") + 1);
    typed.resize(typed.find_last_of(",=") == std::string::npos ? 0 : typed.find_last_of(",") + 1);
    Words words;
    std::istringstream lines(out);
    for (std::string word; std::getline(lines, word);) {
      word = word.substr(0, word.find('\t'));  // fish: its description
      if (word.rfind(typed, 0) == 0) word.erase(0, typed.size());
      if (const auto equals = word.find('=');
          word.rfind("--", 0) == 0 && equals != word.npos && line.find('=') != std::string::npos)
        word.erase(0, equals + 1);
      if (!word.empty()) words.push_back(word);
    }
    std::sort(words.begin(), words.end());
    return words;
  }

  test::TempDir dir, scripts;
};

TEST_F(ShellCompletion, ZshParsesAndCompletesOptionsListsAndFiles) {
  if (!Installed("zsh")) GTEST_SKIP() << "zsh is not installed";
  const auto [parses, problem] = Shell("zsh -n " + Quote(scripts / "_ravek-batch"));
  ASSERT_TRUE(parses) << problem;
  // One shell completes every line, each one's candidates after a line "<<line>>".
  std::string lines;
  for (const Case& c : kCases) {
    lines += " ";
    lines += Quote(c.line);
  }
  std::string command = "cd ";
  command += Quote(dir.path().string());
  command += " && timeout 60 zsh -f ";
  command += Quote(RAVEK_SOURCE_DIR "/tests/support/zsh_complete.zsh");
  command += " ";
  command += Quote(scripts.path().string());
  command += lines;
  const auto [ok, out] = Shell(command);
  ASSERT_TRUE(ok) << out;
  std::vector<std::string> outs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line == "<<line>>") {
      outs.emplace_back();
    } else if (!outs.empty()) {
      outs.back() += line + "\n";
    }
  }
  ASSERT_EQ(outs.size(), std::size(kCases)) << out;
  for (std::size_t i = 0; i < outs.size(); ++i) {
    SCOPED_TRACE(kCases[i].line);
    Words expected = kCases[i].expected;
    // zsh shows a folder without its slash, which it adds once the name is taken.
    for (auto& w : expected)
      if (w.back() == '/') w.pop_back();
    EXPECT_EQ(Sorted(outs[i], kCases[i].line), expected) << outs[i];
  }
}

TEST_F(ShellCompletion, FishParsesAndCompletesOptionsListsAndFiles) {
  if (!Installed("fish")) GTEST_SKIP() << "fish is not installed";
  const auto [parses, problem] = Shell("fish --no-execute " + Quote(scripts / "ravek-batch.fish"));
  ASSERT_TRUE(parses) << problem;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const auto [ok, out] =
        Shell("cd " + Quote(dir.path().string()) +
              " && fish --no-config -c 'source $argv[1]; complete -C $argv[2]' " +
              Quote(scripts / "ravek-batch.fish") + " " + Quote(c.line));
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(Sorted(out, c.line), c.expected) << out;
  }
}

// The names of options in `text`: "-p", "--predictors".
std::set<std::string> OptionNames(const std::string& text) {
  static const std::regex name(R"((^|[\s"\[])(--?[A-Za-z][A-Za-z0-9-]*))");
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it)
    names.insert((*it)[2]);
  return names;
}

// The names of each option a help lists, from its column of names.
std::vector<std::set<std::string>> HelpRows(const std::string& command) {
  std::vector<std::set<std::string>> rows;
  std::istringstream lines(HelpText(command));
  for (std::string line; std::getline(lines, line);) {
    // "  -p, --predictors=LIST   help", "      --csv=FILE   help".
    if (line.rfind("  -", 0) != 0 && line.rfind("      --", 0) != 0) continue;
    std::istringstream words(line);
    std::string word, column;
    words >> word;
    column = word;
    if (word.back() == ',' && words >> word) {
      column += " ";
      column += word;
    }
    for (auto& c : column)
      if (c == '=' || c == ',') c = ' ';
    rows.push_back(OptionNames(column));
  }
  return rows;
}

// ravek-batch(1)'s lines from the one starting with `from` to the next starting with `to`,
// with \- as -.
std::string PagePart(const std::string& from, const std::string& to) {
  std::ifstream in(RAVEK_BATCH_PAGE);
  EXPECT_TRUE(in) << RAVEK_BATCH_PAGE;
  std::string part;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    if (inside && line.rfind(to, 0) == 0) break;
    if (line.rfind(from, 0) == 0) inside = true;
    if (inside) part += line + "\n";
  }
  EXPECT_TRUE(inside) << from;
  return part;
}

TEST(ManualPage, OptionsAndSynopsesNameTheOptionsTheHelpNames) {
  // The list of options: each option of a run, in an item of its own (.TP).
  std::string items;
  std::istringstream list(PagePart(".SH OPTIONS", ".SH "));
  for (std::string line, previous; std::getline(list, line); previous = line)
    if (previous == ".TP") items += line + "\n";
  std::set<std::string> options;
  for (const auto& row : HelpRows("")) options.insert(row.begin(), row.end());
  EXPECT_EQ(OptionNames(items), options);

  // merge's and compare's synopsis: each option but --help and --version, by its short name
  // where it has one.
  for (const std::string command : {"merge", "compare"}) {
    SCOPED_TRACE(command);
    const std::string synopsis = PagePart(".B ravek-batch " + command, ".br");
    std::set<std::string> expected;
    for (const auto& row : HelpRows(command)) {
      if (row.count("--help") != 0 || row.count("--version") != 0) continue;
      // The short name sorts first: "-q" before "--quiet".
      expected.insert(*std::max_element(row.begin(), row.end()));
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(OptionNames(synopsis), expected);
  }
}

}  // namespace
}  // namespace ravek::batch
