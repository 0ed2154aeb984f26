// SPDX-License-Identifier: MIT
// The main window: its fourteen controls, file acceptance and the Go command.
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <span>

#include "archive/archiver.hpp"
#include "engine/conversion.hpp"
#include "engine/ports.hpp"
#include "engine/predictors.hpp"
#include "engine/working_state.hpp"
#include "ui/go_stop.hpp"
#include "ui/widgets.hpp"

namespace ravek::ui {

inline constexpr char kProvideInputMessage[] = "Please, provide an input file";
// The predictors the window offers: the catalogue's rows with a window item, numbered from 0.
std::span<const Predictor> WindowPredictors();
// The item after them: "all (slow)".
int SweepItem();

class TForm1 : public QWidget, public Display {
  Q_OBJECT
 public:
  TForm1(WorkingState& state, ArchiverSettings& settings, Packer& packer);

  // The controls, public as on a designer form. Their stacking follows the creation order
  // set in the constructor, not this declaration order.
  QPushButton Button1{this};
  TFileNameEdit FileNameEdit1{this};
  QLabel Label1{this};
  QLabel Label2{this};
  QLabel Label3{this};
  QLabel Label4{this};
  QLabel Label7{this};
  QLabel Label8{this};
  QLabel LabelBPP{this};
  QLabel LabelStatus{this};
  QLabel LabelPredictor{this};
  QPlainTextEdit MemoSize{this};
  TRadioGroup RadioGroup1;
  TRadioGroup RadioGroup2;

  void Button1Click();
  void FileNameEdit1AcceptFileName(QString& fileName);
  void Form1Create();
  void RunSelectedPredictors();

  // Display
  std::string InputPath() override;
  std::string LabelText(Label label) override;
  void SetLabel(Label label, std::string_view text, bool repaintNow) override;
  void SetLog(std::string_view text) override;
  void AppendLog(std::string_view text) override;
  void ShowMessage(std::string_view text) override;

 private:
  void GoCommand();
  QLabel& LabelFor(Label label);
  void SetCompressor(int itemIndex);
  void RunPredictor(int predNo);
  void DeleteSideFiles();

  WorkingState& state_;
  ArchiverSettings& settings_;
  StopBeforePacking packer_;  // before engine_, which packs through it
  ConversionEngine engine_;
};

}  // namespace ravek::ui
