// SPDX-License-Identifier: MIT
// The report of a lab run as one web page that holds everything it shows but the residual
// pictures: the run's settings, the totals, each image's figures, the charts and the contact
// sheets. No script or style comes from elsewhere, and with scripts off it is the same page
// of plain tables, unsorted.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "batch/record.hpp"
#include "batch/report.hpp"
#include "batch/total.hpp"

namespace ravek::batch {

// The files beside the page that it links to, each by its path as given (relative links are
// made from the page's folder).
struct HtmlFiles {
  std::vector<std::pair<std::string, std::string>> reports;  // what it is ("JSON"), its path
  std::vector<std::pair<std::string, std::string>> sheets;   // image as shown, its contact sheet
};

// The page for `pagePath` (which places the links). Text the run did not make, image names
// first, is escaped: control characters and bytes that are not UTF-8 as \xNN, as on a
// terminal. Each record is one cell of the per-image tables, data-record="its index in
// `records`"; tables of class "sortable" sort by a column on a click on its header.
void WriteHtml(std::ostream& out, const std::string& pagePath, const RunInfo& run,
               const std::vector<Record>& records, const std::vector<Total>& totals,
               const HtmlFiles& files);

// The page of `compare`: runs A and B (their files as named and their settings) above the
// tables of `markdown`, WriteComparison's Markdown form, each made an HTML table that sorts.
void WriteComparisonHtml(std::ostream& out, const std::string& nameA, const RunInfo& a,
                         const std::string& nameB, const RunInfo& b, const std::string& markdown);

// `text` for HTML text and attribute values: &, <, >, " and ' as references, and what a
// terminal would not show as it is escaped as ForTerminal does.
std::string HtmlText(const std::string& text);

// The link from a page in `pagePath` to `target`: relative, each path part percent-encoded
// (bytes outside letters, digits and -._~ as %XX).
std::string RelativeLink(const std::string& pagePath, const std::string& target);

}  // namespace ravek::batch
