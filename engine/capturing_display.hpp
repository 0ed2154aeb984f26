// SPDX-License-Identifier: MIT
// A display without a window: keeps the labels and the size log, collects the messages.
// For headless use of the engine (the batch program, benchmarks, the fuzz target).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/ports.hpp"

namespace ravek {

class CapturingDisplay : public Display {
 public:
  explicit CapturingDisplay(std::string inputPath = {}) : input(std::move(inputPath)) {}

  std::string InputPath() override { return input; }
  std::string LabelText(Label label) override { return labels[static_cast<int>(label)]; }
  void SetLabel(Label label, std::string_view text, bool) override {
    labels[static_cast<int>(label)] = text;
  }
  void SetLog(std::string_view text) override { log = text; }
  void AppendLog(std::string_view text) override { log += text; }
  void ShowMessage(std::string_view text) override { messages.emplace_back(text); }

  std::string input;
  std::string labels[3];  // by Label
  std::string log;
  std::vector<std::string> messages;
};

}  // namespace ravek
