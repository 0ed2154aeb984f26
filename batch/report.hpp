// What a batch reports: the readable table, CSV, JSON and an SVG bar chart of the totals.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "batch/measure.hpp"

namespace ravek::batch {

// The total archive size of one predictor and format over the images it measured.
struct Total {
  std::string format;
  unsigned predictor = 0;
  std::int64_t bytes = 0;
  int images = 0;
  bool best = false;  // smallest total among the predictors that measured the most images
};
std::vector<Total> Totals(const std::vector<Record>& records, const Options& options);

void PrintTable(std::ostream& out, const std::vector<Record>& records,
                const std::vector<Total>& totals);
// Columns: image,format,predictor,name,status,bytes,kb,bpp,ratio_to_p0,best,reason
void WriteCsv(std::ostream& out, const std::vector<Record>& records);
// {"records": [...], "totals": [...]} with the same names as the CSV columns.
void WriteJson(std::ostream& out, const std::vector<Record>& records,
               const std::vector<Total>& totals);
// One group of bars per predictor, one bar per format; the best total is marked.
void WriteSvg(std::ostream& out, const std::vector<Total>& totals, const Options& options);

}  // namespace ravek::batch
