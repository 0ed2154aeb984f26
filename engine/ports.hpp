// SPDX-License-Identifier: MIT
// What a conversion run needs from outside the engine.
#pragma once

#include <string>
#include <string_view>

namespace ravek {

enum class Label { Status, Predictor, BPP };

// The window, as a run sees it.
class Display {
 public:
  virtual ~Display() = default;
  // The input path exactly as the file-name box holds it; read again by every step.
  virtual std::string InputPath() = 0;
  virtual std::string LabelText(Label label) = 0;
  // repaintNow: paint the label at once, since the event loop does not run during a run.
  virtual void SetLabel(Label label, std::string_view text, bool repaintNow) = 0;
  // The size log. AppendLog adds text to it without a line break.
  virtual void SetLog(std::string_view text) = 0;
  virtual void AppendLog(std::string_view text) = 0;
  // A modal message with one OK button; returns once the user has closed it.
  virtual void ShowMessage(std::string_view text) = 0;
};

// The step that ends every run that got through its row loop: pack the side files and
// report the archive's size. Side files are named by the input path plus a suffix.
class Packer {
 public:
  virtual ~Packer() = default;
  virtual void PackAndReport(Display& display, unsigned predNo) = 0;
};

}  // namespace ravek
