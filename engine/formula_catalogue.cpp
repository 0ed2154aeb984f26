// SPDX-License-Identifier: MIT
#include "engine/formula_catalogue.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace ravek {
namespace {

// Keeps formula predictors in one process-wide list and runs them over pictures. A row enters the
// list through Make, which AddFormulaRow reaches for new names and AdoptFormulaRow for rows read
// back. Its number is its position plus kFirstFormulaNumber, so a lookup by number is plain
// indexing while a lookup by name walks the list. ConvertFormulaRow streams 8-bit rows from a
// RowSource through a FormulaRowRunner into a PlaneSink, and RunFormulaWide hands a whole 16-bit
// picture to FormulaResiduals.
struct Entry {
  std::string name;
  Formula formula;
  Predictor row;
};

// Never moved once made: rows, names and formulas are pointed at for the program's life.
std::deque<Entry>& Entries() {
  // A deque grown at its end leaves references to its elements valid, which the pointers given out
  // depend on; a vector would move the entries as it grew.
  static std::deque<Entry> entries;
  return entries;
}

void NoKernel(WorkingState& s) {
  // Fills the row's kernel pointer. ConvertFormulaRow does not call it: a formula's residuals come
  // from the runner.
  s.InPos = 0;
  s.OutLen = 0;
}

const Predictor& Make(std::string_view name, const Formula& formula, Layout layout) {
  std::deque<Entry>& entries = Entries();
  // The entry goes into the deque first and its row is filled in place, because the row points at
  // this entry's own formula. Filling it before the move would leave the pointer on a temporary.
  Entry& e = entries.emplace_back(Entry{std::string(name), formula, {}});
  // The size already counts the new entry, hence the - 1: the first row gets 1000, the third 1002.
  e.row.number = kFirstFormulaNumber + static_cast<unsigned>(entries.size() - 1);
  e.row.name = e.name;
  e.row.kernel = NoKernel;
  e.row.layout = layout;
  e.row.eightBit = true;
  e.row.description = e.formula.Text();
  e.row.formula = &e.formula;
  return e.row;
}

constexpr int kHeaderBitCount = 28, kHeaderWidthLow = 18, kHeaderWidthHigh = 19;

}  // namespace

std::string FormulaNameProblem(std::string_view name) {
  if (name.empty()) return "a formula row needs a name";
  if (name.size() > 64) return "a formula row's name has at most 64 characters";
  for (const char c : name) {
    // Ranges are spelled out so that the answer does not hang on the locale, and bytes above 127
    // are refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return "a formula row's name takes letters, digits, '-' and '_' only";
  }
  // "12" is refused here, "12a" passes.
  if (name.find_first_not_of("0123456789") == std::string_view::npos)
    return "a formula row's name needs more than digits, which read as a number";
  // A clash with another formula row is not reported, since AdoptFormulaRow may keep two rows of
  // one name; AddFormulaRow makes that check itself.
  for (const Predictor& p : Predictors()) {
    if (p.name == name) return "it is a built-in predictor's name";
  }
  return {};
}

const Predictor& AddFormulaRow(std::string_view name, const Formula& formula, Layout layout) {
  if (std::string problem = FormulaNameProblem(name); !problem.empty())
    throw std::invalid_argument(problem);
  if (FormulaRowByName(name) != nullptr)
    throw std::invalid_argument("the formula row '" + std::string(name) + "' is given twice");
  return Make(name, formula, layout);
}

const Predictor& AdoptFormulaRow(std::string_view name, std::string_view text, Layout layout) {
  // Looked up before the name is checked or the text parsed, so reading the same row again returns
  // the existing one. A difference in layout alone makes a new row.
  for (const Entry& e : Entries()) {
    if (e.name == name && e.formula.Text() == text && e.row.layout == layout) return e.row;
  }
  if (std::string problem = FormulaNameProblem(name); !problem.empty())
    throw std::invalid_argument(problem);
  // Parse runs before Make is entered, so a text that throws adds nothing to the list and uses up
  // no number.
  return Make(name, Formula::Parse(text), layout);
}

std::vector<const Predictor*> FormulaRows() {
  std::vector<const Predictor*> rows;
  for (const Entry& e : Entries()) rows.push_back(&e.row);
  return rows;
}

const Predictor* FormulaRowByNumber(unsigned number) {
  const std::deque<Entry>& entries = Entries();
  // The order matters: below kFirstFormulaNumber the unsigned subtraction would wrap. With three
  // rows 1002 gives index 2 and 1003 gives nullptr.
  if (number < kFirstFormulaNumber || number - kFirstFormulaNumber >= entries.size())
    return nullptr;
  return &entries[number - kFirstFormulaNumber].row;
}

const Predictor* FormulaRowByName(std::string_view name) {
  for (const Entry& e : Entries()) {
    // Where several adopted rows share the name, the one made first is returned.
    if (e.name == name) return &e.row;
  }
  return nullptr;
}

RunOutcome ConvertFormulaRow(const Predictor& row, const std::string& input, RowSource& source,
                             PlaneSink& sink) {
  try {
    source.Open(input);
    sink.BeginHeader(input);
    std::array<std::uint8_t, kHeaderBytes> header{};
    const std::size_t got = source.Read(header.data(), header.size());
    const auto own = source.OwnHeader();
    // A header of the source's own replaces the one written out, but the bit count and width below
    // are still taken from the bytes read.
    if (own.empty()) {
      sink.WriteHeader(header.data(), header.size());
    } else {
      sink.WriteHeader(own.data(), own.size());
    }
    const int bitCount = header[kHeaderBitCount];
    // The header has gone to the sink by now, so a refusal has to abandon the sink as well as
    // close the source.
    if (got < header.size() || (bitCount != 8 && bitCount != 24)) {
      source.CloseQuietly();
      sink.Abandon();
      return RunOutcome::Unsupported;
    }
    // Only the low byte is kept: row 1000 is written as 232.
    const auto number = static_cast<std::uint8_t>(row.number);
    sink.WriteHeader(&number, 1);
    const int channels = bitCount == 8 ? 1 : 3;
    const std::size_t width = header[kHeaderWidthHigh] * 256u + header[kHeaderWidthLow];
    const std::size_t rowBytes = width * static_cast<std::size_t>(channels);
    sink.BeginPlanes(input, PlaneCount(row, channels));
    // Rows fill up to a multiple of four bytes: 5 pixels of 3 channels make 15 bytes and 1 of
    // padding.
    const std::size_t padding = rowBytes % 4 == 0 || !source.Padded() ? 0 : 4 - rowBytes % 4;

    // The rows as the engine reads them: past a short read a row holds the row before's bytes
    // (zeros before the first), and the reading stops at a read of nothing, also of padding.
    // Each row's residuals go out as it is read, bytes end to end.
    const bool planar = row.layout == Layout::Planar;
    FormulaRowRunner runner(*row.formula, static_cast<std::uint32_t>(width), channels, 8,
                            row.layout);
    std::vector<std::uint8_t> line(rowBytes), previous(rowBytes), residuals(rowBytes), pad(padding);
    std::uint8_t* outs[3] = {};
    const std::size_t planes = planar ? static_cast<std::size_t>(channels) : 1;
    // Planar channels lie one after another in the single buffer, `width` bytes each, which fills
    // rowBytes exactly.
    for (std::size_t c = 0; c < planes; ++c) outs[c] = residuals.data() + c * width;
    for (;;) {
      const std::size_t bytes = source.Read(line.data(), rowBytes);
      std::copy(previous.begin() + static_cast<std::ptrdiff_t>(bytes), previous.end(),
                line.begin() + static_cast<std::ptrdiff_t>(bytes));
      // Holds the count of the round's latest read. With padding, an empty padding read ends the
      // loop after its row is written; without it, a further round reads nothing and ends it,
      // still calling EndRow.
      std::size_t last = bytes;
      if (bytes > 0) {
        runner.Next(line.data(), outs);
        // A short row's last pixel is taken whole, as the textbook rows take it.
        const std::size_t pixels =
            (bytes + static_cast<std::size_t>(channels) - 1) / static_cast<std::size_t>(channels);
        // With 3 channels, 7 bytes count as 3 pixels: 3 residuals in each plane, or 9 interleaved.
        const std::size_t count = planar ? pixels : pixels * static_cast<std::size_t>(channels);
        for (std::size_t c = 0; c < planes; ++c)
          sink.WritePlane(static_cast<int>(c) + 1, outs[c], count);
        if (padding > 0) {
          last = source.Read(pad.data(), padding);
          if (last > 0) sink.WritePlane(1, pad.data(), last);
        }
      }
      sink.EndRow();
      // The row just run, its filled-in tail included, becomes the source of the next short row's
      // tail.
      std::swap(line, previous);
      if (last == 0) break;
    }
    source.Close();
    sink.Finish();
    return RunOutcome::Converted;
  } catch (...) {
    source.CloseQuietly();
    sink.Abandon();
    throw;
  }
}

WideRun RunFormulaWide(const Predictor& row, const WideSamples& picture) {
  if (row.formula == nullptr) throw std::logic_error(std::string(row.name) + " is no formula row");
  FormulaPicture p;
  p.width = picture.width;
  p.height = picture.height;
  p.channels = picture.channels;
  p.bits = 16;
  p.samples = picture.samples;
  WideRun run;
  run.residuals = FormulaResiduals(*row.formula, p, row.layout);
  run.planes = PlaneCount(row, picture.channels);
  return run;
}

}  // namespace ravek
