// SPDX-License-Identifier: MIT
#include "batch/catalogue.hpp"

#include "batch/table_writer.hpp"
#include "coders/coder_table.hpp"
#include "engine/formula_catalogue.hpp"
#include "engine/predictors.hpp"

namespace ravek::batch {

// A row whose maxLevel is below its minLevel has no levels and gives "-"; CatalogueRoff makes the
// same test before it mentions levels. Equal bounds still read as a range: 5 and 5 give ":5 to
// :5".
std::string Levels(const coders::Coder& c) {
  if (c.maxLevel < c.minLevel) return "-";
  std::string text = ":";
  text += std::to_string(c.minLevel);
  text += " to :";
  text += std::to_string(c.maxLevel);
  if (c.extreme) text += " (e: extreme)";
  return text;
}

Table PredictorTable() {
  // The cells pushed below must keep the order and number of these headings, in the built-in rows
  // and in the formula rows alike.
  Table rows{{}, {{"number", "name", "layout", "bitmaps", "window", "what it does"}}};
  for (const Predictor& p : Predictors()) {
    rows.rows.push_back({std::to_string(p.number), std::string(p.name),
                         p.layout == Layout::Planar ? "a plane per channel" : "one plane",
                         p.eightBit ? "8- and 24-bit" : "24-bit",
                         p.windowItem.empty() ? "no" : "yes", std::string(p.description)});
  }
  // The run's formula rows (-p name=formula, --formulas), their text as what they do.
  for (const Predictor* p : FormulaRows()) {
    rows.rows.push_back({std::to_string(p->number), std::string(p->name),
                         p->layout == Layout::Planar ? "a plane per channel" : "one plane",
                         "8- and 24-bit", "no", "formula: " + std::string(p->description)});
  }
  return rows;
}

Table CoderTable() {
  Table rows{{}, {{"name", "kind", "levels", "settings", "the same bytes from"}}};
  for (const coders::Coder& c : coders::Coders()) {
    rows.rows.push_back({std::string(c.name), std::string(coders::KindName(c.kind)), Levels(c),
                         std::string(c.settings), c.command.empty() ? "-" : c.command});
  }
  return rows;
}

// The predictor table takes in the formula rows defined so far, so this has to be called after the
// command line's formulas are parsed for them to show.
std::string CatalogueText() {
  return "Predictors (-p):\n" + TableString(PredictorTable(), TableForm::Text) +
         "\nCoders (-f, --codecs, --entropy):\n" + TableString(CoderTable(), TableForm::Text);
}

std::string CatalogueMarkdown() {
  return TableString(PredictorTable(), TableForm::Markdown) + "\n" +
         TableString(CoderTable(), TableForm::Markdown);
}

std::string CatalogueRoff() {
  // Each row a tagged paragraph: the number and name, then what the row's cells say.
  Table predictors{{}, {{"predictor", "what it does"}}};
  // Only the built-in rows are listed here, so the manual page's text does not depend on formulas
  // a run has defined.
  for (const Predictor& p : Predictors()) {
    predictors.rows.push_back(
        {std::to_string(p.number) + " " + std::string(p.name),
         std::string(p.description) + " (" +
             (p.layout == Layout::Planar ? "a plane per channel" : "one plane") + "; " +
             (p.eightBit ? "8- and 24-bit" : "24-bit") + " bitmaps" +
             (p.windowItem.empty() ? "; not in the window" : "") + ")."});
  }
  Table coders{{}, {{"coder", "what it is"}}};
  for (const coders::Coder& c : coders::Coders()) {
    // The parts are escaped one by one, because the finished cell is passed as markup: escaping
    // the whole text would also escape the \fB and \fR that set the command in bold.
    std::string text = Escape(
        TableForm::Roff, std::string(coders::KindName(c.kind)) + ": " + std::string(c.settings));
    if (c.maxLevel >= c.minLevel) text += Escape(TableForm::Roff, "; levels " + Levels(c));
    if (!c.command.empty())
      text += "; the same bytes as \\fB" + Escape(TableForm::Roff, c.command) + "\\fR";
    coders.rows.push_back({std::string(c.name), Cell::Markup(text + ".")});
  }
  // A roff request such as .SS counts only at the start of a line, so the first table's text has
  // to end in a line break.
  return ".SS Predictors\n" + TableString(predictors, TableForm::Roff) + ".SS Coders\n" +
         TableString(coders, TableForm::Roff);
}

}  // namespace ravek::batch
