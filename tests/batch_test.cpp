// ravek-batch: the window's numbers, folder search, the exit status, the files it writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QXmlStreamReader>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "archive/archiver.hpp"
#include "batch/measure.hpp"
#include "tests/support/modal_answerer.hpp"
#include "tests/support/test_support.hpp"
#include "ui/form1.hpp"

namespace ravek::batch {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

Options AllPredictors(const std::string& tempRoot, const std::string& formatName) {
  Options options;
  for (unsigned p = 0; p < 20; ++p) options.predictors.push_back(p);
  Format format;
  FormatByName(formatName, format);
  options.formats.push_back(format);
  options.tempRoot = tempRoot;
  return options;
}

// The memo of the window's sweep over `image` with the zip format, right after start-up.
std::string WindowSweep(const std::string& image) {
  auto state = std::make_unique<WorkingState>();
  ArchiverSettings settings;
  ArchivePacker packer{settings};
  ui::TForm1 form{*state, settings, packer};
  test::ModalAnswerer answerer;
  form.RadioGroup1.SetItemIndex(ui::kSweepItem);
  form.RadioGroup2.SetItemIndex(1);
  form.FileNameEdit1.setText(QString::fromStdString(image));
  QTest::mouseClick(&form.Button1, Qt::LeftButton);
  return form.MemoSize.toPlainText().toStdString();
}

// With zip: a 7z archive compresses its header, which holds the side files' times, so its
// size varies by a few bytes from run to run, in the window as here; a zip's does not.
TEST(Batch, KilobyteFiguresEqualTheWindowsSweep) {
  std::vector<std::pair<std::string, Bytes>> images = {
      {"photo24.bmp", test::PatternBitmap24(61, 37, 5)},
      {"pal8.bmp", test::PatternBitmap8(45, 30, 8)}};
  const std::string suite = test::BmpSuiteDir();
  if (!suite.empty()) {
    images.emplace_back("rgb24.bmp", test::ReadBytes(suite + "/g/rgb24.bmp"));
    images.emplace_back("pal8w126.bmp", test::ReadBytes(suite + "/g/pal8w126.bmp"));
  }
  for (const auto& [name, bytes] : images) {
    SCOPED_TRACE(name);
    test::TempDir windowDir, batchDir, temp;
    test::WriteBytes(windowDir / name, bytes);
    test::WriteBytes(batchDir / name, bytes);
    const std::string memo = WindowSweep(windowDir / name);
    std::atomic<bool> stop{false};
    const auto records =
        MeasureImage(batchDir / name, AllPredictors(temp.path().string(), "zip"), stop);
    std::string fromBatch;
    for (const auto& r : records) {
      if (r.status == Status::Measured) {
        fromBatch += std::to_string(r.predictor) + ": " + std::to_string(r.kilobytes) + " ; ";
      }
    }
    EXPECT_EQ(fromBatch, memo);
    EXPECT_EQ(records.size(), 20u);
    EXPECT_EQ(batchDir.Entries(), std::vector<std::string>{name});  // nothing next to the input
    EXPECT_TRUE(temp.Entries().empty());                            // nothing left behind
  }
}

TEST(Batch, FolderSearchFollowsTheExtensionRule) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "sub" / "deeper");
  fs::create_directories(dir.path() / "x.bmp");
  for (const char* name :
       {"a.bmp", "sub/B.BMP", "sub/deeper/c.Bmp", "c.txt", "d.bmp.txt", "x.bmp/inside", "e.bmp "}) {
    test::WriteBytes(dir / name, {1});
  }
  const auto found = FindImages({dir.path().string(), dir / "c.txt"});
  EXPECT_EQ(found, (std::vector<std::string>{dir / "a.bmp", dir / "sub/B.BMP",
                                             dir / "sub/deeper/c.Bmp", dir / "c.txt"}));
}

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs ravek-batch with `args`, TMPDIR set to `tmp`, standard output captured.
Outcome RunBatch(const std::vector<std::string>& args, const std::string& tmp,
                 int interruptAfterMs = -1) {
  test::TempDir capture;
  const std::string outFile = capture / "out";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    if (!freopen(outFile.c_str(), "w", stdout) || !freopen("/dev/null", "w", stderr)) ::_exit(99);
    std::vector<char*> argv = {const_cast<char*>(RAVEK_BATCH_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(98);
  }
  if (interruptAfterMs >= 0) {
    ::usleep(static_cast<useconds_t>(interruptAfterMs) * 1000);
    ::kill(pid, SIGINT);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(outFile);
  std::stringstream text;
  text << in.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

std::vector<std::vector<std::string>> ReadCsv(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char ch = line[i];
      if (quoted && ch == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (ch == '"') {
        quoted = !quoted;
      } else if (ch == ',' && !quoted) {
        fields.push_back(field);
        field.clear();
      } else {
        field += ch;
      }
    }
    fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

TEST(Batch, CorpusRunWritesAgreeingCsvJsonAndPlot) {
  test::TempDir corpus, out, tmp;
  test::WriteBytes(corpus / "a.bmp", test::PatternBitmap24(20, 10, 1));
  fs::create_directory(corpus.path() / "more");
  test::WriteBytes(corpus / "more/b,\"q\".bmp", test::PatternBitmap8(16, 8, 2));
  test::WriteBytes(corpus / "more/c.bmp", test::Bitmap(4, 1, 32, Bytes(16, 1)));  // skipped
  const auto before = corpus.Entries();
  const Outcome o =
      RunBatch({"-j", "2", "-p", "0,5,14", "-f", "7z,zip", "--csv", out / "r.csv", "--json",
                out / "r.json", "--plot", out / "p.svg", corpus.path().string()},
               tmp.path().string());
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(corpus.Entries(), before);
  EXPECT_TRUE(tmp.Entries().empty());
  EXPECT_NE(o.out.find("totals"), std::string::npos);

  const auto csv = ReadCsv(out / "r.csv");
  ASSERT_EQ(csv.size(), 1u + 3 * 3 * 2);  // header, then image x predictor x format
  EXPECT_EQ(csv[0],
            (std::vector<std::string>{"image", "format", "predictor", "name", "status", "bytes",
                                      "kb", "bpp", "ratio_to_p0", "best", "reason"}));
  QFile jsonFile(QString::fromStdString(out / "r.json"));
  ASSERT_TRUE(jsonFile.open(QIODevice::ReadOnly));
  QJsonParseError error{};
  const QJsonDocument json = QJsonDocument::fromJson(jsonFile.readAll(), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
  const QJsonArray records = json.object()["records"].toArray();
  ASSERT_EQ(records.size(), static_cast<qsizetype>(csv.size() - 1));
  int measured = 0;
  for (qsizetype i = 0; i < records.size(); ++i) {
    const QJsonObject r = records[i].toObject();
    const auto& row = csv[static_cast<std::size_t>(i) + 1];
    SCOPED_TRACE(row[0] + " " + row[2]);
    EXPECT_EQ(r["image"].toString().toStdString(), row[0]);
    EXPECT_EQ(r["format"].toString().toStdString(), row[1]);
    EXPECT_EQ(std::to_string(r["predictor"].toInt()), row[2]);
    EXPECT_EQ(r["status"].toString().toStdString(), row[4]);
    if (row[4] == "measured") {
      ++measured;
      EXPECT_EQ(std::to_string(r["bytes"].toInteger()), row[5]);
      EXPECT_EQ(std::to_string(r["kb"].toInteger()), row[6]);
      EXPECT_EQ(KilobyteFigure(std::stoll(row[5])), std::stoll(row[6]));
    } else {
      EXPECT_FALSE(r["reason"].toString().isEmpty());
    }
  }
  // 24-bit: 3 predictors; 8-bit: 0 only (5 and 14 do not apply); 32-bit: skipped. Twice.
  EXPECT_EQ(measured, (3 + 1) * 2);

  QFile svgFile(QString::fromStdString(out / "p.svg"));
  ASSERT_TRUE(svgFile.open(QIODevice::ReadOnly));
  QXmlStreamReader svg(&svgFile);
  int bars = 0;
  while (!svg.atEnd()) {
    svg.readNext();
    if (svg.isStartElement() && svg.name() == u"rect" &&
        svg.attributes().value("class") == u"bar") {
      ++bars;
    }
  }
  EXPECT_FALSE(svg.hasError()) << svg.errorString().toStdString();
  EXPECT_EQ(bars, 3 * 2);
}

TEST(Batch, ExitStatusTellsFailuresAndUsage) {
  test::TempDir corpus, tmp;
  test::WriteBytes(corpus / "good.bmp", test::PatternBitmap24(4, 4, 1));
  const Outcome failing =
      RunBatch({"-p", "0", corpus.path().string(), corpus / "missing.bmp"}, tmp.path().string());
  EXPECT_EQ(failing.status, 1);
  EXPECT_NE(failing.out.find("File not found"), std::string::npos) << failing.out;
  EXPECT_EQ(RunBatch({"-p", "0", corpus / "good.bmp"}, tmp.path().string()).status, 0);
  EXPECT_EQ(RunBatch({"-p", "20", corpus / "good.bmp"}, tmp.path().string()).status, 2);
  EXPECT_EQ(RunBatch({"-f", "rar", corpus / "good.bmp"}, tmp.path().string()).status, 2);
  EXPECT_EQ(RunBatch({}, tmp.path().string()).status, 2);
  EXPECT_TRUE(tmp.Entries().empty());
}

TEST(Batch, InterruptLeavesNoTemporaryFolder) {
  test::TempDir corpus, tmp;
  for (int i = 0; i < 6; ++i) {
    test::WriteBytes(corpus / ("big" + std::to_string(i) + ".bmp"),
                     test::PatternBitmap24(400, 300, i));
  }
  const Outcome o = RunBatch({"-j", "2", corpus.path().string()}, tmp.path().string(), 300);
  EXPECT_EQ(o.status, 130);
  EXPECT_TRUE(tmp.Entries().empty());
}

}  // namespace
}  // namespace ravek::batch
