// SPDX-License-Identifier: MIT
// The window on Qt's offscreen platform: layout, file acceptance, the Go command, the error
// dialog, signals during a Go command. Runs that get through their row loop use the real 7za;
// stand-ins on PATH only where a signal must land while 7za runs or before it starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "archive/archiver.hpp"
#include "engine/working_state.hpp"
#include "platform/byte_file.hpp"
#include "platform/process.hpp"
#include "tests/support/child.hpp"
#include "tests/support/modal_answerer.hpp"
#include "tests/support/started_program.hpp"
#include "tests/support/test_support.hpp"
#include "ui/application.hpp"
#include "ui/dialogs.hpp"
#include "ui/form1.hpp"

namespace ravek::ui {
namespace {

using test::Bytes;

const char* const kOnlyBmp = "This program features only compression and accepts only .bmp files";

// A fresh start-up: working state, archiver settings, packer and window.
struct Tool {
  std::unique_ptr<WorkingState> state = std::make_unique<WorkingState>();
  ArchiverSettings settings;
  ArchivePacker packer{settings};
  TForm1 form{*state, settings, packer};

  std::string Memo() const { return form.MemoSize.toPlainText().toStdString(); }
  // Types a path and presses Go with the mouse, through the application's event delivery.
  void Go(const std::string& path) {
    form.FileNameEdit1.setText(QString::fromStdString(path));
    QTest::mouseClick(&form.Button1, Qt::LeftButton);
  }
};

TEST(Window, MatchesTheLayoutTable) {
  Tool tool;
  TForm1& f = tool.form;
  EXPECT_EQ(f.windowTitle(), "ravek");
  EXPECT_EQ(f.geometry(), QRect(202, 58, 400, 350));

  struct Control {
    const char* name;
    QRect bounds;
    const char* text;
  };
  const Control controls[] = {
      {"Label1", {8, 0, 58, 14}, "File to open:"},
      {"LabelPredictor", {271, 128, 64, 16}, ""},
      {"Label3", {223, 128, 46, 14}, "Predictor:"},
      {"Label4", {120, 40, 85, 14}, "Compr. size (KB):"},
      {"Label7", {295, 48, 49, 16}, ""},
      {"LabelStatus", {223, 152, 169, 16}, ""},
      {"Label8", {223, 104, 65, 14}, "Bits per pixel:"},
      {"LabelBPP", {296, 104, 32, 16}, ""},
      {"Label2", {304, 317, 84, 29}, "ravek"},
      {"FileNameEdit1", {8, 16, 360, 23}, ""},
      {"Button1", {223, 176, 171, 26}, "Go (may take a while)"},
      {"RadioGroup1", {8, 40, 104, 306}, "Predictor"},
      {"RadioGroup2", {223, 40, 169, 56}, "Compressor"},
      {"MemoSize", {120, 56, 96, 290}, nullptr},
  };
  const QObjectList children = f.children();
  QWidgetList stacking;  // the window's controls, bottom to top
  for (QObject* child : children) {
    if (auto* w = qobject_cast<QWidget*>(child)) stacking.push_back(w);
  }
  ASSERT_EQ(stacking.size(), std::size(controls));
  for (std::size_t i = 0; i < std::size(controls); ++i) {
    const Control& c = controls[i];
    SCOPED_TRACE(c.name);
    auto* w = f.findChild<QWidget*>(c.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->accessibleDescription(), c.name);
    EXPECT_EQ(w->pos(), c.bounds.topLeft());
    EXPECT_EQ(w->height(), c.bounds.height());
    EXPECT_GE(w->width(), c.bounds.width());  // a label grows rather than cut its text
    EXPECT_EQ(stacking.indexOf(w), static_cast<qsizetype>(i));
    if (auto* label = qobject_cast<QLabel*>(w)) {
      EXPECT_EQ(label->text(), c.text);
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
      EXPECT_EQ(button->text(), c.text);
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
      EXPECT_EQ(group->title(), c.text);
    }
  }
  EXPECT_EQ(f.FileNameEdit1.BrowseButton()->width(), 23);
  EXPECT_TRUE(f.Label2.font().bold());
  EXPECT_EQ(f.Label2.font().pixelSize(), 24);
  EXPECT_EQ(f.Label2.palette().color(QPalette::WindowText), QColor(255, 251, 240));
  EXPECT_TRUE(f.Label2.alignment() & Qt::AlignRight);

  const char* const predictors[] = {
      "0: p0 ",     "1: p1hor ", "2: p1ver",  "3: p1avg",    "4: p1pae",   "5: p1horA ",
      "6: p1horB",  "7: p1verA", "8: p1verB", "9: p2hor",    "10: s0 ",    "11: s1hor ",
      "12: s1ver",  "13: s1avg", "14: s1pae", "15: s1horA ", "16: s1horB", "17: s1verA",
      "18: s1verB", "19: s2hor", "all (slow)"};
  ASSERT_EQ(f.RadioGroup1.Count(), 21);
  for (int i = 0; i < 21; ++i) EXPECT_EQ(f.RadioGroup1.Item(i)->text(), predictors[i]);
  ASSERT_EQ(f.RadioGroup2.Count(), 2);
  EXPECT_EQ(f.RadioGroup2.Item(0)->text(), "7z (defaults, LZMA) ");
  EXPECT_EQ(f.RadioGroup2.Item(1)->text(), "zip (defaults, deflate) ");
  EXPECT_EQ(f.RadioGroup1.ItemIndex(), 0);
  EXPECT_EQ(f.RadioGroup2.ItemIndex(), 0);
  EXPECT_TRUE(f.RadioGroup1.isEnabled() && f.RadioGroup2.isEnabled());

  EXPECT_EQ(tool.Memo(),
            "Option 20 in \n\"Predictor\" \nshows the size \nobtained \nwith all filters \n"
            "but saves\nonly the archive \nobtained\nwith the last\nfilter.");
  EXPECT_TRUE(f.MemoSize.isReadOnly());
  EXPECT_EQ(tool.settings.QuoteCh, '"');
}

// Shows the window and makes it the active one, so that keys reach it.
void Activate(QWidget& window) {
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

TEST(Window, TabVisitsTheControlsInTheirOrder) {
  Tool tool;
  TForm1& f = tool.form;
  Activate(f);
  f.FileNameEdit1.setFocus();
  // The file name (with its browse button), Go, the predictors, the compressor, the memo.
  QWidget* expected[] = {f.FileNameEdit1.BrowseButton(), &f.Button1, f.RadioGroup1.Item(0),
                         f.RadioGroup2.Item(0), &f.MemoSize};
  for (QWidget* next : expected) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
  }
}

TEST(Window, ItemIndexFollowsTheCheckedItemHoweverItWasChecked) {
  Tool tool;
  Activate(tool.form);
  tool.form.RadioGroup1.Item(0)->setFocus();
  QTest::keyClick(tool.form.RadioGroup1.Item(0), Qt::Key_Down);
  EXPECT_EQ(tool.form.RadioGroup1.ItemIndex(), 1);
  tool.form.RadioGroup1.Item(20)->setChecked(true);  // as an accessibility tool does
  EXPECT_EQ(tool.form.RadioGroup1.ItemIndex(), 20);
  QTest::mouseClick(tool.form.RadioGroup2.Item(1), Qt::LeftButton);
  EXPECT_EQ(tool.form.RadioGroup2.ItemIndex(), 1);
}

TEST(GoCommand, RefusesEmptyAndNonBmpNamesAfterClearing) {
  struct Case {
    const char* path;
    const char* message;  // nullptr: accepted (and then fails: no such file)
  };
  const Case cases[] = {
      {"", "Please, provide an input file"},
      {"photo.bmp.txt", kOnlyBmp},
      {"D:\\a.bmp\\photo", kOnlyBmp},
      {"/tmp/a.bmp/photo", kOnlyBmp},
      {"c:photo", kOnlyBmp},
      {"a.bmp ", kOnlyBmp},
      {"noextension", kOnlyBmp},
      {"D:\\pictures\\A.BMP", nullptr},
      {"   ", kOnlyBmp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Tool tool;
    tool.form.LabelPredictor.setText("7");
    tool.form.LabelStatus.setText("x");
    tool.form.LabelBPP.setText("24");
    test::ModalAnswerer answerer;
    tool.Go(c.path);
    ASSERT_EQ(answerer.seen.size(), 1u);
    if (c.message != nullptr) {
      EXPECT_EQ(answerer.seen[0].text, c.message);
      EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Information);
      EXPECT_EQ(answerer.seen[0].buttons, QMessageBox::Ok);
    } else {
      EXPECT_EQ(answerer.seen[0].text.rfind("File not found.", 0), 0u) << answerer.seen[0].text;
    }
    EXPECT_EQ(answerer.seen[0].title, "ravek");
    EXPECT_TRUE(answerer.seen[0].applicationModal);
    EXPECT_EQ(tool.Memo(), "");
    EXPECT_EQ(tool.form.LabelPredictor.text(), "");
    EXPECT_EQ(tool.form.LabelStatus.text(), "");
    EXPECT_EQ(tool.form.LabelBPP.text(), "24");
  }
}

TEST(FileAcceptance, EnablesTheGroupsForBmpAndRefusesTheRest) {
  struct Case {
    const char* picked;
    bool bmp;
  };
  const Case cases[] = {{"/pics/A.BMP", true},
                        {"/pics/a.bmp", true},
                        {"/pics/a.txt", false},
                        {"/pics/noext", false},
                        {"/pics.bmp/noext", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picked);
    Tool tool;
    tool.form.RadioGroup1.setEnabled(!c.bmp);
    tool.form.RadioGroup2.setEnabled(!c.bmp);
    tool.form.LabelPredictor.setText("3, done!");
    tool.form.LabelStatus.setText(" ");
    tool.form.LabelBPP.setText("8");
    test::ModalAnswerer answerer;
    tool.form.FileNameEdit1.AcceptFileName(c.picked);
    EXPECT_EQ(tool.form.RadioGroup1.isEnabled(), c.bmp);
    EXPECT_EQ(tool.form.RadioGroup2.isEnabled(), c.bmp);
    EXPECT_EQ(answerer.Texts(),
              c.bmp ? std::vector<std::string>{} : std::vector<std::string>{kOnlyBmp});
    EXPECT_EQ(tool.form.FileNameEdit1.text(), c.picked);  // the box takes the name regardless
    EXPECT_EQ(tool.Memo(), "");
    EXPECT_EQ(tool.form.LabelPredictor.text(), "");
    EXPECT_EQ(tool.form.LabelStatus.text(), " ");
    EXPECT_EQ(tool.form.LabelBPP.text(), "8");
  }
}

TEST(FileAcceptance, BrowseDialogPicksOrCancels) {
  test::TempDir dir;
  test::WriteBytes(dir / "b.txt", {1});
  Tool tool;
  tool.form.FileNameEdit1.setText("typed");
  {
    test::ModalAnswerer cancel;  // no handler: the dialog is rejected
    QTest::mouseClick(tool.form.FileNameEdit1.BrowseButton(), Qt::LeftButton);
  }
  EXPECT_EQ(tool.form.FileNameEdit1.text(), "typed");
  EXPECT_TRUE(tool.form.RadioGroup1.isEnabled());

  test::ModalAnswerer pick;
  pick.onFileDialog = [&](QFileDialog& dialog) {
    dialog.selectFile(QString::fromStdString(dir / "b.txt"));
    static_cast<QDialog&>(dialog).accept();
  };
  QTest::mouseClick(tool.form.FileNameEdit1.BrowseButton(), Qt::LeftButton);
  EXPECT_EQ(tool.form.FileNameEdit1.text().toStdString(), dir / "b.txt");
  EXPECT_FALSE(tool.form.RadioGroup1.isEnabled());
  EXPECT_EQ(pick.Texts(), std::vector<std::string>{kOnlyBmp});
}

TEST(GoCommand, TypedBmpPathRunsWithTheSelectionsOfDisabledGroups) {
  test::TempDir dir;
  test::WriteBytes(dir / "a.bmp", test::PatternBitmap24(5, 3));
  Tool tool;
  test::ModalAnswerer answerer;
  tool.form.FileNameEdit1.AcceptFileName("/x/a.png");  // disables both groups
  tool.form.RadioGroup1.SetItemIndex(3);
  tool.form.RadioGroup2.SetItemIndex(1);
  tool.Go(dir / "a.bmp");
  EXPECT_EQ(answerer.Texts(), std::vector<std::string>{kOnlyBmp});  // only from the pick
  EXPECT_EQ(tool.Memo().rfind("3: ", 0), 0u) << tool.Memo();
  EXPECT_TRUE(test::Exists(dir / "a.bmp.zip"));
  EXPECT_EQ(tool.form.LabelPredictor.text(), "3, done!");
  EXPECT_EQ(tool.form.LabelStatus.text(), " ");
  EXPECT_EQ(tool.form.LabelBPP.text(), "24");
}

TEST(GoCommand, DeletesThePlaneFilesOfTheImageTypeAndTheHeader) {
  struct Case {
    const char* what;
    Bytes image;
    std::vector<std::string> left;  // what stays next to the input
  };
  const Case cases[] = {
      {"24-bit", test::PatternBitmap24(3, 2), {"a.bmp", "a.bmp.7z"}},
      {"8-bit", test::PatternBitmap8(4, 2), {"a.bmp", "a.bmp.7z", "a.bmp2", "a.bmp3"}},
      // No run since start-up has set the channel count: only the header file goes.
      {"unsupported first",
       test::Bitmap(4, 1, 16, Bytes(8, 1)),
       {"a.bmp", "a.bmp1", "a.bmp2", "a.bmp3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::WriteBytes(dir / "a.bmp", c.image);
    for (const char* planted : {"a.bmp1", "a.bmp2", "a.bmp3"}) test::WriteBytes(dir / planted, {7});
    Tool tool;
    test::ModalAnswerer answerer;
    tool.Go(dir / "a.bmp");
    EXPECT_EQ(dir.Entries(), c.left);
  }
}

TEST(GoCommand, SweepOn24BitImageLogsTwentyRunsInOrder) {
  test::TempDir dir;
  test::WriteBytes(dir / "a.bmp", test::PatternBitmap24(7, 5));
  Tool tool;
  test::ModalAnswerer answerer;
  tool.form.RadioGroup1.SetItemIndex(SweepItem());
  tool.Go(dir / "a.bmp");
  EXPECT_TRUE(answerer.seen.empty());
  std::string expected;
  for (int p = 0; p < 20; ++p) expected += std::to_string(p) + ": 1 ; ";
  EXPECT_EQ(tool.Memo(), expected);
  EXPECT_EQ(tool.state->PredNo, 19);
  EXPECT_EQ(tool.form.LabelPredictor.text(), "19, done!");
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.bmp", "a.bmp.7z"}));
}

TEST(GoCommand, SweepOn8BitImageStopsAfterPredictorFour) {
  test::TempDir dir;
  test::WriteBytes(dir / "a.bmp", test::PatternBitmap8(6, 4));
  Tool tool;
  test::ModalAnswerer answerer;
  tool.form.RadioGroup1.SetItemIndex(SweepItem());
  tool.Go(dir / "a.bmp");
  EXPECT_TRUE(answerer.seen.empty());
  EXPECT_EQ(tool.Memo(), "0: 1 ; 1: 1 ; 2: 1 ; 3: 1 ; 4: 1 ; ");
}

TEST(GoCommand, SweepOnUnsupportedImageReportsEveryStep) {
  test::TempDir dir;
  test::WriteBytes(dir / "a.bmp", test::Bitmap(4, 1, 32, Bytes(16, 1)));
  Tool tool;
  test::ModalAnswerer answerer;
  tool.form.RadioGroup1.SetItemIndex(SweepItem());
  tool.Go(dir / "a.bmp");
  EXPECT_EQ(answerer.seen.size(), 20u);
  EXPECT_EQ(tool.Memo(), "Skipped");
  EXPECT_EQ(tool.form.LabelPredictor.text(), "n/a");
}

TEST(ErrorDialog, ShowsTheFailureAndOkReturnsToTheWindow) {
  EXPECT_EQ(ErrorDialogText("File not found"),
            "File not found.\r\rPress Ok to ignore.\rPress Cancel to stop the program.");
  EXPECT_EQ(ErrorDialogText("Done."),
            "Done.\r\rPress Ok to ignore.\rPress Cancel to stop the program.");
  EXPECT_EQ(ErrorDialogText(""), "\r\rPress Ok to ignore.\rPress Cancel to stop the program.");

  test::TempDir dir;
  Tool tool;
  test::ModalAnswerer answerer;
  test::WriteBytes(dir / "a.bmp1", {7});
  tool.Go(dir / "a.bmp");  // no such file
  ASSERT_EQ(answerer.seen.size(), 1u);
  EXPECT_EQ(answerer.seen[0].text,
            "File not found.\n\nPress Ok to ignore.\nPress Cancel to stop the program.");
  EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Critical);
  EXPECT_EQ(answerer.seen[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
  EXPECT_EQ(answerer.seen[0].title, "ravek");
  EXPECT_TRUE(test::Exists(dir / "a.bmp1"));  // the deletions are skipped

  test::WriteBytes(dir / "a.bmp", test::PatternBitmap24(2, 2));
  tool.Go(dir / "a.bmp");  // the next command works
  EXPECT_EQ(answerer.seen.size(), 1u);
  EXPECT_EQ(tool.Memo(), "0: 1 ; ");
}

// A shell script at `path`, ready to run.
void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// A command that fails after its runs have made side files removes them, and only them: a
// file of the user's at a side file's name that no run made stays. The archive a finished run
// wrote stays, as after a command that succeeds.
TEST(ErrorDialog, AFailedCommandRemovesTheSideFilesItMade) {
  struct Case {
    const char* what;
    int item;
    std::string sevenZa;  // the stand-in's body; $INPUT is the input's path
    const char* error;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"the archiver fails", 0, "exit 2", "Archiver failed: ", {"a.bmp", "a.bmp3"}},
      {"the input is deleted during a sweep",
       SweepItem(),
       "/usr/bin/7za \"$@\" >/dev/null; s=$?; rm -f \"$INPUT\"; exit $s",
       "File not found.",
       {"a.bmp.7z", "a.bmp3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir, bin;
    const std::string input = dir / "a.bmp";
    test::WriteBytes(input, test::PatternBitmap8(6, 3));
    test::WriteBytes(dir / "a.bmp3", {7});  // an 8-bit image's runs make no third plane
    WriteScript(bin / "7za", "INPUT='" + input + "'\n" + c.sevenZa);
    const test::PathPrefix path(bin.path().string());
    Tool tool;
    test::ModalAnswerer answerer;
    tool.form.RadioGroup1.SetItemIndex(c.item);
    tool.Go(input);
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text.rfind(c.error, 0), 0u) << answerer.seen[0].text;
    EXPECT_EQ(dir.Entries(), c.left);
    EXPECT_EQ(test::ReadBytes(dir / "a.bmp3"), Bytes{7});
  }
}

// The handler itself hands its failure to the error dialog: nothing leaves the slot.
TEST(ErrorDialog, GoCommandFailuresNeverLeaveTheHandler) {
  test::TempDir dir;
  Tool tool;
  test::ModalAnswerer answerer;
  tool.form.FileNameEdit1.setText(QString::fromStdString(dir / "missing.bmp"));
  EXPECT_NO_THROW(tool.form.Button1Click());
  EXPECT_EQ(answerer.Texts(), std::vector<std::string>{"File not found.\n\nPress Ok to ignore.\n"
                                                       "Press Cancel to stop the program."});
}

// While one Go command works on an input, a second one on it (here another process) is
// refused and touches nothing; once the first has ended, Go works again.
TEST(GoCommand, SecondCommandOnTheSameInputIsAccessDenied) {
  test::TempDir dir;
  const std::string input = dir / "a.bmp";
  test::WriteBytes(input, test::PatternBitmap24(5, 4));
  test::HeldInChild holder([&](const std::function<void()>& whileHeld) {
    platform::CommandLock lock(input);
    whileHeld();
  });
  ASSERT_TRUE(holder.Holding());
  Tool tool;
  test::ModalAnswerer answerer;
  tool.Go(input);
  EXPECT_EQ(answerer.Texts(), std::vector<std::string>{"Access denied.\n\nPress Ok to ignore.\n"
                                                       "Press Cancel to stop the program."});
  EXPECT_EQ(tool.Memo(), "");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"a.bmp"});
  holder.Release();
  tool.Go(input);
  EXPECT_EQ(tool.Memo(), "0: 1 ; ");
}

// Links planted at the side files' names: the run writes fresh files of its own, deletes
// them at the end, and the files the links named are as they were.
TEST(GoCommand, LinksAtSideFileNamesAreReplacedNotWrittenThrough) {
  test::TempDir dir, elsewhere;
  const std::string input = dir / "img.bmp";
  test::WriteBytes(input, test::PatternBitmap24(6, 6));
  test::WriteBytes(elsewhere / "decoy", {'d'});
  std::filesystem::create_symlink(elsewhere / "decoy", input + "1");
  std::filesystem::create_hard_link(elsewhere / "decoy", input + "2");
  std::filesystem::create_symlink(elsewhere / "nothing", input + ".7z");
  Tool tool;
  test::ModalAnswerer answerer;
  tool.form.RadioGroup1.SetItemIndex(SweepItem());
  tool.Go(input);
  EXPECT_TRUE(answerer.seen.empty());
  EXPECT_EQ(test::ReadBytes(elsewhere / "decoy"), Bytes{'d'});
  EXPECT_EQ(elsewhere.Entries(), std::vector<std::string>{"decoy"});
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"img.bmp", "img.bmp.7z"}));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(input + ".7z")));
  const std::string memo = tool.Memo();
  EXPECT_EQ(std::count(memo.begin(), memo.end(), ';'), 20);
}

TEST(ErrorDialogDeathTest, CancelEndsTheProgramWithExitCodeZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::TempDir dir;
        Tool tool;
        test::ModalAnswerer answerer(QMessageBox::Cancel);
        tool.Go(dir / "missing.bmp");
        std::exit(3);  // not reached
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- SIGHUP, SIGTERM and SIGINT during a Go command ----
// The command runs in ravek_go_once, the window program wired as ravek runs it, since
// nothing from outside can press Go in the real program.

using namespace std::chrono_literals;

// Go on `input` with the folder `bin` first on PATH; the program's output goes to bin/output.
std::unique_ptr<test::StartedProgram> StartGo(const std::string& input, int predictorItem,
                                              int compressorItem, const test::TempDir& bin) {
  const std::string path = bin.path().string() + ":" + std::getenv("PATH");
  return std::make_unique<test::StartedProgram>(
      std::vector<std::string>{RAVEK_GO_ONCE, input, std::to_string(predictorItem),
                               std::to_string(compressorItem)},
      test::ChangedEnvironment({"PATH=" + path, "QT_QPA_PLATFORM=offscreen"}), bin / "output");
}

std::string Text(const std::string& path) {
  if (!test::Exists(path)) return {};
  const Bytes bytes = test::ReadBytes(path);
  return {bytes.begin(), bytes.end()};
}

// Every file in a folder with its bytes.
std::map<std::string, Bytes> Contents(const test::TempDir& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& name : dir.Entries()) files[name] = test::ReadBytes(dir / name);
  return files;
}

// An archive of the user's from before, holding a file that is not a side file.
void EarlierArchive(const test::TempDir& dir, const std::string& archive, const char* type) {
  test::WriteBytes(dir / "old.txt", Bytes(3000, 5));
  platform::RunAndWait({"7za", "a", type, "-spd", "--", archive, dir / "old.txt"});
  std::filesystem::remove(dir / "old.txt");
}

// Ends the process if it is still there, so that a failing case leaves no stray process.
void CheckGone(pid_t pid, const char* what) {
  EXPECT_FALSE(test::ProcessExists(pid)) << what << " left running";
  if (test::ProcessExists(pid)) ::kill(pid, SIGKILL);
}

void CheckExitedFor(int status, int sig, const std::string& output) {
  ASSERT_NE(status, -1) << "still running; its output:\n" << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig)
      << "wait status " << status << "; its output:\n"
      << output;
}

// While 7za runs: the command ends and reaps it, deletes the side files and what the ended
// 7za left, and the program exits with 128+N. The stand-in leaves what 7za leaves when it is
// killed rather than asked to end. The user's earlier archive and a file of theirs at 7za's
// first temporary name stay as they were.
TEST(GoCommandSignals, While7zaRunsItIsEndedAndNothingOfTheRunStays) {
  struct Case {
    int sig;
    int compressorItem;  // 0: 7z, 1: zip
    bool earlierArchive;
    bool userFileAtTempName;
  };
  const Case cases[] = {
      {SIGTERM, 0, true, true},
      {SIGHUP, 1, false, false},
      {SIGINT, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::sigabbrev_np(c.sig));
    test::TempDir dir, bin;
    const std::string input = dir / "a.bmp";
    const std::string archive = input + (c.compressorItem == 0 ? ".7z" : ".zip");
    test::WriteBytes(input, test::PatternBitmap24(9, 7));
    if (c.earlierArchive) EarlierArchive(dir, archive, c.compressorItem == 0 ? "-t7z" : "-tzip");
    if (c.userFileAtTempName) test::WriteBytes(archive + ".tmp", {'u'});
    const auto before = Contents(dir);
    // As 7za killed mid-run: a temporary copy at the first free name beside an earlier
    // archive, else the new archive begun. Its pid goes beside it once that is written.
    WriteScript(bin / "7za", R"(if [ -e "$5" ]; then
  t="$5.tmp"; n=1
  while [ -e "$t" ]; do t="$5.tmp$n"; n=$((n+1)); done
else t="$5"; fi
printf partial > "$t"
echo $$ > "${0%/*}/pid.new" && mv "${0%/*}/pid.new" "${0%/*}/pid"
exec sleep 30)");
    const auto go = StartGo(input, 0, c.compressorItem, bin);
    ASSERT_TRUE(test::WaitUntil([&] { return test::Exists(bin / "pid"); }, 60s))
        << Text(bin / "output");
    const pid_t archiver = std::stoi(Text(bin / "pid"));

    ::kill(go->pid(), c.sig);
    CheckExitedFor(go->WaitFor(10s), c.sig, Text(bin / "output"));
    CheckGone(archiver, "7za");
    EXPECT_EQ(Contents(dir), before);
  }
}

// The real 7za, asked to end while it updates an earlier archive, removes its temporary copy
// itself: the earlier archive stays as it was, and nothing of the run is left.
TEST(GoCommandSignals, TheReal7zaEndedDuringAnUpdateLeavesTheEarlierArchiveAsItWas) {
  test::TempDir dir, bin;
  const std::string input = dir / "a.bmp";
  const std::string archive = input + ".7z";
  test::WriteBytes(input, test::PatternBitmap24(1600, 1200));
  EarlierArchive(dir, archive, "-t7z");
  const auto before = Contents(dir);
  const auto go = StartGo(input, 0, 0, bin);
  ASSERT_TRUE(test::WaitUntil([&] { return test::Exists(archive + ".tmp"); }, 60s))
      << Text(bin / "output");
  const std::vector<pid_t> archivers = test::ChildrenOf(go->pid());
  ASSERT_EQ(archivers.size(), 1u);

  ::kill(go->pid(), SIGHUP);
  CheckExitedFor(go->WaitFor(10s), SIGHUP, Text(bin / "output"));
  CheckGone(archivers[0], "7za");
  EXPECT_EQ(Contents(dir), before);
}

// Tells whether a program file was started, however soon the program was ended: exec opens
// the file in the kernel before the program runs a single instruction.
class StartWatch {
 public:
  explicit StartWatch(const std::string& program)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        watching_(fd_.get() >= 0 && ::inotify_add_watch(fd_.get(), program.c_str(), IN_OPEN) >= 0) {
  }
  bool Watching() const { return watching_; }
  bool Started() const {
    char events[4096];
    return ::read(fd_.get(), events, sizeof events) > 0;
  }

 private:
  platform::UniqueFd fd_;
  bool watching_;
};

// Before 7za starts (during the conversion, or while a message box of the run waits for a
// click), the run may finish its conversion but no 7za is started afterwards: the command
// ends with its side files deleted and the program exits with 128+N.
TEST(GoCommandSignals, Before7zaStartsNo7zaIsStarted) {
  struct Case {
    const char* what;
    int sig;
    const Bytes& image;
    int predictorItem;
    const char* sideFile;  // once it exists, the signal is sent
    bool converting;       // the signal must beat the end of a conversion of some milliseconds
  };
  const Bytes large = test::PatternBitmap24(3000, 2000);
  const Bytes eightBit = test::PatternBitmap8(8, 8);
  const Case cases[] = {
      {"converting a large bitmap", SIGINT, large, 0, "a.bmp1", true},
      {"converting in the sweep", SIGTERM, large, SweepItem(), "a.bmp1", true},
      // The 8-bit image allows no predictor 7: a message box comes after the header file, and
      // waits for a click that never comes.
      {"a message box is open", SIGHUP, eightBit, 7, "a.bmp.header", false},
  };
  // One Go command signalled; false when the conversion had ended and 7za had started
  // before the signal could be sent, so that nothing was shown either way.
  const auto signalledBefore7za = [](const Case& c) {
    test::TempDir dir, bin;
    const std::string input = dir / "a.bmp";
    test::WriteBytes(input, c.image);
    WriteScript(bin / "7za", "exec sleep 30");
    const StartWatch archiver(bin / "7za");
    EXPECT_TRUE(archiver.Watching());
    const auto go = StartGo(input, c.predictorItem, 0, bin);
    EXPECT_TRUE(test::WaitUntil([&] { return test::Exists(dir / c.sideFile); }, 60s))
        << Text(bin / "output");
    bool early = true;
    if (c.converting) {
      // Held still, the program shows whether 7za has started yet: a start under way has
      // run its exec by the time the program counts as stopped.
      ::kill(go->pid(), SIGSTOP);
      EXPECT_TRUE(test::WaitUntil([&] { return test::ProcessState(go->pid()) == 'T'; }, 10s));
      early = !archiver.Started();
    } else {
      std::this_thread::sleep_for(300ms);  // time for the box to open
    }
    ::kill(go->pid(), c.sig);
    ::kill(go->pid(), SIGCONT);
    CheckExitedFor(go->WaitFor(10s), c.sig, Text(bin / "output"));
    if (!early) return false;
    EXPECT_FALSE(archiver.Started()) << "7za was started";
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"a.bmp"});
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int attempts = 1;
    while (!signalledBefore7za(c) && attempts < 5) ++attempts;
    EXPECT_LT(attempts, 5) << "the conversion always ended before the signal was sent";
  }
}

}  // namespace
}  // namespace ravek::ui
