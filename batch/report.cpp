#include "batch/report.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>

#include "engine/predictors.hpp"

namespace ravek::batch {
namespace {

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char ch : text) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return quoted + "\"";
}

// Length of the well-formed UTF-8 sequence that starts text[i] (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the byte there starts none.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  }
  return length;
}

// A JSON string. File names are bytes: each byte that is not part of well-formed UTF-8
// becomes U+FFFD, so the document stays valid JSON (the CSV keeps the bytes).
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8Length(text, i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    const auto ch = static_cast<unsigned char>(text[i++]);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", ch);
          out += esc;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

std::string XmlText(const std::string& text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

std::string Name(unsigned predictor) { return std::string(PredictorName(predictor)); }

}  // namespace

std::vector<Total> Totals(const std::vector<Record>& records, const Options& options) {
  std::vector<Total> totals;
  for (const auto& format : options.formats) {
    std::vector<Total> group;
    for (unsigned p : options.predictors) {
      Total t{format.name, p, 0, 0, false};
      for (const auto& r : records) {
        if (r.format == format.name && r.predictor == p && r.status == Status::Measured) {
          t.bytes += r.bytes;
          ++t.images;
        }
      }
      group.push_back(t);
    }
    // Only totals over the same images compare: the best is chosen among the fullest.
    int most = 0;
    for (const auto& t : group) most = std::max(most, t.images);
    Total* best = nullptr;
    for (auto& t : group) {
      if (most > 0 && t.images == most && (best == nullptr || t.bytes < best->bytes)) best = &t;
    }
    if (best != nullptr) best->best = true;
    totals.insert(totals.end(), group.begin(), group.end());
  }
  return totals;
}

void PrintTable(std::ostream& out, const std::vector<Record>& records,
                const std::vector<Total>& totals) {
  // Per image and format: predictor 0, the best predictor and what it saves, and the first
  // run that was not measured, if any.
  struct Row {
    const Record* p0 = nullptr;
    const Record* best = nullptr;
    const Record* failed = nullptr;
    const Record* skipped = nullptr;
  };
  std::map<std::pair<std::string, std::string>, Row> rows;
  for (const auto& r : records) {
    Row& row = rows[{r.image, r.format}];
    if (r.status == Status::Measured && r.predictor == 0) row.p0 = &r;
    if (r.best) row.best = &r;
    if (r.status == Status::Failed && row.failed == nullptr) row.failed = &r;
    if (r.status == Status::Skipped && row.skipped == nullptr) row.skipped = &r;
  }
  out << "image  format  p0 bytes  best  bytes  vs p0\n";
  for (const auto& [key, row] : rows) {
    out << key.first << "  " << key.second;
    if (row.best != nullptr) {
      out << "  " << (row.p0 ? std::to_string(row.p0->bytes) : std::string("-")) << "  "
          << Name(row.best->predictor) << "  " << row.best->bytes << "  "
          << (row.p0 ? Fixed(row.best->ratioToP0, 3) : std::string("-"));
    } else if (row.skipped != nullptr && row.failed == nullptr) {
      out << "  skipped: " << row.skipped->reason;
    }
    if (row.failed != nullptr) {
      out << "  failed from predictor " << row.failed->predictor << ": " << row.failed->reason;
    }
    out << "\n";
  }
  out << "\ntotals\nformat  predictor  images  bytes  KiB\n";
  for (const auto& t : totals) {
    out << t.format << "  " << t.predictor << ": " << Name(t.predictor) << "  " << t.images << "  "
        << t.bytes << "  " << Fixed(static_cast<double>(t.bytes) / 1024.0, 1)
        << (t.best ? "  <- smallest" : "") << "\n";
  }
}

void WriteCsv(std::ostream& out, const std::vector<Record>& records) {
  out << "image,format,predictor,name,status,bytes,kb,bpp,ratio_to_p0,best,reason\n";
  for (const auto& r : records) {
    const bool measured = r.status == Status::Measured;
    out << CsvField(r.image) << ',' << r.format << ',' << r.predictor << ',' << Name(r.predictor)
        << ',' << StatusName(r.status) << ',' << (measured ? std::to_string(r.bytes) : "") << ','
        << (measured ? std::to_string(r.kilobytes) : "") << ','
        << (measured ? Fixed(r.bitsPerPixel, 4) : "") << ','
        << (measured && r.ratioToP0 > 0 ? Fixed(r.ratioToP0, 4) : "") << ',' << (r.best ? 1 : 0)
        << ',' << CsvField(r.reason) << '\n';
  }
}

void WriteJson(std::ostream& out, const std::vector<Record>& records,
               const std::vector<Total>& totals) {
  out << "{\n  \"records\": [";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const bool measured = r.status == Status::Measured;
    out << (i ? ",\n    " : "\n    ") << "{\"image\": " << JsonString(r.image)
        << ", \"format\": " << JsonString(r.format) << ", \"predictor\": " << r.predictor
        << ", \"name\": " << JsonString(Name(r.predictor))
        << ", \"status\": " << JsonString(StatusName(r.status));
    if (measured) {
      out << ", \"bytes\": " << r.bytes << ", \"kb\": " << r.kilobytes
          << ", \"bpp\": " << Fixed(r.bitsPerPixel, 4);
      if (r.ratioToP0 > 0) out << ", \"ratio_to_p0\": " << Fixed(r.ratioToP0, 4);
    }
    out << ", \"best\": " << (r.best ? "true" : "false") << ", \"reason\": " << JsonString(r.reason)
        << "}";
  }
  out << "\n  ],\n  \"totals\": [";
  for (std::size_t i = 0; i < totals.size(); ++i) {
    const Total& t = totals[i];
    out << (i ? ",\n    " : "\n    ") << "{\"format\": " << JsonString(t.format)
        << ", \"predictor\": " << t.predictor << ", \"name\": " << JsonString(Name(t.predictor))
        << ", \"images\": " << t.images << ", \"bytes\": " << t.bytes
        << ", \"best\": " << (t.best ? "true" : "false") << "}";
  }
  out << "\n  ]\n}\n";
}

void WriteSvg(std::ostream& out, const std::vector<Total>& totals, const Options& options) {
  const int formats = static_cast<int>(options.formats.size());
  const int groups = static_cast<int>(options.predictors.size());
  const int barWidth = 14, gap = 12, left = 80, top = 40, plotHeight = 300, bottom = 70;
  const int groupWidth = std::max(formats * barWidth + gap, 42);
  const int width = left + groups * groupWidth + 20;
  const int height = top + plotHeight + bottom;
  std::int64_t most = 1;
  for (const auto& t : totals) most = std::max(most, t.bytes);
  const char* colours[] = {"#4e79a7", "#f28e2b", "#59a14f", "#e15759"};

  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << width << ' ' << height
      << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
      << "<title>Total archive size per predictor</title>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << left << "\" y=\"20\" font-size=\"14\">Total archive size per predictor"
      << " (KB; the smallest is marked)</text>\n"
      << "<line x1=\"" << left << "\" y1=\"" << top + plotHeight << "\" x2=\"" << width - 10
      << "\" y2=\"" << top + plotHeight << "\" stroke=\"black\"/>\n";
  for (int tick = 0; tick <= 4; ++tick) {
    const int y = top + plotHeight - plotHeight * tick / 4;
    out << "<text x=\"" << left - 6 << "\" y=\"" << y + 4 << "\" text-anchor=\"end\">"
        << most * tick / 4 / 1024 << "</text>\n";
  }
  for (int g = 0; g < groups; ++g) {
    const unsigned p = options.predictors[static_cast<std::size_t>(g)];
    const int x0 = left + g * groupWidth + gap / 2;
    for (int f = 0; f < formats; ++f) {
      for (const auto& t : totals) {
        if (t.predictor != p || t.format != options.formats[static_cast<std::size_t>(f)].name)
          continue;
        const int h =
            static_cast<int>(static_cast<double>(t.bytes) / static_cast<double>(most) * plotHeight);
        const int x = x0 + f * barWidth;
        out << "<rect class=\"bar\" data-format=\"" << XmlText(t.format) << "\" data-predictor=\""
            << p << "\" x=\"" << x << "\" y=\"" << top + plotHeight - h << "\" width=\""
            << barWidth - 2 << "\" height=\"" << h << "\" fill=\"" << colours[f % 4] << "\""
            << (t.best ? " stroke=\"black\" stroke-width=\"2\"" : "") << "><title>"
            << XmlText(Name(p) + " " + t.format + ": " + std::to_string(t.bytes) + " bytes over " +
                       std::to_string(t.images) + " images")
            << "</title></rect>\n";
        if (t.best) {
          out << "<text x=\"" << x + barWidth / 2 << "\" y=\"" << top + plotHeight - h - 4
              << "\" text-anchor=\"middle\" font-size=\"8\" font-weight=\"bold\">best</text>\n";
        }
      }
    }
    const int cx = x0 + formats * barWidth / 2;
    out << "<text x=\"" << cx << "\" y=\"" << top + plotHeight + 14 << "\" text-anchor=\"middle\">"
        << p << "</text>\n<text x=\"" << cx << "\" y=\"" << top + plotHeight + 28
        << "\" text-anchor=\"middle\" font-size=\"9\">" << XmlText(Name(p)) << "</text>\n";
  }
  for (int f = 0; f < formats; ++f) {
    const int x = width - 90, y = top + f * 16;
    out << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"10\" height=\"10\" fill=\""
        << colours[f % 4] << "\"/><text x=\"" << x + 14 << "\" y=\"" << y + 9 << "\">"
        << XmlText(options.formats[static_cast<std::size_t>(f)].name) << "</text>\n";
  }
  out << "</svg>\n";
}

}  // namespace ravek::batch
