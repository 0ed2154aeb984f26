// SPDX-License-Identifier: MIT
// The table a run prints on the terminal: per population, the predictors as rows and the coders
// as columns in bits per pixel, the image codecs in a line of their own, stacked in blocks that
// fit 80 columns. The long form, one line a record, is the CSV's and the JSON's.
#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "batch/report.hpp"
#include "engine/predictors.hpp"
#include "imaging/input.hpp"

namespace ravek::batch {
namespace {

constexpr std::size_t kTerminalWidth = 80;

std::string PredictorText(unsigned p) {
  return std::to_string(p) + ":" + std::string(PredictorName(p));
}

// A figure's cell: the number, and one character after it that marks it ('*' the coder's best,
// '!' over fewer images than its population) or is blank, so that the points stand one above
// the other.
struct GridCell {
  std::string text = "-";
  char mark = ' ';
};

// A grid of labelled rows under named columns, printed in as many stacked blocks as it takes
// to keep each line within the terminal's width (a block holds one column at least). A
// column's figures stand right, each with its mark after it, so that the points line up.
struct Grid {
  std::string corner;               // the label column's heading
  std::vector<std::string> names;   // the columns
  std::vector<std::string> labels;  // the rows
  std::vector<std::vector<GridCell>> cells;

  void Print(std::ostream& out) const {
    Table table;
    table.align.assign(names.size() + 1, Align::Right);
    table.align[0] = Align::Left;
    auto& heading = table.rows.emplace_back(std::vector<Cell>{corner});
    for (const auto& name : names) heading.emplace_back(name + ' ');
    for (std::size_t r = 0; r < labels.size(); ++r) {
      auto& row = table.rows.emplace_back(std::vector<Cell>{labels[r]});
      for (const GridCell& cell : cells[r]) row.emplace_back(cell.text + cell.mark);
    }
    WriteTable(out, table, TableForm::Text, kTerminalWidth);
  }
};

// Rows of `labels` by `names`, every cell "-" until set.
Grid MakeGrid(std::string corner, std::vector<std::string> names, std::vector<std::string> labels) {
  Grid grid{std::move(corner), std::move(names), std::move(labels), {}};
  grid.cells.assign(grid.labels.size(), std::vector<GridCell>(grid.names.size()));
  return grid;
}

std::size_t IndexOf(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// The figure of a total: its bits per pixel, marked when it is its coder's best or covers fewer
// images than the population.
GridCell Figure(const Total& t, int most) {
  return {Fixed(t.BitsPerPixel(), 3), t.best ? '*' : t.images < most ? '!' : ' '};
}

// The least and most image's bits per pixel of a total, and its seconds to encode and decode:
// the rows under a grid's figures, for the total the column stands for.
void AddDetails(Grid& grid, std::size_t row, std::size_t column, const Total& t) {
  if (const auto least = t.BppQuantile(0)) grid.cells[row][column].text = Fixed(*least, 3);
  if (const auto most = t.BppQuantile(1)) grid.cells[row + 1][column].text = Fixed(*most, 3);
  if (t.encodeTimed > 0) grid.cells[row + 2][column].text = Fixed(t.encodeSeconds, 2);
  if (t.decodeTimed > 0) grid.cells[row + 3][column].text = Fixed(t.decodeSeconds, 2);
}

// One population's block: `totals` are its totals, in the order Totals() gives them.
void PrintPopulation(std::ostream& out, const std::vector<const Total*>& totals, int most) {
  std::vector<std::string> coders, codecs;
  std::set<unsigned> predictors;
  bool oracle = false;
  for (const Total* t : totals) {
    if (t->predictor || t->perImageBest) {
      if (IndexOf(coders, t->coder) == coders.size()) coders.push_back(t->coder);
      if (t->predictor) predictors.insert(*t->predictor);
      oracle = oracle || t->perImageBest;
    } else if (IndexOf(codecs, t->coder) == codecs.size()) {
      codecs.push_back(t->coder);
    }
  }
  const std::vector<std::string> details = {"least/image", "most/image", "encode s", "decode s"};
  if (!coders.empty()) {
    std::vector<std::string> labels;
    for (const unsigned p : predictors) labels.push_back(PredictorText(p));
    if (oracle) labels.push_back("best/image");
    const std::size_t detailsAt = labels.size();
    for (const auto& label : details) labels.push_back("* " + label);
    Grid grid = MakeGrid("predictor", coders, labels);
    for (const Total* t : totals) {
      if (!t->predictor && !t->perImageBest) continue;
      const std::size_t column = IndexOf(coders, t->coder);
      const std::size_t row = t->predictor
                                  ? static_cast<std::size_t>(std::distance(
                                        predictors.begin(), predictors.find(*t->predictor)))
                                  : predictors.size();
      grid.cells[row][column] = Figure(*t, most);
      if (t->perImageBest) grid.cells[row][column].mark = ' ';
      if (t->best) AddDetails(grid, detailsAt, column, *t);
    }
    grid.Print(out);
  }
  if (!codecs.empty()) {
    if (!coders.empty()) out << '\n';
    std::vector<std::string> labels = {"bpp"};
    labels.insert(labels.end(), details.begin(), details.end());
    Grid grid = MakeGrid("image codec", codecs, labels);
    for (const Total* t : totals) {
      if (t->predictor || t->perImageBest) continue;
      const std::size_t column = IndexOf(codecs, t->coder);
      grid.cells[0][column] = Figure(*t, most);
      AddDetails(grid, 1, column, *t);
    }
    grid.Print(out);
  }
}

}  // namespace

void PrintTable(std::ostream& out, const std::vector<Record>& records,
                const std::vector<Total>& totals) {
  // A 16-bit picture measured on its high byte alone: said once for the run and per
  // population, not only in its records' notes.
  const auto reduced = [&](const Total* t) {
    std::set<std::string> images;
    for (const auto& r : records) {
      if (r.note && r.note->find(imaging::kHighByteNote) != std::string::npos &&
          (t == nullptr || (r.imageClass.value_or("unknown") == t->imageClass &&
                            (!t->folder || r.folder.value_or(".") == *t->folder))))
        images.insert(r.image);
    }
    return images.size();
  };
  if (const std::size_t n = reduced(nullptr); n > 0) {
    out << n << (n == 1 ? " picture has" : " pictures have")
        << " 16-bit samples, measured here on their high byte alone, as the window takes them.\n";
  }
  out << "Totals per population (images of one class) in bits per pixel (bpp), over\n"
         "the images each measured. * marks each coder's best predictor; the rows under\n"
         "the figures give its images' least and most bpp and its seconds to encode and\n"
         "decode, summed.\n";
  if (!records.empty()) out << "Measured on: " << ModeText(records.front().mode) << ".\n";

  // One block per population: figures of different sets of images never share a block.
  for (std::size_t i = 0; i < totals.size();) {
    const std::string population = totals[i].Population();
    int most = 0;
    std::vector<const Total*> group;
    for (; i < totals.size() && totals[i].Population() == population; ++i) {
      most = std::max(most, totals[i].images);
      group.push_back(&totals[i]);
    }
    const Total& t = *group.front();
    const std::size_t cut = reduced(&t);
    bool fewer = false;
    for (const Total* g : group) fewer = fewer || g->images < most;
    out << "\n"
        << ForTerminal(t.imageClass + (t.folder ? " in " + *t.folder : "")) << " (" << most
        << (most == 1 ? " image" : " images")
        << (cut > 0 ? ", " + std::to_string(cut) + " of them 16-bit, measured on the high byte"
                    : std::string())
        << "; " << t.mode << " mode):\n";
    if (fewer) out << "! over fewer images: some of the population's records failed.\n";
    PrintPopulation(out, group, most);
  }

  // What the figures do not show: how images became bitmaps, and what was not measured.
  std::vector<std::string> images;
  std::map<std::string, std::string> notes;  // image -> its note
  // Per image, coder: what failed (the first failure) or, when nothing was measured, why.
  struct Missing {
    const Record* failed = nullptr;
    const Record* skipped = nullptr;
    bool measured = false;
  };
  std::map<std::string, std::vector<std::pair<std::string, Missing>>> missing;
  for (const auto& r : records) {
    if (!notes.contains(r.image)) {
      images.push_back(r.image);
      notes[r.image] = r.note.value_or("");
    }
    auto& coders = missing[r.image];
    auto at = std::find_if(coders.begin(), coders.end(),
                           [&](const auto& c) { return c.first == r.coder; });
    if (at == coders.end()) at = coders.insert(coders.end(), {r.coder, Missing{}});
    Missing& m = at->second;
    if (r.status == Status::Failed && m.failed == nullptr) m.failed = &r;
    if (r.status == Status::Skipped && m.skipped == nullptr) m.skipped = &r;
    m.measured = m.measured || r.Measured();
  }
  // Each note once, with the images it holds for: the first named, the others counted.
  std::vector<std::pair<std::string, std::vector<std::string>>> byNote;
  for (const auto& image : images) {
    const std::string& note = notes[image];
    if (note.empty()) continue;
    auto at =
        std::find_if(byNote.begin(), byNote.end(), [&](const auto& n) { return n.first == note; });
    if (at == byNote.end()) at = byNote.insert(byNote.end(), {note, {}});
    at->second.push_back(image);
  }
  // A line each image and cause: the coders that failed or measured nothing for one reason.
  std::vector<std::string> problems;
  for (const auto& image : images) {
    std::vector<std::pair<std::string, std::string>> causes;  // why, coders
    for (const auto& [coder, m] : missing[image]) {
      std::string why;
      if (m.failed != nullptr) {
        why = "failed" +
              (m.failed->predictor ? " from " + PredictorText(*m.failed->predictor) : "") + ": " +
              m.failed->reason.value_or("");
      } else if (!m.measured && m.skipped != nullptr) {
        why = "skipped: " + m.skipped->reason.value_or("");
      } else {
        continue;
      }
      auto at =
          std::find_if(causes.begin(), causes.end(), [&](const auto& c) { return c.first == why; });
      if (at == causes.end()) at = causes.insert(causes.end(), {why, ""});
      at->second += (at->second.empty() ? "" : ",") + coder;
    }
    for (const auto& [why, coders] : causes)
      problems.push_back(ForTerminal(image) + " (" + coders + "): " + ForTerminal(why));
  }
  if (!byNote.empty()) {
    out << "\nNotes:\n";
    for (const auto& [note, held] : byNote) {
      out << "  " << ForTerminal(note) << ": " << ForTerminal(held.front())
          << (held.size() > 1 ? " and " + std::to_string(held.size() - 1) + " more" : "") << '\n';
    }
  }
  if (!problems.empty()) {
    out << "\nNot measured:\n";
    for (const auto& line : problems) out << "  " << line << '\n';
  }
}

}  // namespace ravek::batch
