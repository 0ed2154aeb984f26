// SPDX-License-Identifier: MIT
#include "batch/html.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>

#include "batch/outputs.hpp"
#include "batch/plot.hpp"
#include "engine/predictors.hpp"

namespace ravek::batch {
namespace {

namespace fs = std::filesystem;

// Writes two HTML pages with style and script inline: the lab report of one run (WriteHtml) and
// the comparison of two (WriteComparisonHtml). Both call WriteHead, then their sections, then
// WriteTail, straight to the stream, so the order of calls is the order on the page. Records reach
// the per-image tables through PerImageGroups, which keeps indices into the record vector rather
// than copies; totals feed the totals tables and the charts. The markup and the script are tied by
// attributes: data-v holds a cell's sort value, data-group names a coder's panel.
std::string PredictorName(unsigned number) {
  const Predictor* row = PredictorByNumber(number);
  return row ? std::string(row->name) : std::to_string(number);
}

// A separator goes before a digit when the digits left, itself included, are a multiple of three:
// 1234567 breaks at i = 1 (6 left) and i = 4 (3 left). The sign is added last so that it does not
// count as a digit.
std::string Grouped(std::int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += "\u2009";  // a thin space
    out += digits[i];
  }
  return (value < 0 ? "-" : "") + out;
}

// A cell with a number: its text, and its value for sorting.
std::string NumberCell(const std::optional<double>& value, int decimals,
                       const std::string& cls = "num") {
  // The empty data-v makes the script's sort key null, which puts the cell after all numbers in
  // either direction.
  if (!value) return "<td class=\"" + cls + " none\" data-v=\"\">-</td>";
  // Sorting uses nine decimals, so 0.1231 and 0.1234 still sort apart when both are shown as
  // 0.123.
  return "<td class=\"" + cls + "\" data-v=\"" + Fixed(*value, 9) + "\">" +
         Fixed(*value, decimals) + "</td>";
}

// The sort value stays without separators, because the script's Number() would give NaN for text
// with thin spaces inside it.
std::string CountCell(std::int64_t value) {
  return "<td class=\"num\" data-v=\"" + std::to_string(value) + "\">" + Grouped(value) + "</td>";
}

// A heat colour for t from 0 (the row's least) to 1 (its most): a pale green to a pale red.
std::string Heat(double t) {
  t = std::clamp(t, 0.0, 1.0);
  char colour[48];
  // The hue falls from 135 to 5 as t rises: t = 0 gives hsl(135,55%,86%), t = 1 gives
  // hsl(5,70%,84%), and halfway the hue is 70. The doubled percent signs print as single ones.
  std::snprintf(colour, sizeof colour, "hsl(%.0f,%.0f%%,%.0f%%)", 135 - 130 * t, 55 + 15 * t,
                86 - 2 * t);
  return colour;
}

// HEAT0, HEAT5 and HEAT1 are marks, not CSS: WriteHead swaps them for real colours and throws
// std::out_of_range if one is gone from this text. Rules under html.js apply once the script has
// run, so without scripting no header looks clickable.
const char* kStyle = R"css(
:root { --ink: #1f2328; --muted: #59636e; --line: #d1d9e0; --head: #f6f8fa; --accent: #0b5cad; }
* { box-sizing: border-box; }
body { margin: 0; color: var(--ink); background: #fff;
  font: 15px/1.45 "DejaVu Sans", "Liberation Sans", system-ui, sans-serif; }
main { max-width: 76rem; margin: 0 auto; padding: 1.5rem 1.25rem 4rem; }
h1 { font-size: 1.6rem; margin: 0 0 .25rem; }
h2 { font-size: 1.25rem; margin: 2.5rem 0 .5rem; padding-bottom: .25rem;
  border-bottom: 1px solid var(--line); }
h3 { font-size: 1.05rem; margin: 1.5rem 0 .4rem; }
p { margin: .4rem 0; max-width: 60rem; }
.lead { color: var(--muted); }
nav { margin: .75rem 0 0; display: flex; flex-wrap: wrap; gap: .35rem 1rem; }
a { color: var(--accent); }
code, .mono { font-family: "DejaVu Sans Mono", "Liberation Mono", monospace; font-size: .88em; }
.scroll { overflow-x: auto; max-width: 100%; border: 1px solid var(--line); border-radius: 6px; }
table { border-collapse: collapse; font-variant-numeric: tabular-nums; }
.scroll > table { min-width: 100%; }
th, td { padding: .3rem .6rem; border-bottom: 1px solid var(--line); text-align: left;
  vertical-align: top; white-space: nowrap; }
thead th { background: var(--head); font-weight: 600; position: sticky; top: 0; }
tbody tr:last-child > * { border-bottom: none; }
td.num, th.num { text-align: right; }
td.none { color: var(--muted); }
td.name { max-width: 20rem; overflow: hidden; text-overflow: ellipsis; }
table.kv th { background: none; width: 11rem; color: var(--muted); font-weight: normal;
  position: static; }
table.kv td { white-space: normal; overflow-wrap: anywhere; }
tr.best > td { font-weight: 600; }
tr.oracle > td { background: #f3f0ff; }
.tag { display: inline-block; font-size: .75em; font-weight: 600; padding: 0 .4em;
  margin-left: .35em; border-radius: 1em; background: #dafbe1; color: #116329; }
.tag.oracle { background: #e5dbff; color: #5b3ab0; }
td.heat { text-align: right; }
table.heat th, table.heat td { padding: .3rem .45rem; }
td.heat.top { font-weight: 700; box-shadow: inset 0 0 0 2px #1a7f37; }
td.skipped { color: var(--muted); text-align: center; }
td.failed { color: #b42318; background: #fff1f0; text-align: center; font-weight: 600; }
.per-image table td:first-child, .per-image table th:first-child { position: sticky; left: 0;
  background: #fff; z-index: 1; box-shadow: 1px 0 0 var(--line); }
.per-image table thead th:first-child { background: var(--head); z-index: 2; }
.legend { display: inline-flex; align-items: center; gap: .4rem; color: var(--muted);
  font-size: .9em; }
.legend .bar { display: inline-block; width: 8rem; height: .8rem; border-radius: 3px;
  background: linear-gradient(90deg, HEAT0, HEAT5, HEAT1); }
.choice { margin: .75rem 0; }
.choice select { font: inherit; padding: .15rem .4rem; }
svg.charts { display: block; width: 100%; height: auto; max-width: 56rem; margin: 0 auto;
  border: 1px solid var(--line); border-radius: 6px; }
.sheets { display: grid; grid-template-columns: repeat(auto-fill, minmax(22rem, 1fr));
  gap: 1rem; }
figure { margin: 0; }
figure img { display: block; width: 100%; height: auto; border: 1px solid var(--line);
  border-radius: 4px; background: #888; }
figcaption { font-size: .9em; color: var(--muted); overflow-wrap: anywhere; margin-top: .2rem; }
html.js table.sortable thead th { cursor: pointer; user-select: none; }
html.js table.sortable thead th::after { content: "\2195"; color: #9aa4ae; margin-left: .3em;
  font-size: .85em; }
html.js table.sortable thead th[aria-sort=ascending]::after { content: "\25B2"; color: var(--ink); }
html.js table.sortable thead th[aria-sort=descending]::after { content: "\25BC"; color: var(--ink); }
@media (max-width: 900px) {
  body { font-size: 14px; }
  main { padding: 1rem .6rem 3rem; }
  th, td { padding: .25rem .4rem; }
  table.kv th { width: 7rem; }
  td.name { max-width: 11rem; }
}
)css";

// The first click on a header sorts ascending, the next one descending, and the other headers lose
// their mark. A cell's key is its data-v as a number, or its text when it has no data-v. The coder
// choice starts hidden and is shown here, so without scripting all per-image tables stay visible;
// a page without that element skips the part.
const char* kScript = R"js(
"use strict";
document.documentElement.classList.add("js");
for (const table of document.querySelectorAll("table.sortable")) {
  const heads = Array.from(table.tHead.rows[0].cells);
  heads.forEach((th, column) => {
    const sort = () => {
      const ascending = th.getAttribute("aria-sort") !== "ascending";
      for (const h of heads) h.removeAttribute("aria-sort");
      th.setAttribute("aria-sort", ascending ? "ascending" : "descending");
      const key = (row) => {
        const cell = row.cells[column];
        if (!cell) return null;
        const v = cell.dataset.v;
        if (v === undefined) return cell.textContent.trim();
        return v === "" ? null : Number(v);
      };
      const body = table.tBodies[0];
      const rows = Array.from(body.rows);
      rows.sort((a, b) => {
        const x = key(a), y = key(b);
        if (x === null || y === null) return (x === null) - (y === null);  // empty cells last
        const d = typeof x === "number" && typeof y === "number"
          ? x - y : String(x).localeCompare(String(y), undefined, {numeric: true});
        return ascending ? d : -d;
      });
      for (const row of rows) body.appendChild(row);
    };
    th.tabIndex = 0;
    th.title = "sort by this column";
    th.addEventListener("click", sort);
    th.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") { e.preventDefault(); sort(); }
    });
  });
}
const choice = document.getElementById("coder-choice");
if (choice) {
  const panels = document.querySelectorAll(".per-image");
  const show = () => { for (const p of panels) p.hidden = p.dataset.group !== choice.value; };
  choice.addEventListener("change", show);
  choice.closest(".choice").hidden = false;
  show();
}
)js";

// The per-image tables: one per coder that takes predictors, one for all image codecs.
struct Row {
  // The path as the record gives it, which is also the key that lastRow finds the row by.
  std::string image;
  // Not empty once PerImageGroups is done, since a row gets its first cell right after it is
  // added; the code below relies on that when it reads cells.begin(). The indices hold only for
  // the record vector that was passed in.
  std::map<std::string, std::size_t> cells;  // column -> index of the record
};
struct Group {
  // Written both as the option's value and as the panel's data-group, which the script compares to
  // decide what to show.
  std::string name;  // the coder, or "image codecs"
  std::string title;
  // True when the columns are codecs instead of predictors; the table then has no "best" column.
  bool codecs = false;
  // The key is the predictor's number, -1 for a record without one, or a codec's place in order of
  // first appearance. The label is what Row::cells is looked up by.
  std::vector<std::pair<int, std::string>> columns;  // sort key, label
  std::vector<Row> rows;
  // Needed while the rows are being filled; the sort by class afterwards moves rows, so these
  // indices no longer hold then.
  std::map<std::string, std::size_t> lastRow;  // image -> its last row
};

// One pass puts each record into its group, column and row, creating them as needed; then columns
// and rows are sorted. Coders keep the order in which the records first name them, and the codecs'
// group comes last.
std::vector<Group> PerImageGroups(const std::vector<Record>& records) {
  std::vector<Group> groups;
  std::optional<Group> codecs;
  // Holds positions in groups rather than pointers, because push_back may move the groups to new
  // memory.
  std::map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const bool isCodec = r.kind == "image codec";
    // Valid for this record only: it is looked up again for the next one, as a new group may move
    // the others.
    Group* g = nullptr;
    if (isCodec) {
      if (!codecs) codecs = Group{"image codecs", "image codecs", true, {}, {}, {}};
      g = &*codecs;
    } else {
      auto it = at.find(r.coder);
      if (it == at.end()) {
        it = at.emplace(r.coder, groups.size()).first;
        groups.push_back(Group{r.coder, r.coder + " (" + r.kind + ")", false, {}, {}, {}});
      }
      g = &groups[it->second];
    }
    std::string column;
    int order = 0;
    if (isCodec) {
      column = r.coder;
      const auto found = std::find_if(g->columns.begin(), g->columns.end(),
                                      [&](const auto& c) { return c.second == column; });
      // A codec has no number to sort by, so a new one takes the count of columns so far (0, then
      // 1, then 2), and one seen before keeps its key.
      order = found != g->columns.end() ? found->first : static_cast<int>(g->columns.size());
    } else {
      column = r.predictor ? PredictorName(*r.predictor) : "-";
      // With -1, the "-" column stands before predictor 0.
      order = r.predictor ? static_cast<int>(*r.predictor) : -1;
    }
    if (std::none_of(g->columns.begin(), g->columns.end(),
                     [&](const auto& c) { return c.second == column; }))
      g->columns.emplace_back(order, column);
    // The image's row; a second record of one cell (which a sound run never has) a row of its
    // own, so that every record shows.
    auto [last, fresh] = g->lastRow.emplace(r.image, g->rows.size());
    // emplace leaves an existing index alone, so fresh is true only for the image's first record
    // in this group. When a cell is already taken, lastRow moves on to the new row, and the
    // image's later records go there too.
    if (fresh || g->rows[last->second].cells.contains(column)) {
      last->second = g->rows.size();
      g->rows.push_back(Row{r.image, {}});
    }
    g->rows[last->second].cells[column] = i;
  }
  // Images of a class together, in the order of the records within it.
  const auto classOf = [&](const Row& row) {
    // All cells of a row belong to one image, so the first will do. A record without a class gives
    // an empty string, which sorts before the named classes.
    return records[row.cells.begin()->second].imageClass.value_or("");
  };
  for (Group& g : groups) {
    std::sort(g.columns.begin(), g.columns.end());
    // Must be a stable sort: within a class the rows compare equal, and their order of arrival has
    // to survive.
    std::stable_sort(g.rows.begin(), g.rows.end(),
                     [&](const Row& a, const Row& b) { return classOf(a) < classOf(b); });
  }
  // Only the rows need sorting here, as the codec columns were given rising keys when they were
  // added.
  if (codecs) {
    std::stable_sort(codecs->rows.begin(), codecs->rows.end(),
                     [&](const Row& a, const Row& b) { return classOf(a) < classOf(b); });
  }
  // Appended after the loop over groups, so the codecs end up as the last choice and the last
  // table.
  if (codecs) groups.push_back(std::move(*codecs));
  return groups;
}

// An image as the tables show it: its path under the run's common folder, as its record's
// folder says; the whole path where the record has no folder.
std::string ShownName(const Record& r) {
  if (!r.folder) return r.image;
  const std::string file = fs::path(r.image).filename().string();
  // Folder "set/a" with image "/data/set/a/x.png" shows "set/a/x.png"; folder "." shows just
  // "x.png", without a leading "./".
  return *r.folder == "." ? file : (fs::path(*r.folder) / file).string();
}

// A PNG's width and height from its header, or nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> PngSize(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  unsigned char head[24] = {};
  // The file is closed before the bytes are judged, so no early return leaves it open; a file
  // shorter than 24 bytes fails the length check.
  const std::size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  // A PNG starts with an 8-byte signature, whose bytes 1 to 3 spell "PNG", then the first chunk's
  // 4-byte length and its type at offset 12. That chunk must be IHDR for the offsets below to
  // hold.
  if (got != sizeof head || std::memcmp(head + 1, "PNG", 3) != 0 ||
      std::memcmp(head + 12, "IHDR", 4) != 0)
    return std::nullopt;
  const auto at = [&](int i) {
    // PNG numbers are big-endian: bytes 0, 0, 2, 128 make 2 * 256 + 128 = 640. The cast comes
    // before the shift because a byte of 128 or more shifted by 24 would not fit a signed int.
    return static_cast<std::uint32_t>(head[i]) << 24 |
           static_cast<std::uint32_t>(head[i + 1]) << 16 |
           static_cast<std::uint32_t>(head[i + 2]) << 8 | head[i + 3];
  };
  // IHDR's data starts at offset 16 with the width, and the height follows four bytes later.
  return std::pair{at(16), at(20)};
}

std::string Id(const std::string& prefix, const std::string& name) {
  std::string id = prefix;
  for (const unsigned char c : name) {
    // The loop reads unsigned char because isalnum is undefined for negative values. "8-bit grey"
    // after the prefix "totals-" gives "totals-8-bit-grey", an id without spaces.
    id += std::isalnum(c) != 0 ? static_cast<char>(c) : '-';
  }
  return id;
}

void WriteRun(std::ostream& out, const RunInfo& run, std::size_t imageCount) {
  const auto row = [&](const std::string& key, const std::string& html) {
    // An empty value leaves the whole row out, so callers pass "" for what the run does not know.
    // Both strings are written as they are: the caller must have escaped them.
    if (!html.empty())
      out << "<tr><th scope=\"row\">" << key << "</th><td>" << html << "</td></tr>\n";
  };
  out << "<section id=\"sec-run\"><h2>Run and machine</h2>\n<div class=\"scroll\"><table "
         "class=\"kv\">\n";
  row("ravek", HtmlText(run.ravek));
  row("measured", HtmlText(ModeText(run.mode)));
  row("date", HtmlText(run.date));
  std::string images = std::to_string(imageCount) + " in this report";
  // The images in the report and those in the run's list are separate counts and may differ.
  // Without a list count just the first is shown; substr copes with a hash shorter than 16
  // characters.
  if (run.images > 0)
    images += "; the list holds " + std::to_string(run.images) + " (SHA-256 of its paths " +
              HtmlText(run.listHash.substr(0, 16)) + "…)";
  row("images", images);
  row("shard", HtmlText(run.shard));
  std::string predictors;
  // The non-breaking space keeps a number and its name on one line, while the list can still wrap
  // after a comma.
  for (const unsigned p : run.predictors)
    predictors += (predictors.empty() ? "" : ", ") + std::to_string(p) + "&nbsp;" +
                  HtmlText(PredictorName(p));
  row("predictors", predictors);
  // The formula rows' texts: a name alone does not say which predictor it was.
  std::string formulas;
  for (const FormulaRowInfo& f : run.formulas) {
    formulas += (formulas.empty() ? "" : "<br>") + HtmlText(f.name) +
                (f.interleaved ? " (one plane)" : "") + " = <code>" + HtmlText(f.formula) +
                "</code>";
  }
  if (!formulas.empty()) row("formulas", formulas);
  std::string coders;
  for (const auto& c : run.coders) coders += (coders.empty() ? "" : ", ") + HtmlText(c);
  row("coders", coders);
  std::string arguments;
  for (const auto& a : run.arguments) {
    if (!arguments.empty()) arguments += ' ';
    arguments += HtmlText(a);
  }
  // The code tags are added only around real text, since an empty pair of tags would not count as
  // empty and the row would appear.
  row("arguments", arguments.empty() ? "" : "<code>" + arguments + "</code>");
  row("cpu", HtmlText(run.cpu) + (run.cores ? ", " + std::to_string(run.cores) + " cores" : ""));
  // Zero means no known number here and drops the row.
  row("jobs", run.jobs ? std::to_string(run.jobs) + " images at once" : "");
  row("system", HtmlText(run.system));
  row("compiler", HtmlText(run.compiler));
  row("flags", run.flags.empty() ? "" : "<code>" + HtmlText(run.flags) + "</code>");
  row("7za", HtmlText(run.archiver));
  std::string libraries;
  for (const auto& [name, version] : run.libraries)
    libraries += (libraries.empty() ? "" : ", ") + HtmlText(name) + "&nbsp;" + HtmlText(version);
  row("libraries", libraries);
  out << "</table></div>\n";
  // Only a merged run has parts; their arguments, dates and machines may differ, so each gets a
  // row of its own beside the merged values above.
  if (!run.parts.empty()) {
    out << "<h3>Merged from " << run.parts.size() << " parts</h3>\n"
        << "<div class=\"scroll\"><table class=\"sortable\"><thead><tr><th>shard</th>"
           "<th>date</th><th>cpu</th><th class=\"num\">jobs</th><th>arguments</th></tr></thead>"
           "<tbody>\n";
    for (const RunInfo& part : run.parts) {
      std::string partArguments;
      for (const auto& a : part.arguments) {
        if (!partArguments.empty()) partArguments += ' ';
        partArguments += HtmlText(a);
      }
      out << "<tr><td>" << HtmlText(part.shard.empty() ? "whole run" : part.shard) << "</td><td>"
          << HtmlText(part.date) << "</td><td>" << HtmlText(part.cpu) << "</td>"
          << CountCell(part.jobs) << "<td><code>" << partArguments << "</code></td></tr>\n";
    }
    out << "</tbody></table></div>\n";
  }
  out << "</section>\n";
}

// Makes one table per population by going through all totals again for each of them, so the rows
// of a table keep the order of the totals.
void WriteTotals(std::ostream& out, const std::vector<Total>& totals) {
  out << "<section id=\"sec-totals\"><h2>Totals</h2>\n"
      << "<p>Per population, each coder's sum over its images: bits per pixel are Σ bytes × 8 "
         "over Σ pixels, <i>n</i> the images behind it, and the spread of the images' own bits "
         "per pixel (least, quartiles, median, most). <span class=\"tag\">best</span> marks each "
         "coder's smallest, <span class=\"tag oracle\">best/image</span> each image with its own "
         "best predictor. Times are summed over the images.</p>\n";
  if (totals.empty()) out << "<p>Nothing was measured.</p>\n";
  // Collected in order of first appearance, which sets the order of the tables; a sorted set would
  // change it.
  std::vector<std::string> populations;
  for (const Total& t : totals) {
    if (std::find(populations.begin(), populations.end(), t.Population()) == populations.end())
      populations.push_back(t.Population());
  }
  for (const std::string& population : populations) {
    // Each population was taken from a total, so the loop finds at least one and replaces INT_MAX.
    // Counts of 10 and 12 give "up to 12 images", because not all coders cover the same number;
    // equal counts give plain "12 images".
    int least = INT_MAX, most = 0;
    for (const Total& t : totals) {
      if (t.Population() != population) continue;
      least = std::min(least, t.images);
      most = std::max(most, t.images);
    }
    out << "<h3 id=\"" << Id("totals-", population) << "\">" << HtmlText(population)
        << " images <span class=\"lead\">(" << (least == most ? "" : "up to ") << most
        << (most == 1 ? " image" : " images") << ")</span></h3>\n"
        << "<div class=\"scroll\"><table class=\"sortable totals\"><thead><tr>"
           "<th>coder</th><th>kind</th><th>predictor</th><th class=\"num\">n</th>"
           "<th class=\"num\">bytes</th><th class=\"num\">bpp</th><th class=\"num\">min</th>"
           "<th class=\"num\">q1</th><th class=\"num\">median</th><th class=\"num\">q3</th>"
           "<th class=\"num\">max</th><th class=\"num\">encode s</th>"
           "<th class=\"num\">decode s</th></tr></thead><tbody>\n";
    for (const Total& t : totals) {
      if (t.Population() != population) continue;
      // A row has one class at most: "best" wins if a total carries both marks.
      std::string cls = t.best ? "best" : t.perImageBest ? "oracle" : "";
      out << "<tr" << (cls.empty() ? "" : " class=\"" + cls + "\"") << "><td>" << HtmlText(t.coder)
          << "</td><td>" << HtmlText(t.kind) << "</td>";
      std::string predictor = t.perImageBest ? "best/image"
                              : t.predictor  ? std::to_string(*t.predictor) + " " + t.name
                                             : "-";
      // Sorts by number rather than by the text shown, so 10 comes after 9. The best/image row
      // takes -1 and stands before predictor 0 when ascending; a coder without predictors has no
      // value and goes last.
      out << "<td data-v=\""
          << (t.perImageBest ? "-1"
              : t.predictor  ? std::to_string(*t.predictor)
                             : "")
          << "\">" << HtmlText(predictor) << (t.best ? "<span class=\"tag\">best</span>" : "")
          << "</td>" << CountCell(t.images) << CountCell(t.bytes)
          << NumberCell(t.BitsPerPixel(), 3);
      // Quantiles 0 and 1 are the least and the most, so these five cells match the headers min,
      // q1, median, q3 and max, in that order.
      for (const double q : {0.0, 0.25, 0.5, 0.75, 1.0}) out << NumberCell(t.BppQuantile(q), 3);
      // Without a timing the cell shows a dash; a 0.000 would look like a measured time.
      out << NumberCell(t.encodeTimed ? std::optional<double>(t.encodeSeconds) : std::nullopt, 3)
          << NumberCell(t.decodeTimed ? std::optional<double>(t.decodeSeconds) : std::nullopt, 3)
          << "</tr>\n";
    }
    out << "</tbody></table></div>\n";
  }
  out << "</section>\n";
}

void WritePerImage(std::ostream& out, const std::vector<Record>& records) {
  const std::vector<Group> groups = PerImageGroups(records);
  out << "<section id=\"sec-images\"><h2>Per image</h2>\n"
      << "<p>Each image's bits per pixel, a column per predictor (or codec); the colour runs "
         "over each row from its smallest figure, outlined, to its largest "
         "<span class=\"legend\"><span class=\"bar\"></span></span>. A dot is a predictor the "
         "image does not take (skipped); hover over a cell for its bytes and any reason.</p>\n";
  // This return closes the section itself, and it comes before the coder choice, which would have
  // no options.
  if (groups.empty()) {
    out << "<p>No records.</p></section>\n";
    return;
  }
  out << "<p class=\"choice\" hidden><label>Coder <select id=\"coder-choice\">";
  for (const Group& g : groups)
    out << "<option value=\"" << HtmlText(g.name) << "\">" << HtmlText(g.title) << "</option>";
  out << "</select></label></p>\n";
  for (const Group& g : groups) {
    out << "<div class=\"per-image\" data-group=\"" << HtmlText(g.name) << "\"><h3>"
        << HtmlText(g.title) << "</h3>\n<div class=\"scroll\"><table class=\"sortable heat\">"
        << "<thead><tr><th>image</th><th>class</th><th class=\"num\">pixels</th>";
    // Body cells are written by going through the same g.columns, which keeps them under their
    // headers.
    for (const auto& column : g.columns)
      out << "<th class=\"num\" data-column=\"" << HtmlText(column.second) << "\">"
          << HtmlText(column.second) << "</th>";
    if (!g.codecs) out << "<th>best</th>";
    out << "</tr></thead><tbody>\n";
    for (const Row& row : g.rows) {
      // Stands for the row's image: name and class are read from this one record.
      const Record& first = records[row.cells.begin()->second];
      // The infinities give way to the first figure that counts. Skipped and failed records do not
      // take part, so they cannot stretch the colour scale.
      double least = INFINITY, most = -INFINITY;
      std::string best;
      for (const auto& [column, i] : row.cells) {
        const Record& r = records[i];
        if (r.Measured() && r.bitsPerPixel) {
          least = std::min(least, *r.bitsPerPixel);
          most = std::max(most, *r.bitsPerPixel);
        }
        // Holds the label of the record marked best, and stays empty, giving an empty cell, when
        // the row has none.
        if (r.best && r.predictor) best = column;
      }
      std::optional<double> pixels;
      // Looks through the whole row, because a record may come without a pixel count while another
      // of the same image has it. A double holds whole numbers exactly up to 2^53, so the cast
      // back below loses nothing in that range.
      for (const auto& [column, i] : row.cells) {
        if (records[i].pixels) pixels = static_cast<double>(*records[i].pixels);
      }
      out << "<tr><td class=\"name\" title=\"" << HtmlText(row.image) << "\">"
          << HtmlText(ShownName(first)) << "</td><td>" << HtmlText(first.imageClass.value_or("-"))
          << "</td>"
          << (pixels ? CountCell(static_cast<std::int64_t>(*pixels))
                     : std::string("<td class=\"num none\" data-v=\"\">-</td>"));
      // Goes by the group's columns and not by the row's cells: an image without a record for a
      // column still needs an empty cell there, or the later figures would shift to the left.
      for (const auto& column : g.columns) {
        const auto found = row.cells.find(column.second);
        if (found == row.cells.end()) {
          out << "<td class=\"none\" data-v=\"\"></td>";
          continue;
        }
        const Record& r = records[found->second];
        // The record's index in the vector passed in, which ties the cell to its record even after
        // the table is sorted.
        const std::string index = " data-record=\"" + std::to_string(found->second) + "\"";
        if (r.status == Status::Measured && r.bitsPerPixel) {
          const double bpp = *r.bitsPerPixel;
          // With 2.0 as least and 4.0 as most, 2.5 gives t = 0.25. When all figures of the row are
          // equal, or there is just one, t is 0 instead of a division by zero.
          const double t = most > least ? (bpp - least) / (most - least) : 0;
          std::string title = r.bytes ? Grouped(*r.bytes) + " bytes" : "";
          if (r.ratioToP0 && r.predictor) title += ", " + Fixed(*r.ratioToP0, 3) + " of p0's";
          if (r.note) title += "; " + *r.note;
          // Comparing doubles with == works here because least is a copy of one of these values,
          // not a computed one. Figures that tie for the least are all outlined.
          out << "<td class=\"heat" << (bpp == least ? " top" : "") << "\"" << index << " data-v=\""
              << Fixed(bpp, 9) << "\" style=\"background:" << Heat(t) << "\" title=\""
              << HtmlText(title) << "\">" << Fixed(bpp, 3) << "</td>";
        } else {
          // Cells without a figure come here; their empty data-v sorts them last. Only a failed
          // one is written out in words, the rest get the dot, and the reason goes into the
          // tooltip.
          const bool failed = r.status == Status::Failed;
          out << "<td class=\"" << (failed ? "failed" : "skipped") << "\"" << index
              << " data-v=\"\" title=\"" << StatusName(r.status) << ": "
              << HtmlText(r.reason.value_or("")) << "\">" << (failed ? "failed" : "·") << "</td>";
        }
      }
      if (!g.codecs) out << "<td>" << HtmlText(best) << "</td>";
      out << "</tr>\n";
    }
    out << "</tbody></table></div></div>\n";
  }
  out << "</section>\n";
}

// The charts are drawn into a string first, since WriteSvg's output has to be adapted before it
// can stand inside an HTML page.
void WriteCharts(std::ostream& out, const std::vector<Total>& totals) {
  std::ostringstream svg;
  WriteSvg(svg, totals);
  std::string text = svg.str();
  // rfind from position 0 tests whether the text starts so. An XML declaration belongs at the
  // start of an XML document and is not valid in the middle of HTML; the 2 skips its closing "?>".
  if (text.rfind("<?xml", 0) == 0) text.erase(0, text.find("?>") + 2);
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.erase(0, 1);
  // The 5 is the length of "<svg ", so the attributes land right after the tag's name. The class
  // is what the svg.charts rules scale the drawing by.
  if (const auto at = text.find("<svg "); at != std::string::npos)
    text.insert(at + 5, "class=\"charts\" role=\"img\" ");
  out << "<section id=\"sec-charts\"><h2>Charts</h2>\n" << text << "</section>\n";
}

void WriteSheets(std::ostream& out, const std::string& pagePath, const HtmlFiles& files) {
  // WriteHtml tests the same condition before it links to this section, so the two must change
  // together.
  if (files.sheets.empty()) return;
  out << "<section id=\"sec-residuals\"><h2>Residual pictures</h2>\n"
      << "<p>Each image's contact sheet: what every predictor leaves, mid-grey for 0. A click "
         "opens it at full size.</p>\n<div class=\"sheets\">\n";
  for (const auto& [image, sheet] : files.sheets) {
    const std::string link = RelativeLink(pagePath, sheet);
    std::string size;
    // With the size known, the browser can reserve the space before a lazy picture loads, and the
    // page does not jump. A sheet that cannot be read as a PNG is still linked, just without a
    // size.
    if (const auto wh = PngSize(sheet))
      size = " width=\"" + std::to_string(wh->first) + "\" height=\"" + std::to_string(wh->second) +
             "\"";
    out << "<figure><a href=\"" << HtmlText(link) << "\"><img src=\"" << HtmlText(link) << "\""
        << size << " loading=\"lazy\" alt=\"residual pictures of " << HtmlText(image)
        << "\"></a><figcaption>" << HtmlText(image) << "</figcaption></figure>\n";
  }
  out << "</div></section>\n";
}

}  // namespace

// EscapeHtml comes last so that whatever ForTerminal returns is escaped too.
std::string HtmlText(const std::string& text) { return EscapeHtml(ForTerminal(text)); }

std::string RelativeLink(const std::string& pagePath, const std::string& target) {
  // Page and target both go through PlaceOf, so the two paths are compared in the same form; the
  // link then starts from the page's folder, as a browser resolves it.
  const fs::path folder = fs::path(PlaceOf(pagePath)).parent_path();
  // Works on the text of the paths alone, without looking at the disk. From page /out/report.html,
  // target /out/sheets/a.png becomes sheets/a.png.
  fs::path relative = fs::path(PlaceOf(target)).lexically_relative(folder);
  // lexically_relative returns an empty path when there is no way from one to the other, such as
  // between two Windows drives; the target's full place is used then.
  if (relative.empty()) relative = PlaceOf(target);
  std::string link;
  for (const unsigned char c : relative.generic_string()) {
    // Other bytes are percent-encoded: a space becomes %20, and a "#" or "?" in a file name would
    // otherwise end the path. The slash stays as it is because it separates folders, and
    // generic_string gives slashes on every platform.
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      link += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the closing null.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      link += escaped;
    }
  }
  return link;
}

namespace {

// The page's head, up to and with the opening of <main>.
void WriteHead(std::ostream& out, const std::string& title, const std::string& generator) {
  std::string style = kStyle;
  // Each mark is five characters long, hence the 5. The colours come from Heat, the function that
  // also colours the cells, so the legend follows any change to the scale.
  for (const auto& [mark, t] : {std::pair{"HEAT0", 0.0}, {"HEAT5", 0.5}, {"HEAT1", 1.0}})
    style.replace(style.find(mark), 5, Heat(t));
  // Title and generator are escaped here, so callers pass them as plain text.
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      << "<meta name=\"generator\" content=\"ravek-batch " << HtmlText(generator) << "\">\n"
      << "<title>" << HtmlText(title) << "</title>\n<style>" << style << "</style>\n</head>\n"
      << "<body>\n<main>\n";
}

// The script stands after the content because it looks up tables and panels as soon as it runs; in
// the head it would find none.
void WriteTail(std::ostream& out) {
  out << "</main>\n<script>" << kScript << "</script>\n</body>\n</html>\n";
}

// A Markdown table's row: its cells, "\|" a bar within one.
std::vector<std::string> MarkdownCells(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  // Starts at 1 to skip the opening bar, so the line must begin with one. A cell is stored when
  // its closing bar is met, and text after the last bar is dropped.
  for (std::size_t i = 1; i < line.size(); ++i) {
    // Must be tested before the plain bar. In "| a | 1\|2 |" it keeps the second cell whole,
    // giving "a" and "1|2".
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (line[i] == '|') {
      // Takes off the padding spaces at both ends; a cell of nothing but spaces has no first
      // character to find and becomes an empty string.
      const auto first = cell.find_first_not_of(' ');
      cells.push_back(first == std::string::npos
                          ? std::string()
                          : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
      cell.clear();
    } else {
      cell += line[i];
    }
  }
  return cells;
}

// A cell's value for sorting when it is a number ("-1.21 %", "0.5000"); "" otherwise.
std::string SortValue(const std::string& text) {
  if (text.empty()) return {};
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  const std::string rest = end;
  // strtod stops at the first character it cannot use, so the rest decides: "-1.21 %" gives
  // "-1.210000000", while "12 images" gives "". It also accepts "nan" and "inf", which isfinite
  // turns away.
  if (end == text.c_str() || !(rest.empty() || rest == " %") || !std::isfinite(value)) return {};
  return Fixed(value, 9);
}

void WriteRunSummary(std::ostream& out, const std::string& label, const std::string& name,
                     const RunInfo& run) {
  std::string arguments;
  for (const auto& a : run.arguments) {
    if (!arguments.empty()) arguments += ' ';
    arguments += HtmlText(a);
  }
  // The arguments are written twice because the "name" class cuts long text with an ellipsis; the
  // tooltip shows them in full.
  out << "<tr><th scope=\"row\">" << label << "</th><td><code>" << HtmlText(name)
      << "</code></td><td>" << HtmlText(run.date) << "</td><td>" << HtmlText(run.ravek)
      << "</td><td>" << HtmlText(run.mode) << "</td><td>" << run.images << "</td><td>"
      << HtmlText(run.cpu) << "</td><td class=\"name\" title=\"" << arguments << "\"><code>"
      << arguments << "</code></td></tr>\n";
}

}  // namespace

// The tables are not computed here but read back from the Markdown text: lines that start with a
// bar are gathered into a table, and any other line ends it. Names and run details come from the
// two RunInfo objects.
void WriteComparisonHtml(std::ostream& out, const std::string& nameA, const RunInfo& a,
                         const std::string& nameB, const RunInfo& b, const std::string& markdown) {
  WriteHead(out, "ravek-batch: " + nameA + " against " + nameB, a.ravek);
  out << "<header><h1>Comparison</h1>\n<p class=\"lead\">What run B changed against run A, "
         "per image, coder and predictor paired, and per population over the images both "
         "measured; a negative change is B smaller.</p></header>\n"
      << "<section id=\"sec-runs\"><h2>Runs</h2>\n<div class=\"scroll\"><table>"
         "<thead><tr><th></th><th>file</th><th>date</th><th>ravek</th><th>mode</th>"
         "<th>images</th><th>cpu</th><th>arguments</th></tr></thead><tbody>\n";
  WriteRunSummary(out, "A", nameA, a);
  WriteRunSummary(out, "B", nameB, b);
  out << "</tbody></table></div></section>\n";
  std::istringstream in(markdown);
  std::vector<std::vector<std::string>> table;
  const auto flush = [&] {
    // With nothing gathered this does nothing, so it can be called for each line outside a table
    // and once more at the end.
    if (table.size() < 1) return;
    // The first header cell tells the two kinds of table apart, so the heading depends on the
    // Markdown writer calling that column "image".
    const bool perImage = !table[0].empty() && table[0][0] == "image";
    out << "<section><h2>" << (perImage ? "Image by image" : "Per population") << "</h2>\n"
        << "<div class=\"scroll\"><table class=\"sortable\"><thead><tr>";
    for (std::size_t c = 0; c < table[0].size(); ++c) {
      // A column of numbers stands right, its header with it.
      bool numbers = table.size() > 1;
      // One filled cell that is neither "-" nor a number makes the whole column text: "1.5", "-"
      // and "-0.3 %" still count as numbers. A table with a header alone has no number columns.
      for (std::size_t r = 1; r < table.size(); ++r) {
        if (c < table[r].size() && !table[r][c].empty() && table[r][c] != "-" &&
            SortValue(table[r][c]).empty())
          numbers = false;
      }
      out << (numbers ? "<th class=\"num\">" : "<th>") << EscapeHtml(table[0][c]) << "</th>";
    }
    out << "</tr></thead><tbody>\n";
    for (std::size_t r = 1; r < table.size(); ++r) {
      out << "<tr>";
      for (const auto& cell : table[r]) {
        // Decided cell by cell: a "-" in a number column gets no data-v, and the script falls back
        // to its text.
        const std::string value = SortValue(cell);
        out << (value.empty() ? "<td>" : "<td class=\"num\" data-v=\"" + value + "\">")
            << EscapeHtml(cell) << "</td>";
      }
      out << "</tr>\n";
    }
    out << "</tbody></table></div></section>\n";
    // Row 0 is taken as the header, so the next table must start from an empty list.
    table.clear();
  };
  bool separator = false;
  for (std::string line; std::getline(in, line);) {
    // Text between the tables is not copied to the page; it only marks where a table ends.
    if (line.rfind('|', 0) != 0) {
      flush();
      continue;
    }
    if (separator) {  // the line under the header: alignment only
      separator = false;
      continue;
    }
    table.push_back(MarkdownCells(line));
    // The size is 1 just after the header was added, so the next table line is taken as the
    // separator and the ones after it as data.
    separator = table.size() == 1;
  }
  // A table that runs to the end of the text has no line after it to close it.
  flush();
  WriteTail(out);
}

void WriteHtml(std::ostream& out, const std::string& pagePath, const RunInfo& run,
               const std::vector<Record>& records, const std::vector<Total>& totals,
               const HtmlFiles& files) {
  // An image usually has many records, one for each coder and predictor, so the set is what turns
  // them into a count of images.
  std::set<std::string> images;
  for (const Record& r : records) images.insert(r.image);
  const std::string title = "ravek-batch: " + std::to_string(images.size()) +
                            (images.size() == 1 ? " image" : " images") +
                            (run.date.empty() ? "" : ", " + run.date);
  WriteHead(out, title, run.ravek);
  // The links here must match the section ids that the writers below put out, and their order
  // follows the order of those calls.
  out << "<header><h1>Lab report</h1>\n<p class=\"lead\">" << images.size()
      << (images.size() == 1 ? " image" : " images") << ", " << run.predictors.size()
      << (run.predictors.size() == 1 ? " predictor" : " predictors") << ", " << run.coders.size()
      << " coders and codecs, measured on " << HtmlText(ModeText(run.mode)) << " by ravek "
      << HtmlText(run.ravek) << (run.date.empty() ? "" : " on " + HtmlText(run.date))
      << ".</p>\n<nav>"
      << "<a href=\"#sec-totals\">Totals</a><a href=\"#sec-images\">Per image</a>"
      << "<a href=\"#sec-charts\">Charts</a>"
      << (files.sheets.empty() ? "" : "<a href=\"#sec-residuals\">Residual pictures</a>")
      << "<a href=\"#sec-run\">Run and machine</a>";
  // The link is made relative to the page, so the folder can be moved as a whole, while the text
  // shows just the file's name.
  for (const auto& [what, path] : files.reports)
    out << "<a class=\"file\" href=\"" << HtmlText(RelativeLink(pagePath, path)) << "\">"
        << HtmlText(what) << ": <span class=\"mono\">"
        << HtmlText(fs::path(path).filename().string()) << "</span></a>";
  out << "</nav></header>\n";
  // The figures first; the settings that made them, at length, at the end.
  WriteTotals(out, totals);
  WritePerImage(out, records);
  WriteCharts(out, totals);
  WriteSheets(out, pagePath, files);
  // Gets the count of distinct images made above, so this table and the page's heading agree.
  WriteRun(out, run, images.size());
  WriteTail(out);
}

}  // namespace ravek::batch
