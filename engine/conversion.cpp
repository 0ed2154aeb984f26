// SPDX-License-Identifier: MIT
#include "engine/conversion.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/predictors.hpp"

namespace ravek {
namespace {

// Header fields the run reads: the low byte of the bit count, the two low bytes of the width.
constexpr int kBitCountByte = 28;
constexpr int kWidthLowByte = 18;
constexpr int kWidthHighByte = 19;

// Puts the working state's own plane areas back, however the row ends.
class AreasRestored {
 public:
  explicit AreasRestored(WorkingState& s) : s_(s), own_(s.PlaneBuf) {}
  ~AreasRestored() { s_.PlaneBuf = own_; }
  AreasRestored(const AreasRestored&) = delete;
  AreasRestored& operator=(const AreasRestored&) = delete;

 private:
  WorkingState& s_;
  std::array<Area, 4> own_;
};

}  // namespace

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
    if (Run(file_, sideFiles_) != RunOutcome::Unsupported) {
      packer_->PackAndReport(*display_, s_.PredNo);
    }
  } catch (...) {
    // The side files stay; only the handles are released.
    file_.CloseQuietly();
    sideFiles_.Abandon();
    throw;
  }
}

RunOutcome ConversionEngine::Convert(const std::string& input, PlaneSink& sink) {
  return Convert(input, file_, sink);
}

RunOutcome ConversionEngine::Convert(const std::string& input, RowSource& source, PlaneSink& sink) {
  lastRunChannels_ = 0;
  input_ = input;
  try {
    return Run(source, sink);
  } catch (...) {
    source.CloseQuietly();
    sink.Abandon();
    throw;
  }
}

std::string ConversionEngine::Input() { return display_ ? display_->InputPath() : input_; }

void ConversionEngine::Message(std::string_view text) {
  if (display_) display_->ShowMessage(text);
}

RunOutcome ConversionEngine::Run(RowSource& source, PlaneSink& sink) {
  s_.BytesRead = 0;
  source.Open(Input());
  sink.BeginHeader(Input());

  s_.BytesRead = static_cast<std::int32_t>(source.Read(s_.PrevRow, kHeaderBytes));
  // A short file must not show header bytes of an earlier run.
  std::fill(s_.PrevRow + s_.BytesRead, s_.PrevRow + kHeaderBytes, 0);
  const auto own = source.OwnHeader();
  if (own.empty()) {
    sink.WriteHeader(s_.PrevRow, kHeaderBytes);
  } else {
    sink.WriteHeader(own.data(), own.size());
  }

  bool reset = false;
  if (!CheckType(reset)) {
    SkipUnsupported(source, sink);
    return RunOutcome::Unsupported;
  }
  sink.WriteHeader(&s_.PredNo, 1);
  ShowRunLabels();

  const int width = s_.PrevRow[kWidthHighByte] * 256 + s_.PrevRow[kWidthLowByte];
  s_.RowBytes = width * s_.Channels;
  const Predictor* row = PredictorByNumber(s_.PredNo);
  sink.BeginPlanes(Input(), row != nullptr ? PlaneCount(*row, s_.Channels) : s_.Channels);
  std::fill_n(s_.RowBuf.begin(), s_.RowBytes, 0);
  RowLoop(source, sink);
  source.Close();
  sink.Finish();
  lastRunChannels_ = s_.Channels;
  return reset ? RunOutcome::PredictorReset : RunOutcome::Converted;
}

bool ConversionEngine::CheckType(bool& reset) {
  if (s_.BytesRead < kHeaderBytes) return false;  // no header at all: nothing to convert
  switch (s_.PrevRow[kBitCountByte]) {
    case 8: {
      s_.Channels = 1;
      const Predictor* row = PredictorByNumber(s_.PredNo);
      if (row == nullptr || !row->eightBit) {
        Message(kEightBitPredictorMessage);
        s_.PredNo = 0;
        reset = true;
      }
      return true;
    }
    case 24:
      s_.Channels = 3;
      return true;
    default:
      return false;
  }
}

void ConversionEngine::SkipUnsupported(RowSource& source, PlaneSink& sink) {
  Message(kUnsupportedTypeMessage);
  source.CloseQuietly();
  sink.Abandon();
  if (!display_) return;
  display_->SetLog("Skipped");
  display_->SetLabel(Label::Predictor, "n/a", false);
  display_->SetLabel(Label::Status, " ", false);
}

void ConversionEngine::ShowRunLabels() {
  if (!display_) return;
  const std::string number = std::to_string(s_.PredNo);
  display_->SetLabel(Label::Status, display_->LabelText(Label::Status) + " > " + number, true);
  display_->SetLabel(Label::Predictor, number, true);
  display_->SetLabel(Label::BPP, std::to_string(s_.PrevRow[kBitCountByte]), true);
}

void ConversionEngine::RowLoop(RowSource& source, PlaneSink& sink) {
  const int padding = s_.RowBytes % 4 == 0 || !source.Padded() ? 0 : 4 - s_.RowBytes % 4;
  const Predictor* row = PredictorByNumber(s_.PredNo);
  const int planes = row != nullptr && row->layout == Layout::Planar ? s_.Channels : 1;
  const bool choices = row != nullptr && row->choices;
  // The bytes as they are, in one plane: the row goes to the sink as read.
  const bool asRead = row != nullptr && row->raw && row->layout == Layout::Interleaved;
  // The row two above only for the rows that read it: zeros above the image, so the first
  // row's move (PrevRow then holds the header) is left out.
  const bool twoRowsAbove = row != nullptr && row->twoRowsAbove;
  if (twoRowsAbove) std::fill_n(s_.PrevRow2.begin(), s_.RowBytes, 0);
  // The row areas change places from row to row, as if each row were copied into the one
  // above: RowBuf's bytes become PrevRow's, PrevRow's become PrevRow2's. A copy would write
  // only the first RowBytes bytes of PrevRow, so from there on it keeps the header for the
  // whole run, and the row-start seeds of a row narrower than four bytes still read it there.
  std::array<std::uint8_t, 4> header{};
  std::copy_n(s_.PrevRow, header.size(), header.begin());
  bool firstRow = true;
  do {
    s_.InPos = 0;
    s_.OutLen = 0;
    // The seed is taken before PrevRow is refreshed: it comes from the row two above
    // (from the header bytes for the first row, from the cleared RowBuf for the second).
    for (int c = 1; c <= s_.Channels; ++c)
      s_.LeftPix[c] = c < s_.RowBytes ? s_.PrevRow[c] : header[c];
    std::uint8_t* const above = s_.RowBuf.data();
    if (twoRowsAbove && !firstRow) {
      std::uint8_t* const free = s_.PrevRow2.data();
      s_.PrevRow2 = Area(s_.PrevRow, kAreaBytes);
      s_.RowBuf = Area(free, kAreaBytes);
    } else {
      s_.RowBuf = Area(s_.PrevRow, kAreaBytes);
    }
    s_.PrevRow = above;
    firstRow = false;
    s_.BytesRead = static_cast<std::int32_t>(
        source.Read(s_.RowBuf.data(), static_cast<std::size_t>(s_.RowBytes)));
    // Past a short read RowBuf holds what it held before: the previous row's bytes.
    if (s_.BytesRead < s_.RowBytes) {
      std::memcpy(s_.RowBuf.data() + s_.BytesRead, s_.PrevRow + s_.BytesRead,
                  static_cast<std::size_t>(s_.RowBytes - s_.BytesRead));
    }

    if (asRead) {
      s_.OutLen = s_.BytesRead;
      sink.WritePlane(1, s_.RowBuf.data(), static_cast<std::size_t>(s_.OutLen));
    } else {
      // The residuals made where the sink gathers them, where it has room: no copy.
      std::array<std::uint8_t*, 4> rooms{};
      {
        const AreasRestored restored(s_);
        for (int c = 1; c <= planes; ++c) {
          rooms[c] = sink.PlaneRoom(c);
          if (rooms[c] != nullptr) s_.PlaneBuf[c] = Area(rooms[c], kAreaBytes);
        }
        ApplyPredictor(s_);
      }
      const auto outLen = static_cast<std::size_t>(s_.OutLen);
      for (int c = 1; c <= planes; ++c) {
        if (rooms[c] != nullptr) {
          sink.WrotePlane(c, outLen);
        } else {
          sink.WritePlane(c, s_.PlaneBuf[c].data(), outLen);
        }
      }
      // A row of residuals has its choice: one byte.
      if (choices && outLen > 0) {
        sink.WritePlane(kChoicePlane, s_.PlaneBuf[kChoicePlane].data(), 1);
      }
    }
    // Row padding goes unchanged to plane 1 only, as read (short at the end of the file).
    if (s_.BytesRead > 0 && padding > 0) {
      s_.BytesRead = static_cast<std::int32_t>(
          source.Read(s_.PadBuf.data(), static_cast<std::size_t>(padding)));
      sink.WritePlane(1, s_.PadBuf.data(), static_cast<std::size_t>(s_.BytesRead));
    }
    sink.EndRow();
  } while (s_.BytesRead != 0);
}

}  // namespace ravek
