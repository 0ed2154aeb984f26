// SPDX-License-Identifier: MIT
#include "batch/report.hpp"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <sstream>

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

std::string Name(unsigned predictor) { return std::string(PredictorName(predictor)); }

// A number for JSON and CSV with `decimals` digits; never "nan" or "inf", which JSON lacks.
std::string Number(double value, int decimals) {
  if (!std::isfinite(value)) return "0";
  return Fixed(value, decimals);
}

// Lines of columns, each column as wide as its widest cell.
class Aligned {
 public:
  void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  void Print(std::ostream& out) const {
    std::vector<std::size_t> widths;
    for (const auto& row : rows_) {
      widths.resize(std::max(widths.size(), row.size()));
      for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Width(row[c]));
    }
    for (const auto& row : rows_) {
      std::string line;
      for (std::size_t c = 0; c < row.size(); ++c) {
        line += row[c];
        if (c + 1 < row.size()) line += std::string(widths[c] - Width(row[c]) + 2, ' ');
      }
      out << line << '\n';
    }
  }

 private:
  // Characters, not bytes: continuation bytes of UTF-8 take no column.
  static std::size_t Width(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char ch) {
      return (static_cast<unsigned char>(ch) & 0xc0) != 0x80;
    }));
  }
  std::vector<std::vector<std::string>> rows_;
};

std::string PredictorText(const std::optional<unsigned>& p) {
  return p ? std::to_string(*p) + ":" + Name(*p) : std::string("-");
}

}  // namespace

std::vector<Total> Totals(const std::vector<Record>& records) {
  std::vector<std::string> coderOrder;
  std::map<std::pair<std::string, int>, Total> sums;
  for (const auto& r : records) {
    if (std::find(coderOrder.begin(), coderOrder.end(), r.coder) == coderOrder.end())
      coderOrder.push_back(r.coder);
    if (!r.Measured()) continue;
    Total& t = sums[{r.coder, r.predictor ? static_cast<int>(*r.predictor) : -1}];
    t.coder = r.coder;
    t.kind = r.kind;
    t.predictor = r.predictor;
    t.name = r.predictor ? Name(*r.predictor) : std::string();
    ++t.images;
    t.bytes += r.bytes;
    t.pixels += std::int64_t{r.width} * std::int64_t{r.height};
    t.encodeSeconds += r.encodeSeconds;
    t.decodeSeconds += r.decodeSeconds;
  }
  std::vector<Total> totals;
  for (const auto& coder : coderOrder) {
    std::vector<Total> group;
    for (const auto& [key, t] : sums) {
      if (key.first == coder) group.push_back(t);
    }
    // Only totals over the same images compare: the best is chosen among the fullest.
    int most = 0;
    for (const auto& t : group) most = std::max(most, t.images);
    Total* best = nullptr;
    for (auto& t : group) {
      if (t.predictor && t.images == most && (best == nullptr || t.bytes < best->bytes)) best = &t;
    }
    if (best != nullptr) best->best = true;
    totals.insert(totals.end(), group.begin(), group.end());
  }
  return totals;
}

void PrintTable(std::ostream& out, const std::vector<Record>& records,
                const std::vector<Total>& totals) {
  // Per image and coder: predictor 0, the best predictor and what it saves, or why nothing
  // was measured.
  struct Row {
    const Record* first = nullptr;
    const Record* p0 = nullptr;
    const Record* best = nullptr;  // or the codec's record
    const Record* failed = nullptr;
    const Record* skipped = nullptr;
  };
  std::vector<std::pair<std::string, std::string>> order;
  std::map<std::pair<std::string, std::string>, Row> rows;
  for (const auto& r : records) {
    const auto key = std::make_pair(r.image, r.coder);
    Row& row = rows[key];
    if (row.first == nullptr) {
      row.first = &r;
      order.push_back(key);
    }
    if (r.Measured() && r.predictor && *r.predictor == 0) row.p0 = &r;
    if (r.best || (r.Measured() && !r.predictor)) row.best = &r;
    if (r.status == Status::Failed && row.failed == nullptr) row.failed = &r;
    if (r.status == Status::Skipped && row.skipped == nullptr) row.skipped = &r;
  }
  out << "Sizes in bytes; bpp: bits per pixel; vs_p0: the best predictor's size over p0's.\n";
  Aligned images;
  images.Row({"image", "coder", "p0", "best", "bytes", "bpp", "vs_p0", "note"});
  for (const auto& key : order) {
    const Row& row = rows[key];
    std::vector<std::string> cells = {key.first, key.second};
    if (row.best != nullptr) {
      const Record& b = *row.best;
      cells.push_back(row.p0 ? std::to_string(row.p0->bytes) : "-");
      cells.push_back(b.predictor ? Name(*b.predictor) : "-");
      cells.push_back(std::to_string(b.bytes));
      cells.push_back(Fixed(b.bitsPerPixel, 3));
      cells.push_back(row.p0 && b.predictor ? Fixed(b.ratioToP0, 3) : "-");
    } else {
      cells.insert(cells.end(), {"-", "-", "-", "-", "-"});
    }
    std::string note;
    if (row.failed != nullptr) {
      note = "failed" +
             (row.failed->predictor ? " from " + PredictorText(row.failed->predictor) : "") + ": " +
             row.failed->reason;
    } else if (row.best == nullptr && row.skipped != nullptr) {
      note = "skipped: " + row.skipped->reason;
    } else if (!row.first->note.empty()) {
      note = row.first->note;
    }
    cells.push_back(note);
    images.Row(cells);
  }
  images.Print(out);

  out << "\nTotals over the images each measured; KiB = bytes / 1024; times in seconds.\n";
  Aligned sums;
  sums.Row({"coder", "predictor", "images", "bytes", "KiB", "bpp", "encode_s", "decode_s", ""});
  for (const auto& t : totals) {
    sums.Row({t.coder, PredictorText(t.predictor), std::to_string(t.images),
              std::to_string(t.bytes), Fixed(static_cast<double>(t.bytes) / 1024.0, 1),
              Fixed(t.BitsPerPixel(), 3), Fixed(t.encodeSeconds, 2), Fixed(t.decodeSeconds, 2),
              t.best ? "<- best" : ""});
  }
  sums.Print(out);
}

std::string CsvHeader() {
  return "image,hash,width,height,note,coder,kind,settings,version,predictor,name,status,bytes,"
         "kb,bpp,ideal_bytes,ratio_to_p0,best,encode_s,decode_s,reason\n";
}

std::string CsvRow(const Record& r) {
  const bool m = r.Measured();
  const bool archive = r.kilobytes > 0;
  std::ostringstream row;
  row << CsvField(r.image) << ',' << r.hash << ',' << (r.width ? std::to_string(r.width) : "")
      << ',' << (r.height ? std::to_string(r.height) : "") << ',' << CsvField(r.note) << ','
      << CsvField(r.coder) << ',' << CsvField(r.kind) << ',' << CsvField(r.settings) << ','
      << CsvField(r.version) << ',' << (r.predictor ? std::to_string(*r.predictor) : "") << ','
      << (r.predictor ? Name(*r.predictor) : "") << ',' << StatusName(r.status) << ','
      << (m ? std::to_string(r.bytes) : "") << ','
      << (m && archive ? std::to_string(r.kilobytes) : "") << ','
      << (m ? Number(r.bitsPerPixel, 4) : "") << ','
      << (m && r.kind == "entropy" ? Number(r.idealBytes, 3) : "") << ','
      << (m && r.ratioToP0 > 0 ? Number(r.ratioToP0, 4) : "") << ',' << (r.best ? 1 : 0) << ','
      << (m ? Number(r.encodeSeconds, 4) : "") << ','
      << (m && r.decodeSeconds > 0 ? Number(r.decodeSeconds, 4) : "") << ',' << CsvField(r.reason)
      << '\n';
  return row.str();
}

void WriteCsv(std::ostream& out, const std::vector<Record>& records) {
  out << CsvHeader();
  for (const auto& r : records) out << CsvRow(r);
}

std::string RecordJson(const Record& r) {
  const bool m = r.Measured();
  auto orNull = [](bool has, const std::string& value) { return has ? value : "null"; };
  std::ostringstream o;
  o << "{\"image\": " << JsonString(r.image)
    << ", \"hash\": " << orNull(!r.hash.empty(), JsonString(r.hash))
    << ", \"width\": " << orNull(r.width > 0, std::to_string(r.width))
    << ", \"height\": " << orNull(r.height > 0, std::to_string(r.height))
    << ", \"note\": " << orNull(!r.note.empty(), JsonString(r.note))
    << ", \"coder\": " << JsonString(r.coder) << ", \"kind\": " << JsonString(r.kind)
    << ", \"settings\": " << JsonString(r.settings) << ", \"version\": " << JsonString(r.version)
    << ", \"predictor\": "
    << orNull(r.predictor.has_value(), r.predictor ? std::to_string(*r.predictor) : "")
    << ", \"name\": "
    << orNull(r.predictor.has_value(), r.predictor ? JsonString(Name(*r.predictor)) : "")
    << ", \"status\": " << JsonString(StatusName(r.status))
    << ", \"bytes\": " << orNull(m, std::to_string(r.bytes))
    << ", \"kb\": " << orNull(m && r.kilobytes > 0, std::to_string(r.kilobytes))
    << ", \"bpp\": " << orNull(m, Number(r.bitsPerPixel, 6))
    << ", \"ideal_bytes\": " << orNull(m && r.kind == "entropy", Number(r.idealBytes, 3))
    << ", \"ratio_to_p0\": " << orNull(m && r.ratioToP0 > 0, Number(r.ratioToP0, 6))
    << ", \"best\": " << (r.best ? "true" : "false")
    << ", \"encode_s\": " << orNull(m, Number(r.encodeSeconds, 6))
    << ", \"decode_s\": " << orNull(m && r.decodeSeconds > 0, Number(r.decodeSeconds, 6))
    << ", \"reason\": " << orNull(!r.reason.empty(), JsonString(r.reason)) << "}";
  return o.str();
}

void WriteJson(std::ostream& out, const RunInfo& run, const std::vector<Record>& records,
               const std::vector<Total>& totals) {
  auto strings = [](const std::vector<std::string>& list) {
    std::string text = "[";
    for (std::size_t i = 0; i < list.size(); ++i) text += (i ? ", " : "") + JsonString(list[i]);
    return text + "]";
  };
  out << "{\n  \"run\": {\"ravek\": " << JsonString(run.ravek)
      << ", \"7za\": " << (run.archiver.empty() ? "null" : JsonString(run.archiver))
      << ", \"libraries\": {";
  for (std::size_t i = 0; i < run.libraries.size(); ++i) {
    out << (i ? ", " : "") << JsonString(run.libraries[i].first) << ": "
        << JsonString(run.libraries[i].second);
  }
  out << "}, \"arguments\": " << strings(run.arguments) << ", \"date\": " << JsonString(run.date)
      << ", \"cores\": " << run.cores
      << ", \"shard\": " << (run.shard.empty() ? "null" : JsonString(run.shard)) << "},\n";
  out << "  \"records\": [";
  for (std::size_t i = 0; i < records.size(); ++i) {
    out << (i ? ",\n    " : "\n    ") << RecordJson(records[i]);
  }
  out << "\n  ],\n  \"totals\": [";
  for (std::size_t i = 0; i < totals.size(); ++i) {
    const Total& t = totals[i];
    out << (i ? ",\n    " : "\n    ") << "{\"coder\": " << JsonString(t.coder)
        << ", \"kind\": " << JsonString(t.kind)
        << ", \"predictor\": " << (t.predictor ? std::to_string(*t.predictor) : "null")
        << ", \"name\": " << (t.predictor ? JsonString(t.name) : "null")
        << ", \"images\": " << t.images << ", \"bytes\": " << t.bytes
        << ", \"pixels\": " << t.pixels << ", \"bpp\": " << Number(t.BitsPerPixel(), 6)
        << ", \"encode_s\": " << Number(t.encodeSeconds, 6)
        << ", \"decode_s\": " << Number(t.decodeSeconds, 6)
        << ", \"best\": " << (t.best ? "true" : "false") << "}";
  }
  out << "\n  ]\n}\n";
}

namespace {

std::string Text(const QJsonObject& o, const char* key) {
  return o.value(QLatin1String(key)).toString().toStdString();
}

std::string RecordFrom(const QJsonObject& o, Record& r) {
  r = {};
  r.image = Text(o, "image");
  r.hash = Text(o, "hash");
  r.width = static_cast<std::uint32_t>(o.value("width").toDouble());
  r.height = static_cast<std::uint32_t>(o.value("height").toDouble());
  r.note = Text(o, "note");
  r.coder = Text(o, "coder");
  r.kind = Text(o, "kind");
  r.settings = Text(o, "settings");
  r.version = Text(o, "version");
  if (o.value("predictor").isDouble())
    r.predictor = static_cast<unsigned>(o.value("predictor").toInt());
  if (!StatusByName(Text(o, "status"), r.status)) return "a record without a known status";
  r.bytes = static_cast<std::int64_t>(o.value("bytes").toDouble());
  r.kilobytes = static_cast<std::int64_t>(o.value("kb").toDouble());
  r.bitsPerPixel = o.value("bpp").toDouble();
  r.idealBytes = o.value("ideal_bytes").toDouble();
  r.ratioToP0 = o.value("ratio_to_p0").toDouble();
  r.best = o.value("best").toBool();
  r.encodeSeconds = o.value("encode_s").toDouble();
  r.decodeSeconds = o.value("decode_s").toDouble();
  r.reason = Text(o, "reason");
  if (r.image.empty() || r.coder.empty()) return "a record without an image or a coder";
  return {};
}

}  // namespace

std::string ReadJson(const std::string& text, RunInfo& run, std::vector<Record>& records) {
  QJsonParseError error;
  const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
  if (error.error != QJsonParseError::NoError) return error.errorString().toStdString();
  const QJsonObject root = doc.object();
  if (!root.value("records").isArray()) return "no records";
  const QJsonObject r = root.value("run").toObject();
  run.ravek = Text(r, "ravek");
  run.archiver = Text(r, "7za");
  run.date = Text(r, "date");
  run.cores = static_cast<unsigned>(r.value("cores").toInt());
  run.shard = Text(r, "shard");
  run.libraries.clear();
  const QJsonObject libraries = r.value("libraries").toObject();
  for (auto it = libraries.begin(); it != libraries.end(); ++it) {
    run.libraries.emplace_back(it.key().toStdString(), it.value().toString().toStdString());
  }
  run.arguments.clear();
  for (const auto& a : r.value("arguments").toArray())
    run.arguments.push_back(a.toString().toStdString());
  for (const auto& value : root.value("records").toArray()) {
    Record record;
    const std::string problem = RecordFrom(value.toObject(), record);
    if (!problem.empty()) return problem;
    records.push_back(std::move(record));
  }
  return {};
}

std::string ReadRecordLines(const std::string& text, std::vector<Record>& records) {
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.empty()) continue;
    QJsonParseError error;
    const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    // A last line cut short by an interruption is left out; any other damage is an error.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
      if (in.peek() == EOF) break;
      return "line " + std::to_string(number) + ": " + error.errorString().toStdString();
    }
    Record record;
    const std::string problem = RecordFrom(doc.object(), record);
    if (!problem.empty()) return "line " + std::to_string(number) + ": " + problem;
    records.push_back(std::move(record));
  }
  return {};
}

}  // namespace ravek::batch
