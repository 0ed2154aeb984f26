// SPDX-License-Identifier: MIT
// Start-up of the window program: its command line and the display check, both before any
// Qt object exists, and the file named on the command line.
#pragma once

#include <functional>
#include <string>

namespace ravek::ui {

class TForm1;

struct StartRequest {
  enum class Action { OpenWindow, ShowHelp, ShowVersion, WrongUsage };
  Action action = Action::OpenWindow;
  std::string file;      // OpenWindow: the FILE argument, empty when none was given
  std::string problem;   // WrongUsage: what is wrong
  std::string platform;  // the value of Qt's -platform, empty when not given
  std::string display;   // the value of Qt's -display (X11), empty when not given
};

// Reads ravek's own arguments ([FILE], --help, --version). Qt's standard options
// (-platform NAME, -style NAME, -session ID, -reverse, ...) are stepped over: the
// application object reads them later from the same argv.
StartRequest ParseCommandLine(int argc, const char* const* argv);

// The text --help prints.
const char* UsageText();

// Why the platform Qt will choose cannot reach a display, judged from the request and the
// environment (`env` answers as std::getenv does); empty when it should reach one.
// Headless platforms such as offscreen need none.
std::string MissingDisplay(const StartRequest& request,
                           const std::function<const char*(const char*)>& env);

// Hands FILE to the window as a name confirmed in the browse dialog, made absolute as the
// dialog returns it: the same acceptance, checks and message as a pick with the mouse.
void OpenStartFile(TForm1& form, const std::string& file);

// While the application object connects to the display, Qt's messages are held back. When
// no display answers, Qt ends the program with a fatal message and a core dump; this prints
// one line instead and exits with status 1. On leaving the scope the held messages go out.
class DisplayConnectionGuard {
 public:
  DisplayConnectionGuard();
  ~DisplayConnectionGuard();
  DisplayConnectionGuard(const DisplayConnectionGuard&) = delete;
  DisplayConnectionGuard& operator=(const DisplayConnectionGuard&) = delete;
};

}  // namespace ravek::ui
