#include <memory>

#include "archive/archiver.hpp"
#include "engine/working_state.hpp"
#include "ui/application.hpp"
#include "ui/dialogs.hpp"
#include "ui/form1.hpp"

int main(int argc, char** argv) {
  // The title captions every message box and the error dialog.
  QCoreApplication::setApplicationName(ravek::ui::kAppTitle);
  ravek::ui::RavekApplication app(argc, argv);

  // The working state and the archiver settings live as long as the program.
  const auto state = std::make_unique<ravek::WorkingState>();
  ravek::ArchiverSettings settings;
  ravek::ArchivePacker packer(settings);
  ravek::ui::TForm1 form(*state, settings, packer);
  form.show();
  return app.exec();
}
