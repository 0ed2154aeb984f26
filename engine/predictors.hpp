// SPDX-License-Identifier: MIT
// The catalogue of predictors: one row each, read by the window, the engine, the lab, its
// reports, the residual pictures and the tests. A new predictor is one row and its kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/working_state.hpp"

namespace ravek {

// Where a run puts its residuals: all of them in plane 1, at the bytes' own positions, or
// channel c of every pixel in plane c.
enum class Layout { Interleaved, Planar };

struct WideRow;  // engine/wide_rows.hpp
class Formula;   // engine/formula.hpp

struct Predictor {
  unsigned number = 0;  // its position in the catalogue: what PredNo and the size log say
  std::string_view name;
  // One row of RowBuf (BytesRead bytes) in, OutLen residual bytes per plane of the layout in
  // PlaneBuf out.
  void (*kernel)(WorkingState&) = nullptr;
  Layout layout = Layout::Interleaved;
  bool eightBit = false;  // 8-bit bitmaps take it; otherwise it takes 24-bit ones only
  // Predicts nothing: its residuals are the bytes as they are.
  bool raw = false;
  // The window's item for it, exactly as shown; empty for the lab's own rows.
  std::string_view windowItem = {};
  std::string_view description;  // one line, for listings and the README
  // It also reads the row two above (PrevRow2), which the engine keeps only for such rows.
  bool twoRowsAbove = false;
  // It chooses among predictors row by row: besides its residuals (Interleaved, plane 1) it
  // writes one byte a row, the choice, to plane kChoicePlane.
  bool choices = false;
  // Its kernel on one row of 16-bit samples (the lab's pixels mode), the residuals modulo 2^16
  // at the samples' positions; null for a row that works on bytes and takes 8-bit samples only.
  void (*wide)(const WideRow&) = nullptr;
  // A row the run made from a formula (engine/formula_catalogue.hpp): its formula, which its runs
  // take in place of the kernels; null for the built-in rows.
  const Formula* formula = nullptr;
};

inline constexpr int kChoicePlane = 2;

// The planes a run of the row makes on an image of `channels` channels (1 or 3): one per
// channel, and the choice plane at least.
int PlaneCount(const Predictor& row, int channels);

// Every predictor, by number: the window's twenty first, then the lab's own.
std::span<const Predictor> Predictors();
// The row of that number or name, or nullptr: a built-in row, or one the run made from a
// formula (engine/formula_catalogue.hpp), which Predictors() does not list.
const Predictor* PredictorByNumber(unsigned number);
const Predictor* PredictorByName(std::string_view name);
// The row's name; empty for a number without a row.
std::string_view PredictorName(unsigned number);

// Runs the predictor PredNo on the row in RowBuf; a number without a row produces nothing.
void ApplyPredictor(WorkingState& s);

// The builds of the row kernels: the same loops compiled for the x86-64 baseline and for the
// levels x86-64-v2 (SSE4.2), v3 (AVX2) and v4 (AVX-512), the same bytes from each. Rows run on
// the widest build the processor has unless UseKernelBuild says otherwise; elsewhere than
// x86-64 with GCC there is the baseline only.
enum class KernelBuild { Baseline, Sse4, Avx2, Avx512 };
// The builds this program has that this processor runs, narrowest first.
std::vector<KernelBuild> KernelBuildsHere();
// The build the rows run on.
KernelBuild CurrentKernelBuild();
// Runs every later row on that build (for tests and benchmarks: a narrower build than the
// machine's on the same machine). Throws std::runtime_error when the processor cannot run it.
void UseKernelBuild(KernelBuild build);
// "x86-64", "sse4.2", "avx2" or "avx512"; a build's name back to the build.
std::string_view KernelBuildName(KernelBuild build);
std::optional<KernelBuild> KernelBuildByName(std::string_view name);

// The Paeth choice among left a, above b and upper-left c. Unlike PNG's, the estimate
// a + b - c is reduced modulo 256 before the distances are taken; ties go a, then b, then c.
std::uint8_t PaethChoice(std::uint8_t a, std::uint8_t b, std::uint8_t c);
// PNG's Paeth choice, the estimate taken whole, as the png-paeth row computes it in bytes.
std::uint8_t PngPaethChoice(std::uint8_t a, std::uint8_t b, std::uint8_t c);

}  // namespace ravek
