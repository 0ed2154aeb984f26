// SPDX-License-Identifier: MIT
// The conversion engine's working state: one instance for the program's life.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/byte_file.hpp"

namespace ravek {

// The two-byte width field allows rows of up to 3 x 65,535 bytes; every row area holds them.
inline constexpr int kAreaBytes = 3 * 65536;
inline constexpr int kPrevRowBytes = 262144;
inline constexpr int kHeaderBytes = 54;

using Area = std::span<std::uint8_t, kAreaBytes>;

// The row areas of a working state: one mapping whose pages the system hands out zeroed when
// they are first touched, so that a working state costs no time to clear and an image uses
// only the pages its rows reach. Throws std::bad_alloc when the mapping cannot be made.
class RowAreas {
 public:
  static constexpr int kRows = 3;   // each kPrevRowBytes, after a guard byte of 0
  static constexpr int kAreas = 7;  // each kAreaBytes
  RowAreas();
  ~RowAreas();
  RowAreas(const RowAreas&) = delete;
  RowAreas& operator=(const RowAreas&) = delete;
  std::uint8_t* Row(int i) const;
  Area At(int i) const;

 private:
  std::uint8_t* base_ = nullptr;
};

// Byte positions count from 0; channel-indexed state and planes count from 1 (entry 0 unused).
// Every area starts out as zeros.
struct WorkingState {
  WorkingState() = default;
  WorkingState(const WorkingState&) = delete;
  WorkingState& operator=(const WorkingState&) = delete;

 private:
  RowAreas areas_;

 public:
  // The row as read, the row above it (PrevRow) and the row above that (PrevRow2) are three
  // areas of kPrevRowBytes that the row loop passes on from row to row instead of copying
  // them. Each has a guard byte of 0 before it, so the upper-left neighbour of position 0 in
  // the row above reads 0.
  Area RowBuf{areas_.Row(0), kAreaBytes};
  std::uint8_t* PrevRow = areas_.Row(1);
  // The row above PrevRow, zeros above the image: kept only during runs of a predictor that
  // reads it (Predictor::twoRowsAbove).
  Area PrevRow2{areas_.Row(2), kAreaBytes};
  std::array<Area, 4> PlaneBuf{areas_.At(0), areas_.At(1), areas_.At(2), areas_.At(3)};
  // Rows a kernel works in during one call (a transformed row, a candidate's residuals).
  std::array<Area, 3> Scratch{areas_.At(4), areas_.At(5), areas_.At(6)};

  std::array<std::uint8_t, 4> LeftPix{};
  std::array<std::uint8_t, 4> Left2Pix{};  // never reset: carries over rows and runs

  std::int32_t InPos = 0;
  std::int32_t OutLen = 0;
  std::int32_t BytesRead = 0;
  std::int32_t Channels = 0;
  std::int32_t RowBytes = 0;
  std::uint8_t PredNo = 0;
  std::array<std::uint8_t, 3> PadBuf{};

  // InFile is entry 0, PlaneFile[c] entry c: closed in one pass, entry 0 first.
  std::array<platform::ByteFile, 4> Files;
  platform::ByteFile HdrFile;
  platform::ByteFile& InFile() { return Files[0]; }
  platform::ByteFile& PlaneFile(int c) { return Files[c]; }
};

}  // namespace ravek
