// SPDX-License-Identifier: MIT
// One conversion run: header file, type check, row loop, plane files, then the packing step.
#pragma once

#include <string>
#include <string_view>

#include "engine/ports.hpp"
#include "engine/working_state.hpp"

namespace ravek {

inline constexpr std::string_view kEightBitPredictorMessage =
    "Only predictor 0 to 4 are allowed by ravek on 8 bit per pixel images; now predictor will be "
    "set to 0";
inline constexpr std::string_view kUnsupportedTypeMessage =
    "The image doesn't seem to be of a supported type. Supported images are bitmap with 1 or 3 "
    "channels of 8 bit: indexed color or RGB .bmp";

// The side files of a run: "<input>1" to "<input>3" and "<input>.header".
std::string PlaneFileName(const std::string& input, int plane);
std::string HeaderFileName(const std::string& input);

// A name's extension: from the last "." after the last backslash, "/" and ":", with ASCII
// letters in lower case; empty without such a ".".
std::string LowerExtension(std::string_view path);
// The Go command accepts only names whose extension is ".bmp" in any mix of ASCII case.
bool HasBmpExtension(std::string_view path);
inline constexpr std::string_view kOnlyBmpMessage =
    "This program features only compression and accepts only .bmp files";

class ConversionEngine {
 public:
  ConversionEngine(WorkingState& state, Display& display, Packer& packer)
      : s_(state), display_(display), packer_(packer) {}

  // One complete run for the predictor in PredNo on the file the display names, ending with
  // the packing step. Failures of file operations leave as platform::IoError, with the run's
  // files closed and the side files written so far left on disk.
  void ConvertAndPack();

  // Channels of the latest run's image, or 0 when the latest run did not get past the type
  // check. Lets a sweep tell an 8-bit image from a skipped one.
  int LastRunChannels() const { return lastRunChannels_; }

  WorkingState& State() { return s_; }

 private:
  void Convert();
  bool CheckType();
  void SkipUnsupported();
  void ShowRunLabels();
  void RowLoop();
  void CloseFiles();
  void CloseFilesQuietly() noexcept;

  WorkingState& s_;
  Display& display_;
  Packer& packer_;
  int lastRunChannels_ = 0;
};

}  // namespace ravek
