// The window tests run on Qt's offscreen platform unless told otherwise.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "ui/application.hpp"
#include "ui/dialogs.hpp"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication::setApplicationName(ravek::ui::kAppTitle);
  ravek::ui::RavekApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
