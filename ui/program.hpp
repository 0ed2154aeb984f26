// SPDX-License-Identifier: MIT
// The window program's objects, wired as ravek runs them: the stop handler, the working
// state, the archiver settings, the packer whose 7za a signal ends, and the window.
#pragma once

#include <memory>

#include "archive/archiver.hpp"
#include "engine/working_state.hpp"
#include "ui/form1.hpp"
#include "ui/go_stop.hpp"

namespace ravek::ui {

struct WindowProgram {
  StopSignals stopSignals;
  std::unique_ptr<WorkingState> state = std::make_unique<WorkingState>();
  ArchiverSettings settings;
  ArchivePacker packer{settings, &GoStopFlag()};
  TForm1 form{*state, settings, packer};
};

}  // namespace ravek::ui
