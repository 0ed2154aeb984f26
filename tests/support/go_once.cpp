// SPDX-License-Identifier: MIT
// The window program as ravek wires it (its stop handler, packer and window), pressing Go once:
// FILE is accepted as from ravek's command line, the two items are chosen, then Go is clicked.
// Exits 0 when the command has returned. Nothing outside the real program can press its Go
// button, and a test process, which has threads, cannot fork a child that goes on with Qt:
// so the signal tests start this program instead.
// usage: ravek_go_once FILE PREDICTOR-ITEM COMPRESSOR-ITEM
#include <cstdlib>
#include <string>

#include "ui/application.hpp"
#include "ui/program.hpp"
#include "ui/startup.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string file = argv[1];
  const int predictor = std::atoi(argv[2]);
  const int compressor = std::atoi(argv[3]);
  ravek::ui::RavekApplication app(argc, argv);
  ravek::ui::WindowProgram program;
  program.form.show();
  ravek::ui::OpenStartFile(program.form, file);
  program.form.RadioGroup1.SetItemIndex(predictor);
  program.form.RadioGroup2.SetItemIndex(compressor);
  program.form.Button1.click();
  return 0;
}
