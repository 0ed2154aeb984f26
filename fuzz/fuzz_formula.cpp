// SPDX-License-Identifier: MIT
// Formula predictors on arbitrary text and pictures: the parser, the row steps and the decoder.
// The input is the formula's text up to the first zero byte, then four bytes of shape (channels
// and layout, bits, width, height), then the samples as little-endian pairs (repeated to fill
// the picture). Build: cmake -DRAVEK_FUZZ=ON with clang (bash fuzz/run.sh SECONDS formula);
// without libFuzzer the same entry point is driven by replay_main.cpp over the kept inputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/formula.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\0');
  const std::string_view text = input.substr(0, end);
  std::optional<ravek::Formula> formula;
  try {
    formula = ravek::Formula::Parse(text);
  } catch (const ravek::FormulaError& e) {
    if (e.position() > text.size()) std::abort();
    (void)ravek::MarkFormulaError(text, e);
    return 0;
  }
  if (formula->Text() != text || formula->RowsAbove() < 0 || formula->RowsAbove() > 8) std::abort();

  const std::string_view rest = end == std::string_view::npos ? "" : input.substr(end + 1);
  const auto byte = [&](std::size_t i) -> std::uint8_t {
    return i < rest.size() ? static_cast<std::uint8_t>(rest[i]) : 0;
  };
  const int channels = (byte(0) & 1) ? 3 : 1;
  const auto layout = (byte(0) & 2) ? ravek::Layout::Interleaved : ravek::Layout::Planar;
  const int bits = 8 + byte(1) % 9;
  const std::uint32_t width = byte(2) % 24, height = byte(3) % 12;
  const std::string_view pairs = rest.size() > 4 ? rest.substr(4) : "";
  std::vector<std::uint16_t> samples(std::size_t{width} * height * std::size_t(channels));
  for (std::size_t i = 0; i < samples.size() && pairs.size() >= 2; ++i) {
    const std::size_t at = (2 * i) % (pairs.size() & ~std::size_t{1});
    samples[i] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(pairs[at]) |
                                            static_cast<std::uint8_t>(pairs[at + 1]) << 8);
  }
  const auto residuals =
      ravek::FormulaResiduals(*formula, {width, height, channels, bits, samples}, layout);
  for (const auto& plane : residuals) {
    for (const std::uint16_t r : plane) {
      if (r >> bits) std::abort();
    }
  }
  // The samples as the formula takes them: modulo 2^bits.
  for (auto& s : samples) s = static_cast<std::uint16_t>(s & ((1u << bits) - 1));
  if (ravek::FormulaDecode(*formula, width, height, channels, bits, residuals, layout) != samples)
    std::abort();
  return 0;
}
