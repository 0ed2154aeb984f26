// SPDX-License-Identifier: MIT
#include "engine/conversion.hpp"

#include <algorithm>
#include <cstring>

#include "engine/predictors.hpp"

namespace ravek {
namespace {

// Header fields the run reads: the low byte of the bit count, the two low bytes of the width.
constexpr int kBitCountByte = 28;
constexpr int kWidthLowByte = 18;
constexpr int kWidthHighByte = 19;

}  // namespace

std::string PlaneFileName(const std::string& input, int plane) {
  return input + std::to_string(plane);
}

std::string HeaderFileName(const std::string& input) { return input + ".header"; }

std::string LowerExtension(std::string_view path) {
  const auto dot = path.find_last_of('.');
  const auto separator = path.find_last_of("\\/:");
  if (dot == std::string_view::npos || (separator != std::string_view::npos && dot < separator)) {
    return {};
  }
  std::string extension(path.substr(dot));
  for (char& ch : extension) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return extension;
}

bool HasBmpExtension(std::string_view path) { return LowerExtension(path) == ".bmp"; }

void ConversionEngine::ConvertAndPack() {
  lastRunChannels_ = 0;
  try {
    Convert();
  } catch (...) {
    CloseFilesQuietly();  // the side files stay; only the handles are released
    throw;
  }
}

void ConversionEngine::Convert() {
  s_.BytesRead = 0;
  s_.InFile().OpenExisting(display_.InputPath());
  s_.HdrFile.Create(HeaderFileName(display_.InputPath()));

  s_.BytesRead = static_cast<std::int32_t>(s_.InFile().Read(s_.PrevRow, kHeaderBytes));
  // A short file must not show header bytes of an earlier run.
  std::fill(s_.PrevRow + s_.BytesRead, s_.PrevRow + kHeaderBytes, 0);
  s_.HdrFile.Write(s_.PrevRow, kHeaderBytes);

  if (!CheckType()) {
    SkipUnsupported();
    return;
  }
  s_.HdrFile.Write(&s_.PredNo, 1);
  ShowRunLabels();

  const int width = s_.PrevRow[kWidthHighByte] * 256 + s_.PrevRow[kWidthLowByte];
  s_.RowBytes = width * s_.Channels;
  for (int c = 1; c <= s_.Channels; ++c) {
    s_.PlaneFile(c).Create(PlaneFileName(display_.InputPath(), c));
  }
  std::fill_n(s_.RowBuf.begin(), s_.RowBytes, 0);
  RowLoop();
  CloseFiles();
  lastRunChannels_ = s_.Channels;

  packer_.PackAndReport(display_, s_.PredNo);
}

bool ConversionEngine::CheckType() {
  if (s_.BytesRead < kHeaderBytes) return false;  // no header at all: nothing to convert
  switch (s_.PrevRow[kBitCountByte]) {
    case 8:
      s_.Channels = 1;
      if (s_.PredNo > 4) {
        display_.ShowMessage(kEightBitPredictorMessage);
        s_.PredNo = 0;
      }
      return true;
    case 24:
      s_.Channels = 3;
      return true;
    default:
      return false;
  }
}

void ConversionEngine::SkipUnsupported() {
  display_.ShowMessage(kUnsupportedTypeMessage);
  s_.InFile().CloseQuietly();
  s_.HdrFile.CloseQuietly();
  display_.SetLog("Skipped");
  display_.SetLabel(Label::Predictor, "n/a", false);
  display_.SetLabel(Label::Status, " ", false);
}

void ConversionEngine::ShowRunLabels() {
  const std::string number = std::to_string(s_.PredNo);
  display_.SetLabel(Label::Status, display_.LabelText(Label::Status) + " > " + number, true);
  display_.SetLabel(Label::Predictor, number, true);
  display_.SetLabel(Label::BPP, std::to_string(s_.PrevRow[kBitCountByte]), true);
}

void ConversionEngine::RowLoop() {
  const int padding = s_.RowBytes % 4 == 0 ? 0 : 4 - s_.RowBytes % 4;
  do {
    s_.InPos = 0;
    s_.OutLen = 0;
    // The seed is taken before PrevRow is refreshed: it comes from the row two above
    // (from the header bytes for the first row, from the cleared RowBuf for the second).
    for (int c = 1; c <= s_.Channels; ++c) s_.LeftPix[c] = s_.PrevRow[c];
    std::memcpy(s_.PrevRow, s_.RowBuf.data(), static_cast<std::size_t>(s_.RowBytes));
    s_.BytesRead = static_cast<std::int32_t>(
        s_.InFile().Read(s_.RowBuf.data(), static_cast<std::size_t>(s_.RowBytes)));

    ApplyPredictor(s_);

    const auto outLen = static_cast<std::size_t>(s_.OutLen);
    if (s_.PredNo <= 9) {
      s_.PlaneFile(1).Write(s_.PlaneBuf[1].data(), outLen);
    } else {
      for (int c = 1; c <= s_.Channels; ++c) s_.PlaneFile(c).Write(s_.PlaneBuf[c].data(), outLen);
    }
    // Row padding goes unchanged to plane 1 only, as read (short at the end of the file).
    if (s_.BytesRead > 0 && padding > 0) {
      s_.BytesRead = static_cast<std::int32_t>(
          s_.InFile().Read(s_.PadBuf.data(), static_cast<std::size_t>(padding)));
      s_.PlaneFile(1).Write(s_.PadBuf.data(), static_cast<std::size_t>(s_.BytesRead));
    }
  } while (s_.BytesRead != 0);
}

void ConversionEngine::CloseFiles() {
  s_.InFile().Close();
  for (int c = 1; c <= s_.Channels; ++c) s_.PlaneFile(c).Close();
  s_.HdrFile.Close();
}

void ConversionEngine::CloseFilesQuietly() noexcept {
  for (auto& file : s_.Files) file.CloseQuietly();
  s_.HdrFile.CloseQuietly();
}

}  // namespace ravek
