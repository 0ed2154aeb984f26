// SPDX-License-Identifier: MIT
// ravek-batch as a hostile or clumsy user meets it: outputs at odd names, damaged records and
// parts, libraries that crash or hang, signals, cut-short pictures, a full disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/support/batch_run.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::test {
namespace {

namespace fs = std::filesystem;

// Every output a user may name at a place that cannot take it: refused at once (a FIFO does not
// block, a device is not read), with nothing created, cut or written through a link.
TEST(LabTrust, OutputsAtPlacesThatCannotTakeThemAreRefusedBeforeAnything) {
  TempDir work, tmp;
  const std::string corpus = work / "corpus", out = work / "out";
  fs::create_directories(corpus);
  fs::create_directories(out + "/folder");
  WriteBytes(corpus + "/a.bmp", PatternBitmap24(6, 4, 1));
  WriteText(out + "/target", "keep");
  fs::create_symlink(out + "/target", out + "/link.json");
  ::mkfifo((out + "/fifo.json").c_str(), 0600);
  WriteText(out + "/old.json", "old report");
  WriteText(out + "/old.jsonl", "old records\n");
  WriteText(out + "/afile", "a file");
  struct Case {
    std::vector<std::string> args;
    std::string says;  // part of the one error line
  };
  const std::string a = corpus + "/a.bmp";
  const Case cases[] = {
      {{"--csv", out + "/link.json", a}, "is a symbolic link"},
      {{"--json", out + "/fifo.json", a}, "is not a regular file"},
      {{"--plot", out + "/fifo.json", a}, "is not a regular file"},
      {{"--records", "/dev/zero", a}, "is not a regular file"},
      {{"--csv", out + "/folder", a}, "is a folder"},
      {{"--json", a, a}, "names an input"},
      {{"--csv", corpus + "/../corpus/a.bmp", corpus}, "names an input"},
      {{"--csv", out + "/x.csv", "--json", out + "/x.csv", a}, "name the same file"},
      {{"--csv", "x.csv", "--json", "./x.csv", a}, "name the same file"},
      {{"--csv", "x.csv", "--records", out + "/x.csv", a}, "name the same file"},
      {{"--csv", "x.csv", "--plot", "folder/../x.csv", a}, "name the same file"},
      {{"--csv", out + "/old.json", "--json", out + "/old.json", a}, "name the same file"},
      {{"--residuals", out + "/pics", "--csv", out + "/pics/a.bmp.p0-p0.png", a},
       "names a residual picture"},
      {{"--json", out + "/new.json", "--residuals", out + "/afile", a}, "needs a folder"},
      {{"--json", out + "/old.json", "--residuals", corpus + "/pics", corpus},
       "inside the images' folder"},
      {{"--records", out + "/link.json", "--resume", a}, "is a symbolic link"},
  };
  const auto before = Snapshot(work.path());
  for (const auto& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    Launch launch;
    launch.tmp = tmp.path().string();
    launch.cwd = out;
    launch.killAfterMs = 10000;
    const Outcome o = RunBatch(c.args, launch);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.FirstErrorLine().find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(Snapshot(work.path()), before);
    EXPECT_TRUE(tmp.Entries().empty());
  }
}

// A records file or a part that is no regular file is never read: no hang, no memory without
// bound.
TEST(LabTrust, RecordsAndPartsAreReadOnlyFromRegularFiles) {
  TempDir corpus, tmp, out;
  WriteBytes(corpus / "a.bmp", PatternBitmap24(6, 4, 1));
  ::mkfifo((out / "fifo").c_str(), 0600);
  WriteText(out / "lines", std::string(3 << 20, 'x'));  // one line of 3 MiB
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{"--records", "/dev/zero", "--resume", corpus / "a.bmp"}, 2, "is not a regular file"},
      {{"--records", out / "fifo", "--resume", corpus / "a.bmp"}, 2, "is not a regular file"},
      {{"--records", out / "lines", "--resume", corpus / "a.bmp"}, 2, "longer than 1 MiB"},
      {{"merge", "/dev/zero"}, 1, "is not a regular file"},
      {{"merge", out / "fifo"}, 1, "is not a regular file"},
      {{"merge", out / "lines"}, 1, "not a JSON document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Launch launch;
    launch.tmp = tmp.path().string();
    launch.killAfterMs = 10000;
    const Outcome o = RunBatch(c.args, launch);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.FirstErrorLine().find(c.says), std::string::npos) << o.err;
  }
}

// A records file cut mid-line (a full disk, kill -9), or holding lines that are not sound
// records, is resumed all the same: bad lines are measured again, never trusted, and the
// result is that of one run.
TEST(LabTrust, ResumeMeasuresAgainWhatDamagedLinesHeld) {
  TempDir corpus, out, tmp;
  for (int i = 0; i < 3; ++i) {
    WriteBytes(corpus / ("img" + std::to_string(i) + ".bmp"), PatternBitmap24(30, 20, i));
  }
  const std::vector<std::string> lab = {"-q", "-p", "0,1", "-f", "zip,bzip2", "--entropy"};
  auto run = [&](const std::string& json, bool resume) {
    std::vector<std::string> args = lab;
    args.insert(args.end(), {"--json", json});
    if (resume) args.push_back("--resume");
    args.push_back(corpus.path().string());
    return RunBatch(args, tmp.path().string());
  };
  ASSERT_EQ(run(out / "one.json", false).status, 0);
  const std::string records = ReadText(out / "one.jsonl");
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = records.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(records.substr(at, nl - at));
  ASSERT_GE(lines.size(), 6u);

  // Lines whose figures are of the wrong type or range, a line that is not JSON, and a last
  // line cut short, twice over.
  auto damaged = [&](std::string line, const std::string& field, const std::string& value) {
    const auto at = line.find("\"" + field + "\":");
    const auto end = line.find_first_of(",}", at);
    return line.substr(0, at) + "\"" + field + "\":" + value + line.substr(end);
  };
  std::string kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (i == 0) line = damaged(line, "bytes", "null");
    if (i == 1) line = damaged(line, "bytes", "\"abc\"");
    if (i == 2) line = damaged(line, "bytes", "-7");
    if (i == 3) line = damaged(line, "bytes", "1e30");
    if (i == 4) line = damaged(line, "bpp", "\"x\"");
    if (i == 5) line = "{not json";
    kept += line + "\n";
  }
  kept += lines.back().substr(0, lines.back().size() / 2);  // cut mid-line
  WriteText(out / "run.jsonl", kept);
  const Outcome first = run(out / "run.json", true);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("not a sound record"), std::string::npos) << first.err;
  EXPECT_EQ(Figures(out / "run.json"), Figures(out / "one.json"));

  // Cut short again after the resumed run appended: the next resume still reads it.
  std::string again = ReadText(out / "run.jsonl");
  again.resize(again.size() - 40);
  WriteText(out / "run.jsonl", again);
  ASSERT_EQ(run(out / "run.json", true).status, 0);
  EXPECT_EQ(Figures(out / "run.json"), Figures(out / "one.json"));
  for (const auto& value : ReadJsonFile(out / "run.json")["records"].toArray()) {
    EXPECT_GE(value.toObject()["bytes"].toInteger(), 0);
  }
}

// Two runs on one records file: the second is refused and the first one's lines stay whole.
TEST(LabTrust, ASecondRunOnOneRecordsFileIsRefused) {
  TempDir corpus, out, tmp, bin;
  WriteBytes(corpus / "a.bmp", PatternBitmap24(6, 4, 1));
  Launch slow;
  slow.tmp = tmp.path().string();
  slow.pathPrefix = StandIn(bin, "sleep 2\nexec /usr/bin/7za \"$@\"");
  Outcome first;
  std::thread running([&] {
    first = RunBatch({"-p", "0,1", "--records", out / "r.jsonl", corpus / "a.bmp"}, slow);
  });
  ::usleep(700000);
  const Outcome second =
      RunBatch({"-p", "0", "--records", out / "r.jsonl", corpus / "a.bmp"}, tmp.path().string());
  running.join();
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find("in use by another run"), std::string::npos) << second.err;
  EXPECT_EQ(first.status, 0) << first.err;
  const std::string lines = ReadText(out / "r.jsonl");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_EQ(lines.find('\0'), std::string::npos);
}

// Parts merge only when they come from one split of one image list with the same options and
// version; anything else is refused with the reason, and nothing is written.
TEST(LabTrust, MergeRefusesPartsThatDoNotBelongTogether) {
  TempDir abcd, abc, out, tmp;
  for (const char* name : {"a", "b", "c", "d"}) {
    WriteBytes(abcd / (std::string(name) + ".bmp"), PatternBitmap24(5, 4, name[0]));
    if (name[0] != 'd')
      WriteBytes(abc / (std::string(name) + ".bmp"), PatternBitmap24(5, 4, name[0]));
  }
  auto part = [&](const TempDir& corpus, const std::string& shard, const std::string& json,
                  std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-q",      "-p",  "0",      "-f", "zip",
                                     "--shard", shard, "--json", json};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(corpus.path().string());
    ASSERT_EQ(RunBatch(args, tmp.path().string()).status, 0);
  };
  part(abcd, "1/2", out / "abcd1.json");
  part(abcd, "2/2", out / "abcd2.json");
  part(abc, "2/2", out / "abc2.json");
  part(abcd, "2/2", out / "xz2.json", {"-f", "xz"});
  part(abcd, "2/2", out / "p1.json", {"-p", "1"});
  // A part from another version: its run block says so.
  std::string other = ReadText(out / "abcd2.json");
  const auto at = other.find("\"ravek\":\"") + 9;
  other.replace(at, other.find('"', at) - at, "0.9");
  WriteText(out / "old2.json", other);
  // A part whose figure was edited by hand into nonsense.
  std::string edited = ReadText(out / "abcd2.json");
  const auto bytes = edited.find("\"bytes\":") + 8;
  edited.replace(bytes, edited.find(',', bytes) - bytes, "-7");
  WriteText(out / "edited2.json", edited);
  struct Case {
    std::string second;
    std::string says;
  };
  const Case cases[] = {
      {out / "abc2.json", "another image list"},
      {out / "xz2.json", "other predictors or coders"},
      {out / "p1.json", "other predictors or coders"},
      {out / "old2.json", "made by ravek 0.9"},
      {out / "abcd1.json", "given twice"},
      {out / "edited2.json", "\"bytes\" is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    const Outcome o = RunBatch({"merge", out / "abcd1.json", c.second, "--json", out / "all.json"},
                               tmp.path().string());
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.FirstErrorLine().find(c.says), std::string::npos) << o.err;
    EXPECT_FALSE(Exists(out / "all.json"));
  }
  const Outcome good =
      RunBatch({"merge", out / "abcd2.json", out / "abcd1.json", "--json", out / "all.json"},
               tmp.path().string());
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(ReadJsonFile(out / "all.json")["records"].toArray().size(), 4);
}

// Pictures of images that share a file name go to folders of their own; the pictures' folder
// may not be inside the corpus, where the next run would take them for images.
TEST(LabTrust, ResidualPicturesNeverShareANameOrLandInTheCorpus) {
  TempDir corpus, out, tmp;
  fs::create_directories(corpus / "x");
  fs::create_directories(corpus / "y");
  WriteBytes(corpus / "x/k.bmp", PatternBitmap24(5, 4, 1));
  WriteBytes(corpus / "y/k.bmp", PatternBitmap24(5, 4, 2));
  const Outcome o =
      RunBatch({"-q", "-p", "0,11", "--residuals", out / "pics", corpus.path().string()},
               tmp.path().string());
  ASSERT_EQ(o.status, 0) << o.err;
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(out / "pics")) {
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), out / "pics").string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"x/k.bmp.p0-p0.png", "x/k.bmp.p11-s1hor.png",
                                          "x/k.bmp.sheet.png", "y/k.bmp.p0-p0.png",
                                          "y/k.bmp.p11-s1hor.png", "y/k.bmp.sheet.png"}));
  EXPECT_NE(ReadText(out / "pics/x/k.bmp.p0-p0.png"), ReadText(out / "pics/y/k.bmp.p0-p0.png"));
}

// The libraries and 7za run in worker processes: one that crashes or hangs costs the record
// it was making, with the reason, and the run goes on with a fresh worker.
TEST(LabTrust, AStepThatCrashesOrHangsCostsOneRecord) {
  struct Case {
    std::string what;
    std::string standIn;  // what 7za does on the run's first call (the later ones are real)
    std::vector<std::string> extra;
    std::string reason;
  };
  const Case cases[] = {
      // SIGILL, as a library's failed assertion raises it (and no sanitizer catches).
      {"crash", "kill -ILL $PPID", {}, "7z: crashed (killed by signal 4 (SIGILL))"},
      {"hang", "exec sleep 60", {"--timeout", "2"}, "7z: stopped after the time limit of 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir corpus, out, tmp, bin;
    WriteBytes(corpus / "a.bmp", PatternBitmap24(8, 6, 1));
    WriteBytes(corpus / "b.bmp", PatternBitmap24(8, 6, 2));
    const std::string calls = bin / "calls";
    Launch launch;
    launch.tmp = tmp.path().string();
    launch.killAfterMs = 20000;
    launch.pathPrefix = StandIn(bin, "if [ ! -e '" + calls + "' ]; then : > '" + calls + "'; " +
                                         c.standIn + "; fi\nexec /usr/bin/7za \"$@\"");
    std::vector<std::string> args = {"-j",       "1",        "-p",  "0,1",   "-f",
                                     "7z,bzip2", "--codecs", "png", "--csv", out / "r.csv"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(corpus.path().string());
    const Outcome o = RunBatch(args, launch);
    EXPECT_EQ(o.status, 1) << o.err;
    const auto csv = ReadCsv(out / "r.csv");
    ASSERT_EQ(csv.size(), 1u + 2 * (2 + 2 + 1));
    int failed = 0;
    for (std::size_t i = 1; i < csv.size(); ++i) {
      if (Cell(csv, i, "status") == "failed") {
        ++failed;
        EXPECT_EQ(csv[i].back(), c.reason);
        EXPECT_EQ(Cell(csv, i, "coder") + "/" + Cell(csv, i, "predictor"), "7z/0");
      } else {
        EXPECT_EQ(Cell(csv, i, "status"), "measured") << Cell(csv, i, "coder");
      }
    }
    EXPECT_EQ(failed, 1);
    EXPECT_TRUE(tmp.Entries().empty());
  }
}

// Degenerate pictures through every image codec: a figure or a failed record each, and the
// run ends with its reports whatever a library does.
TEST(LabTrust, DegeneratePicturesThroughEveryCodecNeverEndTheRun) {
  TempDir corpus, out, tmp;
  const std::uint8_t colours[7][3] = {{0, 0, 0},   {255, 255, 255}, {255, 0, 0},  {0, 255, 0},
                                      {0, 0, 255}, {128, 128, 128}, {31, 177, 92}};
  for (int i = 0; i < 7; ++i) {
    Bytes pixel = {colours[i][2], colours[i][1], colours[i][0], 0};
    WriteBytes(corpus / ("one" + std::to_string(i) + ".bmp"), Bitmap(1, 1, 24, pixel));
  }
  WriteBytes(corpus / "uniform.bmp", Bitmap(2, 2, 24, Bytes(16, 90)));
  Bytes noise(256 * 256 * 3);
  std::uint32_t state = 9;
  for (auto& b : noise) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
  WriteBytes(corpus / "noise.bmp", Bitmap(256, 256, 24, noise));
  WriteBytes(corpus / "wide.bmp", Bitmap(65535, 1, 24, Bytes(65535 * 3 + 3, 7)));
  std::string codecs;
  for (const char* name : {"png", "jpegls", "webp", "jxl", "jxl-e9", "j2k"}) {
    codecs += (codecs.empty() ? "" : ",") + std::string(name);
  }
  Launch launch;
  launch.tmp = tmp.path().string();
  launch.killAfterMs = 300000;
  const Outcome o = RunBatch({"-q", "-p", "0", "-f", "zip", "--codecs", codecs, "--timeout", "120",
                              "--json", out / "r.json", corpus.path().string()},
                             launch);
  EXPECT_TRUE(o.status == 0 || o.status == 1) << o.err;
  const QJsonArray records = ReadJsonFile(out / "r.json")["records"].toArray();
  ASSERT_EQ(records.size(), 10 * (1 + 6));
  for (const auto& value : records) {
    const QJsonObject r = value.toObject();
    SCOPED_TRACE((r["image"].toString() + " " + r["coder"].toString()).toStdString());
    const QString status = r["status"].toString();
    if (status == "measured") {
      EXPECT_GT(r["bytes"].toInteger(), 0);
    } else {
      EXPECT_FALSE(r["reason"].toString().isEmpty());
    }
  }
  EXPECT_TRUE(tmp.Entries().empty());
}

// SIGINT, SIGTERM, SIGHUP and every other signal that ends a program from outside (SIGUSR1,
// SIGALRM, ...) end a run within a second, even while a codec is busy in a worker: the
// workers go with everything they started, no private folder stays.
TEST(LabTrust, SignalsEndTheRunAtOnceWhateverRuns) {
  TempDir corpus, tmp;
  Bytes noise(1500 * 1500 * 3);
  std::uint32_t state = 5;
  for (auto& b : noise) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
  WriteBytes(corpus / "noise.bmp", Bitmap(1500, 1500, 24, noise));
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGRTMIN + 2}) {
    SCOPED_TRACE(sig);
    Launch launch;
    launch.tmp = tmp.path().string();
    launch.signal = sig;
    launch.signalAfterMs = 1500;  // inside WebP's encoder, which needs far longer
    const Outcome o =
        RunBatch({"-q", "-f", "xz", "-p", "0", "--codecs", "webp", corpus / "noise.bmp"}, launch);
    EXPECT_EQ(o.status, 128 + sig) << o.err;
    EXPECT_LT(o.secondsAfterSignal, 2.0);
    EXPECT_TRUE(tmp.Entries().empty());
  }
}

// A scheduler ends a job (Slurm's scancel and time limit, systemd's stop) by signalling every
// process of it, in an order of its own: a worker, or the 7za it started, may die of the run's
// stop before the run hears of it. That is no failure. The same signals with the run going on
// are still the failure of the step they cut short.
TEST(LabTrust, AStopThatReachesTheWorkersFirstLeavesNoFailedRecord) {
  struct Case {
    std::string what;
    bool signalRun;  // the run too, 100 ms after its workers and their children
    int status;
    int failed;  // failed records in the records file
  };
  const Case cases[] = {{"every process, the run last", true, 128 + SIGTERM, 0},
                        {"the worker and its 7za alone", false, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir corpus, out, tmp, bin;
    WriteBytes(corpus / "a.bmp", PatternBitmap24(8, 6, 1));
    const std::string calls = bin / "calls";
    Launch launch;
    launch.tmp = tmp.path().string();
    launch.killAfterMs = 20000;
    launch.pathPrefix = StandIn(bin, "if [ ! -e '" + calls + "' ]; then : > '" + calls +
                                         "'; exec sleep 60; fi\nexec /usr/bin/7za \"$@\"");
    launch.signalAfterMs = 0;
    launch.during = [&](pid_t run) {
      for (int i = 0; i < 2000 && !fs::exists(calls); ++i) ::usleep(5000);
      ::usleep(50000);  // the stand-in is sleep now
      for (const pid_t pid : Descendants(run)) ::kill(pid, SIGTERM);
      if (!c.signalRun) return;
      ::usleep(100000);
      ::kill(run, SIGTERM);
    };
    const Outcome o = RunBatch({"-q", "-j", "1", "-p", "0", "-f", "7z", "--records",
                                out / "r.jsonl", corpus.path().string()},
                               launch);
    EXPECT_EQ(o.status, c.status) << o.err;
    int failed = 0;
    std::ifstream records(out / "r.jsonl");
    for (std::string line; std::getline(records, line);) {
      const QJsonObject r = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
      if (r["status"].toString() != "failed") continue;
      ++failed;
      EXPECT_NE(r["reason"].toString().indexOf("signal 15 (SIGTERM)"), -1)
          << r["reason"].toString().toStdString();
    }
    EXPECT_EQ(failed, c.failed);
    if (c.signalRun) {
      EXPECT_LT(o.secondsAfterSignal, 2.0);
    }
    EXPECT_TRUE(tmp.Entries().empty());
  }
}

// A bitmap cut short is measured as the window takes it, but its figures count only the
// pixels it holds, and its record says so; one with no whole row is a failed record.
TEST(LabTrust, CutShortBitmapsCountOnlyThePixelsPresent) {
  TempDir corpus, out, tmp;
  Bytes cut = PatternBitmap24(8, 10, 3);
  cut.resize(54 + 3 * 24 + 5);  // three whole rows and part of a fourth
  WriteBytes(corpus / "cut.bmp", cut);
  Bytes header = BmpHeader(16384, 16384, 24, 154);
  header.resize(154, 1);
  WriteBytes(corpus / "huge.bmp", header);
  const Outcome o =
      RunBatch({"-q", "-p", "0", "-f", "zip,xz", "--json", out / "r.json", corpus.path().string()},
               tmp.path().string());
  EXPECT_EQ(o.status, 1) << o.err;
  const QJsonArray records = ReadJsonFile(out / "r.json")["records"].toArray();
  ASSERT_EQ(records.size(), 4);
  for (int i = 0; i < 2; ++i) {
    const QJsonObject r = records[i].toObject();
    EXPECT_EQ(r["status"].toString(), "measured");
    EXPECT_EQ(r["note"].toString(), "3 of 10 rows present");
    EXPECT_EQ(r["pixels"].toInteger(), 8 * 3);
    EXPECT_NEAR(r["bpp"].toDouble(), 8.0 * r["bytes"].toDouble() / 24, 1e-5);
  }
  for (int i = 2; i < 4; ++i) {
    const QJsonObject r = records[i].toObject();
    EXPECT_EQ(r["status"].toString(), "failed");
    EXPECT_NE(r["reason"].toString().indexOf("16384 x 16384 pixels is more than the limit"), -1)
        << r["reason"].toString().toStdString();
  }
  // Totals count the pixels present only.
  const QJsonArray totals = ReadJsonFile(out / "r.json")["totals"].toArray();
  ASSERT_FALSE(totals.isEmpty());
  EXPECT_EQ(totals[0].toObject()["pixels"].toInteger(), 24);
}

// A report is replaced whole or not at all: a write that fails (a full disk) leaves the report
// that was there, and says why.
TEST(LabTrust, AReportThatCannotBeWrittenLeavesTheOldOneWhole) {
  TempDir corpus, out, tmp;
  WriteBytes(corpus / "a.bmp", PatternBitmap24(4, 4, 1));
  WriteText(out / "r.json", "{\"an\": \"earlier report\"}\n");
  Launch full;
  full.tmp = tmp.path().string();
  full.fileSizeLimit = 700;  // the bitmap and the record fit; the report does not
  const Outcome o =
      RunBatch({"-q", "-p", "0", "-f", "xz", "--json", out / "r.json", corpus / "a.bmp"}, full);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("File too large"), std::string::npos) << o.err;
  EXPECT_EQ(ReadText(out / "r.json"), "{\"an\": \"earlier report\"}\n");
  EXPECT_EQ(out.Entries(), (std::vector<std::string>{"r.json", "r.jsonl"}));
}

// Names as files may have them: a spreadsheet formula stays text in the CSV, a terminal
// escape is shown, not sent; a name of 250 bytes is measured like any other.
TEST(LabTrust, OddNamesAreMeasuredAndShownSafely) {
  TempDir corpus, out, tmp;
  const std::string formula = "=HYPERLINK(1).bmp", escape = "ti\x1b[2Jtle.bmp";
  const std::string longName = std::string(246, 'n') + ".bmp";
  for (const auto& name : {formula, escape, longName})
    WriteBytes(corpus / name, PatternBitmap24(4, 4, 1));
  Launch launch;
  launch.tmp = tmp.path().string();
  launch.cwd = corpus.path().string();  // names as found: "=HYPERLINK(1).bmp"
  const Outcome o = RunBatch({"-p", "0", "-f", "7z,xz", "--csv", out / "r.csv", "."}, launch);
  EXPECT_EQ(o.status, 0) << o.err;
  // The table names an image only in a note or a failure line (terminal_table_test shows such
  // names escaped), and none of these has one: nothing of a name reaches the terminal raw.
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
  const std::string csv = ReadText(out / "r.csv");
  EXPECT_NE(csv.find("\n\"'" + formula + "\","), std::string::npos) << csv;
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 3 * 2);
  EXPECT_EQ(csv.find(",failed,"), std::string::npos) << csv;
}

}  // namespace
}  // namespace ravek::test
