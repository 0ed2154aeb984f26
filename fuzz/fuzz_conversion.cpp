// SPDX-License-Identifier: MIT
// Whole conversion runs, every predictor, on arbitrary file contents.
// Build: cmake -DRAVEK_FUZZ=ON with clang (see fuzz/run.sh). Without libFuzzer the same entry
// point is driven by replay_main.cpp over the kept inputs.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/conversion.hpp"
#include "engine/predictors.hpp"
#include "engine/working_state.hpp"

namespace {

// A private folder for the input and its side files, removed when the process ends.
struct Folder {
  Folder() {
    if (::mkdtemp(path.data()) == nullptr) std::abort();
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string path = "/tmp/ravek-fuzz-XXXXXX";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One working state for all inputs, as in the tool, so that state carried between runs
  // (Left2Pix, header bytes past the row) is exercised too.
  static const auto state = std::make_unique<ravek::WorkingState>();
  ravek::ConversionEngine engine(*state);
  ravek::SideFiles sideFiles(*state);
  static const Folder folder;
  const std::string input = folder.path + "/in.bmp";
  {
    ravek::platform::ByteFile file;
    file.Create(input);
    file.Write(data, size);
    file.Close();
  }
  for (const ravek::Predictor& p : ravek::Predictors()) {
    state->PredNo = static_cast<std::uint8_t>(p.number);
    engine.Convert(input, sideFiles);
  }
  return 0;
}
