// SPDX-License-Identifier: MIT
#include "batch/catalogue.hpp"

#include <sstream>

#include "batch/report.hpp"
#include "coders/coder_table.hpp"
#include "engine/formula_catalogue.hpp"
#include "engine/predictors.hpp"

namespace ravek::batch {
namespace {

// Text for a manual page: backslashes and hyphens escaped, no line starting with a dot.
std::string Roff(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    if (ch == '\\') {
      out += "\\e";
    } else if (ch == '-') {
      out += "\\-";
    } else {
      out += ch;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string MarkdownCell(const std::string& text) {
  std::string out;
  for (const char ch : text) out += ch == '|' ? std::string("\\|") : std::string(1, ch);
  return out;
}

std::string Markdown(const Table& table) {
  std::string out;
  for (std::size_t r = 0; r < table.size(); ++r) {
    out += "|";
    for (const auto& cell : table[r]) {
      out += ' ';
      out += MarkdownCell(cell);
      out += " |";
    }
    out += "\n";
    if (r == 0) {
      out += "|";
      for (std::size_t c = 0; c < table[0].size(); ++c) out += " --- |";
      out += "\n";
    }
  }
  return out;
}

}  // namespace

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
  Table rows = {{"number", "name", "layout", "bitmaps", "window", "what it does"}};
  for (const Predictor& p : Predictors()) {
    rows.push_back({std::to_string(p.number), std::string(p.name),
                    p.layout == Layout::Planar ? "a plane per channel" : "one plane",
                    p.eightBit ? "8- and 24-bit" : "24-bit", p.windowItem.empty() ? "no" : "yes",
                    std::string(p.description)});
  }
  // The run's formula rows (-p name=formula, --formulas), their text as what they do.
  for (const Predictor* p : FormulaRows()) {
    rows.push_back({std::to_string(p->number), std::string(p->name),
                    p->layout == Layout::Planar ? "a plane per channel" : "one plane",
                    "8- and 24-bit", "no", "formula: " + std::string(p->description)});
  }
  return rows;
}

Table CoderTable() {
  Table rows = {{"name", "kind", "levels", "settings", "the same bytes from"}};
  for (const coders::Coder& c : coders::Coders()) {
    rows.push_back({std::string(c.name), std::string(coders::KindName(c.kind)), Levels(c),
                    std::string(c.settings), c.command.empty() ? "-" : c.command});
  }
  return rows;
}

std::string CatalogueText() {
  std::ostringstream out;
  out << "Predictors (-p):\n";
  PrintAligned(out, PredictorTable());
  out << "\nCoders (-f, --codecs, --entropy):\n";
  PrintAligned(out, CoderTable());
  return out.str();
}

std::string CatalogueMarkdown() {
  return Markdown(PredictorTable()) + "\n" + Markdown(CoderTable());
}

std::string CatalogueRoff() {
  std::string out = ".SS Predictors\n";
  for (const Predictor& p : Predictors()) {
    out += ".TP\n.B " + std::to_string(p.number) + " " + Roff(std::string(p.name)) + "\n";
    out += Roff(std::string(p.description)) + " (" +
           (p.layout == Layout::Planar ? "a plane per channel" : "one plane") + "; " +
           Roff(p.eightBit ? "8- and 24-bit" : "24-bit") + " bitmaps" +
           (p.windowItem.empty() ? "; not in the window" : "") + ").\n";
  }
  out += ".SS Coders\n";
  for (const coders::Coder& c : coders::Coders()) {
    out += ".TP\n.B " + Roff(std::string(c.name)) + "\n";
    out += Roff(std::string(coders::KindName(c.kind))) + ": " + Roff(std::string(c.settings));
    if (c.maxLevel >= c.minLevel) out += "; levels " + Roff(Levels(c));
    if (!c.command.empty()) out += "; the same bytes as \\fB" + Roff(c.command) + "\\fR";
    out += ".\n";
  }
  return out;
}

}  // namespace ravek::batch
