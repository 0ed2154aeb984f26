// SPDX-License-Identifier: MIT
#include "engine/formula.hpp"

namespace ravek {

namespace formula_detail {
struct Program {
  int rowsAbove = 0;
  bool readsOtherChannels = false;
};
}  // namespace formula_detail

FormulaError::FormulaError(std::size_t position, const std::string& reason)
    : std::runtime_error(reason), position_(position) {}

std::size_t FormulaError::position() const { return position_; }

std::string MarkFormulaError(std::string_view text, const FormulaError& error) {
  std::string out(text);
  out += '\n';
  out += std::string(error.position(), ' ');
  out += "^ ";
  out += error.what();
  return out;
}

Formula Formula::Parse(std::string_view text) {
  Formula f;
  f.text_ = std::string(text);
  f.program_ = std::make_shared<formula_detail::Program>();
  return f;
}

const std::string& Formula::Text() const { return text_; }
int Formula::RowsAbove() const { return program_->rowsAbove; }
bool Formula::ReadsOtherChannels() const { return program_->readsOtherChannels; }

std::vector<std::vector<std::uint16_t>> FormulaResiduals(const Formula&, const FormulaPicture& p,
                                                         Layout layout) {
  const std::size_t plane = std::size_t{p.width} * p.height;
  if (layout == Layout::Planar)
    return std::vector<std::vector<std::uint16_t>>(static_cast<std::size_t>(p.channels),
                                                   std::vector<std::uint16_t>(plane));
  return {std::vector<std::uint16_t>(plane * static_cast<std::size_t>(p.channels))};
}

std::vector<std::uint16_t> FormulaDecode(const Formula&, std::uint32_t width, std::uint32_t height,
                                         int channels, int,
                                         const std::vector<std::vector<std::uint16_t>>&, Layout) {
  return std::vector<std::uint16_t>(std::size_t{width} * height *
                                    static_cast<std::size_t>(channels));
}

}  // namespace ravek
