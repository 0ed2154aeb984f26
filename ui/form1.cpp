// SPDX-License-Identifier: MIT
#include "ui/form1.hpp"

#include <QApplication>
#include <QColor>
#include <QDialog>
#include <QFont>
#include <QPalette>
#include <QTimer>
#include <algorithm>
#include <exception>

#include "engine/predictors.hpp"
#include "platform/byte_file.hpp"
#include "ui/application.hpp"
#include "ui/dialogs.hpp"

namespace ravek::ui {
namespace {

// The catalogue's window rows by number, then the sweep over all of them.
QStringList PredictorItems() {
  QStringList items;
  for (const Predictor& p : WindowPredictors()) {
    items << QString::fromLatin1(p.windowItem.data(), static_cast<qsizetype>(p.windowItem.size()));
  }
  items << "all (slow)";
  return items;
}

QStringList CompressorItems() {
  QStringList items;
  for (const ArchiveFormat& f : WindowArchiveFormats()) {
    items << QString::fromLatin1(f.windowItem.data(), static_cast<qsizetype>(f.windowItem.size()));
  }
  return items;
}

// The memo's help text at start, one entry a line.
const QStringList kHelpLines = {
    "Option 20 in ", "\"Predictor\" ",    "shows the size ", "obtained ",     "with all filters ",
    "but saves",     "only the archive ", "obtained",        "with the last", "filter."};

QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

std::span<const Predictor> WindowPredictors() {
  const auto all = Predictors();
  std::size_t n = 0;
  while (n < all.size() && !all[n].windowItem.empty()) ++n;
  return all.first(n);
}

int SweepItem() { return static_cast<int>(WindowPredictors().size()); }

TForm1::TForm1(WorkingState& state, ArchiverSettings& settings, Packer& packer)
    : RadioGroup1("Predictor", PredictorItems(), this),
      RadioGroup2("Compressor", CompressorItems(), this),
      state_(state),
      settings_(settings),
      packer_(packer),
      engine_(state, *this, packer_) {
  setWindowTitle(QString::fromLatin1(kAppTitle));
  // A normal, resizable window at its stored bounds; the controls keep fixed positions.
  setGeometry(202, 58, 400, 350);
  // The layout is drawn for an 8-point sans serif of Arial's metrics at 96 dpi.
  QFont font = this->font();
  font.setFamilies({"Liberation Sans", "Arimo", "Arial", "Nimbus Sans", "Helvetica"});
  font.setPixelSize(11);
  setFont(font);

  Label1.setText("File to open:");
  Label3.setText("Predictor:");
  Label4.setText("Compr. size (KB):");
  Label8.setText("Bits per pixel:");
  Label2.setText(kAppTitle);
  Label2.setAlignment(Qt::AlignRight | Qt::AlignTop);
  QFont titleFont = font;
  titleFont.setBold(true);
  titleFont.setPixelSize(24);
  Label2.setFont(titleFont);
  QPalette cream = Label2.palette();
  cream.setColor(QPalette::WindowText, QColor(255, 251, 240));
  Label2.setPalette(cream);

  Button1.setText("Go (may take a while)");
  MemoSize.setReadOnly(true);
  MemoSize.setLineWrapMode(QPlainTextEdit::WidgetWidth);
  MemoSize.setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  MemoSize.setPlainText(kHelpLines.join(u'\n'));

  // Creation order: later controls lie above earlier ones (RadioGroup2 covers Label7).
  struct Placement {
    QWidget* control;
    const char* name;
    QRect bounds;
  };
  const Placement placements[] = {
      {&Label1, "Label1", {8, 0, 58, 14}},
      {&LabelPredictor, "LabelPredictor", {271, 128, 64, 16}},
      {&Label3, "Label3", {223, 128, 46, 14}},
      {&Label4, "Label4", {120, 40, 85, 14}},
      {&Label7, "Label7", {295, 48, 49, 16}},
      {&LabelStatus, "LabelStatus", {223, 152, 169, 16}},
      {&Label8, "Label8", {223, 104, 65, 14}},
      {&LabelBPP, "LabelBPP", {296, 104, 32, 16}},
      {&Label2, "Label2", {304, 317, 84, 29}},
      {&FileNameEdit1, "FileNameEdit1", {8, 16, 360, 23}},
      {&Button1, "Button1", {223, 176, 171, 26}},
      {&RadioGroup1, "RadioGroup1", {8, 40, 104, 306}},
      {&RadioGroup2, "RadioGroup2", {223, 40, 169, 56}},
      {&MemoSize, "MemoSize", {120, 56, 96, 290}},
  };
  for (const auto& p : placements) {
    p.control->setObjectName(p.name);
    p.control->setAccessibleDescription(p.name);
    p.control->setGeometry(p.bounds);
    p.control->raise();
  }
  // A label's text is never cut: where the font runs wider than the layout's, it grows.
  for (QLabel* label : {&Label1, &Label3, &Label4, &Label8}) {
    label->resize(std::max(label->width(), label->sizeHint().width()), label->height());
  }
  // Controls that are not labels are named for screen readers by the text that heads them.
  Label1.setBuddy(&FileNameEdit1);
  FileNameEdit1.setAccessibleName(Label1.text());
  MemoSize.setAccessibleName(Label4.text());
  RadioGroup1.setAccessibleName(RadioGroup1.title());
  RadioGroup2.setAccessibleName(RadioGroup2.title());

  setTabOrder(&FileNameEdit1, FileNameEdit1.BrowseButton());
  setTabOrder(FileNameEdit1.BrowseButton(), &Button1);
  setTabOrder(&Button1, RadioGroup1.Item(0));
  setTabOrder(RadioGroup1.Item(0), RadioGroup2.Item(0));
  setTabOrder(RadioGroup2.Item(0), &MemoSize);

  FileNameEdit1.OnAcceptFileName = [this](QString& name) { FileNameEdit1AcceptFileName(name); };
  connect(&Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  Form1Create();
}

void TForm1::Form1Create() { settings_.QuoteCh = '"'; }

void TForm1::FileNameEdit1AcceptFileName(QString& fileName) {
  LabelPredictor.clear();
  MemoSize.clear();
  const bool bmp = HasBmpExtension(fileName.toStdString());
  RadioGroup1.setEnabled(bmp);
  RadioGroup2.setEnabled(bmp);
  if (!bmp) ShowMessage(kOnlyBmpMessage);
}

void TForm1::Button1Click() {
  // Nothing may leave a slot by exception: a failure goes to the one error handler here,
  // once the command has let go of everything it held.
  try {
    GoCommand();
  } catch (const std::exception& e) {
    ReportEscapedError(QString::fromUtf8(e.what()));
  } catch (...) {
    ReportEscapedError(QString());
  }
}

void TForm1::GoCommand() {
  MemoSize.clear();
  MemoSize.repaint();
  LabelPredictor.clear();
  LabelPredictor.repaint();
  LabelStatus.clear();
  LabelStatus.repaint();

  if (InputPath().empty()) {
    ShowMessage(kProvideInputMessage);
    return;
  }
  SetCompressor(RadioGroup2.ItemIndex());
  if (!HasBmpExtension(InputPath())) {
    ShowMessage(kOnlyBmpMessage);
    return;
  }
  // A second Go command on the same input, here or in another process, would mix its side
  // files with these: the input is held until the deletions are done.
  const platform::CommandLock hold(InputPath());
  GoCommandSpan span;  // from here on SIGHUP, SIGTERM and SIGINT stop the command
  engine_.ForgetSideFiles();
  std::exception_ptr failure;
  try {
    RunSelectedPredictors();
    DeleteSideFiles();
  } catch (...) {
    failure = std::current_exception();
  }
  if (const int sig = span.End()) {
    // Stopped: the side files go whatever the runs did, and no error is shown.
    DeleteSideFiles();
    ExitForSignal(sig);
  }
  if (failure) {
    // A failed command leaves no side file of its own behind either (an input deleted during
    // a sweep, a failed archiver); a file it did not make stays where it was.
    for (const std::string& name : engine_.SideFilesMade()) platform::DeleteFileAt(name);
    std::rethrow_exception(failure);
  }
}

void TForm1::SetCompressor(int itemIndex) {
  // An item outside the list (none is ever selected) counts as the first.
  const auto formats = WindowArchiveFormats();
  const auto index = static_cast<std::size_t>(itemIndex);
  const ArchiveFormat& format = index < formats.size() ? formats[index] : formats[0];
  const ArchiverSettings chosen = SettingsFor(format);
  settings_.ArcSwitch = chosen.ArcSwitch;
  settings_.ArcExt = chosen.ArcExt;
}

void TForm1::RunSelectedPredictors() {
  const int item = RadioGroup1.ItemIndex();
  if (item != SweepItem()) {
    RunPredictor(item);
    return;
  }
  // The step is kept apart from PredNo, which a run may change.
  for (const Predictor& step : WindowPredictors()) {
    // Past the predictors an 8-bit image takes, the steps would only repeat predictor 0.
    if (!step.eightBit && engine_.LastRunChannels() == 1) break;
    if (GoStopFlag()) throw GoStopped();  // a signal during the last run ends the sweep here
    RunPredictor(static_cast<int>(step.number));
  }
}

void TForm1::RunPredictor(int predNo) {
  state_.PredNo = static_cast<std::uint8_t>(predNo);
  const ArchiverLeftovers leftovers(InputPath() + settings_.ArcExt);
  try {
    engine_.ConvertAndPack();
  } catch (...) {
    if (GoStopFlag()) leftovers.Remove();
    throw;
  }
}

void TForm1::DeleteSideFiles() {
  const std::string input = InputPath();
  for (int c = 1; c <= state_.Channels; ++c) platform::DeleteFileAt(PlaneFileName(input, c));
  platform::DeleteFileAt(HeaderFileName(input));
}

std::string TForm1::InputPath() { return FileNameEdit1.text().toStdString(); }

QLabel& TForm1::LabelFor(Label label) {
  switch (label) {
    case Label::Status:
      return LabelStatus;
    case Label::Predictor:
      return LabelPredictor;
    case Label::BPP:
      break;
  }
  return LabelBPP;
}

std::string TForm1::LabelText(Label label) { return LabelFor(label).text().toStdString(); }

void TForm1::SetLabel(Label label, std::string_view text, bool repaintNow) {
  QLabel& target = LabelFor(label);
  target.setText(Q(text));
  if (repaintNow) target.repaint();
}

void TForm1::SetLog(std::string_view text) { MemoSize.setPlainText(Q(text)); }

void TForm1::AppendLog(std::string_view text) {
  MemoSize.setPlainText(MemoSize.toPlainText() + Q(text));
}

void TForm1::ShowMessage(std::string_view text) {
  if (GoStopFlag()) return;  // the command is stopping: nobody is asked anything more
  // The box runs an event loop of its own. A signal meanwhile closes it, so that the command
  // goes on to its next check and stops rather than wait for a click that may never come.
  QTimer watch;
  watch.callOnTimeout([] {
    if (!GoStopFlag()) return;
    if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) box->reject();
  });
  watch.start(50);
  ShowMessageBox(Q(text));
}

}  // namespace ravek::ui
