// SPDX-License-Identifier: MIT
#include "batch/table_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <sstream>

#include "batch/record.hpp"

namespace ravek::batch {
namespace {

// Turns a table into aligned text, Markdown, LaTeX or roff. WriteTable picks the writer by form,
// and each writer passes its cells through Shown, which escapes a cell unless it is already
// markup. Escape makes control and invalid bytes visible first, then applies the form's own
// escapes. Markdown and LaTeX set the first row apart as a header, text prints it like the others,
// and roff leaves it out. EscapeHtml stands apart from this path.
constexpr std::size_t kGap = 2;  // blanks between two columns of text

std::string Latex(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    if (std::string_view("&%$#_{}").find(ch) != std::string_view::npos) {
      out += '\\';
      out += ch;
    } else if (ch == '~' || ch == '^' || ch == '\\') {
      // The closing {} ends the command name, so letters that follow do not join it, and gives the
      // accent command \^ an empty base.
      out += ch == '\\' ? "\\textbackslash{}" : ch == '~' ? "\\textasciitilde{}" : "\\^{}";
    } else if (ch == '<' || ch == '>' || ch == '|') {
      // The default font encoding has no such glyphs in text: they would print as others.
      out += ch == '<' ? "\\textless{}" : ch == '>' ? "\\textgreater{}" : "\\textbar{}";
    } else {
      out += ch;
    }
  }
  return out;
}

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
  // A line that begins with a dot or an apostrophe is a roff request; the zero-width \& in front
  // keeps it text.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string Shown(const Cell& cell, TableForm form) {
  return cell.markup ? cell.text : Escape(form, cell.text);
}

Align AlignOf(const Table& table, std::size_t column) {
  return column < table.align.size() ? table.align[column] : Align::Left;
}

// Two passes: the first escapes the cells and finds the widest of each column, the second prints.
// Rows may differ in length, and a short one just ends early.
void WriteText(std::ostream& out, const Table& table, std::size_t width) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::size_t> widths;
  for (const auto& row : table.rows) {
    auto& shown = rows.emplace_back();
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t c = 0; c < row.size(); ++c) {
      shown.push_back(Shown(row[c], TableForm::Text));
      widths[c] = std::max(widths[c], TextWidth(shown.back()));
    }
  }
  if (widths.empty()) return;
  // Prints column 0 and the columns from first up to, but not including, end.
  const auto line = [&](const std::vector<std::string>& row, std::size_t first, std::size_t end) {
    std::string text;
    for (std::size_t c = 0; c < row.size() && c < end; ++c) {
      if (c > 0 && c < first) continue;
      if (c > 0) text += std::string(kGap, ' ');
      // Cannot wrap below zero: widths[c] is the maximum over these same strings.
      const std::size_t pad = widths[c] - TextWidth(row[c]);
      const Align align = AlignOf(table, c);
      // An odd centred pad puts the spare blank on the right: 5 gives 2 before and 3 after.
      const std::size_t before = align == Align::Right ? pad : align == Align::Center ? pad / 2 : 0;
      text += std::string(before, ' ') + row[c] + std::string(pad - before, ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out << text << '\n';
  };
  if (width == 0 || widths.size() < 2) {
    for (const auto& row : rows) line(row, 1, widths.size());
    return;
  }
  // Splits a wide table into blocks that each repeat column 0. With widths 6, 5, 4, 7 and a limit
  // of 20, the first block takes 6+2+5 = 13, then 19, and stops since 28 is too wide; the second
  // is 6+2+7 = 15. A block takes at least one column even if that is too wide, so the loop ends.
  for (std::size_t first = 1; first < widths.size();) {
    std::size_t end = first + 1, used = widths[0] + kGap + widths[first];
    while (end < widths.size() && used + kGap + widths[end] <= width) used += kGap + widths[end++];
    if (first > 1) out << '\n';
    for (const auto& row : rows) line(row, first, end);
    first = end;
  }
}

void WriteMarkdown(std::ostream& out, const Table& table) {
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    out << "|";
    for (const Cell& cell : table.rows[r]) out << ' ' << Shown(cell, TableForm::Markdown) << " |";
    out << '\n';
    // The delimiter row, which also carries the alignment, belongs right after the header only.
    if (r > 0) continue;
    out << "|";
    for (std::size_t c = 0; c < table.rows[0].size(); ++c) {
      const Align a = AlignOf(table, c);
      out << (a == Align::Right ? " ---: |" : a == Align::Center ? " :---: |" : " --- |");
    }
    out << '\n';
  }
}

void WriteLatex(std::ostream& out, const Table& table) {
  // The column specification below reads rows[0].
  if (table.rows.empty()) return;
  std::string columns;
  for (std::size_t c = 0; c < table.rows[0].size(); ++c) {
    const Align a = AlignOf(table, c);
    columns += a == Align::Right ? 'r' : a == Align::Center ? 'c' : 'l';
  }
  // Shrinks the table to the column width only when it is wider, and keeps its proportions. The
  // closing % keeps the line end from adding a space.
  out << "\\noindent\\resizebox{\\ifdim\\width>\\columnwidth\\columnwidth\\else\\width\\fi}{!}{%\n"
      << "\\begin{tabular}{" << columns << "}\n\\toprule\n";
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    for (std::size_t c = 0; c < table.rows[r].size(); ++c)
      out << (c ? " & " : "") << Shown(table.rows[r][c], TableForm::Latex);
    out << " \\\\\n" << (r == 0 ? "\\midrule\n" : "");
  }
  out << "\\bottomrule\n\\end{tabular}}\n";
}

void WriteRoff(std::ostream& out, const Table& table) {
  for (std::size_t r = 1; r < table.rows.size(); ++r) {
    const auto& row = table.rows[r];
    if (row.empty()) continue;
    // .TP takes the next line as the tag, here the bold first cell; the other cells follow as its
    // indented text.
    out << ".TP\n.B " << Shown(row[0], TableForm::Roff) << '\n';
    for (std::size_t c = 1; c < row.size(); ++c) out << Shown(row[c], TableForm::Roff) << '\n';
  }
}

}  // namespace

std::string ForTerminal(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8Length(text, i);
    const auto ch = static_cast<unsigned char>(text[i]);
    // A backslash is doubled, so that no name reads as another's escape.
    if (ch == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    // An invalid byte is escaped alone, and decoding resumes at the next one. A newline becomes
    // \x0a, so it cannot break a row.
    if (length == 0 || (length == 1 && (ch < 0x20 || ch == 0x7f))) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", ch);
      out += esc;
      ++i;
      continue;
    }
    // C1 controls (U+0080 to U+009F) start escape sequences on some terminals too.
    if (length == 2 && ch == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      char esc[16];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += esc;
      i += 2;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

std::string Escape(TableForm form, const std::string& text) {
  // This must come first: the backslashes it adds are then escaped for LaTeX and roff, while the
  // reverse order would double those of the form's own commands.
  const std::string shown = ForTerminal(text);
  switch (form) {
    case TableForm::Markdown: {
      std::string out;
      for (const char ch : shown) {
        if (ch == '|') out += '\\';
        out += ch;
      }
      return out;
    }
    case TableForm::Latex:
      return Latex(shown);
    case TableForm::Roff:
      return Roff(shown);
    case TableForm::Text:
      break;
  }
  return shown;
}

// One pass over the input, so the & of an entity just written is not escaped again.
std::string EscapeHtml(const std::string& text, bool apostrophe) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += apostrophe ? "&#39;" : "'";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): c3 a9 counts as 1, so
// accented text still lines up.
std::size_t TextWidth(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char ch) {
    return (static_cast<unsigned char>(ch) & 0xc0) != 0x80;
  }));
}

void WriteTable(std::ostream& out, const Table& table, TableForm form, std::size_t width) {
  switch (form) {
    case TableForm::Markdown:
      WriteMarkdown(out, table);
      return;
    case TableForm::Latex:
      WriteLatex(out, table);
      return;
    case TableForm::Roff:
      WriteRoff(out, table);
      return;
    case TableForm::Text:
      break;
  }
  WriteText(out, table, width);
}

std::string TableString(const Table& table, TableForm form, std::size_t width) {
  std::ostringstream out;
  WriteTable(out, table, form, width);
  return out.str();
}

}  // namespace ravek::batch
