// SPDX-License-Identifier: MIT
// The predictor kernel: one row of RowBuf in, residual bytes in PlaneBuf out.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/working_state.hpp"

namespace ravek {

// Runs the predictor PredNo on the row in RowBuf (BytesRead bytes) and leaves OutLen bytes per
// plane in PlaneBuf: plane 1 alone for predictors 0 to 9, planes 1 to 3 for 10 to 19.
// A PredNo above 19 produces nothing.
void ApplyPredictor(WorkingState& s);

// "p0", "p1hor", ..., "s2hor"; empty for numbers above 19.
std::string_view PredictorName(unsigned predNo);

// The Paeth choice among left a, above b and upper-left c. Unlike PNG's, the estimate
// a + b - c is reduced modulo 256 before the distances are taken; ties go a, then b, then c.
std::uint8_t PaethChoice(std::uint8_t a, std::uint8_t b, std::uint8_t c);

}  // namespace ravek
