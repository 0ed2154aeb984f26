// SPDX-License-Identifier: MIT
// The table a run prints on the terminal: within 80 columns (stacked blocks when the coders are
// many), no trailing blank, each coder's best marked where its smallest figure stands; on
// totals made here, and on a small corpus run as a user runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "batch/report.hpp"
#include "tests/support/batch_run.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::test {
namespace {

using batch::Record;
using batch::Status;

struct Seen {
  std::vector<std::string> headers;  // every block's header line
  std::multiset<std::string> columns;
};

// Every line within 80 characters and without a trailing blank; in each block of predictor
// rows, each column's '*' once, at its smallest figure.
Seen ExpectFitsAndMarksBest(const std::string& table) {
  Seen seen;
  std::istringstream lines(table);
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;  // the cells of the predictor rows
  const auto check = [&] {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      double least = 1e300, marked = -1;
      int marks = 0;
      for (const auto& row : rows) {
        std::string cell = row.at(c + 1);
        if (cell == "-") continue;
        if (cell.back() == '*') {
          ++marks;
          cell.pop_back();
          marked = std::stod(cell);
        }
        least = std::min(least, std::stod(cell));
      }
      EXPECT_EQ(marks, 1) << columns[c] << "\n" << table;
      EXPECT_EQ(marked, least) << columns[c] << "\n" << table;
    }
    columns.clear();
    rows.clear();
  };
  const std::regex predictorRow("[0-9]+:[^ ]+( .*)?");
  for (std::string line; std::getline(lines, line);) {
    const std::size_t width = static_cast<std::size_t>(
        std::count_if(line.begin(), line.end(), [](char ch) { return (ch & 0xc0) != 0x80; }));
    EXPECT_LE(width, 80u) << line;
    EXPECT_TRUE(line.empty() || line.back() != ' ') << "[" << line << "]";
    std::istringstream words(line);
    std::vector<std::string> cells;
    for (std::string word; words >> word;) cells.push_back(word);
    if (!cells.empty() && cells[0] == "predictor") {
      check();
      seen.headers.push_back(line);
      columns.assign(cells.begin() + 1, cells.end());
      seen.columns.insert(columns.begin(), columns.end());
    } else if (!columns.empty() && std::regex_match(line, predictorRow)) {
      EXPECT_EQ(cells.size(), columns.size() + 1) << line;
      rows.push_back(cells);
    }
  }
  check();
  return seen;
}

// A measured record of a made-up run: its size drawn from the image, coder and predictor.
Record Measured(const std::string& image, const std::string& imageClass, const std::string& coder,
                std::optional<unsigned> predictor) {
  Record r;
  r.image = image;
  r.imageClass = imageClass;
  r.coder = coder;
  r.kind = predictor ? "stream" : "image codec";
  r.predictor = predictor;
  r.pixels = 100 * 100;
  const std::size_t h =
      std::hash<std::string>{}(image + coder + std::to_string(predictor.value_or(99)));
  r.bytes = (imageClass == "24-bit" ? 12000 : 4000) + static_cast<std::int64_t>(h % 9000);
  r.bitsPerPixel = 8.0 * static_cast<double>(*r.bytes) / static_cast<double>(*r.pixels);
  r.encodeSeconds = 0.25;
  r.decodeSeconds = 0.125;
  return r;
}

// Totals made here: the 26 predictors on two RGB and one grey image (8-bit: the predictors
// that take 8-bit images), with a few coders, or with a long list of coders and levels that
// cannot stand side by side in 80 columns.
TEST(TerminalTable, FitsEightyColumnsAndMarksEachCodersBest) {
  struct Case {
    const char* name;
    std::vector<std::string> coders, codecs;
    std::size_t blocks;  // header lines of predictor blocks, per population
  };
  const Case cases[] = {
      {"three coders", {"7z", "zip", "xz"}, {"png", "jxl"}, 1},
      // As the six photographs run: -f 7z,zstd,xz --entropy --codecs png,jxl.
      {"the photographs' coders",
       {"7z", "zstd", "xz", "entropy", "entropy-ctx"},
       {"png", "jxl"},
       1},
      {"every coder",
       {"7z", "zip", "xz", "zstd", "brotli", "bzip2", "entropy", "entropy-ctx", "zstd:3", "zstd:19",
        "brotli:11", "xz:9e"},
       {"png", "jpegls", "jpegls-hp1", "jpegls-hp2", "jpegls-hp3", "webp", "jxl", "j2k"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> records;
    for (const auto& [image, cls] : std::vector<std::pair<std::string, std::string>>{
             {"a.bmp", "24-bit"}, {"b.bmp", "24-bit"}, {"g.bmp", "8-bit"}}) {
      for (const auto& coder : c.coders) {
        for (unsigned p = 0; p < 26; ++p) {
          Record r = Measured(image, cls, coder, p);
          const bool rgbOnly = (p >= 5 && p <= 19) || p == 24;
          if (cls == "8-bit" && rgbOnly) {
            r.status = Status::Skipped;
            r.bytes.reset();
            r.reason = "takes 24-bit images only";
          }
          records.push_back(r);
        }
      }
      for (const auto& codec : c.codecs) records.push_back(Measured(image, cls, codec, {}));
    }
    batch::RankAll(records);
    std::ostringstream out;
    batch::PrintTable(out, records, batch::Totals(records));
    const std::string table = out.str();
    const Seen seen = ExpectFitsAndMarksBest(table);
    EXPECT_EQ(seen.headers.size(), 2 * c.blocks) << table;
    for (const auto& coder : c.coders) EXPECT_EQ(seen.columns.count(coder), 2u) << coder;
    EXPECT_NE(table.find("\n24-bit (2 images; bitmap mode):\n"), std::string::npos) << table;
    EXPECT_NE(table.find("\n8-bit (1 image; bitmap mode):\n"), std::string::npos) << table;
    // The codecs in lines of their own, every one of them, once a population.
    std::size_t codecs = 0;
    for (std::size_t at = 0; (at = table.find("\nimage codec ", at)) != std::string::npos; ++at)
      ++codecs;
    EXPECT_GE(codecs, 2u) << table;
    for (const auto& codec : c.codecs) EXPECT_NE(table.find(" " + codec), std::string::npos);
    // A predictor that takes no 8-bit image has no row in the 8-bit block.
    const std::size_t from = table.find("\n8-bit ("), to = table.find("\n24-bit (");
    ASSERT_LT(from, to);  // populations by their pixels' bits
    const std::string grey = table.substr(from, to - from);
    EXPECT_EQ(grey.find("\n5:p1horA"), std::string::npos) << grey;
    EXPECT_NE(grey.find("\n4:p1pae"), std::string::npos) << grey;
  }
}

// Below the figures: each note once with the images it holds for, and per image what failed
// or measured nothing, names escaped.
TEST(TerminalTable, NotesAndFailuresNameTheirImagesSafely) {
  std::vector<Record> records;
  for (const char* image : {"a.png", "b.png", "ti\x1b[2Jtle.png"}) {
    for (const char* coder : {"xz", "zstd"}) {
      Record r = Measured(image, "24-bit", coder, 0);
      r.note = "converted from png (24-bit RGB)";
      if (image[0] == 't') {
        r.status = Status::Failed;
        r.bytes.reset();
        r.reason = "out of memory";
      }
      records.push_back(r);
    }
  }
  Record webp = Measured("b.png", "24-bit", "webp", {});
  webp.status = Status::Skipped;
  webp.bytes.reset();
  webp.reason = "no lossless mode";
  records.push_back(webp);
  std::ostringstream out;
  batch::PrintTable(out, records, batch::Totals(records));
  const std::string table = out.str();
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  for (const char* line : {"\n  converted from png (24-bit RGB): a.png and 2 more\n",
                           "\n  ti\\x1b[2Jtle.png (xz,zstd): failed from 0:p0: out of memory\n",
                           "\n  b.png (webp): skipped: no lossless mode\n"})
    EXPECT_NE(table.find(line), std::string::npos) << line << "\n" << table;
}

// A run as a user starts it: three coders and the 26 predictors on a small corpus.
TEST(TerminalTable, SmallCorpusRunFits) {
  TempDir corpus, tmp;
  WriteBytes(corpus / "rgb.bmp", PatternBitmap24(24, 12, 1));
  WriteBytes(corpus / "grey.bmp", PatternBitmap8(20, 10, 2));
  const Outcome o =
      RunBatch({"-p", "0-25", "-f", "xz,zstd,bzip2", corpus.path().string()}, tmp.path().string());
  ASSERT_EQ(o.status, 0) << o.err;
  const Seen seen = ExpectFitsAndMarksBest(o.out);
  EXPECT_EQ(seen.headers.size(), 2u) << o.out;
  EXPECT_EQ(seen.columns,
            (std::multiset<std::string>{"xz", "xz", "zstd", "zstd", "bzip2", "bzip2"}));
  EXPECT_NE(o.out.find("\n24-bit (1 image; bitmap mode):\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n25:png-adaptive "), std::string::npos) << o.out;
}

}  // namespace
}  // namespace ravek::test
