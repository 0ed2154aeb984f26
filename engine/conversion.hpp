// SPDX-License-Identifier: MIT
// One conversion run: header file, type check, row loop, plane files, then the packing step.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/plane_sink.hpp"
#include "engine/ports.hpp"
#include "engine/working_state.hpp"

namespace ravek {

inline constexpr std::string_view kEightBitPredictorMessage =
    "Only predictor 0 to 4 are allowed by ravek on 8 bit per pixel images; now predictor will be "
    "set to 0";
inline constexpr std::string_view kUnsupportedTypeMessage =
    "The image doesn't seem to be of a supported type. Supported images are bitmap with 1 or 3 "
    "channels of 8 bit: indexed color or RGB .bmp";

// A name's extension: from the last "." after the last backslash, "/" and ":", with ASCII
// letters in lower case; empty without such a ".".
std::string LowerExtension(std::string_view path);
// The Go command accepts only names whose extension is ".bmp" in any mix of ASCII case.
bool HasBmpExtension(std::string_view path);
inline constexpr std::string_view kOnlyBmpMessage =
    "This program features only compression and accepts only .bmp files";

enum class RunOutcome {
  Converted,       // the planes hold the predictor's residuals
  Unsupported,     // no 8- or 24-bit bitmap: nothing was converted
  PredictorReset,  // an 8-bit image and a predictor it does not take: converted with 0
};

class ConversionEngine {
 public:
  // The window's engine: the input the display names, its labels and messages, the side files
  // next to the input, and the packing step after every run that got through its row loop.
  ConversionEngine(WorkingState& state, Display& display, Packer& packer)
      : s_(state), display_(&display), packer_(&packer), sideFiles_(state) {}
  // A headless engine: no labels, no messages, no packing; each run's output goes to the
  // sink it is given.
  explicit ConversionEngine(WorkingState& state) : s_(state), sideFiles_(state) {}

  // One complete run for the predictor in PredNo on the file the display names, ending with
  // the packing step. Failures of file operations leave as platform::IoError, with the run's
  // files closed and the side files written so far left on disk.
  void ConvertAndPack();
  // One run for the predictor in PredNo on `input` into `sink`, without a packing step.
  RunOutcome Convert(const std::string& input, PlaneSink& sink);

  // The side files the window's runs made since ForgetSideFiles, by name.
  const std::vector<std::string>& SideFilesMade() const { return sideFiles_.Made(); }
  void ForgetSideFiles() { sideFiles_.Forget(); }

  // Channels of the latest run's image, or 0 when the latest run did not get past the type
  // check. Lets a sweep tell an 8-bit image from a skipped one.
  int LastRunChannels() const { return lastRunChannels_; }

  WorkingState& State() { return s_; }

 private:
  RunOutcome Run(PlaneSink& sink);
  // The input's path: read from the display at every step that needs it, as the window does.
  std::string Input();
  bool CheckType(bool& reset);
  void SkipUnsupported(PlaneSink& sink);
  void ShowRunLabels();
  void RowLoop(PlaneSink& sink);
  void Message(std::string_view text);

  WorkingState& s_;
  Display* display_ = nullptr;
  Packer* packer_ = nullptr;
  SideFiles sideFiles_;
  std::string input_;  // headless runs
  int lastRunChannels_ = 0;
};

}  // namespace ravek
