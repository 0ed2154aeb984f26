// ravek-batch: the window's numbers, folder search, the exit status, the files it writes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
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
#include "batch/measure.hpp"
#include "tests/support/child.hpp"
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
  int status = -1;  // the exit code, or -1 when the program did not exit
  std::string out, err;
  std::string FirstErrorLine() const { return err.substr(0, err.find('\n')); }
};

// How ravek-batch is started, beyond its arguments.
struct Launch {
  std::string tmp;         // TMPDIR
  int signalAfterMs = -1;  // send `signal` this long after the start
  int signal = SIGINT;
  std::string pathPrefix;  // a folder put first on PATH (a stand-in 7za)
  bool asNobody = false;   // run as user and group 65534
};

Outcome RunBatch(const std::vector<std::string>& args, const Launch& launch) {
  test::TempDir capture;
  const std::string outFile = capture / "out", errFile = capture / "err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", launch.tmp.c_str(), 1);
    if (!launch.pathPrefix.empty()) {
      ::setenv("PATH", (launch.pathPrefix + ":" + std::getenv("PATH")).c_str(), 1);
    }
    if (!freopen(outFile.c_str(), "w", stdout) || !freopen(errFile.c_str(), "w", stderr))
      ::_exit(99);
    if (launch.asNobody && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                            ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(97);
    }
    std::vector<char*> argv = {const_cast<char*>(RAVEK_BATCH_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(98);
  }
  if (launch.signalAfterMs >= 0) {
    ::usleep(static_cast<useconds_t>(launch.signalAfterMs) * 1000);
    ::kill(pid, launch.signal);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(outFile), slurp(errFile)};
}

// Runs ravek-batch with `args`, TMPDIR set to `tmp`, interrupted with SIGINT if asked.
Outcome RunBatch(const std::vector<std::string>& args, const std::string& tmp,
                 int interruptAfterMs = -1) {
  Launch launch;
  launch.tmp = tmp;
  launch.signalAfterMs = interruptAfterMs;
  return RunBatch(args, launch);
}

// A stand-in archiver in its own folder: a shell script named 7za.
std::string StandIn(const test::TempDir& bin, const std::string& body) {
  const std::string path = bin / "7za";
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return bin.path().string();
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

// Mistakes on the command line stop the run before it starts: usage error, nothing written.
TEST(Batch, OptionMistakesAreUsageErrorsAndWriteNothing) {
  test::TempDir corpus, tmp;
  const std::string image = corpus / "v.bmp";
  const Bytes bytes = test::PatternBitmap24(4, 4, 1);
  test::WriteBytes(image, bytes);
  const std::string x = tmp / "x.out";
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;  // how standard error begins
  };
  const Case cases[] = {
      {{"-p", "0", "--csv", image, image}, "ravek-batch: --csv " + image + " is an input"},
      {{"--json", corpus / "./v.bmp", corpus.path().string()},
       "ravek-batch: --json " + corpus / "./v.bmp" + " is an input"},
      {{"--csv", x, "--json", x, image}, "ravek-batch: --json and --csv name the same file " + x},
      {{"--plot", corpus / "nope/p.svg", image},
       "ravek-batch: cannot write " + corpus / "nope/p.svg"},
      {{"-p", "", image}, "ravek-batch: -p needs a list of predictors"},
      {{"-f", "", image}, "ravek-batch: -f needs a list of formats"},
      {{"-p", "0,,1", image}, "ravek-batch: no predictor '' (0 to 19)"},
      {{"--csv", "", image}, "ravek-batch: --csv needs a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Outcome o = RunBatch(c.args, tmp.path().string());
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.FirstErrorLine().substr(0, c.firstLine.size()), c.firstLine);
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
  ASSERT_EQ(csv.size(), 3u);  // the heading and one row per predictor
  EXPECT_EQ(csv[1][2], "3");
  EXPECT_EQ(csv[2][2], "0");
}

TEST(Batch, TemporaryFolderThatIsNoFolderIsOneLineAndExitTwo) {
  test::TempDir corpus, tmp;
  test::WriteBytes(corpus / "a.bmp", test::PatternBitmap24(4, 4, 1));
  test::WriteBytes(tmp / "file", {1});
  for (const std::string& bad : {tmp / "missing", tmp / "file"}) {
    SCOPED_TRACE(bad);
    const Outcome o = RunBatch({"-p", "0", corpus / "a.bmp"}, bad);
    EXPECT_EQ(o.status, 2);
    const std::string start = "ravek-batch: temporary folder " + bad + ": ";
    EXPECT_EQ(o.err.substr(0, start.size()), start);
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
  }
}

// A folder that cannot be read, or a walk that runs out of descriptors, is a failed entry
// with the system's reason; the images that could be found are measured all the same.
TEST(Batch, FoldersThatCannotBeReadAreFailedEntries) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become the unprivileged user";
  test::TempDir corpus, tmp;
  for (const auto* d : {&corpus, &tmp}) ::chmod(d->path().c_str(), 0777);
  fs::create_directory(corpus / "ok");
  fs::create_directory(corpus / "locked");
  test::WriteBytes(corpus / "ok/a.bmp", test::PatternBitmap24(4, 4, 1));
  test::WriteBytes(corpus / "locked/b.bmp", test::PatternBitmap24(4, 4, 2));
  ::chmod((corpus / "ok").c_str(), 0755);
  ::chmod((corpus / "ok/a.bmp").c_str(), 0644);
  ::chmod((corpus / "locked").c_str(), 0);
  Launch nobody;
  nobody.tmp = tmp.path().string();
  nobody.asNobody = true;
  const Outcome o = RunBatch({"-p", "0", corpus.path().string()}, nobody);
  ::chmod((corpus / "locked").c_str(), 0755);
  ASSERT_NE(o.status, 97) << "cannot become user 65534";
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.out.find(corpus / "locked"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Permission denied"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(corpus / "ok/a.bmp"), std::string::npos) << o.out;

  // A search that runs out of descriptors says so too, in place of leaving images out.
  const std::string starved = test::InChild([&] {
    int highest = 0;
    for (int fd = 0; fd < 1024; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    rlimit limit{static_cast<rlim_t>(highest + 1), static_cast<rlim_t>(highest + 1)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("SKIP: no descriptor limit");
    while (::open("/dev/null", O_RDONLY) >= 0) {  // the free numbers below the limit go too
    }
    std::vector<SearchProblem> problems;
    FindImages({corpus / "ok"}, &problems);
    return problems.empty() ? std::string("no problem") : problems[0].reason;
  });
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
    EXPECT_EQ(csv[1][4], "measured");
    for (int row : {2, 3}) {
      EXPECT_EQ(csv[row][4], "failed");
      EXPECT_EQ(csv[row].back().substr(0, std::string(c.reason).size()), c.reason);
    }
  }
}

TEST(Batch, JsonStaysValidForNamesThatAreNotUtf8) {
  test::TempDir corpus, out, tmp;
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
    launch.pathPrefix = StandIn(bin, "echo $$ > '" + pidFile + "'\nexec sleep 60");
    launch.signal = sig;
    launch.signalAfterMs = 500;
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = RunBatch({"-p", "0", corpus / "a.bmp"}, launch);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(o.status, 128 + sig);
    EXPECT_TRUE(tmp.Entries().empty());
    std::ifstream in(pidFile);
    pid_t archiver = 0;
    ASSERT_TRUE(in >> archiver) << "the stand-in never ran";
    EXPECT_NE(::kill(archiver, 0), 0) << "7za still runs";
  }
}

}  // namespace
}  // namespace ravek::batch
