// SPDX-License-Identifier: MIT
// Answers the modal boxes a window test provokes, and records what they said.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

namespace ravek::test {

// A repeating timer looks for the active modal widget, which works while the test is blocked in
// the box's own event loop. A visible message box is recorded, then closed. A visible file dialog
// goes to the callback and leaves no record.
struct SeenBox {
  std::string title;
  std::string text;
  QMessageBox::Icon icon;
  QMessageBox::StandardButtons buttons;
  bool applicationModal;
};

class ModalAnswerer {
 public:
  // Message boxes are closed with `answer`; a file dialog is handed to onFileDialog.
  explicit ModalAnswerer(QMessageBox::StandardButton answer = QMessageBox::Ok) : answer_(answer) {
    // Capturing this is sound because timer_ is a member: the connection ends with the object.
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(2);
  }
  // While unset, file dialogs are rejected; a handler that leaves its dialog open gets it again at
  // a later poll.
  std::function<void(QFileDialog&)> onFileDialog;
  std::vector<SeenBox> seen;
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& box : seen) texts.push_back(box.text);
    return texts;
  }

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal); box && box->isVisible()) {
      seen.push_back({box->windowTitle().toStdString(), box->text().toStdString(), box->icon(),
                      box->standardButtons(), box->windowModality() == Qt::ApplicationModal});
      // button() gives null when the box lacks that button, say Ok on a Yes/No box; reject() then
      // ends it.
      if (QAbstractButton* button = box->button(answer_)) {
        button->click();
      } else {
        box->reject();
      }
    } else if (auto* dialog = qobject_cast<QFileDialog*>(modal); dialog && dialog->isVisible()) {
      if (onFileDialog) {
        onFileDialog(*dialog);
      } else {
        dialog->reject();
      }
    }
  }

  QMessageBox::StandardButton answer_;
  QTimer timer_;
};

}  // namespace ravek::test
