// SPDX-License-Identifier: MIT
#include "batch/record.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <span>
#include <variant>

#include "archive/archiver.hpp"
#include "batch/figures.hpp"
#include "coders/coder_table.hpp"
#include "engine/formula_catalogue.hpp"
#include "engine/predictors.hpp"

namespace ravek::batch {
namespace {

// Bounds that every figure a lab can measure stays within: sizes and pixel counts below 2^53
// (exact in a double, as JSON readers hold numbers), times below a year.
constexpr std::int64_t kMaxCount = std::int64_t{1} << 53;
// 365 days of 86,400 seconds make 31,536,000. The bound serves the `*_s` fields of the table
// below, where a longer time is refused on reading.
constexpr double kMaxSeconds = 365.0 * 24 * 3600;

using Text = std::string Record::*;
using OptText = std::optional<std::string> Record::*;
using Count = std::optional<std::int64_t> Record::*;
using Real = std::optional<double> Record::*;
using Flag = bool Record::*;
// The empty types from here on are tags for fields that a plain pointer to member cannot serve.
// The tag's type alone picks the branch in ValueOf and Take. This one hides ravek::Predictor
// within the namespace, which is why the catalogue's row type is spelled with its namespace
// further down.
struct Predictor {};  // the number and, from the catalogue, the name
struct StatusField {};
// Written from the predictor's number, as the record stores no name. On reading, Take checks the
// type alone and RecordFrom compares the text.
struct Name {};
struct FormulaField {};  // a formula row's text, from the run's catalogue; null for built-in rows
struct ImageBytes {};    // the image's exact bytes in hex, when its name is not UTF-8
struct ModeField {};     // "bitmap" or "pixels"
// Carries its index so that one branch serves all four streams. The index must stay below the four
// places of Record::streamBytes.
struct StreamField {     // Record::streamBytes[index]
  std::size_t index;
};

// One column of the CSV and one key of the JSON. The type held in `member` decides how the value
// is written and checked, so a new alternative needs a branch in both ValueOf and Take before the
// visits compile.
struct Field {
  const char* name;
  std::variant<Text, OptText, Count, Real, Flag, Predictor, StatusField, Name, FormulaField,
               ImageBytes, ModeField, StreamField>
      member;
  // Counts, reals and stream sizes are held to these bounds, both ends included. A row of those
  // types that leaves them out accepts nothing but zero.
  double min = 0;  // bounds of a count or a real
  double max = 0;
  int decimals = 6;   // how reals are written
  bool late = false;  // added after the first records were written: theirs may lack it
};

// The order here is the order of the CSV columns, of the JSON keys and of the checks on reading.
// "image" must stay ahead of "image_bytes", whose check compares against the name already taken. A
// field added to the table needs `late` set, or records written before it are refused for lacking
// the key.
const Field kFields[] = {
    {"image", &Record::image},
    {"image_bytes", ImageBytes{}},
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
    {"ravek", &Record::ravek},
    {"predictor", Predictor{}},
    {"name", Name{}},
    {"formula", FormulaField{}, 0, 0, 6, true},
    {"status", StatusField{}},
    {"bytes", &Record::bytes, 0, kMaxCount},
    {"kb", &Record::kilobytes, 1, kMaxCount},
    {"bpp", &Record::bitsPerPixel, 0, kMaxCount},
    {"ideal_bytes", &Record::idealBytes, 0, kMaxCount, 3},
    {"ratio_to_p0", &Record::ratioToP0, 0, kMaxCount},
    {"header_coded", StreamField{0}, 0, kMaxCount, 3},
    {"plane1_coded", StreamField{1}, 0, kMaxCount, 3},
    {"plane2_coded", StreamField{2}, 0, kMaxCount, 3},
    {"plane3_coded", StreamField{3}, 0, kMaxCount, 3},
    {"best", &Record::best},
    {"repeats", &Record::repeats, 1, 1000000},
    {"input_bytes", &Record::inputBytes, 0, kMaxCount},
    {"convert_s", &Record::convertSeconds, 0, kMaxSeconds, 6, true},
    {"convert_cpu_s", &Record::convertCpuSeconds, 0, kMaxSeconds, 6, true},
    {"encode_s", &Record::encodeSeconds, 0, kMaxSeconds},
    {"encode_min_s", &Record::encodeMinSeconds, 0, kMaxSeconds},
    {"encode_max_s", &Record::encodeMaxSeconds, 0, kMaxSeconds},
    {"encode_spread", &Record::encodeSpread, 0, kMaxCount, 4, true},
    {"encode_cpu_s", &Record::encodeCpuSeconds, 0, kMaxSeconds},
    {"encode_cpu_min_s", &Record::encodeCpuMinSeconds, 0, kMaxSeconds, 6, true},
    {"encode_cpu_max_s", &Record::encodeCpuMaxSeconds, 0, kMaxSeconds, 6, true},
    {"encode_cpu_spread", &Record::encodeCpuSpread, 0, kMaxCount, 4, true},
    {"encode_mb_s", &Record::encodeMBps, 0, kMaxCount, 3},
    {"decode_s", &Record::decodeSeconds, 0, kMaxSeconds},
    {"decode_min_s", &Record::decodeMinSeconds, 0, kMaxSeconds},
    {"decode_max_s", &Record::decodeMaxSeconds, 0, kMaxSeconds},
    {"decode_spread", &Record::decodeSpread, 0, kMaxCount, 4, true},
    {"decode_cpu_s", &Record::decodeCpuSeconds, 0, kMaxSeconds},
    {"decode_cpu_min_s", &Record::decodeCpuMinSeconds, 0, kMaxSeconds, 6, true},
    {"decode_cpu_max_s", &Record::decodeCpuMaxSeconds, 0, kMaxSeconds, 6, true},
    {"decode_cpu_spread", &Record::decodeCpuSpread, 0, kMaxCount, 4, true},
    {"decode_mb_s", &Record::decodeMBps, 0, kMaxCount, 3},
    {"reason", &Record::reason},
};

// Each byte that starts no well-formed UTF-8 sequence becomes U+FFFD.
std::string Lossy(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8Length(text, i);
    out += length ? text.substr(i, length) : std::string("\xef\xbf\xbd");
    // A bad byte is stepped over alone, so a good sequence right after it is still found. A
    // three-byte sequence cut to its first two bytes, e2 82, therefore gives two replacement
    // characters.
    i += length ? length : 1;
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    // The cast matters where char is signed: a byte such as 0xe9 would otherwise be negative and
    // index before the digits. It comes out as "e9", high half first.
    out += kDigits[static_cast<unsigned char>(ch) >> 4];
    out += kDigits[static_cast<unsigned char>(ch) & 15];
  }
  return out;
}

// The bytes of lower-case hex digits, or nullopt.
std::optional<std::string> FromHex(const std::string& text) {
  const auto digit = [](char ch) {
    // Upper-case digits give -1 like any other character, so bytes have a single accepted
    // spelling, the one Hex writes.
    return ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "e9" the halves are 14 and 9, and 14 << 4 | 9 is 233, the byte 0xe9.
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

// Joins several lambdas into one object whose call operator is overloaded on their parameter
// types, so that std::visit finds the branch for whatever a field's `member` holds.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // for compilers without aggregate deduction (clang 14)

// The one place where a field's value is worked out, shared by RecordJson and CsvRow so that the
// two outputs agree. An empty field becomes null, and reals are rounded to the field's decimals
// here.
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
          [&](StreamField s) {
            const auto& v = r.streamBytes[s.index];
            return v ? Json(Rounded(*v, f.decimals)) : Json(nullptr);
          },
          [&](Name) {
            return r.predictor ? Json(std::string(PredictorName(*r.predictor))) : Json(nullptr);
          },
          [&](FormulaField) {
            // The row is looked up by number at the time of writing. Its text is given just for
            // rows made from a formula, so a built-in row yields null, as does a record without a
            // predictor.
            const ravek::Predictor* row = r.predictor ? PredictorByNumber(*r.predictor) : nullptr;
            return row && row->formula ? Json(row->description) : Json(nullptr);
          },
          [&](ImageBytes) { return IsUtf8(r.image) ? Json(nullptr) : Json(Hex(r.image)); },
      },
      f.member);
}

// The finite test comes first because bounds alone say nothing useful of a NaN. Both ends count as
// within the range.
bool InRange(const Field& f, double v) { return std::isfinite(v) && v >= f.min && v <= f.max; }

// Sets the field from `v`; "" or what is wrong with it.
std::string Take(const Field& f, const Json& v, Record& r) {
  const std::string what = std::string("\"") + f.name + "\" ";
  // Where a null is allowed, the branch returns without touching the record, so an empty field
  // relies on RecordFrom having reset the record beforehand.
  return std::visit(
      Overloaded{
          [&](Text m) -> std::string {
            if (!v.is_string()) return what + "is not a string";
            r.*m = v.get<std::string>();
            return {};
          },
          [&](OptText m) -> std::string {
            if (v.is_null()) return {};
            // An empty string is refused so that null remains the one way to write a missing text.
            if (!v.is_string() || v.get_ref<const std::string&>().empty())
              return what + "is not a string or null";
            r.*m = v.get<std::string>();
            return {};
          },
          [&](Count m) -> std::string {
            if (v.is_null()) return {};
            if (!v.is_number_integer()) return what + "is not a whole number or null";
            // The number is compared in the signedness it was parsed with. A value of 2^63 or more
            // read straight as signed could turn negative, whereas here it is a large double and
            // fails the range. The conversion below then has nothing larger than 2^53 to hold,
            // going by the table's bounds.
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
            // A formula row's number is the run's own: "name" and "formula" say which row.
            if (!v.is_number_unsigned() ||
                (v.get<std::uint64_t>() >= Predictors().size() &&
                 (v.get<std::uint64_t>() < kFirstFormulaNumber ||
                  v.get<std::uint64_t>() > std::numeric_limits<unsigned>::max())))
              return what + "is not a predictor's number or null";
            // For a formula row this number is provisional: RecordFrom replaces it with the number
            // the same row has in this run.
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
          [&](StreamField s) -> std::string {
            if (v.is_null()) return {};
            if (!v.is_number() || !InRange(f, v.get<double>()))
              return what + "is not a size or null";
            r.streamBytes[s.index] = v.get<double>();
            return {};
          },
          [&](Name) -> std::string {
            // Checked against the predictor once all fields are read.
            if (!v.is_null() && !v.is_string()) return what + "is not a string or null";
            return {};
          },
          [&](FormulaField) -> std::string {
            // Taken with the predictor once all fields are read.
            if (!v.is_null() && !v.is_string()) return what + "is not a string or null";
            return {};
          },
          [&](ImageBytes) -> std::string {
            // After "image": the exact name that "image" shows with U+FFFD, never a second
            // spelling of a name that is UTF-8.
            if (v.is_null()) return {};
            // Three things must hold: the digits decode, the bytes are not UTF-8, and their lossy
            // form equals the "image" already read. The bytes 636166e9 go with an image shown as
            // "caf" and one U+FFFD.
            const auto bytes = v.is_string() ? FromHex(v.get<std::string>()) : std::nullopt;
            if (!bytes || IsUtf8(*bytes) || Lossy(*bytes) != r.image)
              return what + "is not the hex of a name that is not UTF-8 and that \"image\" shows";
            // The exact bytes take the place of the shown name, so writing the record again yields
            // the same pair of fields.
            r.image = *bytes;
            return {};
          },
      },
      f.member);
}

// Quotes a cell when it holds a comma, a quote or a line break, and doubles the quotes inside:
// a,"b" becomes "a,""b""". A cell that begins like a formula is quoted whatever else it holds, so
// =1+1 becomes "'=1+1".
std::string CsvCell(const std::string& text) {
  // A cell a spreadsheet would run as a formula keeps its text behind an apostrophe.
  const bool formula = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' ||
                                         text[0] == '@' || text[0] == '\t' || text[0] == '\r');
  if (!formula && text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = formula ? "\"'" : "\"";
  for (char ch : text) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return quoted + "\"";
}

// The streams' sizes of a measured record: a stream coder's or an entropy row's, adding up to
// its figure (each written to 3 decimals).
std::string StreamsProblem(const Record& r, const coders::Coder& row) {
  // With no stream size given there is nothing to add up, which is also how older records without
  // these fields get through.
  if (std::none_of(r.streamBytes.begin(), r.streamBytes.end(),
                   [](const auto& v) { return v.has_value(); }))
    return {};
  const bool entropy = row.kind == coders::CoderKind::Entropy;
  if (!entropy && row.kind != coders::CoderKind::Stream)
    return "streams' sizes where " + r.coder + " codes no streams";
  double sum = 0;
  for (const auto& v : r.streamBytes) sum += v.value_or(0);
  // Both optionals are read without a test. That rests on the callers' order: RecordFrom has made
  // sure that a measured record has its bytes, and Consistent that an entropy row has its ideal
  // size.
  const double figure = entropy ? *r.idealBytes : static_cast<double>(*r.bytes);
  // Rounding to 3 decimals moves a number by at most 0.0005. Four streams and an ideal size can
  // thus differ by 0.0025, which 0.003 covers; the relative part allows for the precision of
  // doubles in large sums.
  if (std::abs(sum - figure) > 0.003 + 1e-12 * figure)
    return "the streams' sizes do not add up to the figure";
  return {};
}

// The record against the catalogue and its figures against each other.
std::string Consistent(const Record& r) {
  // The coder's row comes first because each later rule depends on its kind. The function expects
  // a record whose fields have been taken and whose bytes and reason already match its status, so
  // RecordFrom calls it last.
  const coders::Coder* row = coders::CoderByName(r.coder);
  if (row == nullptr) return "\"coder\" " + r.coder + " is not in the catalogue";
  if (r.kind != coders::KindName(row->kind)) return "\"kind\" is not the kind of " + r.coder;
  if (r.settings != row->settings) return "\"settings\" are not those of " + r.coder;
  // The two sides are equal exactly in the wrong cases: an image codec with a predictor, or
  // another coder without one.
  if (r.predictor.has_value() == (row->kind == coders::CoderKind::Image))
    return "a predictor where " + r.coder + " takes none, or none where it takes one";
  // The mode picks the list, so "24-bit" passes for the bitmap and fails for the pixels. A missing
  // class passes here and is refused further down if the record is measured.
  if (r.imageClass) {
    const std::span<const std::string_view> classes =
        r.mode == "pixels" ? std::span<const std::string_view>(kPixelsClasses)
                           : std::span<const std::string_view>(kBitmapClasses);
    if (std::find(classes.begin(), classes.end(), *r.imageClass) == classes.end())
      return "\"class\" is not a class of the " + r.mode + " mode";
  }
  // A file may hold fewer rows than its height says, but not part of a row. For an image of 100 x
  // 50, 4,000 pixels are 40 rows and pass, while 4,050 leave a remainder of 50 and fail.
  if (r.width && r.height && r.pixels &&
      (*r.pixels > *r.width * *r.height || *r.pixels % *r.width != 0))
    return "\"pixels\" are not whole rows of the width and height";
  const bool entropy = row->kind == coders::CoderKind::Entropy;
  const bool measured = r.Measured();
  if (measured && entropy != r.idealBytes.has_value())
    return "\"ideal_bytes\" where the coder is not the entropy, or none where it is";
  if (!measured && (r.idealBytes || r.kilobytes || r.bitsPerPixel || r.streamBytes[0]))
    return "figures in a record not measured";
  // Skipped and failed records end here, so the rules below may count on bytes being present.
  if (!measured) return {};
  // Each repetitions' summary in order (as written, to 6 decimals).
  const auto ordered = [](const std::optional<double>& least, const std::optional<double>& median,
                          const std::optional<double>& most) {
    // Without a median there is nothing to order, and a missing least or most is passed over. The
    // 1e-6 keeps times that rounding has pushed past each other from being refused.
    return !median || ((!least || *least <= *median + 1e-6) && (!most || *median <= *most + 1e-6));
  };
  if (!ordered(r.encodeMinSeconds, r.encodeSeconds, r.encodeMaxSeconds) ||
      !ordered(r.encodeCpuMinSeconds, r.encodeCpuSeconds, r.encodeCpuMaxSeconds) ||
      !ordered(r.decodeMinSeconds, r.decodeSeconds, r.decodeMaxSeconds) ||
      !ordered(r.decodeCpuMinSeconds, r.decodeCpuSeconds, r.decodeCpuMaxSeconds))
    return "a time whose least, median and most are out of order";
  if (!r.hash || !r.width || !r.height || !r.pixels || !r.imageClass)
    return "a measured record without its image's hash, size or class";
  // The ideal size is written to 3 decimals, bpp to 6.
  if (entropy && (*r.bytes < *r.idealBytes - 0.0005 || *r.bytes >= *r.idealBytes + 1.0005))
    return "\"bytes\" are not the ideal size rounded up";
  const bool archive = row->kind == coders::CoderKind::Archive;
  // Comparing optionals covers both cases at once: an archive must carry exactly the figure worked
  // out from its bytes, and any other coder must carry none.
  if (r.kilobytes != (archive ? std::optional(KilobyteFigure(*r.bytes)) : std::nullopt))
    return "\"kb\" is not the figure of its bytes";
  // An image with no pixels has no bits per pixel, and taking this way out keeps the division
  // below from meeting a zero.
  if (!r.pixels || *r.pixels == 0) {
    if (r.bitsPerPixel) return "\"bpp\" without pixels";
    return StreamsProblem(r, *row);
  }
  const double want =
      BitsPerPixel(entropy ? *r.idealBytes : static_cast<double>(*r.bytes), *r.pixels);
  // The 1e-6 covers bpp's own 6 decimals. An entropy row is also worked out from an ideal size
  // that may be 0.0005 bytes off, which is 0.004 bits spread over the pixels: for 100 pixels,
  // another 0.00004.
  const double slack = 1e-6 + 1e-12 * want + (entropy ? 0.004 / static_cast<double>(*r.pixels) : 0);
  if (!r.bitsPerPixel || std::fabs(*r.bitsPerPixel - want) > slack)
    return "\"bpp\" is not its bytes over its pixels";
  return StreamsProblem(r, *row);
}

}  // namespace

// These words are both what is written and what Take matches against, so changing one makes
// records already written unreadable.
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

// A missing hash becomes an empty string and a missing predictor -1. For an archive just the last
// part of the path counts, so a/x.bmp and b/x.bmp with the same bytes share a key. A formula row's
// number is comparable here because RecordFrom has exchanged it for this run's.
RecordKey KeyOf(const Record& r) {
  const bool archive = r.kind == coders::KindName(coders::CoderKind::Archive);
  return {r.hash.value_or(""),
          r.mode,
          archive ? std::filesystem::path(r.image).filename().string() : std::string(),
          r.coder,
          r.settings,
          r.version,
          r.ravek,
          r.predictor ? static_cast<int>(*r.predictor) : -1};
}

Json RecordJson(const Record& record) {
  Json object = Json::object();
  for (const Field& f : kFields) object[f.name] = ValueOf(f, record);
  // The loop has stored the name's raw bytes, and this puts the readable form in their place. The
  // key exists already, so it keeps its position in the object.
  object["image"] = Lossy(record.image);
  return object;
}

// Works in three stages: each field alone in the table's order, then predictor, name and formula
// together, then the record as a whole in Consistent. The first problem ends the reading and
// leaves the record partly filled, so the caller must look at the returned text before using it.
// Keys that the table does not list are ignored.
std::string RecordFrom(const Json& object, Record& record) {
  record = {};
  if (!object.is_object()) return "not a record";
  for (const Field& f : kFields) {
    const auto it = object.find(f.name);
    // Records from before the pixels mode were all measured on the bitmap; fields added later
    // (the streams' sizes, the timings' spread) may be missing from older records.
    if (it == object.end() && (f.late || std::holds_alternative<ModeField>(f.member) ||
                               std::holds_alternative<StreamField>(f.member)))
      continue;
    // A missing key is not the same as null: apart from the fields excused above, an empty value
    // has to be written out.
    if (it == object.end()) return std::string("no \"") + f.name + "\"";
    if (std::string problem = Take(f, *it, record); !problem.empty()) return problem;
  }
  // `at` cannot fail here, since "name" is not among the fields that may be missing and the loop
  // has returned if it was.
  const Json& name = object.at("name");
  const auto formula = object.find("formula");
  const bool stated = formula != object.end() && formula->is_string();
  if (record.predictor && *record.predictor >= kFirstFormulaNumber) {
    // The row of this name and formula in this run's catalogue, made when it has none.
    if (!stated || !name.is_string()) return "a formula row's record without its name and formula";
    const ravek::Predictor* row = nullptr;
    // Name and formula must both match, as either alone could belong to a different row.
    for (const ravek::Predictor* p : FormulaRows()) {
      if (p->name == name.get_ref<const std::string&>() &&
          p->description == formula->get_ref<const std::string&>()) {
        row = p;
        break;
      }
    }
    // Reading a record can thus add a row to the run's catalogue, and does so before the remaining
    // checks have passed. The exceptions thrown for a bad formula or name are turned into returned
    // text like every other problem.
    try {
      if (row == nullptr)
        row =
            &AdoptFormulaRow(name.get<std::string>(), formula->get<std::string>(), Layout::Planar);
    } catch (const FormulaError& e) {
      return std::string("\"formula\" does not parse: ") + e.what();
    } catch (const std::invalid_argument& e) {
      return std::string("\"name\": ") + e.what();
    }
    // From here on the record speaks of this run's row, whatever number the file gave. The name
    // check below and KeyOf depend on it.
    record.predictor = row->number;
  } else if (stated) {
    return "\"formula\" where the predictor is a built-in one";
  }
  const std::string want = record.predictor ? std::string(PredictorName(*record.predictor)) : "";
  // The name must be null exactly when there is no predictor, and otherwise equal the name the
  // number has in the catalogue.
  if (name.is_null() != !record.predictor || (name.is_string() && name.get<std::string>() != want))
    return "\"name\" is not the predictor's";
  if (record.image.empty() || record.coder.empty()) return "a record without an image or a coder";
  bool kindKnown = false;
  for (const auto kind : {coders::CoderKind::Archive, coders::CoderKind::Stream,
                          coders::CoderKind::Image, coders::CoderKind::Entropy}) {
    kindKnown = kindKnown || record.kind == coders::KindName(kind);
  }
  if (!kindKnown) return "\"kind\" is not a kind of coder";
  // Has to precede Consistent, which reads the bytes of a measured record without testing for
  // them.
  if (record.Measured() && (!record.bytes || record.reason))
    return "a measured record without its bytes, or with a reason";
  if (!record.Measured() && (record.bytes || !record.reason))
    return "a record not measured with bytes, or without a reason";
  return Consistent(record);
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
  // A flag rather than a test for an empty line, as CsvHeader has it: a first cell without text
  // would otherwise lose the comma after it and shift the columns.
  bool first = true;
  for (const Field& f : kFields) {
    if (!first) line += ',';
    first = false;
    // Taken straight from ValueOf, so the image's name keeps its raw bytes here, unlike in
    // RecordJson.
    const Json v = ValueOf(f, record);
    if (v.is_string()) {
      line += CsvCell(v.get<std::string>());
    } else if (v.is_boolean()) {
      line += v.get<bool>() ? "1" : "0";
    } else if (v.is_number_float()) {
      char text[64];
      // Writes fixed decimals, so 0.5 with 6 decimals is 0.500000. The largest figure the table
      // admits, 2^53, takes 16 digits, the point and 6 decimals, well within the 64 characters.
      std::snprintf(text, sizeof text, "%.*f", f.decimals, v.get<double>());
      line += text;
    } else if (!v.is_null()) {
      // Whole numbers arrive here. A null adds nothing, which leaves an empty cell between its
      // commas.
      line += v.dump();
    }
  }
  return line + "\n";
}

std::string JsonText(const Json& value, int indent) {
  // The library's default handler throws on invalid UTF-8, hence the replacing one. The `false`
  // leaves other characters as they are instead of escaping them, and an indent of -1 puts
  // everything on one line.
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string ParseJson(const std::string& text, Json& value) {
  if (text.find('\0') != std::string::npos) return "holds a NUL byte, which JSON text never does";
  // The keys of each object open at this point, innermost last.
  std::vector<std::vector<std::string>> open;
  std::string twice;
  // The parser reports each object's start, keys and end in turn, so a stack of key lists keeps
  // nested objects apart: {"a":{"a":1}} passes and {"a":1,"a":2} is refused. The first repeated
  // key is the one reported.
  const Json::parser_callback_t keys = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) open.emplace_back();
    if (event == Json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == Json::parse_event_t::key && !open.empty() && twice.empty()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      auto& seen = open.back();
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) twice = key;
      seen.push_back(key);
    }
    // True keeps the value just parsed; false would drop it from the result.
    return true;
  };
  // The `false` asks for a discarded value instead of an exception on bad text. `value` is
  // overwritten in either case, even when a repeated key then has the document refused.
  value = Json::parse(text, keys, false);
  if (value.is_discarded()) return "not a JSON document";
  if (!twice.empty()) return "the key \"" + twice + "\" is given twice in one object";
  return {};
}

// The lead byte gives the length and, for four leads, a narrower range for the second byte; the
// rest must lie in 80 to bf. The bytes e2 82 ac give 3. The index must lie within the text, as the
// lead is read before any length test.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
  // Leads c0 and c1 are left out because they could only spell characters that fit in one byte.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // After e0 a second byte below a0 would be an overlong form, and after ed one above 9f a
    // surrogate: ed a0 80 would be U+D800 and gives 0.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    // After f0 a second byte below 90 would be overlong, and after f4 one above 8f would pass
    // U+10FFFF.
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // The length is tested first, so the second byte is not read when the text ends too early.
  if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  }
  return length;
}

bool IsUtf8(const std::string& text) {
  // An empty text passes, since the loop finds nothing wrong in it.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8Length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace ravek::batch
