// SPDX-License-Identifier: MIT
// The one table writer: each form's escaping, each form's layout of one table, the terminal's
// stacked blocks; the figures' one formatter and bits per pixel; compare's totals as a run's.
#include "batch/table_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "batch/compare.hpp"
#include "batch/figures.hpp"
#include "batch/report.hpp"

namespace ravek::test {
namespace {

using batch::Align;
using batch::Cell;
using batch::Escape;
using batch::Table;
using batch::TableForm;
using batch::TableString;

TEST(TableWriter, EachFormEscapesItsOwnSpecials) {
  struct Case {
    TableForm form;
    std::string text, shown;
  };
  const Case cases[] = {
      // The terminal's escapes stand under every form: control characters, C1 controls and
      // bytes that are not UTF-8 shown, a backslash doubled; other UTF-8 as it is.
      {TableForm::Text, "tab\there", "tab\\x09here"},
      {TableForm::Text, "a\\x09", "a\\\\x09"},
      {TableForm::Text, "c1\xc2\x9b[31m", "c1\\u009b[31m"},
      {TableForm::Text, "bad\xff", "bad\\xff"},
      {TableForm::Text, "caf\xc3\xa9 | 50% -1", "caf\xc3\xa9 | 50% -1"},
      // Markdown: a bar would end the cell; the doubled backslash escapes nothing after it.
      {TableForm::Markdown, "a|b", "a\\|b"},
      {TableForm::Markdown, "a\\|b", "a\\\\\\|b"},
      {TableForm::Markdown, "tab\t|", "tab\\x09\\|"},
      // LaTeX: TeX's specials, and the glyphs the default font encoding lacks.
      {TableForm::Latex, "50% & $x_1$ #{y}", "50\\% \\& \\$x\\_1\\$ \\#\\{y\\}"},
      {TableForm::Latex, "~^", "\\textasciitilde{}\\^{}"},
      {TableForm::Latex, "a\\b", "a\\textbackslash{}\\textbackslash{}b"},
      {TableForm::Latex, "<|>", "\\textless{}\\textbar{}\\textgreater{}"},
      {TableForm::Latex, "-1.5 zstd:19", "-1.5 zstd:19"},
      // Roff: hyphens as minus signs, backslashes as \e, no request at a line's start.
      {TableForm::Roff, "-p 0-3", "\\-p 0\\-3"},
      {TableForm::Roff, ".TH x", "\\&.TH x"},
      {TableForm::Roff, "'br", "\\&'br"},
      {TableForm::Roff, "in .middle", "in .middle"},
      {TableForm::Roff, "a\\b", "a\\e\\eb"},
      {TableForm::Roff, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Escape(c.form, c.text), c.shown) << c.text;

  EXPECT_EQ(batch::EscapeHtml("<a title=\"x\">'&'</a>"),
            "&lt;a title=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(batch::EscapeHtml("it's <b>", false), "it's &lt;b&gt;");
}

// One table in each form: aligned columns, a cell to escape, a cell of markup.
TEST(TableWriter, EachFormLaysOutTheSameTable) {
  Table table{{Align::Left, Align::Right, Align::Center},
              {{"name", "bpp", "note"},
               {"a|b", "1.5", Cell::Markup("$-$")},
               {"caf\xc3\xa9", "12.25", "-"}}};
  EXPECT_EQ(TableString(table, TableForm::Text),
            "name    bpp  note\n"
            "a|b     1.5  $-$\n"
            "caf\xc3\xa9  12.25   -\n");
  EXPECT_EQ(TableString(table, TableForm::Markdown),
            "| name | bpp | note |\n"
            "| --- | ---: | :---: |\n"
            "| a\\|b | 1.5 | $-$ |\n"
            "| caf\xc3\xa9 | 12.25 | - |\n");
  EXPECT_EQ(TableString(table, TableForm::Latex),
            "\\noindent\\resizebox{\\ifdim\\width>\\columnwidth\\columnwidth\\else\\width\\fi}{!}"
            "{%\n\\begin{tabular}{lrc}\n\\toprule\n"
            "name & bpp & note \\\\\n\\midrule\n"
            "a\\textbar{}b & 1.5 & $-$ \\\\\n"
            "caf\xc3\xa9 & 12.25 & - \\\\\n"
            "\\bottomrule\n\\end{tabular}}\n");
  // A manual page's list has no heading: a tagged paragraph a row.
  EXPECT_EQ(TableString(table, TableForm::Roff),
            ".TP\n.B a|b\n1.5\n$-$\n"
            ".TP\n.B caf\xc3\xa9\n12.25\n\\-\n");
  // Nothing to lay out: nothing written.
  for (const TableForm form :
       {TableForm::Text, TableForm::Markdown, TableForm::Latex, TableForm::Roff})
    EXPECT_EQ(TableString(Table{}, form), "");
}

// Rows of unequal length, an empty last cell: no blank ends a line.
TEST(TableWriter, TextEndsNoLineWithABlank) {
  const Table ragged{{}, {{"a", "bb", ""}, {"ccc"}, {"d", "", "e"}}};
  EXPECT_EQ(TableString(ragged, TableForm::Text), "a    bb\nccc\nd        e\n");
}

// Columns past the width stack in blocks under the first column again; a column wider than
// the width still gets a block of its own.
TEST(TableWriter, TextStacksColumnsWithinTheWidth) {
  Table table{{Align::Left, Align::Right, Align::Right, Align::Right},
              {{"p", "one", "two", std::string(30, 'w')}, {"0:p0", "1", "22", "333"}}};
  const std::string text = TableString(table, TableForm::Text, 20);
  EXPECT_EQ(text,
            "p     one  two\n"
            "0:p0    1   22\n"
            "\n"
            "p     " +
                std::string(30, 'w') +
                "\n"
                "0:p0" +
                std::string(29, ' ') + "333\n");
  // Without a width, one block however wide.
  EXPECT_EQ(TableString(table, TableForm::Text).find("\n\n"), std::string::npos);
}

TEST(Figures, FixedNeverWritesNanInfinityOrNegativeZero) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {1.23456, 3, "1.235"},
      {-1.25, 1, "-1.2"},  // an exact half rounds to even, as printf rounds it
      {-0.004, 2, "0.00"},
      {-0.006, 2, "-0.01"},
      {std::numeric_limits<double>::quiet_NaN(), 3, "0.000"},
      {-std::numeric_limits<double>::infinity(), 1, "0.0"},
      {1e20, 0, "100000000000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(batch::Fixed(c.value, c.decimals), c.text) << c.value;

  EXPECT_DOUBLE_EQ(batch::Rounded(2.0000004, 6), 2.0);
  EXPECT_DOUBLE_EQ(batch::Rounded(-1.23456, 2), -1.23);
  EXPECT_TRUE(std::isnan(batch::Rounded(std::nan(""), 3)));  // null in the document, not 0

  EXPECT_DOUBLE_EQ(batch::BitsPerPixel(100, 800), 1.0);
  EXPECT_DOUBLE_EQ(batch::BitsPerPixel(-3, 24), -1.0);  // a difference of two sizes
  EXPECT_DOUBLE_EQ(batch::BitsPerPixel(0.5, 1), 4.0);   // an ideal size
  EXPECT_DOUBLE_EQ(batch::BitsPerPixel(100, 0), 0.0);   // no pixels: no figure
}

batch::Record Measured(const std::string& image, const std::string& imageClass, std::int64_t pixels,
                       std::int64_t bytes) {
  batch::Record r;
  r.image = image;
  r.imageClass = imageClass;
  r.coder = "xz";
  r.kind = "stream";
  r.predictor = 0;
  r.pixels = pixels;
  r.bytes = bytes;
  r.bitsPerPixel = batch::BitsPerPixel(static_cast<double>(bytes), pixels);
  return r;
}

// Compare's totals are the run's own: bytes summed over images, bpp over their summed pixels
// (not the mean of the images' bpp), per population.
TEST(Figures, CompareTotalsAreTheRunsTotals) {
  const std::vector<batch::Record> run = {
      Measured("/c/a.bmp", "8-bit", 100, 50), Measured("/c/b.bmp", "8-bit", 300, 600),
      Measured("/c/c.bmp", "24-bit", 64, 40), Measured("/c/d.bmp", "24-bit", 16, 7)};
  std::ostringstream out;
  ASSERT_EQ(batch::WriteComparison(out, run, run, TableForm::Markdown, false), "");
  for (const batch::Total& t : batch::Totals(run)) {
    if (t.perImageBest) continue;
    const std::string a = std::to_string(t.bytes), bpp = batch::Fixed(t.BitsPerPixel(), 3);
    const std::string row = "| " + t.imageClass + " | xz | 0:p0 | " + std::to_string(t.images) +
                            " | " + a + " | " + a + " | 0.00 % | " + bpp + " | " + bpp + " |";
    EXPECT_NE(out.str().find(row), std::string::npos) << row << "\nin\n" << out.str();
  }
}

// A change too small to show has no sign, in any form: "0.00 %", never "+0.00" or "-0.00".
TEST(Figures, ChangesThatRoundToZeroHaveNoSign) {
  std::vector<batch::Record> a = {Measured("/c/a.bmp", "8-bit", 100, 200000),
                                  Measured("/c/b.bmp", "8-bit", 100, 200000)};
  std::vector<batch::Record> b = a;
  b[0].bytes = 200001;  // +0.0005 %
  b[1].bytes = 199999;  // -0.0005 %
  for (const TableForm form : {TableForm::Text, TableForm::Markdown, TableForm::Latex}) {
    std::ostringstream out;
    ASSERT_EQ(batch::WriteComparison(out, a, b, form, true), "");
    const std::string text = out.str();
    EXPECT_NE(text.find("0.00"), std::string::npos) << text;
    for (const char* signed_ : {"+0.00 ", "-0.00 ", "$-$0.00", "+0.00\\"})
      EXPECT_EQ(text.find(signed_), std::string::npos) << signed_ << " in\n" << text;
  }
}

}  // namespace
}  // namespace ravek::test
