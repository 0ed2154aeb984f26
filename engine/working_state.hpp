// SPDX-License-Identifier: MIT
// The conversion engine's working state: one instance for the program's life.
#pragma once

#include <array>
#include <cstdint>

#include "platform/byte_file.hpp"

namespace ravek {

// The two-byte width field allows rows of up to 3 x 65,535 bytes; every row area holds them.
inline constexpr int kAreaBytes = 3 * 65536;
inline constexpr int kPrevRowBytes = 262144;
inline constexpr int kHeaderBytes = 54;

using Area = std::array<std::uint8_t, kAreaBytes>;

// Byte positions count from 0; channel-indexed state and planes count from 1 (entry 0 unused).
struct WorkingState {
  WorkingState() = default;
  WorkingState(const WorkingState&) = delete;
  WorkingState& operator=(const WorkingState&) = delete;

  Area RowBuf{};
  std::array<Area, 4> PlaneBuf{};

  // prevRowStore[0] is a guard byte of 0, so the upper-left neighbour of position 0 reads 0.
  std::array<std::uint8_t, 1 + kPrevRowBytes> prevRowStore{};
  std::uint8_t* const PrevRow = prevRowStore.data() + 1;
  // The row above PrevRow, zeros above the image: kept only during runs of a predictor that
  // reads it (Predictor::twoRowsAbove).
  Area PrevRow2{};
  // Rows a kernel works in during one call (a transformed row, a candidate's residuals).
  std::array<Area, 2> Scratch{};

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
