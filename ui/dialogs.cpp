// SPDX-License-Identifier: MIT
#include "ui/dialogs.hpp"

#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

namespace ravek::ui {
namespace {

// Carriage returns are the dialog's line breaks; Qt breaks lines at '\n' only.
QString Displayed(QString text) { return text.replace(QChar(u'\r'), QChar(u'\n')); }

QMessageBox::StandardButton Run(QMessageBox::Icon icon, const QString& text,
                                QMessageBox::StandardButtons buttons,
                                QMessageBox::StandardButton defaultButton) {
  QMessageBox box(icon, QString::fromLatin1(kAppTitle), Displayed(text), buttons);
  box.setDefaultButton(defaultButton);
  box.setWindowModality(Qt::ApplicationModal);
  // The box is not shown yet, so it gets its size here, before its frame is used for centring.
  box.adjustSize();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = box.frameGeometry();
    // With a 1920 by 1040 area at the origin and a 400 by 200 frame, the centre is (959, 519) and
    // the top left (760, 420).
    frame.moveCenter(screen->availableGeometry().center());
    box.move(frame.topLeft());
  }
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

void ShowMessageBox(const QString& text) {
  Run(QMessageBox::Information, text, QMessageBox::Ok, QMessageBox::Ok);
}

QString ErrorDialogText(const QString& message) {
  QString text = message;
  // "Disk full" gains a full stop and "Disk full." stays as it is; an empty message gains none, so
  // the text starts with the two breaks.
  if (!text.isEmpty() && !text.endsWith(u'.')) text += u'.';
  return text + QStringLiteral("\r\rPress Ok to ignore.\rPress Cancel to stop the program.");
}

bool ShowErrorDialog(const QString& message) {
  // Escape or the window's close button counts as Cancel, so both give false.
  return Run(QMessageBox::Critical, ErrorDialogText(message), QMessageBox::Ok | QMessageBox::Cancel,
             QMessageBox::Ok) == QMessageBox::Ok;
}

}  // namespace ravek::ui
