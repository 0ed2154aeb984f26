// SPDX-License-Identifier: MIT
// Two runs side by side: what changed per image, coder and predictor, and per population, in
// text for a terminal and as tables for papers.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "batch/record.hpp"
#include "batch/table_writer.hpp"

namespace ravek::batch {

// Pairs the records of run A and run B: the same image (its path under its run's common
// folder, so that runs over copies of a corpus in other places pair up), the same predictor,
// and the same coder, or for a coder B did not run the one B ran of the same family ("zstd:3"
// with "zstd:19" or "zstd") when each run has exactly one. Per population, coder and
// predictor, over the images measured in both: the totals, and image by image the median
// change, how many images B made smaller, larger or left alike, and the two-sided p-values of
// the Wilcoxon signed-rank and the sign test on the bpp differences (batch/paired_stats.hpp).
// Text: those as two tables; Markdown and LaTeX: one table for a paper (LaTeX compiles as
// printed with booktabs and graphicx, no wider than the column). `perImage`: each pair's
// change first. `rows`: A's predictor `first` against B's predictor `second` (two rows of one
// run when A and B are the same run), in place of each predictor against itself. Returns what is
// wrong ("" when nothing is): no pair at all.
struct PredictorPair {
  unsigned first = 0, second = 0;
};
std::string WriteComparison(std::ostream& out, const std::vector<Record>& a,
                            const std::vector<Record>& b, TableForm form, bool perImage,
                            std::optional<PredictorPair> rows = std::nullopt);

}  // namespace ravek::batch
