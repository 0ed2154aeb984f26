// SPDX-License-Identifier: MIT
#include "ui/application.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "ui/dialogs.hpp"

namespace ravek::ui {

// Turns an exception that escapes Qt's event delivery into an error dialog, after which the user
// either carries on or ends the process.
RavekApplication::RavekApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool RavekApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ReportEscapedError(QString::fromUtf8(e.what()));
  } catch (...) {
    ReportEscapedError(QString());
  }
  return true;
}

void ReportEscapedError(const QString& message) {
  if (ShowErrorDialog(message)) return;
  // _Exit may not flush stdio buffers, so pending output is written first.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace ravek::ui
