// SPDX-License-Identifier: MIT
// ravek-batch: the window's numbers, folder search, the exit status, the files it writes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QXmlStreamReader>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "archive/archiver.hpp"
#include "batch/cli.hpp"
#include "batch/measure.hpp"
#include "batch/report.hpp"
#include "engine/predictors.hpp"
#include "tests/support/batch_run.hpp"
#include "tests/support/child.hpp"
#include "tests/support/modal_answerer.hpp"
#include "tests/support/test_support.hpp"
#include "ui/form1.hpp"

namespace ravek::batch {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Figures;
using test::Launch;
using test::Outcome;
using test::ReadCsv;
using test::RunBatch;
using test::StandIn;

// Takes the numbers from the window's own list, in its order, so that the records measured with
// these options can be strung together and compared with the window's memo as text. With a single
// coder there is one record for each predictor. Fields not set here keep the defaults of Options.
Options AllPredictors(const std::string& tempRoot, const std::string& coderName) {
  Options options;
  for (const Predictor& p : ui::WindowPredictors()) options.predictors.push_back(p.number);
  options.coders.push_back(coders::CoderByName(coderName));
  options.tempRoot = tempRoot;
  return options;
}

// One image measured in this process, its records ranked.
struct Collector : Observer {
  // In the order in which Done was called. KilobyteFiguresEqualTheWindowsSweep joins the figures
  // in this order, so sorting them here would change the text it compares.
  std::vector<Record> records;
  // Kept apart from the records, and Measure does not hand them back: a test that wants these
  // texts has to use a Collector of its own.
  std::vector<std::string> problems;
  void Step(const Slot&) override {}
  void Done(const Record& r) override { records.push_back(r); }
  void Problem(const std::string& text) override { problems.push_back(text); }
};

std::vector<Record> Measure(const std::string& path, const Options& options,
                            const std::string& pictures = {}) {
  Collector c;
  // The collector is filled during this call, and RankAll takes the whole set of records, so the
  // ranking has to wait until the measurement has returned.
  MeasureImage({path, {}, pictures, {}, {}}, options, c);
  RankAll(c.records);
  return c.records;
}

// The memo of the window's sweep over `image` with the zip format, right after start-up.
std::string WindowSweep(const std::string& image) {
  auto state = std::make_unique<WorkingState>();
  ArchiverSettings settings;
  ArchivePacker packer{settings};
  // Built from the state, the settings and the packer above, so it is declared after them: locals
  // are destroyed in reverse order, and the form goes before what it was given.
  ui::TForm1 form{*state, settings, packer};
  // Has to exist before the click. QTest::mouseClick delivers the event synchronously, so whatever
  // the button's handler opens appears while the call below has not yet returned.
  test::ModalAnswerer answerer;
  form.RadioGroup1.SetItemIndex(ui::SweepItem());
  // Item 1 is the zip format. The batch side of the comparison asks for "zip" by name, so a change
  // in the order of the formats has to be followed here, or the two sides would measure different
  // archives.
  form.RadioGroup2.SetItemIndex(1);
  form.FileNameEdit1.setText(QString::fromStdString(image));
  QTest::mouseClick(&form.Button1, Qt::LeftButton);
  // Read straight after the click, with no waiting in between, so the sweep has to be finished by
  // the time mouseClick returns.
  return form.MemoSize.toPlainText().toStdString();
}

// With zip: a 7z archive compresses its header, which holds the side files' times, so its
// size varies by a few bytes from run to run, in the window as here; a zip's does not.
TEST(Batch, KilobyteFiguresEqualTheWindowsSweep) {
  // One 24-bit and one 8-bit image, since the two depths do not take the same predictors. These
  // are generated, so the test has something to compare even where the suite below is not
  // installed.
  std::vector<std::pair<std::string, Bytes>> images = {
      {"photo24.bmp", test::PatternBitmap24(61, 37, 5)},
      {"pal8.bmp", test::PatternBitmap8(45, 30, 8)}};
  const std::string suite = test::BmpSuiteDir();
  // The suite's pictures are an addition: without its folder the loop runs on the two generated
  // images alone and the test still counts.
  if (!suite.empty()) {
    images.emplace_back("rgb24.bmp", test::ReadBytes(suite + "/g/rgb24.bmp"));
    images.emplace_back("pal8w126.bmp", test::ReadBytes(suite + "/g/pal8w126.bmp"));
  }
  for (const auto& [name, bytes] : images) {
    SCOPED_TRACE(name);
    // The window leaves its side files and the archive next to the image, so it gets a copy in a
    // folder of its own. Otherwise the check that batchDir holds nothing but the image could not
    // hold.
    test::TempDir windowDir, batchDir, temp;
    test::WriteBytes(windowDir / name, bytes);
    test::WriteBytes(batchDir / name, bytes);
    const std::string memo = WindowSweep(windowDir / name);
    const auto records = Measure(batchDir / name, AllPredictors(temp.path().string(), "zip"));
    std::string fromBatch;
    for (const auto& r : records) {
      // Predictors that do not apply to the image have a record too, but no figure, and the memo
      // has no entry for them either. Without this test the value of an empty `kilobytes` would be
      // read.
      if (r.status == Status::Measured) {
        // Spelled exactly as SizeLogEntry spells it, blanks included: predictor 7 with 2 KB adds
        // "7: 2 ; ". The comparison is one of whole strings, so the final separator counts as
        // well.
        fromBatch +=
            std::to_string(r.predictor.value()) + ": " + std::to_string(*r.kilobytes) + " ; ";
      }
    }
    EXPECT_EQ(fromBatch, memo);
    // Counts all records, not just the measured ones: a predictor that does not apply to the 8-bit
    // image must still be reported, not dropped.
    EXPECT_EQ(records.size(), 20u);
    EXPECT_EQ(batchDir.Entries(), std::vector<std::string>{name});  // nothing next to the input
    EXPECT_TRUE(temp.Entries().empty());                            // nothing left behind
  }
}

TEST(Batch, FolderSearchTakesPictureNamesAndSortsThemAll) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "sub" / "deeper");
  // A folder with a picture's name: the expected list has neither the folder nor the file inside
  // it, as "inside" has no picture name of its own.
  fs::create_directories(dir.path() / "x.bmp");
  for (const char* name : {"a.bmp", "sub/B.BMP", "sub/deeper/c.Bmp", "c.txt", "d.bmp.txt",
                           "x.bmp/inside", "e.bmp ", "f.PNG", "g.tiff", "h.pgm", "i.jpg"}) {
    // One byte is no picture in any format, yet these files are expected in the result: the search
    // goes by the name and leaves the content to the measuring.
    test::WriteBytes(dir / name, {1});
  }
  std::vector<SearchProblem> missing;
  // "sub" is given by itself and again through its parent, so B.BMP and c.Bmp can be reached twice
  // but must be listed once. c.txt is named outright and taken, while d.bmp.txt, "e.bmp " with its
  // trailing blank and i.jpg are met only in the walk and left out.
  const auto found = FindImages({dir / "sub", dir.path().string(), dir / "c.txt", dir / "nope"},
                                nullptr, &missing);
  // Files given by name are taken whatever their name; each picture once, all sorted.
  EXPECT_EQ(found,
            (std::vector<std::string>{dir / "a.bmp", dir / "c.txt", dir / "f.PNG", dir / "g.tiff",
                                      dir / "h.pgm", dir / "sub/B.BMP", dir / "sub/deeper/c.Bmp"}));
  // The path that does not exist comes back through the third argument and does not stop the
  // search: the other paths still give their images.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].path, dir / "nope");
}

TEST(Batch, PredictorListsTakeNumbersRangesAndNames) {
  // Single numbers, ranges with both ends included, and names may be mixed, and a predictor
  // mentioned twice counts once: "0,10-12,s1ver" makes five mentions but four entries, as s1ver is
  // already among them. "19-19" is a range of one.
  const std::pair<const char*, std::vector<unsigned>> good[] = {
      {"0", {0}}, {"0,10-12,s1ver", {0, 10, 11, 12}}, {"p1hor,1,3-3", {1, 3}}, {"19-19", {19}}};
  for (const auto& [text, expected] : good) {
    std::vector<unsigned> predictors;
    // An empty text means success; otherwise the return value is the complaint. Hence the check
    // for "" here and for anything but "" in the loop below.
    EXPECT_EQ(ParsePredictors(text, predictors), "") << text;
    EXPECT_EQ(predictors, expected) << text;
  }
  // Numbers start at 0, so the count of predictors is the first number that is none. Taking it
  // from the table keeps the case right when predictors are added.
  const std::string pastTheLast = std::to_string(Predictors().size());
  // In turn: nothing at all, a number past the end, a range running backwards, an empty entry
  // between commas, an unknown name, a range without its start, one without its end, and plain
  // text.
  for (const std::string& bad :
       {std::string(), pastTheLast, std::string("3-1"), std::string("0,,1"), std::string("p9"),
        std::string("-1"), std::string("1-"), std::string("x")}) {
    std::vector<unsigned> predictors;
    EXPECT_NE(ParsePredictors(bad, predictors), "") << bad;
  }
}

// A run confined to fewer cores than the machine has (taskset, a cpuset) starts one worker
// per core it may use, not per core of the machine.
TEST(Batch, DefaultJobsAreTheCoresTheRunMayUse) {
  // The mask is saved first, since the test narrows it for its own process and has to put it back.
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  // The first core this process may use need not be core 0: under taskset or in a container the
  // mask can begin higher, and asking for a core outside it would make sched_setaffinity fail.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // Arrays and not string literals, because argv is an array of pointers to writable characters.
  // The closing nullptr is not counted in the 2 passed below, as in main.
  char name[] = "ravek-batch", path[] = "a.bmp";
  char* argv[] = {name, path, nullptr};
  CommandLine cl;
  // Parsed while the mask holds one core. The old mask is put back before any expectation is
  // looked at, so that later tests and the programs they start are not confined to it.
  const int status = ParseCommandLine(2, argv, cl);
  ::sched_setaffinity(0, sizeof all, &all);
  // No exit status but the sign that the run may go on; command lines that end the program at once
  // give 0 or 2.
  EXPECT_EQ(status, -1);
  EXPECT_EQ(cl.jobs, 1u);
}

TEST(Batch, CorpusRunWritesAgreeingCsvJsonAndPlot) {
  test::TempDir corpus, out, tmp;
  test::WriteBytes(corpus / "a.bmp", test::PatternBitmap24(20, 10, 1));
  fs::create_directory(corpus.path() / "more");
  test::WriteBytes(corpus / "more/b,\"q\".bmp", test::PatternBitmap8(16, 8, 2));
  // Four pixels of 4 bytes make the 16 bytes of its single row. Its rows count in the sum of
  // measured ones further down, with all three predictors.
  test::WriteBytes(corpus / "more/c.bmp", test::Bitmap(4, 1, 32, Bytes(16, 1)));  // skipped
  // Taken before the run, to show afterwards that the run added nothing to the input folder and
  // removed nothing from it.
  const auto before = corpus.Entries();
  const Outcome o =
      RunBatch({"-j", "2", "-p", "0,5,14", "-f", "7z,zip", "--csv", out / "r.csv", "--json",
                out / "r.json", "--plot", out / "p.svg", corpus.path().string()},
               tmp.path().string());
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(corpus.Entries(), before);
  EXPECT_TRUE(tmp.Entries().empty());
  EXPECT_NE(o.out.find("Totals"), std::string::npos);

  const auto csv = ReadCsv(out / "r.csv");
  // 1 + 3 * 3 * 2 = 19 rows: the heading, then three images with three predictors and two coders
  // each. Combinations that cannot be measured have their row as well. An ASSERT, because the rows
  // are indexed below.
  ASSERT_EQ(csv.size(), 1u + 3 * 3 * 2);  // header, then image x predictor x coder
  // The documented fields, in the documented order.
  const std::vector<std::string> columns = {"image",
                                            "image_bytes",
                                            "hash",
                                            "width",
                                            "height",
                                            "pixels",
                                            "note",
                                            "class",
                                            "mode",
                                            "folder",
                                            "header_bytes",
                                            "palette_bytes",
                                            "padding_bytes",
                                            "coder",
                                            "kind",
                                            "settings",
                                            "version",
                                            "ravek",
                                            "predictor",
                                            "name",
                                            "formula",
                                            "status",
                                            "bytes",
                                            "kb",
                                            "bpp",
                                            "ideal_bytes",
                                            "ratio_to_p0",
                                            "header_coded",
                                            "plane1_coded",
                                            "plane2_coded",
                                            "plane3_coded",
                                            "best",
                                            "repeats",
                                            "input_bytes",
                                            "convert_s",
                                            "convert_cpu_s",
                                            "encode_s",
                                            "encode_min_s",
                                            "encode_max_s",
                                            "encode_spread",
                                            "encode_cpu_s",
                                            "encode_cpu_min_s",
                                            "encode_cpu_max_s",
                                            "encode_cpu_spread",
                                            "encode_mb_s",
                                            "decode_s",
                                            "decode_min_s",
                                            "decode_max_s",
                                            "decode_spread",
                                            "decode_cpu_s",
                                            "decode_cpu_min_s",
                                            "decode_cpu_max_s",
                                            "decode_cpu_spread",
                                            "decode_mb_s",
                                            "reason"};
  // Has to hold before anything else is read: the lookup below finds a cell by the position of its
  // name in `columns`, which is the right cell only while the heading is the same list.
  ASSERT_EQ(csv[0], columns);
  // The cell of a row under a column's name. The name must be one of `columns`: for an unknown one
  // std::find gives the end, and the index would lie past the row's last cell.
  auto at = [&](const std::vector<std::string>& row, const char* column) {
    return row[static_cast<std::size_t>(std::find(columns.begin(), columns.end(), column) -
                                        columns.begin())];
  };
  QFile jsonFile(QString::fromStdString(out / "r.json"));
  ASSERT_TRUE(jsonFile.open(QIODevice::ReadOnly));
  QJsonParseError error{};
  const QJsonDocument json = QJsonDocument::fromJson(jsonFile.readAll(), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
  const QJsonArray records = json.object()["records"].toArray();
  // Record i of the JSON file is compared with row i + 1 of the CSV, the heading being row 0, so
  // the two must be equally long before the loop starts.
  ASSERT_EQ(records.size(), static_cast<qsizetype>(csv.size() - 1));
  int measured = 0;
  for (qsizetype i = 0; i < records.size(); ++i) {
    const QJsonObject r = records[i].toObject();
    const auto& row = csv[static_cast<std::size_t>(i) + 1];
    SCOPED_TRACE(row[0] + " " + at(row, "predictor"));
    // Every field is there, with null where it has no value.
    for (const auto& column : columns) EXPECT_TRUE(r.contains(QString::fromStdString(column)));
    EXPECT_EQ(r["image"].toString().toStdString(), row[0]);
    EXPECT_EQ(r["coder"].toString().toStdString(), at(row, "coder"));
    // The JSON holds a number where the CSV holds text, so the number is turned into text for the
    // comparison.
    EXPECT_EQ(std::to_string(r["predictor"].toInt()), at(row, "predictor"));
    EXPECT_EQ(r["status"].toString().toStdString(), at(row, "status"));
    if (at(row, "status") == "measured") {
      ++measured;
      EXPECT_EQ(std::to_string(r["bytes"].toInteger()), at(row, "bytes"));
      EXPECT_EQ(std::to_string(r["kb"].toInteger()), at(row, "kb"));
      // The kilobyte figure must follow from the byte count of the same row: whole kilobytes plus
      // one, so 2047 bytes give 2 and 2048 give 3.
      EXPECT_EQ(KilobyteFigure(std::stoll(at(row, "bytes"))), std::stoll(at(row, "kb")));
      EXPECT_TRUE(r["reason"].isNull());
    } else {
      // A combination without a figure has to say why, and its number fields are null, not 0,
      // which would read as a size.
      EXPECT_FALSE(r["reason"].toString().isEmpty());
      EXPECT_TRUE(r["bytes"].isNull() && r["bpp"].isNull());
    }
  }
  // 24-bit: 3 predictors; 8-bit: 0 only (5 and 14 do not apply); the 32-bit bitmap is
  // converted to 24 bits: 3. For each of the two coders.
  EXPECT_EQ(measured, (3 + 1 + 3) * 2);
  EXPECT_NE(o.out.find("converted from bmp"), std::string::npos) << o.out;

  QFile svgFile(QString::fromStdString(out / "p.svg"));
  ASSERT_TRUE(svgFile.open(QIODevice::ReadOnly));
  QXmlStreamReader svg(&svgFile);
  int points = 0;
  // atEnd() is also true after an error in the XML, so a broken file ends the loop instead of
  // keeping it going; hasError() below then tells the two endings apart.
  while (!svg.atEnd()) {
    svg.readNext();
    if (svg.isStartElement() && svg.attributes().value("class") == u"point") ++points;
  }
  EXPECT_FALSE(svg.hasError()) << svg.errorString().toStdString();
  // Three predictors with two coders make 6 points for one chart. A lower bound, because the
  // number of charts is not fixed here.
  EXPECT_GE(points, 3 * 2);  // every coder and predictor, in each chart
}

TEST(Batch, ExitStatusTellsFailuresAndUsage) {
  test::TempDir corpus, tmp;
  test::WriteBytes(corpus / "good.bmp", test::PatternBitmap24(4, 4, 1));
  // One good and one missing image: the good one is in the folder, the missing one named outright.
  // The status is 1 although something was measured.
  const Outcome failing =
      RunBatch({"-p", "0", corpus.path().string(), corpus / "missing.bmp"}, tmp.path().string());
  EXPECT_EQ(failing.status, 1);
  EXPECT_EQ(failing.FirstErrorLine(),
            "ravek-batch: " + corpus / "missing.bmp" + ": No such file or directory");
  // The missing file is reported on standard error only; the report on standard output has no line
  // for it.
  EXPECT_EQ(failing.out.find("missing"), std::string::npos) << failing.out;
  EXPECT_EQ(RunBatch({"-p", "0", corpus / "good.bmp"}, tmp.path().string()).status, 0);
  // The number just past the last predictor is a mistake in the command line, hence 2, while a
  // file that is not there is a failure of the run, hence 1.
  EXPECT_EQ(RunBatch({"-p", std::to_string(Predictors().size()), corpus / "good.bmp"},
                     tmp.path().string())
                .status,
            2);
  EXPECT_EQ(RunBatch({"-f", "rar", corpus / "good.bmp"}, tmp.path().string()).status, 2);
  EXPECT_EQ(RunBatch({}, tmp.path().string()).status, 2);
  EXPECT_TRUE(tmp.Entries().empty());
}

TEST(Batch, InterruptLeavesNoTemporaryFolder) {
  test::TempDir corpus, tmp, bin;
  // Six larger images for two workers, so that work is still going on when the signal arrives
  // after the first call of the archiver.
  for (int i = 0; i < 6; ++i) {
    test::WriteBytes(corpus / ("big" + std::to_string(i) + ".bmp"),
                     test::PatternBitmap24(400, 300, i));
  }
  // Interrupted once the workers pack, however long the start takes on a loaded machine.
  const std::string calls = bin / "calls";
  Launch launch;
  launch.tmp = tmp.path().string();
  // Each call adds a line to `calls` and then becomes the real 7za. That file is what the launch
  // watches, so the signal depends on the progress made and not on a delay.
  launch.pathPrefix = StandIn(bin, "echo $$ >> '" + calls + "'\nexec /usr/bin/7za \"$@\"");
  launch.signalWhenLinesIn = calls;
  launch.linesBefore = 1;
  const Outcome o = RunBatch({"-j", "2", corpus.path().string()}, launch);
  // 128 + 2, the shell's way of telling that SIGINT ended a program.
  EXPECT_EQ(o.status, 130);
  EXPECT_TRUE(tmp.Entries().empty());
}

// Mistakes on the command line stop the run before it starts: usage error, nothing written.
TEST(Batch, OptionMistakesAreUsageErrorsAndWriteNothing) {
  test::TempDir corpus, tmp;
  const std::string image = corpus / "v.bmp";
  const Bytes bytes = test::PatternBitmap24(4, 4, 1);
  test::WriteBytes(image, bytes);
  // Used for two options in one case and never expected to exist: the check that tmp is empty
  // after each case covers it.
  const std::string x = tmp / "x.out";
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;  // how standard error begins
  };
  // The input is recognised under another spelling as well: "./v.bmp" is the image that the search
  // of the folder finds as "v.bmp". The `/` binds tighter than `+`, so each path is joined before
  // the text around it.
  const Case cases[] = {
      {{"-p", "0", "--csv", image, image}, "ravek-batch: " + image + ": --csv names an input"},
      {{"--json", corpus / "./v.bmp", corpus.path().string()},
       "ravek-batch: " + corpus / "./v.bmp" + ": --json names an input"},
      {{"--csv", x, "--json", x, image},
       "ravek-batch: " + x + ": --json and --csv name the same file"},
      {{"--plot", tmp / "nope/p.svg", image},
       "ravek-batch: " + tmp / "nope/p.svg" + ": --plot cannot be written: No such file"},
      {{"-p", "", image}, "ravek-batch: -p: an empty list"},
      {{"-f", "", image}, "ravek-batch: -f: an empty list"},
      {{"-p", "0,,1", image}, "ravek-batch: -p: no predictor ''"},
      {{"--csv", "", image}, "ravek-batch: --csv needs a file"},
  };
  for (const auto& c : cases) {
    // Reads the first two arguments, so each case needs at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Outcome o = RunBatch(c.args, tmp.path().string());
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    // Compares only as far as the expected text goes, so a message may continue, for instance with
    // the rest of the system's reason.
    EXPECT_EQ(o.FirstErrorLine().substr(0, c.firstLine.size()), c.firstLine);
    // For the cases in which an output option names the image itself: the bytes must be the old
    // ones, so the file cannot have been opened for writing and cut to nothing before the mistake
    // was noticed.
    EXPECT_EQ(test::ReadBytes(image), bytes);
    EXPECT_EQ(corpus.Entries(), std::vector<std::string>{"v.bmp"});
    EXPECT_TRUE(tmp.Entries().empty());
  }
}

TEST(Batch, RepeatedPredictorsAndFormatsCountOnce) {
  test::TempDir corpus, out, tmp;
  test::WriteBytes(corpus / "a.bmp", test::PatternBitmap24(4, 4, 1));
  const Outcome o =
      RunBatch({"-p", "3,0,3", "-f", "zip,zip", "--csv", out / "r.csv", corpus / "a.bmp"},
               tmp.path().string());
  EXPECT_EQ(o.status, 0) << o.err;
  const auto csv = ReadCsv(out / "r.csv");
  // Three mentions of a predictor and two of a format would make six rows if each counted; 2 * 1
  // are left.
  ASSERT_EQ(csv.size(), 3u);  // the heading and one row per predictor
  // The rows keep the order of first mention, 3 before 0, and are not sorted by number.
  EXPECT_EQ(test::Cell(csv, 1, "predictor"), "3");
  EXPECT_EQ(test::Cell(csv, 2, "predictor"), "0");
}

TEST(Batch, TemporaryFolderThatIsNoFolderIsOneLineAndExitTwo) {
  test::TempDir corpus, tmp;
  test::WriteBytes(corpus / "a.bmp", test::PatternBitmap24(4, 4, 1));
  test::WriteBytes(tmp / "file", {1});
  for (const std::string& bad : {tmp / "missing", tmp / "file"}) {
    SCOPED_TRACE(bad);
    // `bad` takes the place of the temporary folder, once as a path that does not exist and once
    // as a plain file.
    const Outcome o = RunBatch({"-p", "0", corpus / "a.bmp"}, bad);
    EXPECT_EQ(o.status, 2);
    const std::string start = "ravek-batch: temporary folder " + bad + ": ";
    EXPECT_EQ(o.err.substr(0, start.size()), start);
    // Exactly one line break: the reason alone, with no usage text and no second message after it.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
  }
}

// A folder that cannot be read, or a walk that runs out of descriptors, is a failed entry
// with the system's reason; the images that could be found are measured all the same.
TEST(Batch, FoldersThatCannotBeReadAreFailedEntries) {
  // Root may read a folder whatever its mode, so the locked one only fails for an ordinary user,
  // and only root can start the run as one.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become the unprivileged user";
  test::TempDir corpus, tmp;
  // Opened to everyone, so that the other user can enter the corpus and make its own folder in
  // tmp.
  for (const auto* d : {&corpus, &tmp}) ::chmod(d->path().c_str(), 0777);
  fs::create_directory(corpus / "ok");
  fs::create_directory(corpus / "locked");
  test::WriteBytes(corpus / "ok/a.bmp", test::PatternBitmap24(4, 4, 1));
  // Written before the folder's mode is taken down to 0 below. The modes of "ok" and its image are
  // set outright, so the umask of the test run has no say in whether they can be read.
  test::WriteBytes(corpus / "locked/b.bmp", test::PatternBitmap24(4, 4, 2));
  ::chmod((corpus / "ok").c_str(), 0755);
  ::chmod((corpus / "ok/a.bmp").c_str(), 0644);
  ::chmod((corpus / "locked").c_str(), 0);
  Launch nobody;
  nobody.tmp = tmp.path().string();
  nobody.asNobody = true;
  const Outcome o = RunBatch({"-p", "0", corpus.path().string()}, nobody);
  ::chmod((corpus / "locked").c_str(), 0755);
  // Told apart from the statuses of ravek-batch itself: with 97 the run as the other user never
  // took place, and the checks after it would say nothing.
  ASSERT_NE(o.status, 97) << "cannot become user 65534";
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.out.find(corpus / "locked"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Permission denied"), std::string::npos) << o.out;
  // The readable image was measured although the run as a whole ends with 1.
  EXPECT_NE(o.out.find("\n24-bit (1 image; bitmap mode):\n"), std::string::npos) << o.out;  // a.bmp

  // A search that runs out of descriptors says so too, in place of leaving images out.
  const std::string starved = test::InChild([&] {
    int highest = 0;
    // Looks for the highest number in use. F_GETFD changes nothing and fails for a number that is
    // not open.
    for (int fd = 0; fd < 1024; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    // The limit is one more than the highest number allowed: with 7 as the highest open descriptor
    // it becomes 8, and 0 to 7 stay usable. Lower numbers may still be free, which the next loop
    // takes care of.
    rlimit limit{static_cast<rlim_t>(highest + 1), static_cast<rlim_t>(highest + 1)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("SKIP: no descriptor limit");
    while (::open("/dev/null", O_RDONLY) >= 0) {  // the free numbers below the limit go too
    }
    std::vector<SearchProblem> problems;
    // With no descriptor left the folder cannot be opened, though it exists and may be read, so
    // the reason must be the shortage and not an empty result.
    FindImages({corpus / "ok"}, &problems);
    return problems.empty() ? std::string("no problem") : problems[0].reason;
  });
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // "SKIP: ".
  if (starved.rfind("SKIP: ", 0) != 0) {
    EXPECT_EQ(starved, "Too many open files");
  }
}

// Through ravek-batch as in the window: a run whose archiver fails is a failed row with the
// failure's text, never the size of the archive an earlier predictor's run left.
TEST(Batch, FailedArchiverRunsAreFailedRowsNotSizes) {
  struct Case {
    const char* what;
    const char* later;  // what the stand-in does after its first, real call
    const char* reason;
  };
  const Case cases[] = {
      {"exit 2", "exit 2", "Archiver failed: "},
      {"killed", "kill -9 $$", "Archiver failed: "},
      {"nothing written", "exit 0", "Archiver wrote no archive: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir corpus, out, tmp, bin;
    test::WriteBytes(corpus / "a.bmp", test::PatternBitmap24(8, 8, 1));
    const std::string calls = bin / "calls";
    Launch launch;
    launch.tmp = tmp.path().string();
    launch.pathPrefix = StandIn(bin, "if [ -e '" + calls + "' ]; then " + c.later + "; fi\n: > '" +
                                         calls + "'\nexec /usr/bin/7za \"$@\"");
    const Outcome o = RunBatch({"-p", "0,1,2", "--csv", out / "r.csv", corpus / "a.bmp"}, launch);
    EXPECT_EQ(o.status, 1);
    const auto csv = ReadCsv(out / "r.csv");
    ASSERT_EQ(csv.size(), 4u);
    EXPECT_EQ(test::Cell(csv, 1, "status"), "measured");
    // Predictors 1 and 2. The archive of predictor 0 was really written, so its size is what a
    // wrong measurement would show here.
    for (int row : {2, 3}) {
      EXPECT_EQ(test::Cell(csv, static_cast<std::size_t>(row), "status"), "failed");
      // The reason is the last column, hence back().
      EXPECT_EQ(csv[row].back().substr(0, std::string(c.reason).size()), c.reason);
    }
  }
}

// Each extraction is checked on what it wrote itself: when 7za extracts nothing for the
// second format, the files the first left must not pass for it (both hold the same bytes).
TEST(Batch, AnExtractionThatWritesNothingFailsItsCheck) {
  test::TempDir corpus, out, tmp, bin;
  test::WriteBytes(corpus / "a.bmp", test::PatternBitmap24(8, 8, 1));
  // Every call is the real 7za's, except an extraction after the first: it writes nothing.
  const std::string extracted = bin / "extracted";
  // The second extraction ends with exit code 0, so the status of the archiver gives nothing away
  // and only the absent files can make the check fail. "x" as first argument marks an extraction;
  // other calls go straight on to the real 7za.
  std::ofstream(bin / "7za") << "#!/bin/sh\nif [ \"$1\" = x ]; then [ -e '" << extracted
                             << "' ] && exit 0; : > '" << extracted
                             << "'; fi\nexec /usr/bin/7za \"$@\"\n";
  ::chmod((bin / "7za").c_str(), 0755);
  Launch launch;
  launch.tmp = tmp.path().string();
  launch.pathPrefix = bin.path().string();
  const Outcome o =
      RunBatch({"-p", "0", "-f", "7z,zip", "--csv", out / "r.csv", corpus / "a.bmp"}, launch);
  EXPECT_EQ(o.status, 1) << o.err;
  const auto csv = ReadCsv(out / "r.csv");
  ASSERT_EQ(csv.size(), 3u);
  EXPECT_EQ(test::Cell(csv, 1, "coder") + " " + test::Cell(csv, 1, "status"), "7z measured");
  EXPECT_EQ(test::Cell(csv, 2, "coder") + " " + test::Cell(csv, 2, "status"), "zip failed");
  // The reason names a file that was expected from the extraction and did not appear.
  EXPECT_NE(csv[2].back().find("a.bmp.header"), std::string::npos) << csv[2].back();
  EXPECT_TRUE(tmp.Entries().empty());
}

TEST(Batch, JsonStaysValidForNamesThatAreNotUtf8) {
  test::TempDir corpus, out, tmp;
  // Neither byte can stand here in UTF-8: E9 would need two continuation bytes after it, and FF
  // never occurs. A hex escape takes in every hex digit that follows, so the "-" and the "." also
  // end the two escapes.
  const std::string name = "caf\xe9-\xff.bmp";  // Latin-1 bytes
  test::WriteBytes(corpus / name, test::PatternBitmap24(4, 4, 1));
  const Outcome o = RunBatch(
      {"-p", "0", "--csv", out / "r.csv", "--json", out / "r.json", corpus.path().string()},
      tmp.path().string());
  EXPECT_EQ(o.status, 0) << o.err;
  QFile file(QString::fromStdString(out / "r.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QJsonParseError error;
  const auto doc = QJsonDocument::fromJson(file.readAll(), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
  const QString image = doc["records"][0]["image"].toString();
  // Each of the two bytes becomes one replacement character, so the JSON text is valid but no
  // longer gives the name exactly.
  EXPECT_TRUE(image.endsWith(QString::fromUtf8("caf\uFFFD-\uFFFD.bmp"))) << image.toStdString();
  EXPECT_EQ(ReadCsv(out / "r.csv")[1][0], corpus / name);  // the CSV keeps the bytes
}

// Hang-up, interrupt and terminate alike: the running archiver is ended and reaped, the
// private folder removed, and the exit status tells the signal.
TEST(Batch, SignalsStopTheArchiverAndLeaveNothingBehind) {
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    test::TempDir corpus, tmp, bin;
    test::WriteBytes(corpus / "a.bmp", test::PatternBitmap24(4, 4, 1));
    const std::string pidFile = bin / "pid";
    Launch launch;
    launch.tmp = tmp.path().string();
    // exec keeps the process number, so the number written is that of the sleeping process itself
    // and not of a shell that started it. It would run for 60 seconds if nobody ended it.
    launch.pathPrefix = StandIn(bin, "echo $$ > '" + pidFile + "'\nexec sleep 60");
    launch.signal = sig;
    // Once the archiver runs, however long the start takes on a loaded machine.
    launch.signalWhenLinesIn = pidFile;
    launch.linesBefore = 1;
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = RunBatch({"-p", "0", corpus / "a.bmp"}, launch);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // 129 for SIGHUP, 130 for SIGINT and 143 for SIGTERM.
    EXPECT_EQ(o.status, 128 + sig);
    EXPECT_TRUE(tmp.Entries().empty());
    std::ifstream in(pidFile);
    pid_t archiver = 0;
    ASSERT_TRUE(in >> archiver) << "the stand-in never ran";
    // Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody
    // has waited for still counts as existing, so a failure here shows that the archiver was
    // reaped too.
    EXPECT_NE(::kill(archiver, 0), 0) << "7za still runs";
  }
}

// Command lines as users type them: exit status, the stream written to, its first line.
TEST(Batch, CommandLinesFollowTheConventions) {
  test::TempDir corpus, empty, tmp, out, bin;
  test::WriteBytes(corpus / "a.bmp", test::PatternBitmap24(6, 4, 1));
  test::WriteBytes(corpus / "g.bmp", test::PatternBitmap8(6, 4, 2));
  const std::string a = corpus / "a.bmp";
  struct Case {
    std::vector<std::string> args;
    int status;
    bool toStdout;          // else standard error
    std::string first;      // how the first line begins
    std::string path = {};  // PATH for the run, when not the inherited one
  };
  // The two runs with an empty PATH belong together: the default format needs 7za and is refused
  // with 2 before any work, while xz gets by without that program. An empty `first` fits any
  // output, so there the status and the complaints are what is checked.
  const Case cases[] = {
      {{"--version"}, 0, true, "ravek-batch 1."},
      {{"-h"}, 0, true, "usage: ravek-batch [options] PATH..."},
      {{"-q", "-p", "0", "--csv=" + out / "r.csv", a}, 0, true, ""},
      {{"-p", "0", corpus / "missing.bmp", a},
       1,
       false,
       "ravek-batch: " + corpus / "missing.bmp" + ": No such file or directory"},
      {{"-p", "0", empty.path().string()}, 1, false, "ravek-batch: no image found"},
      {{"-p", "0", "-f", "zip", "--csv", "-", a}, 0, true, CsvHeader().substr(0, 20)},
      {{"-p", "0", "--json=-", "-q", a}, 0, true, "{"},
      {{"-p", "10-12,s1ver", "--coders=zip", "--csv", "-", "-q", a},
       0,
       true,
       "image,image_bytes,hash"},
      {{"-p", "0", a}, 2, false, "ravek-batch: 7za: not found on PATH", empty.path().string()},
      {{"-p", "0", "-f", "xz", a}, 0, true, "Machine: ", empty.path().string()},
      {{"--jobs=0", a}, 2, false, "ravek-batch: --jobs needs a number"},
      {{"--shard", "4/3", a}, 2, false, "ravek-batch: --shard needs K/N"},
      {{"--resume", a}, 2, false, "ravek-batch: --resume needs --records FILE or --json FILE"},
      {{"--entropy=yes", a}, 2, false, "ravek-batch: --entropy takes no value"},
      {{"--codecs", "7z", a}, 2, false, "ravek-batch: --codecs: no codec '7z' (png, jpegls"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    Launch launch;
    launch.tmp = tmp.path().string();
    Outcome o;
    if (c.path.empty()) {
      o = RunBatch(c.args, launch);
    } else {
      const char* old = std::getenv("PATH");
      // Copied before setenv, because the pointer from getenv may lose its text once the variable
      // is changed.
      const std::string saved = old ? old : "";
      ::setenv("PATH", c.path.c_str(), 1);
      // The changed PATH holds for this one run; the old value is put back before the
      // expectations, so the next case starts from it.
      o = RunBatch(c.args, launch);
      ::setenv("PATH", saved.c_str(), 1);
    }
    EXPECT_EQ(o.status, c.status) << o.err;
    const std::string& stream = c.toStdout ? o.out : o.err;
    EXPECT_EQ(stream.substr(0, c.first.size()), c.first) << stream;
    if (c.toStdout && c.status == 0 && c.args[0] != "-h") {
      // Nothing to complain of; a machine busier than its cores is warned of all the same.
      std::string complaints = o.err;
      const std::string load = "ravek-batch: warning: the load average";
      // Each round cuts out one warning from its start through its line break, the + 1 being for
      // the break itself, until none is left. What remains must not have the program's prefix
      // anywhere.
      for (std::size_t at; (at = complaints.find(load)) != std::string::npos;)
        complaints.erase(at, complaints.find('\n', at) + 1 - at);
      EXPECT_EQ(complaints.find("ravek-batch:"), std::string::npos) << o.err;
    }
  }
  // A 20-predictor sweep on an 8-bit image measures 0 to 4: the totals leave out the rest.
  const Outcome o = RunBatch({"-f", "zip", "-p", "0,5", corpus / "g.bmp"}, tmp.path().string());
  // A predictor that does not apply to the image is no failure: 5 is for 24-bit images, and the
  // status stays 0.
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.find("5:p1horA"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("0:p0"), std::string::npos) << o.out;
}

TEST(Batch, ShardsMergedEqualOneRun) {
  test::TempDir corpus, out, tmp;
  for (int i = 0; i < 5; ++i) {
    // Odd numbers give 8-bit images and even ones 24-bit, so the corpus holds both depths. Five
    // images do not divide evenly by three shards.
    test::WriteBytes(corpus / ("img" + std::to_string(i) + ".bmp"),
                     i % 2 ? test::PatternBitmap8(9, 7, i) : test::PatternBitmap24(9, 7, i));
  }
  const std::vector<std::string> lab = {
      "-q", "-p", "0,2,12", "-f", "zip,xz,zstd,brotli,bzip2", "--entropy", "--codecs", "png"};
  // The same settings for the whole run and for each part, with the folder as the last argument.
  // Parts measured with other settings could not add up to the single run.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = lab;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(corpus.path().string());
    return args;
  };
  ASSERT_EQ(RunBatch(with({"--json", out / "one.json"}), tmp.path().string()).status, 0);
  for (int k = 1; k <= 3; ++k) {
    const std::string part = out / ("part" + std::to_string(k) + ".json");
    ASSERT_EQ(
        RunBatch(with({"--shard", std::to_string(k) + "/3", "--json", part}), tmp.path().string())
            .status,
        0);
  }
  // The parts are handed over as 3, 1, 2: the result must not depend on the order in which they
  // are named.
  const Outcome merged = RunBatch({"merge", out / "part3.json", out / "part1.json",
                                   out / "part2.json", "--json", out / "all.json"},
                                  tmp.path().string());
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_NE(merged.out.find("Totals"), std::string::npos);
  // Figures are compared and not the files byte for byte, since measured times differ from one run
  // to the next.
  EXPECT_EQ(Figures(out / "all.json"), Figures(out / "one.json"));

  // A missing part is an error, not a smaller corpus.
  const Outcome partial =
      RunBatch({"merge", out / "part1.json", out / "part3.json", "--json", out / "bad.json"},
               tmp.path().string());
  EXPECT_EQ(partial.status, 1);
  EXPECT_EQ(partial.FirstErrorLine(), "ravek-batch: shard 2/3 is missing");
  // The output is not begun when the parts are incomplete, so no file is left that could be taken
  // for a full result.
  EXPECT_FALSE(test::Exists(out / "bad.json"));
}

// Records reach the records file as they are measured: an interrupted run keeps them, and
// --resume measures only the rest, to the same result as one run.
TEST(Batch, InterruptedRunResumedEqualsOneRun) {
  test::TempDir corpus, out, tmp;
  for (int i = 0; i < 6; ++i) {
    test::WriteBytes(corpus / ("img" + std::to_string(i) + ".bmp"),
                     test::PatternBitmap24(300, 200, i));
  }
  // One worker, so the images are measured one after another and there is still work left when
  // half of the lines have been written.
  const std::vector<std::string> lab = {"-q", "-j", "1", "-p", "0,1", "-f", "zip,bzip2"};
  auto with = [&](const std::string& json, bool resume) {
    std::vector<std::string> args = lab;
    args.insert(args.end(), {"--json", json});
    if (resume) args.push_back("--resume");
    args.push_back(corpus.path().string());
    return args;
  };
  ASSERT_EQ(RunBatch(with(out / "one.json", false), tmp.path().string()).status, 0);
  // The records file stands next to the JSON file, under its name with "jsonl" at the end. Its
  // length in the uninterrupted run tells how many lines make half a run.
  const std::size_t whole = test::LinesIn(out / "one.jsonl");
  const std::string json = out / "run.json";
  Launch interrupt;
  interrupt.tmp = tmp.path().string();
  interrupt.signalWhenLinesIn = out / "run.jsonl";
  // Integer division: of 25 lines, 12 would have to be there before the signal is sent.
  interrupt.linesBefore = whole / 2;
  const Outcome cut = RunBatch(with(json, false), interrupt);
  // If the run is over before the signal comes, its status is not 130 and there is nothing to
  // resume, so the test stops here.
  ASSERT_EQ(cut.status, 130) << "the run ended before it was interrupted; make it longer";
  const Bytes kept = test::ReadBytes(out / "run.jsonl");
  EXPECT_FALSE(kept.empty()) << "nothing was kept";
  // Only the records file grows during the run; the JSON file must not exist after an
  // interruption.
  EXPECT_FALSE(test::Exists(json));
  // The same JSON name as in the interrupted run, because that is how --resume finds the records
  // kept in run.jsonl.
  const Outcome resumed = RunBatch(with(json, true), tmp.path().string());
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(Figures(json), Figures(out / "one.json"));
}

}  // namespace
}  // namespace ravek::batch
