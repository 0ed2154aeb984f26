// SPDX-License-Identifier: MIT
// Predictors a run states as formulas: catalogue rows made at run time, numbered from
// kFirstFormulaNumber on in the order they are made, found by PredictorByNumber and
// PredictorByName beside the built-in rows and kept, with their names and texts, for the
// program's life. The window never sees them (Predictors() is the built-in catalogue alone).
// And their runs: on 8-bit samples the planes the built-in textbook rows make, byte for byte in
// the same places; on 16-bit samples a WideRun as the wide rows make it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/conversion.hpp"
#include "engine/formula.hpp"
#include "engine/plane_sink.hpp"
#include "engine/predictors.hpp"
#include "engine/row_source.hpp"
#include "engine/wide_rows.hpp"

namespace ravek {

inline constexpr unsigned kFirstFormulaNumber = 1000;

// "" when `name` may name a formula row: 1 to 64 letters, digits, '-' and '_', not only digits
// (they read as a number) and no built-in row's name; otherwise why not.
std::string FormulaNameProblem(std::string_view name);

// A new row for `formula` under `name`. Throws std::invalid_argument when the name may not name
// a formula row (FormulaNameProblem) or a formula row has it already.
const Predictor& AddFormulaRow(std::string_view name, const Formula& formula, Layout layout);

// The formula row of that name, text and layout, made when there is none (a run's document read
// back: two documents may each have a row of one name with other texts, and both are kept, apart).
// Throws FormulaError for a text that does not parse, std::invalid_argument for a bad name.
const Predictor& AdoptFormulaRow(std::string_view name, std::string_view text, Layout layout);

// The formula rows made so far, by number.
std::vector<const Predictor*> FormulaRows();
// The formula row of that number or name, or nullptr (PredictorByNumber and PredictorByName
// look here after the built-in rows).
const Predictor* FormulaRowByNumber(unsigned number);
const Predictor* FormulaRowByName(std::string_view name);

// A formula row's run on the 8-bit samples `source` holds, exactly as ConversionEngine::Convert
// runs a built-in row: the header (54 bytes or the source's own, then the row's number, its low
// byte), then the rows as the engine cuts them (bottom-up from byte 54 for a bitmap, palette and
// short last row included), each row's residuals in the planes the layout gives (one per channel,
// or one) followed in plane 1 by the row's padding as read. Unsupported for what is no 8- or
// 24-bit bitmap, as the engine.
RunOutcome ConvertFormulaRow(const Predictor& row, const std::string& input, RowSource& source,
                             PlaneSink& sink);

// A formula row's run on 16-bit samples, the residuals modulo 2^16 as the wide rows take them.
WideRun RunFormulaWide(const Predictor& row, const WideSamples& picture);

}  // namespace ravek
