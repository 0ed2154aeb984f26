// SPDX-License-Identifier: MIT
#include "batch/compare.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <tuple>

#include "batch/measure.hpp"
#include "batch/report.hpp"
#include "engine/predictors.hpp"

namespace ravek::batch {
namespace {

std::string Signed(double value, int decimals) {
  std::string text = value > 0 ? "+" : "";
  text += Fixed(value, decimals);
  return text;
}

std::string Family(const std::string& coder) { return coder.substr(0, coder.find(':')); }

std::string PredictorText(const std::optional<unsigned>& p) {
  return p ? std::to_string(*p) + ":" + std::string(PredictorName(*p)) : std::string("-");
}

// A's coder for each of B's: the same name, or the only one of the same family in each run.
std::map<std::string, std::string> PairCoders(const std::vector<Record>& a,
                                              const std::vector<Record>& b) {
  std::set<std::string> inA, inB;
  for (const auto& r : a) inA.insert(r.coder);
  for (const auto& r : b) inB.insert(r.coder);
  const auto only = [](const std::set<std::string>& names, const std::string& family) {
    std::optional<std::string> found;
    for (const auto& n : names) {
      if (Family(n) != family) continue;
      if (found) return std::optional<std::string>();
      found = n;
    }
    return found;
  };
  std::map<std::string, std::string> pairs;  // A's name -> B's
  for (const auto& name : inA) {
    if (inB.contains(name)) {
      pairs[name] = name;
    } else if (const auto mine = only(inA, Family(name)), theirs = only(inB, Family(name));
               mine && theirs) {
      pairs[name] = *theirs;
    }
  }
  return pairs;
}

struct Pair {
  const Record* a;
  const Record* b;
};

struct Sum {
  int images = 0;
  std::int64_t bytesA = 0, bytesB = 0, pixels = 0;
};

std::string LatexText(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    if (std::string("&%$#_{}").find(ch) != std::string::npos) {
      out += '\\';
      out += ch;
    } else if (ch == '~' || ch == '^' || ch == '\\') {
      out += ch == '\\' ? "\\textbackslash{}" : ch == '~' ? "\\textasciitilde{}" : "\\^{}";
    } else {
      out += ch;
    }
  }
  return out;
}

// A cell of a Markdown table: a bar would end it, a backslash escape what follows.
std::string MarkdownText(const std::string& text) {
  std::string out;
  for (const char ch : ForTerminal(text)) {
    if (ch == '|') out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace

std::string WriteComparison(std::ostream& out, const std::vector<Record>& a,
                            const std::vector<Record>& b, TableForm form) {
  std::vector<std::string> imagesA, imagesB;
  for (const auto& r : a) imagesA.push_back(r.image);
  for (const auto& r : b) imagesB.push_back(r.image);
  // Figures of the two modes measure different bytes: a change between them says nothing.
  const auto modeOf = [](const std::vector<Record>& run) {
    std::set<std::string> modes;
    for (const auto& r : run) modes.insert(r.mode);
    return modes;
  };
  const std::set<std::string> modesA = modeOf(a), modesB = modeOf(b);
  if (modesA.size() > 1 || modesB.size() > 1 || (!a.empty() && !b.empty() && modesA != modesB)) {
    const auto text = [](const std::set<std::string>& modes) {
      std::string t;
      for (const auto& m : modes) t += (t.empty() ? "" : " and ") + m;
      return t;
    };
    return "A measured the " + text(modesA) + ", B the " + text(modesB) +
           ": figures of two modes do not compare";
  }
  const std::string mode = a.empty() ? std::string("bitmap") : a.front().mode;
  const std::string rootA = CommonFolder(imagesA), rootB = CommonFolder(imagesB);
  const auto coders = PairCoders(a, b);

  using Key = std::tuple<std::string, std::string, int>;  // image under its root, coder, p
  std::map<Key, const Record*> fromB;
  for (const auto& r : b) {
    if (r.Measured())
      fromB[{PathUnder(r.image, rootB), r.coder, r.predictor ? *r.predictor : -1}] = &r;
  }
  std::vector<Pair> pairs;
  for (const auto& r : a) {
    const auto partner = coders.find(r.coder);
    if (!r.Measured() || partner == coders.end()) continue;
    const auto it =
        fromB.find({PathUnder(r.image, rootA), partner->second, r.predictor ? *r.predictor : -1});
    if (it != fromB.end()) pairs.push_back({&r, it->second});
  }
  if (pairs.empty()) return "no image, coder and predictor measured in both runs";

  // Totals per population, coder pair and predictor, over the images measured in both.
  using TotalKey = std::tuple<std::string, std::string, std::string, int>;
  std::map<TotalKey, Sum> totals;
  for (const Pair& p : pairs) {
    Sum& s = totals[{p.a->imageClass.value_or("unknown"), p.a->coder, p.b->coder,
                     p.a->predictor ? static_cast<int>(*p.a->predictor) : -1}];
    ++s.images;
    s.bytesA += *p.a->bytes;
    s.bytesB += *p.b->bytes;
    s.pixels += p.a->pixels.value_or(0);
  }
  const auto coderText = [](const std::string& ca, const std::string& cb) {
    return ca == cb ? ca : ca + " -> " + cb;
  };
  const auto bpp = [](std::int64_t bytes, std::int64_t pixels) {
    return pixels > 0 ? 8.0 * static_cast<double>(bytes) / static_cast<double>(pixels) : 0.0;
  };
  const auto change = [](std::int64_t from, std::int64_t to) {
    return from > 0 ? 100.0 * static_cast<double>(to - from) / static_cast<double>(from) : 0.0;
  };

  std::vector<std::vector<std::string>> table = {{"class", "coder", "predictor", "images",
                                                  "bytes A", "bytes B", "change", "bpp A", "bpp B",
                                                  "mode"}};
  for (const auto& [key, s] : totals) {
    const auto& [population, ca, cb, p] = key;
    table.push_back({population, coderText(ca, cb),
                     PredictorText(p < 0 ? std::nullopt : std::optional<unsigned>(p)),
                     std::to_string(s.images), std::to_string(s.bytesA), std::to_string(s.bytesB),
                     Signed(change(s.bytesA, s.bytesB), 2) + " %",
                     Fixed(bpp(s.bytesA, s.pixels), 3), Fixed(bpp(s.bytesB, s.pixels), 3), mode});
  }

  switch (form) {
    case TableForm::Markdown:
      for (std::size_t r = 0; r < table.size(); ++r) {
        out << "|";
        for (const auto& cell : table[r]) out << " " << MarkdownText(cell) << " |";
        out << "\n";
        if (r == 0) {
          out << "|";
          for (std::size_t c = 0; c < table[0].size(); ++c)
            out << (c < 3 || c + 1 == table[0].size() ? " --- |" : " ---: |");
          out << "\n";
        }
      }
      return {};
    case TableForm::Latex:
      out << "\\begin{tabular}{lll" << std::string(table[0].size() - 4, 'r') << "l}\n\\toprule\n";
      for (std::size_t r = 0; r < table.size(); ++r) {
        for (std::size_t c = 0; c < table[r].size(); ++c) {
          out << (c ? " & " : "") << LatexText(ForTerminal(table[r][c]));
        }
        out << " \\\\\n" << (r == 0 ? "\\midrule\n" : "");
      }
      out << "\\bottomrule\n\\end{tabular}\n";
      return {};
    case TableForm::Text:
      break;
  }
  out << "Both runs measured " << ModeText(mode) << ".\n";
  out << "Per image (names under each run's common folder); change = (B - A) / A.\n";
  std::vector<std::vector<std::string>> rows = {
      {"image", "coder", "predictor", "bytes A", "bytes B", "change", "bpp A", "bpp B"}};
  for (const Pair& p : pairs) {
    rows.push_back({ForTerminal(PathUnder(p.a->image, rootA)), coderText(p.a->coder, p.b->coder),
                    PredictorText(p.a->predictor), std::to_string(*p.a->bytes),
                    std::to_string(*p.b->bytes), Signed(change(*p.a->bytes, *p.b->bytes), 2) + " %",
                    p.a->bitsPerPixel ? Fixed(*p.a->bitsPerPixel, 3) : "-",
                    p.b->bitsPerPixel ? Fixed(*p.b->bitsPerPixel, 3) : "-"});
  }
  PrintAligned(out, rows);
  out << "\nTotals per population over the images measured in both runs.\n";
  PrintAligned(out, table);
  return {};
}

}  // namespace ravek::batch
