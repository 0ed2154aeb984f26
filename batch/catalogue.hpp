// SPDX-License-Identifier: MIT
// The catalogues of predictors and coders as people read them: `ravek-batch --list`, the
// README's tables and the manual page's section, all made from the same rows.
#pragma once

#include <string>
#include <vector>

namespace ravek::batch {

using Table = std::vector<std::vector<std::string>>;  // a heading row, then one row each

// Predictors: number, name, layout, the bitmaps they take, whether the window offers them,
// what they do. Coders: name, kind, settings, the command that gives the same bytes.
Table PredictorTable();
Table CoderTable();

// Both as aligned text (--list), as Markdown tables (the README) and as manual page text.
std::string CatalogueText();
std::string CatalogueMarkdown();
std::string CatalogueRoff();

}  // namespace ravek::batch
