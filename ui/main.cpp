// SPDX-License-Identifier: MIT
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "ui/application.hpp"
#include "ui/dialogs.hpp"
#include "ui/program.hpp"
#include "ui/startup.hpp"
#include "version/version.hpp"

int main(int argc, char** argv) {
  using ravek::ui::StartRequest;
  // --help, --version and wrong usage are answered without a display.
  const StartRequest request = ravek::ui::ParseCommandLine(argc, argv);
  switch (request.action) {
    case StartRequest::Action::ShowHelp:
      std::fputs(ravek::ui::UsageText(), stdout);
      return 0;
    case StartRequest::Action::ShowVersion:
      std::printf("ravek %s\n", ravek::Version());
      return 0;
    case StartRequest::Action::WrongUsage:
      std::fprintf(stderr, "ravek: %s (ravek --help lists the options)\n", request.problem.c_str());
      return 2;
    case StartRequest::Action::OpenWindow:
      break;
  }
  const auto env = [](const char* name) -> const char* { return std::getenv(name); };
  if (const std::string missing = ravek::ui::MissingDisplay(request, env); !missing.empty()) {
    std::fprintf(stderr, "ravek: cannot open a display: %s\n", missing.c_str());
    return 1;
  }

  // The title captions every message box and the error dialog.
  QCoreApplication::setApplicationName(ravek::ui::kAppTitle);
  QCoreApplication::setApplicationVersion(ravek::Version());
  // Ties the window to the installed desktop entry and its icon (the Wayland app id).
  QGuiApplication::setDesktopFileName(RAVEK_APP_ID);
  std::unique_ptr<ravek::ui::RavekApplication> app;
  {
    const ravek::ui::DisplayConnectionGuard guard;
    app = std::make_unique<ravek::ui::RavekApplication>(argc, argv);
  }

  // The working state and the archiver settings live as long as the program. From here on,
  // SIGHUP, SIGTERM or SIGINT during a Go command stops the command before ending the program.
  ravek::ui::WindowProgram program;
  ravek::ui::TForm1& form = program.form;
  form.show();
  // FILE is accepted from the event loop, where a pick in the browse dialog is accepted too.
  if (!request.file.empty()) {
    QTimer::singleShot(0, &form, [&] { ravek::ui::OpenStartFile(form, request.file); });
  }
  return app->exec();
}
