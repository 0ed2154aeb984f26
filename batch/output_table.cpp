// SPDX-License-Identifier: MIT
#include "batch/output_table.hpp"

#include <array>
#include <filesystem>
#include <ostream>
#include <sstream>

#include "batch/compare.hpp"
#include "batch/html.hpp"
#include "batch/plot.hpp"
#include "batch/report.hpp"

namespace ravek::batch {
namespace {

namespace fs = std::filesystem;

std::string TableOfRun(std::ostream& out, const std::string&, const RunResults& r) {
  PrintRunHeader(out, r.run);
  PrintTable(out, r.records, r.totals);
  return {};
}

std::string CsvOfRun(std::ostream& out, const std::string&, const RunResults& r) {
  WriteCsv(out, r.records);
  return {};
}

std::string JsonOfRun(std::ostream& out, const std::string&, const RunResults& r) {
  WriteJson(out, r.run, r.records, r.totals);
  return {};
}

std::string ChartsOfRun(std::ostream& out, const std::string&, const RunResults& r) {
  WriteSvg(out, r.totals);
  return {};
}

std::string PageOfRun(std::ostream& out, const std::string& path, const RunResults& r) {
  HtmlFiles files;
  // The page links the reports written beside it; a report that failed is not linked.
  for (const ChosenOutput& o : r.outputs) {
    std::error_code ec;
    if (!o.row->link.empty() && o.path != "-" && fs::is_regular_file(o.path, ec))
      files.reports.emplace_back(std::string(o.row->link), o.path);
  }
  for (const auto& sheet : r.sheets) {
    std::error_code ec;
    if (fs::is_regular_file(sheet.second, ec)) files.sheets.push_back(sheet);
  }
  WriteHtml(out, path, r.run, r.records, r.totals, files);
  return {};
}

template <TableForm form>
std::string Comparison(std::ostream& out, const std::string&, const ComparedRuns& c) {
  return WriteComparison(out, c.records[0], c.records[1], form, c.perImage, c.rows);
}

std::string PageOfComparison(std::ostream& out, const std::string&, const ComparedRuns& c) {
  std::ostringstream markdown;
  WriteComparison(markdown, c.records[0], c.records[1], TableForm::Markdown, c.perImage, c.rows);
  WriteComparisonHtml(out, c.names[0], c.runs[0], c.names[1], c.runs[1], markdown.str());
  return {};
}

constexpr std::array<OutputRow, static_cast<std::size_t>(Output::Count)> kRows = {{
    {Output::Terminal, "", "", "the run's settings and its totals, on the terminal", true, true,
     true, true, "", TableOfRun, Comparison<TableForm::Text>},
    {Output::Csv, "--csv", "FILE", "one row per image, coder and predictor ('-': standard output)",
     true, true, true, false, "CSV", CsvOfRun, nullptr},
    {Output::JsonReport, "--json", "FILE",
     "the same records, the totals and the run's settings ('-' too)", true, true, true, false,
     "JSON", JsonOfRun, nullptr},
    {Output::Plot, "--plot", "FILE",
     "SVG charts: bits per pixel per predictor and coder, size against time", false, true, true,
     false, "charts", ChartsOfRun, nullptr},
    {Output::Html, "--html", "FILE",
     "one web page: the run, the totals, each image's figures, the charts and the residual "
     "pictures (linked beside it); with compare, both runs and the tables",
     false, true, true, true, "", PageOfRun, PageOfComparison},
    {Output::Records, "--records", "FILE",
     "each record as one JSON line as soon as it is measured (default beside the JSON report "
     "X.json: X.jsonl)",
     false, true, false, false, "records", nullptr, nullptr},
    {Output::Markdown, "--markdown", "", "compare's tables in Markdown, for a paper", true, false,
     false, true, "", nullptr, Comparison<TableForm::Markdown>},
    {Output::Latex, "--latex", "",
     "compare's tables as one LaTeX table (booktabs), no wider than the column", true, false, false,
     true, "", nullptr, Comparison<TableForm::Latex>},
}};

// RowOf finds a row by its place.
static_assert([] {
  for (std::size_t i = 0; i < kRows.size(); ++i)
    if (kRows[i].id != static_cast<Output>(i)) return false;
  return true;
}());

}  // namespace

std::span<const OutputRow> OutputRows() { return kRows; }

const OutputRow& RowOf(Output id) { return kRows[static_cast<std::size_t>(id)]; }

}  // namespace ravek::batch
