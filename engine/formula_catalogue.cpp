// SPDX-License-Identifier: MIT
#include "engine/formula_catalogue.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace ravek {
namespace {

struct Entry {
  std::string name;
  Formula formula;
  Predictor row;
};

// Never moved once made: rows, names and formulas are pointed at for the program's life.
std::deque<Entry>& Entries() {
  static std::deque<Entry> entries;
  return entries;
}

void NoKernel(WorkingState& s) {
  s.InPos = 0;
  s.OutLen = 0;
}

const Predictor& Make(std::string_view name, const Formula& formula, Layout layout) {
  std::deque<Entry>& entries = Entries();
  Entry& e = entries.emplace_back(Entry{std::string(name), formula, {}});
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
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return "a formula row's name takes letters, digits, '-' and '_' only";
  }
  if (name.find_first_not_of("0123456789") == std::string_view::npos)
    return "a formula row's name needs more than digits, which read as a number";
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
  for (const Entry& e : Entries()) {
    if (e.name == name && e.formula.Text() == text && e.row.layout == layout) return e.row;
  }
  if (std::string problem = FormulaNameProblem(name); !problem.empty())
    throw std::invalid_argument(problem);
  return Make(name, Formula::Parse(text), layout);
}

std::vector<const Predictor*> FormulaRows() {
  std::vector<const Predictor*> rows;
  for (const Entry& e : Entries()) rows.push_back(&e.row);
  return rows;
}

const Predictor* FormulaRowByNumber(unsigned number) {
  const std::deque<Entry>& entries = Entries();
  if (number < kFirstFormulaNumber || number - kFirstFormulaNumber >= entries.size())
    return nullptr;
  return &entries[number - kFirstFormulaNumber].row;
}

const Predictor* FormulaRowByName(std::string_view name) {
  for (const Entry& e : Entries()) {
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
    if (own.empty()) {
      sink.WriteHeader(header.data(), header.size());
    } else {
      sink.WriteHeader(own.data(), own.size());
    }
    const int bitCount = header[kHeaderBitCount];
    if (got < header.size() || (bitCount != 8 && bitCount != 24)) {
      source.CloseQuietly();
      sink.Abandon();
      return RunOutcome::Unsupported;
    }
    const auto number = static_cast<std::uint8_t>(row.number);
    sink.WriteHeader(&number, 1);
    const int channels = bitCount == 8 ? 1 : 3;
    const std::size_t width = header[kHeaderWidthHigh] * 256u + header[kHeaderWidthLow];
    const std::size_t rowBytes = width * static_cast<std::size_t>(channels);
    sink.BeginPlanes(input, PlaneCount(row, channels));
    const std::size_t padding = rowBytes % 4 == 0 || !source.Padded() ? 0 : 4 - rowBytes % 4;

    // The rows as the engine reads them: past a short read a row holds the row before's bytes
    // (zeros before the first), and the reading stops at a read of nothing, also of padding.
    struct Cut {
      std::size_t bytes = 0;  // read of the row
      std::vector<std::uint8_t> padding;
    };
    std::vector<Cut> cuts;
    std::vector<std::uint16_t> samples;
    std::vector<std::uint8_t> line(rowBytes), previous(rowBytes);
    for (;;) {
      Cut cut;
      cut.bytes = source.Read(line.data(), rowBytes);
      std::copy(previous.begin() + static_cast<std::ptrdiff_t>(cut.bytes), previous.end(),
                line.begin() + static_cast<std::ptrdiff_t>(cut.bytes));
      std::size_t last = cut.bytes;
      if (cut.bytes > 0) {
        samples.insert(samples.end(), line.begin(), line.end());
        if (padding > 0) {
          cut.padding.resize(padding);
          last = source.Read(cut.padding.data(), padding);
          cut.padding.resize(last);
        }
      }
      cuts.push_back(std::move(cut));
      std::swap(line, previous);
      if (last == 0) break;
    }
    source.Close();

    std::size_t height = 0;
    for (const Cut& cut : cuts) height += cut.bytes > 0 ? 1 : 0;
    FormulaPicture picture;
    picture.width = static_cast<std::uint32_t>(width);
    picture.height = static_cast<std::uint32_t>(height);
    picture.channels = channels;
    picture.bits = 8;
    picture.samples = samples;
    const auto residuals = FormulaResiduals(*row.formula, picture, row.layout);
    const bool planar = row.layout == Layout::Planar;
    std::vector<std::uint8_t> bytes;
    std::size_t y = 0;
    for (const Cut& cut : cuts) {
      // A short row's last pixel is taken whole, as the textbook rows take it.
      const std::size_t pixels =
          (cut.bytes + static_cast<std::size_t>(channels) - 1) / static_cast<std::size_t>(channels);
      if (cut.bytes > 0) {
        for (std::size_t c = 0; c < residuals.size(); ++c) {
          const std::size_t step = planar ? width : rowBytes;
          const std::size_t count = planar ? pixels : pixels * static_cast<std::size_t>(channels);
          const std::uint16_t* from = residuals[c].data() + y * step;
          bytes.assign(from, from + count);
          sink.WritePlane(static_cast<int>(c) + 1, bytes.data(), bytes.size());
        }
        ++y;
      }
      if (!cut.padding.empty()) sink.WritePlane(1, cut.padding.data(), cut.padding.size());
      sink.EndRow();
    }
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
