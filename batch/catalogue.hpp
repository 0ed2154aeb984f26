// SPDX-License-Identifier: MIT
// The catalogues of predictors and coders as people read them: `ravek-batch --list`, the
// README's tables and the manual page's section, all made from the same rows.
#pragma once

#include <string>
#include <vector>

#include "batch/table_writer.hpp"
#include "coders/coder_table.hpp"

namespace ravek::batch {

// Predictors: number, name, layout, the bitmaps they take, whether the window offers them,
// what they do. Coders: name, kind, the levels "name:N" may ask for, settings, the command
// that gives the same bytes.
Table PredictorTable();
Table CoderTable();

// Both as aligned text (--list), as Markdown tables (the README) and as manual page text.
std::string CatalogueText();
std::string CatalogueMarkdown();
std::string CatalogueRoff();

// ":1 to :19", or "-" for a coder of one setting.
std::string Levels(const coders::Coder& coder);

}  // namespace ravek::batch
