// SPDX-License-Identifier: MIT
// The application object: catches what escapes an event handler and shows the error dialog.
// The Go command reports its own failures through ReportEscapedError; notify is the backstop.
#pragma once

#include <QApplication>

namespace ravek::ui {

class RavekApplication : public QApplication {
 public:
  RavekApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// The error dialog for an escaped failure: OK goes on, any other answer ends the program
// at once with exit code 0, leaving every file as it is.
void ReportEscapedError(const QString& message);

}  // namespace ravek::ui
