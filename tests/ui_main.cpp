// SPDX-License-Identifier: MIT
// The window tests run on Qt's offscreen platform unless told otherwise.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "ui/application.hpp"
#include "ui/dialogs.hpp"

namespace {
QtMessageHandler standardHandler = nullptr;
// The offscreen platform warns about window hints it cannot pass on; nothing else is dropped.
void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.contains("does not support propagateSizeHints")) return;
  if (standardHandler != nullptr) standardHandler(type, context, message);
}
}  // namespace

int main(int argc, char** argv) {
  standardHandler = qInstallMessageHandler(QuietHandler);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication::setApplicationName(ravek::ui::kAppTitle);
  ravek::ui::RavekApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
