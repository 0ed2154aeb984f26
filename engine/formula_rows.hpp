// SPDX-License-Identifier: MIT
// The compiled formula's whole-row operations: the steps the compiler emits and the loops that
// run them over a block of lanes. The loops are written for the vectoriser; engine/
// formula_rows.cpp builds them once per x86-64 level, as the predictor kernels are built.
#pragma once

#include <cstdint>

namespace ravek::formula_detail {

// A lane array's element type.
enum class Lane : std::uint8_t { I16, I32, I64 };

enum class RowOp : std::uint8_t {
  Convert,  // d = a, from lane `from`
  Neg,
  Not,
  Abs,
  Add,
  Sub,
  Mul,
  Div,      // floor, x / 0 = 0
  Mod,      // floor, the divisor's sign, x % 0 = 0
  Shr,      // d = a >> imm (floor division by 2^imm)
  AndMask,  // d = a & imm (floor modulo 2^k)
  Lt,
  Le,
  Eq,
  Ne,
  And,
  Or,
  Min,
  Max,
  Median,
  Cond,  // d = a ? b : c
};

// One step over `n` lanes: every operand in lane `lane` (Convert: `a` in lane `from`).
struct StepCall {
  RowOp op = RowOp::Convert;
  Lane lane = Lane::I64;
  Lane from = Lane::I64;
  std::int64_t imm = 0;
  void* d = nullptr;
  const void* a = nullptr;
  const void* b = nullptr;
  const void* c = nullptr;
};

// The residuals of a block: the prediction `p` (lane `lane`) held to 0 .. 2^bits - 1, and
// (x - prediction) mod 2^bits with x the samples (lane `sampleLane`), into `out`: 16-bit
// residuals, or bytes when `bytes` (bits 8 only).
struct ResidualCall {
  Lane lane = Lane::I64;
  Lane sampleLane = Lane::I16;
  int bits = 8;
  bool bytes = false;
  const void* p = nullptr;
  const void* x = nullptr;
  void* out = nullptr;
};

struct RowKernels {
  void (*step)(const StepCall& s, int n);
  void (*residuals)(const ResidualCall& r, int n);
  // A row of `n` pixels of `channels` (1 or 3) samples, each and `mask`, into one row per
  // channel (lane `lane`, I16 or I32), and back: `n` residuals of each channel into one
  // interleaved row.
  void (*split)(const std::uint16_t* row, int channels, std::uint16_t mask, void* const* rows,
                Lane lane, int n);
  void (*merge)(const std::uint16_t* const* rows, int channels, std::uint16_t* row, int n);
  // The same on 8-bit samples kept as bytes: into int16 lanes, and residual bytes back.
  void (*splitBytes)(const std::uint8_t* row, int channels, std::int16_t* const* rows, int n);
  void (*mergeBytes)(const std::uint8_t* const* rows, int channels, std::uint8_t* row, int n);
};

// The loops of the build the predictor kernels run on (CurrentKernelBuild).
const RowKernels& RowKernelsHere();

}  // namespace ravek::formula_detail
