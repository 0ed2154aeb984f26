// SPDX-License-Identifier: MIT
#include "batch/record.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <variant>

#include "coders/coder_table.hpp"
#include "engine/predictors.hpp"

namespace ravek::batch {
namespace {

// Bounds that every figure a lab can measure stays within: sizes and pixel counts below 2^53
// (exact in a double, as JSON readers hold numbers), times below a year.
constexpr std::int64_t kMaxCount = std::int64_t{1} << 53;
constexpr double kMaxSeconds = 365.0 * 24 * 3600;

using Text = std::string Record::*;
using OptText = std::optional<std::string> Record::*;
using Count = std::optional<std::int64_t> Record::*;
using Real = std::optional<double> Record::*;
using Flag = bool Record::*;
struct Predictor {};  // the number and, from the catalogue, the name
struct StatusField {};
struct Name {};
struct ModeField {};  // "bitmap" or "pixels"

struct Field {
  const char* name;
  std::variant<Text, OptText, Count, Real, Flag, Predictor, StatusField, Name, ModeField> member;
  double min = 0;  // bounds of a count or a real
  double max = 0;
  int decimals = 6;  // how reals are written
};

const Field kFields[] = {
    {"image", &Record::image},
    {"hash", &Record::hash},
    {"width", &Record::width, 1, 4294967295.0},
    {"height", &Record::height, 1, 4294967295.0},
    {"pixels", &Record::pixels, 0, kMaxCount},
    {"note", &Record::note},
    {"class", &Record::imageClass},
    {"mode", ModeField{}},
    {"folder", &Record::folder},
    {"header_bytes", &Record::headerBytes, 0, kMaxCount},
    {"palette_bytes", &Record::paletteBytes, 0, kMaxCount},
    {"padding_bytes", &Record::paddingBytes, 0, kMaxCount},
    {"coder", &Record::coder},
    {"kind", &Record::kind},
    {"settings", &Record::settings},
    {"version", &Record::version},
    {"predictor", Predictor{}},
    {"name", Name{}},
    {"status", StatusField{}},
    {"bytes", &Record::bytes, 0, kMaxCount},
    {"kb", &Record::kilobytes, 1, kMaxCount},
    {"bpp", &Record::bitsPerPixel, 0, kMaxCount},
    {"ideal_bytes", &Record::idealBytes, 0, kMaxCount, 3},
    {"ratio_to_p0", &Record::ratioToP0, 0, kMaxCount},
    {"best", &Record::best},
    {"repeats", &Record::repeats, 1, 1000000},
    {"input_bytes", &Record::inputBytes, 0, kMaxCount},
    {"encode_s", &Record::encodeSeconds, 0, kMaxSeconds},
    {"encode_min_s", &Record::encodeMinSeconds, 0, kMaxSeconds},
    {"encode_max_s", &Record::encodeMaxSeconds, 0, kMaxSeconds},
    {"encode_cpu_s", &Record::encodeCpuSeconds, 0, kMaxSeconds},
    {"encode_mb_s", &Record::encodeMBps, 0, kMaxCount, 3},
    {"decode_s", &Record::decodeSeconds, 0, kMaxSeconds},
    {"decode_min_s", &Record::decodeMinSeconds, 0, kMaxSeconds},
    {"decode_max_s", &Record::decodeMaxSeconds, 0, kMaxSeconds},
    {"decode_cpu_s", &Record::decodeCpuSeconds, 0, kMaxSeconds},
    {"decode_mb_s", &Record::decodeMBps, 0, kMaxCount, 3},
    {"reason", &Record::reason},
};

double Rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

Json ValueOf(const Field& f, const Record& r) {
  return std::visit(
      Overloaded{
          [&](Text m) { return Json(r.*m); },
          [&](OptText m) { return r.*m ? Json(*(r.*m)) : Json(nullptr); },
          [&](Count m) { return r.*m ? Json(*(r.*m)) : Json(nullptr); },
          [&](Real m) { return r.*m ? Json(Rounded(*(r.*m), f.decimals)) : Json(nullptr); },
          [&](Flag m) { return Json(r.*m); },
          [&](Predictor) { return r.predictor ? Json(*r.predictor) : Json(nullptr); },
          [&](StatusField) { return Json(StatusName(r.status)); },
          [&](ModeField) { return Json(r.mode); },
          [&](Name) {
            return r.predictor ? Json(std::string(PredictorName(*r.predictor))) : Json(nullptr);
          },
      },
      f.member);
}

bool InRange(const Field& f, double v) { return std::isfinite(v) && v >= f.min && v <= f.max; }

// Sets the field from `v`; "" or what is wrong with it.
std::string Take(const Field& f, const Json& v, Record& r) {
  const std::string what = std::string("\"") + f.name + "\" ";
  return std::visit(
      Overloaded{
          [&](Text m) -> std::string {
            if (!v.is_string()) return what + "is not a string";
            r.*m = v.get<std::string>();
            return {};
          },
          [&](OptText m) -> std::string {
            if (v.is_null()) return {};
            if (!v.is_string() || v.get_ref<const std::string&>().empty())
              return what + "is not a string or null";
            r.*m = v.get<std::string>();
            return {};
          },
          [&](Count m) -> std::string {
            if (v.is_null()) return {};
            if (!v.is_number_integer()) return what + "is not a whole number or null";
            const double d = v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                                                    : static_cast<double>(v.get<std::int64_t>());
            if (!InRange(f, d)) return what + "is out of range";
            r.*m = v.get<std::int64_t>();
            return {};
          },
          [&](Real m) -> std::string {
            if (v.is_null()) return {};
            if (!v.is_number()) return what + "is not a number or null";
            const double d = v.get<double>();
            if (!InRange(f, d)) return what + "is out of range";
            r.*m = d;
            return {};
          },
          [&](Flag m) -> std::string {
            if (!v.is_boolean()) return what + "is not true or false";
            r.*m = v.get<bool>();
            return {};
          },
          [&](Predictor) -> std::string {
            if (v.is_null()) return {};
            if (!v.is_number_unsigned() || v.get<std::uint64_t>() >= Predictors().size())
              return what + "is not a predictor's number or null";
            r.predictor = v.get<unsigned>();
            return {};
          },
          [&](StatusField) -> std::string {
            for (Status s : {Status::Measured, Status::Skipped, Status::Failed}) {
              if (v.is_string() && v.get_ref<const std::string&>() == StatusName(s)) {
                r.status = s;
                return {};
              }
            }
            return what + "is not measured, skipped or failed";
          },
          [&](ModeField) -> std::string {
            if (!v.is_string() || (v != "bitmap" && v != "pixels"))
              return what + "is not bitmap or pixels";
            r.mode = v.get<std::string>();
            return {};
          },
          [&](Name) -> std::string {
            // Checked against the predictor once all fields are read.
            if (!v.is_null() && !v.is_string()) return what + "is not a string or null";
            return {};
          },
      },
      f.member);
}

std::string CsvCell(const std::string& text) {
  // A cell a spreadsheet would run as a formula keeps its text behind an apostrophe.
  const bool formula = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' ||
                                         text[0] == '@' || text[0] == '\t' || text[0] == '\r');
  if (!formula && text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = formula ? "\"'" : "\"";
  for (char ch : text) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return quoted + "\"";
}

}  // namespace

const char* StatusName(Status status) {
  switch (status) {
    case Status::Measured:
      return "measured";
    case Status::Skipped:
      return "skipped";
    case Status::Failed:
      break;
  }
  return "failed";
}

RecordKey KeyOf(const Record& r) {
  return {r.hash.value_or(""), r.mode,    r.coder,
          r.settings,          r.version, r.predictor ? static_cast<int>(*r.predictor) : -1};
}

Json RecordJson(const Record& record) {
  Json object = Json::object();
  for (const Field& f : kFields) object[f.name] = ValueOf(f, record);
  return object;
}

std::string RecordFrom(const Json& object, Record& record) {
  record = {};
  if (!object.is_object()) return "not a record";
  for (const Field& f : kFields) {
    const auto it = object.find(f.name);
    // Records from before the pixels mode were all measured on the bitmap.
    if (it == object.end() && std::holds_alternative<ModeField>(f.member)) continue;
    if (it == object.end()) return std::string("no \"") + f.name + "\"";
    if (std::string problem = Take(f, *it, record); !problem.empty()) return problem;
  }
  const Json& name = object.at("name");
  const std::string want = record.predictor ? std::string(PredictorName(*record.predictor)) : "";
  if (name.is_null() != !record.predictor || (name.is_string() && name.get<std::string>() != want))
    return "\"name\" is not the predictor's";
  if (record.image.empty() || record.coder.empty()) return "a record without an image or a coder";
  bool kindKnown = false;
  for (const auto kind : {coders::CoderKind::Archive, coders::CoderKind::Stream,
                          coders::CoderKind::Image, coders::CoderKind::Entropy}) {
    kindKnown = kindKnown || record.kind == coders::KindName(kind);
  }
  if (!kindKnown) return "\"kind\" is not a kind of coder";
  if (record.Measured() && (!record.bytes || record.reason))
    return "a measured record without its bytes, or with a reason";
  if (!record.Measured() && (record.bytes || !record.reason))
    return "a record not measured with bytes, or without a reason";
  return {};
}

std::string CsvHeader() {
  std::string line;
  for (const Field& f : kFields) {
    if (!line.empty()) line += ',';
    line += f.name;
  }
  return line + "\n";
}

std::string CsvRow(const Record& record) {
  std::string line;
  bool first = true;
  for (const Field& f : kFields) {
    if (!first) line += ',';
    first = false;
    const Json v = ValueOf(f, record);
    if (v.is_string()) {
      line += CsvCell(v.get<std::string>());
    } else if (v.is_boolean()) {
      line += v.get<bool>() ? "1" : "0";
    } else if (v.is_number_float()) {
      char text[64];
      std::snprintf(text, sizeof text, "%.*f", f.decimals, v.get<double>());
      line += text;
    } else if (!v.is_null()) {
      line += v.dump();
    }
  }
  return line + "\n";
}

std::string JsonText(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace ravek::batch
