// SPDX-License-Identifier: MIT
// The window on Qt's offscreen platform: layout, file acceptance, the Go command, the error
// dialog. Runs that get through their row loop use the real 7za.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <memory>

#include "archive/archiver.hpp"
#include "engine/working_state.hpp"
#include "platform/byte_file.hpp"
#include "tests/support/child.hpp"
#include "tests/support/modal_answerer.hpp"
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

}  // namespace
}  // namespace ravek::ui
