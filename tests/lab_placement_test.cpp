// SPDX-License-Identifier: MIT
// Where ravek-batch writes: never over an input, never among the images, however the images
// and the folders are named; one image and one coder setting once whatever their spelling;
// standard output that cannot be written is a failure, the private folder gone all the same
// (the stop signals are among LabTrust's).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>

#include "tests/support/batch_run.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::test {
namespace {

namespace fs = std::filesystem;

// The coders of a CSV's rows, in order.
std::vector<std::string> CodersOf(const std::string& csvPath) {
  const auto csv = ReadCsv(csvPath);
  std::vector<std::string> coders;
  for (std::size_t row = 1; row < csv.size(); ++row) coders.push_back(Cell(csv, row, "coder"));
  return coders;
}

// A shell command's exit status (ravek-batch's, through "exit ${PIPESTATUS[0]}").
int Shell(const std::string& command) {
  const int status = std::system(("bash -c '" + command + "'").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every output option against every way of naming the images and their folder: refused before
// anything is written, with the folder byte for byte as it was. The user's files beside the
// image have the names the run's outputs would take.
TEST(LabPlacement, NoOutputGoesAmongTheImagesHoweverTheyAreNamed) {
  TempDir work, tmp;
  const std::string pics = work / "pics";
  fs::create_directories(pics);
  fs::create_directories(work / "out");
  fs::create_directories(work / "other/pics");
  WriteBytes(pics + "/c.bmp", PatternBitmap8(6, 4, 1));
  WriteBytes(work / "other/pics/d.bmp", PatternBitmap8(6, 4, 2));
  WriteBytes(pics + "/c.bmp.p0-p0.png", {'u', 's', 'e', 'r'});  // an image name: an input too
  WriteBytes(pics + "/c.bmp.p0-p0.header", {'h'});
  WriteBytes(pics + "/c.bmp.p0-p0.1", {'1'});
  fs::create_directory_symlink("pics", work / "link");
  fs::create_directory_symlink("../pics", work / "out/pics");  // a link inside an output folder
  const std::string absolute = work.path().string();

  struct Naming {
    std::string how;
    std::vector<std::string> inputs;
    std::string folder;  // where the folder options point; reports go into it
  };
  const Naming namings[] = {
      {"a file", {"pics/c.bmp"}, "pics"},
      {"the folder", {"pics"}, "pics"},
      {"a glob's list", {"pics/c.bmp", "pics/c.bmp.p0-p0.png"}, "pics"},
      {"./", {"./pics/c.bmp"}, "./pics"},
      {"$PWD/", {absolute + "/pics/c.bmp"}, "pics"},
      {"$PWD/ for the output", {"pics/c.bmp"}, absolute + "/pics"},
      {"a trailing slash", {"pics/"}, "pics/"},
      {"a linked folder", {"link/c.bmp"}, "pics"},
      {"a linked folder given", {"link"}, "pics/"},
      {"the output through a link", {"pics/c.bmp"}, "link/sub"},
      {"an output's subfolder linked into the images", {"pics/c.bmp", "other/pics/d.bmp"}, "out"},
  };
  struct Option {
    std::string name;
    std::string file;  // "" for a folder option
  };
  const Option options[] = {{"--residuals", ""},  {"--keep-streams", ""}, {"--csv", "r.csv"},
                            {"--json", "r.json"}, {"--plot", "p.svg"},    {"--records", "r.jsonl"}};
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  std::vector<Case> cases;
  for (const auto& option : options) {
    for (const auto& naming : namings) {
      // A report is a file: "out" holds the link, not the report, and so is no case for one.
      if (!option.file.empty() && naming.folder == "out") continue;
      std::vector<std::string> args = {
          option.name, option.file.empty() ? naming.folder : naming.folder + "/" + option.file};
      args.insert(args.end(), naming.inputs.begin(), naming.inputs.end());
      cases.push_back({args, "inside the images' folder"});
    }
    if (!option.file.empty()) {
      // An input at the output's name, however both are spelled.
      cases.push_back({{option.name, "./pics/c.bmp.p0-p0.png", "pics"}, "names an input"});
      cases.push_back({{option.name, "link/c.bmp", absolute + "/pics/c.bmp"}, "names an input"});
    }
  }
  // Linked output folders are refused with or without the slash.
  for (const std::string option : {"--residuals", "--keep-streams"}) {
    for (const std::string name : {"link", "link/"})
      cases.push_back({{option, name, "other/pics/d.bmp"}, "needs a folder: a symbolic link"});
  }
  cases.push_back({{"--csv", "-", "--json", "-", "pics/c.bmp"}, "both name standard output"});

  const auto before = Snapshot(work.path());
  for (const auto& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> args = {"-q", "-p", "0", "-f", "xz:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Launch launch;
    launch.tmp = tmp.path().string();
    launch.cwd = work.path().string();
    launch.killAfterMs = 10000;
    const Outcome o = RunBatch(args, launch);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.FirstErrorLine().find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(Snapshot(work.path()), before);
    EXPECT_TRUE(tmp.Entries().empty());
  }

  // Beside the images, not among them, the same run goes ahead.
  Launch launch;
  launch.tmp = tmp.path().string();
  launch.cwd = work.path().string();
  const Outcome o = RunBatch({"-q", "-p", "0", "-f", "xz:0", "--residuals", "res/", "--csv",
                              "r.csv", "--keep-streams", "kept", "pics/c.bmp"},
                             launch);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(Exists(work / "res/c.bmp.p0-p0.png"));
  EXPECT_TRUE(Exists(work / "kept/c.bmp.p0-p0.1"));
  EXPECT_EQ(ReadText(pics + "/c.bmp.p0-p0.png"), "user");
}

// One file named three ways is one image: one record per coder and predictor, one set of
// pictures, under the first name.
TEST(LabPlacement, OneImageUnderThreeSpellingsIsMeasuredOnce) {
  TempDir work, tmp;
  fs::create_directories(work / "a");
  WriteBytes(work / "a/x.bmp", PatternBitmap24(6, 4, 1));
  fs::create_directory_symlink("a", work / "link");
  Launch launch;
  launch.tmp = tmp.path().string();
  launch.cwd = work.path().string();
  const Outcome o = RunBatch({"-q", "-p", "0,1", "-f", "xz:0", "--csv", "r.csv", "--residuals",
                              "res", "a/x.bmp", work / "a/x.bmp", "link/x.bmp", "a/"},
                             launch);
  ASSERT_EQ(o.status, 0) << o.err;
  const auto csv = ReadCsv(work / "r.csv");
  ASSERT_EQ(csv.size(), 1u + 2);
  EXPECT_EQ(Cell(csv, 1, "image"), "a/x.bmp");
  std::set<std::string> pictures;
  for (const auto& e : fs::recursive_directory_iterator(work / "res"))
    pictures.insert(fs::relative(e.path(), work / "res").string());
  EXPECT_EQ(pictures,
            (std::set<std::string>{"x.bmp.p0-p0.png", "x.bmp.p1-p1hor.png", "x.bmp.sheet.png"}));
}

// A coder setting is measured once, under the first spelling given; "zstd:03" is "zstd:3".
TEST(LabPlacement, OneCoderSettingUnderTwoSpellingsIsMeasuredOnce) {
  TempDir corpus, out, tmp;
  WriteBytes(corpus / "a.bmp", PatternBitmap24(6, 4, 1));
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"zstd:3,zstd:03", {"zstd:3"}},       {"zstd:03,zstd:3", {"zstd:3"}},
      {"zstd,zstd:19", {"zstd"}},           {"zstd:19,zstd", {"zstd:19"}},
      {"xz:9e,xz,xz:9", {"xz:9e", "xz:9"}},
  };
  for (const auto& [list, coders] : cases) {
    SCOPED_TRACE(list);
    const Outcome o =
        RunBatch({"-q", "-p", "0", "-f", list, "--csv", out / "r.csv", corpus / "a.bmp"},
                 tmp.path().string());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(CodersOf(out / "r.csv"), coders);
  }
}

// Standard output that cannot take what the run writes (a full disk, a pipe nobody reads, a
// closed descriptor) fails the run with a message, and the private folder goes all the same.
TEST(LabPlacement, StandardOutputThatCannotBeWrittenIsAFailure) {
  TempDir corpus, tmp, logs;
  WriteBytes(corpus / "a.bmp", PatternBitmap24(6, 4, 1));
  const std::string run = "TMPDIR=" + tmp.path().string() + " " + RAVEK_BATCH_BINARY +
                          " -p 0 -f xz:0 " + corpus / "a.bmp";
  const std::string err = logs / "err";
  struct Case {
    std::string options, output, says;
  };
  const Case cases[] = {
      {"", ">/dev/full", "No space left on device"},
      {"--csv - -q", ">/dev/full", "No space left on device"},
      {"", "| true", "Broken pipe"},
      {"", ">&-", "Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options + " " + c.output);
    EXPECT_EQ(
        Shell(run + " " + c.options + " 2>" + err + " " + c.output + "; exit ${PIPESTATUS[0]}"), 1);
    EXPECT_NE(ReadText(err).find("ravek-batch: standard output: cannot write: " + c.says),
              std::string::npos)
        << ReadText(err);
    EXPECT_TRUE(tmp.Entries().empty());
  }
  EXPECT_EQ(Shell(std::string(RAVEK_BATCH_BINARY) + " --list >/dev/full 2>/dev/null"), 1);
}

// 7za puts the archive's name in place of a '*' in its -o folder: the extraction stays in the
// private folder whatever TMPDIR's name holds.
TEST(LabPlacement, AWildcardInTheTemporaryFolderKeepsTheExtractionInside) {
  TempDir corpus, outer;
  WriteBytes(corpus / "a.bmp", PatternBitmap24(6, 4, 1));
  const std::string tmp = outer / "t*p";
  fs::create_directories(tmp);
  const Outcome o = RunBatch({"-q", "-p", "0", "-f", "7z,zip", corpus / "a.bmp"}, tmp);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(outer.Entries(), std::vector<std::string>{"t*p"});
  EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
}  // namespace ravek::test
