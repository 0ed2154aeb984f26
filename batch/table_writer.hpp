// SPDX-License-Identifier: MIT
// Tables as people read them: aligned text for a terminal, Markdown, LaTeX for a paper and a
// manual page's list, all from the same rows of cells; and the escaping each form needs, in one
// place, with the terminal's (control characters shown, never sent) under all of them.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace ravek::batch {

enum class TableForm { Text, Markdown, Latex, Roff };
enum class Align { Left, Right, Center };

// A cell: text, escaped for the form it is written in, or markup of that form ("$-$1.20",
// "\fBxz\fR"), written as it is.
struct Cell {
  Cell(std::string plain) : text(std::move(plain)) {}  // NOLINT: text converts to a cell
  Cell(const char* plain) : text(plain) {}             // NOLINT
  static Cell Markup(std::string markup) {
    Cell cell(std::move(markup));
    cell.markup = true;
    return cell;
  }
  std::string text;
  bool markup = false;
};

// A heading row, then one row each. A column without an alignment stands left.
struct Table {
  std::vector<Align> align;
  std::vector<std::vector<Cell>> rows;
};

// `text` as each form shows it:
// - Text: control characters, C1 controls and invalid UTF-8 as \xNN or \uNNNN, a backslash
//   doubled, so that two names never show alike (ForTerminal);
// - Markdown: that, a bar escaped ("\|"), as it would end the cell;
// - Latex: that, with TeX's specials escaped and < > | as text symbols;
// - Roff: that, backslashes as \e and hyphens as \- (minus signs), a leading dot or quote
//   behind \& so that it starts no request.
std::string Escape(TableForm form, const std::string& text);
std::string ForTerminal(const std::string& text);
// `text` in HTML or XML, in content or in an attribute: & < > and " as references, and ' as
// well unless `apostrophe` is false (a document whose attributes are all in double quotes).
std::string EscapeHtml(const std::string& text, bool apostrophe = true);

// Characters, not bytes: continuation bytes of UTF-8 take no column.
std::size_t TextWidth(const std::string& text);

// `table` in `form`:
// - Text: lines of columns, each as wide as its widest cell (in characters), two blanks
//   apart, no blank at a line's end. With `width`, the columns after the first are stacked in
//   blocks, a blank line apart, each repeating the first column, so that a line stays within
//   `width` (a block holds one column at least);
// - Markdown: a pipe table, its alignment row under the heading;
// - Latex: a booktabs tabular, shrunk to \columnwidth when it would be wider, as it is when it
//   is not (compiles with booktabs and graphicx);
// - Roff: a list of tagged paragraphs, one a row below the heading: the first cell in bold as
//   the tag, the others each on a line of the paragraph.
void WriteTable(std::ostream& out, const Table& table, TableForm form, std::size_t width = 0);
std::string TableString(const Table& table, TableForm form, std::size_t width = 0);

}  // namespace ravek::batch
