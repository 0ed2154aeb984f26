// SPDX-License-Identifier: MIT
#include "batch/report.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <tuple>

#include "batch/measure.hpp"
#include "batch/sha256.hpp"
#include "engine/formula_catalogue.hpp"
#include "engine/predictors.hpp"
#include "imaging/input.hpp"

namespace ravek::batch {
namespace {

// Sums measured records into totals, writes run, records and totals as CSV or JSON, and reads that
// JSON back. Totals groups the records by population, coder and predictor and marks the best;
// WriteJson then prints the run, the records and those totals through the small JSON helpers. On
// the way back ReadJson fills a RunInfo and its records, and CheckRun holds the two against each
// other, so it needs a document that ReadJson accepted. Both report by returning a text, empty
// when all is well. Calls share no state here, except that reading formula rows adds them to the
// predictor catalogue.
std::string Name(unsigned predictor) { return std::string(PredictorName(predictor)); }

std::string PredictorText(const std::optional<unsigned>& p) {
  return p ? std::to_string(*p) + ":" + Name(*p) : std::string("-");
}

// Adds a record's median, least and most of one time (the median standing in for a missing
// least or most: a record made before they were kept).
void AddTime(TimeSums& sums, const std::optional<double>& median,
             const std::optional<double>& least, const std::optional<double>& most) {
  // Without a median the record adds nothing and is not counted, even if it has a least or most.
  // The three sums therefore cover the same records, and timed can be smaller than the number of
  // images.
  if (!median) return;
  sums.median += *median;
  sums.least += least.value_or(*median);
  sums.most += most.value_or(*median);
  ++sums.timed;
}

// Adds one record's times to a total. Elapsed encode and decode times have fields of their own in
// Total, while the CPU and conversion times go through AddTime. A conversion has one figure per
// record, which is passed as median, least and most alike.
void AddTimes(Total& t, const Record& r) {
  if (r.encodeSeconds) {
    t.encodeSeconds += *r.encodeSeconds;
    t.encodeMinSeconds += r.encodeMinSeconds.value_or(*r.encodeSeconds);
    t.encodeMaxSeconds += r.encodeMaxSeconds.value_or(*r.encodeSeconds);
    ++t.encodeTimed;
  }
  if (r.decodeSeconds) {
    t.decodeSeconds += *r.decodeSeconds;
    t.decodeMinSeconds += r.decodeMinSeconds.value_or(*r.decodeSeconds);
    t.decodeMaxSeconds += r.decodeMaxSeconds.value_or(*r.decodeSeconds);
    ++t.decodeTimed;
  }
  AddTime(t.encodeCpu, r.encodeCpuSeconds, r.encodeCpuMinSeconds, r.encodeCpuMaxSeconds);
  AddTime(t.decodeCpu, r.decodeCpuSeconds, r.decodeCpuMinSeconds, r.decodeCpuMaxSeconds);
  AddTime(t.convert, r.convertSeconds, r.convertSeconds, r.convertSeconds);
  AddTime(t.convertCpu, r.convertCpuSeconds, r.convertCpuSeconds, r.convertCpuSeconds);
}

// The image's bits per pixel from its exact bytes and pixels, so that totals made again from
// the records (a merge, a resume) find the same spread.
void AddImageBpp(Total& t, const Record& r) {
  // A record without bytes or with zero pixels leaves no entry, which avoids a division by zero.
  // The spread may therefore rest on fewer values than the total counts images.
  if (r.bytes && r.pixels && *r.pixels > 0)
    t.imageBpp.push_back(BitsPerPixel(static_cast<double>(*r.bytes), *r.pixels));
}

// Populations by their pixels' bits ("8-bit" before "24-bit"), then by folder.
struct PopulationOrder {
  using Population = std::pair<std::string, std::optional<std::string>>;
  // The leading number decides first: atoi reads 8 from "8-bit" and 24 from "24-bit", where plain
  // text order would put "24-bit" ahead. A class without a leading number, such as "unknown",
  // reads as 0 and comes first. The full text then separates classes with equal numbers, so that
  // distinct populations never count as the same map key.
  bool operator()(const Population& a, const Population& b) const {
    return std::make_tuple(std::atoi(a.first.c_str()), a.first, a.second) <
           std::make_tuple(std::atoi(b.first.c_str()), b.first, b.second);
  }
};

// A time: null where nothing was timed.
Json TimeJson(double seconds, int timed) {
  // The count decides and not the sum, so a timed total of 0 seconds is written as 0 and stays
  // distinct from one that was never timed.
  return timed > 0 ? Json(Rounded(seconds, 6)) : Json(nullptr);
}

// A quantile of the images' bits per pixel; null without per-image values.
Json SpreadJson(const Total& t, double q) {
  const std::optional<double> v = t.BppQuantile(q);
  return v ? Json(Rounded(*v, 6)) : Json(nullptr);
}

Json TotalJson(const Total& t) {
  // An image codec's row has neither predictor nor name. The per-image best also has a null
  // predictor but keeps its name, and per_image_best tells the two apart.
  return Json{{"class", t.imageClass},
              {"mode", t.mode},
              {"folder", t.folder ? Json(*t.folder) : Json(nullptr)},
              {"coder", t.coder},
              {"kind", t.kind},
              {"predictor", t.predictor ? Json(*t.predictor) : Json(nullptr)},
              {"name", t.predictor || t.perImageBest ? Json(t.name) : Json(nullptr)},
              {"per_image_best", t.perImageBest},
              {"images", t.images},
              {"bytes", t.bytes},
              {"pixels", t.pixels},
              {"bpp", Rounded(t.BitsPerPixel(), 6)},
              {"bpp_min", SpreadJson(t, 0)},
              {"bpp_q1", SpreadJson(t, 0.25)},
              {"bpp_median", SpreadJson(t, 0.5)},
              {"bpp_q3", SpreadJson(t, 0.75)},
              {"bpp_max", SpreadJson(t, 1)},
              {"encode_s", TimeJson(t.encodeSeconds, t.encodeTimed)},
              {"encode_min_s", TimeJson(t.encodeMinSeconds, t.encodeTimed)},
              {"encode_max_s", TimeJson(t.encodeMaxSeconds, t.encodeTimed)},
              {"encode_cpu_s", TimeJson(t.encodeCpu.median, t.encodeCpu.timed)},
              {"encode_cpu_min_s", TimeJson(t.encodeCpu.least, t.encodeCpu.timed)},
              {"encode_cpu_max_s", TimeJson(t.encodeCpu.most, t.encodeCpu.timed)},
              {"decode_s", TimeJson(t.decodeSeconds, t.decodeTimed)},
              {"decode_min_s", TimeJson(t.decodeMinSeconds, t.decodeTimed)},
              {"decode_max_s", TimeJson(t.decodeMaxSeconds, t.decodeTimed)},
              {"decode_cpu_s", TimeJson(t.decodeCpu.median, t.decodeCpu.timed)},
              {"decode_cpu_min_s", TimeJson(t.decodeCpu.least, t.decodeCpu.timed)},
              {"decode_cpu_max_s", TimeJson(t.decodeCpu.most, t.decodeCpu.timed)},
              {"convert_s", TimeJson(t.convert.median, t.convert.timed)},
              {"convert_cpu_s", TimeJson(t.convertCpu.median, t.convertCpu.timed)},
              {"best", t.best}};
}

Json LoadJson(const std::optional<std::array<double, 3>>& load) {
  if (!load) return Json(nullptr);
  return Json::array({Rounded((*load)[0], 2), Rounded((*load)[1], 2), Rounded((*load)[2], 2)});
}

// Reads what LoadJson wrote. Its null is not an array, so an unknown load comes back as unknown; a
// wrong length or a single entry that is not a number discards the whole triple, so no half-filled
// load gets through.
std::optional<std::array<double, 3>> LoadFrom(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_array() || it->size() != 3) return std::nullopt;
  std::array<double, 3> load{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!(*it)[i].is_number()) return std::nullopt;
    load[i] = (*it)[i].get<double>();
  }
  return load;
}

std::string LoadText(const std::optional<std::array<double, 3>>& load) {
  return load ? Fixed((*load)[0], 2) + " " + Fixed((*load)[1], 2) + " " + Fixed((*load)[2], 2)
              : std::string("unknown");
}

Json RunJson(const RunInfo& run) {
  Json libraries = Json::object();
  // The pairs become an object keyed by library name, so a name listed twice would keep its last
  // version.
  for (const auto& [name, version] : run.libraries) libraries[name] = version;
  Json formulas = Json::array();
  for (const FormulaRowInfo& f : run.formulas) {
    formulas.push_back(Json{{"number", f.number},
                            {"name", f.name},
                            {"formula", f.formula},
                            {"layout", f.interleaved ? "interleaved" : "planar"}});
  }
  Json parts = Json::array();
  // A part is written with its shard, date, machine, load, jobs and arguments alone. ReadJson does
  // not read this array, so a run read back has no parts.
  for (const RunInfo& part : run.parts) {
    parts.push_back(Json{{"shard", part.shard.empty() ? Json(nullptr) : Json(part.shard)},
                         {"date", part.date},
                         {"cpu", part.cpu},
                         {"cpu_mhz", part.cpuMHz > 0 ? Json(part.cpuMHz) : Json(nullptr)},
                         {"cores", part.cores},
                         {"load_before", LoadJson(part.loadBefore)},
                         {"load_after", LoadJson(part.loadAfter)},
                         {"jobs", part.jobs},
                         {"arguments", part.arguments}});
  }
  return Json{{"schema", run.schema},
              {"ravek", run.ravek},
              {"mode", run.mode},
              {"7za", run.archiver.empty() ? Json(nullptr) : Json(run.archiver)},
              {"libraries", libraries},
              {"arguments", run.arguments},
              {"date", run.date},
              {"cores", run.cores},
              {"jobs", run.jobs},
              {"cpu", run.cpu},
              {"cpu_mhz", run.cpuMHz > 0 ? Json(run.cpuMHz) : Json(nullptr)},
              {"load_before", LoadJson(run.loadBefore)},
              {"load_after", LoadJson(run.loadAfter)},
              {"load_warning", LoadWarning(run).empty() ? Json(nullptr) : Json(LoadWarning(run))},
              {"system", run.system},
              {"compiler", run.compiler},
              {"flags", run.flags},
              {"images", run.images},
              {"list_sha256", run.listHash},
              {"shard", run.shard.empty() ? Json(nullptr) : Json(run.shard)},
              {"predictors", run.predictors},
              {"formulas", formulas},
              {"coders", run.coders},
              {"parts", parts}};
}

// A missing key, a negative number, a fraction or a value of another type gives 0, so callers
// cannot tell these from a real 0. For the schema that is enough, since 0 differs from the version
// ReadJson accepts.
unsigned Unsigned(const Json& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_number_unsigned() ? it->get<unsigned>() : 0;
}

// Entries that are not strings are skipped without an error, so the result can be shorter than the
// array.
std::vector<std::string> Strings(const Json& o, const char* key) {
  std::vector<std::string> out;
  const auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string String(const Json& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string ModeText(const std::string& mode) {
  return mode == "pixels" ? "the pixels (samples alone, rows top-down; --measure pixels)"
                          : "the bitmap the window takes (from byte 54 on; --measure bitmap)";
}

void DescribeMachine(RunInfo& run) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The file repeats these lines for each processor. Testing that the field is still unset keeps
    // the first one's values, and also keeps a value the caller had filled in before.
    if (line.rfind("model name", 0) == 0 && run.cpu.empty()) {
      // The value starts after the colon and one blank. On a line that ends at its colon, colon +
      // 2 lies past the end and substr would throw; the min turns that into an empty text.
      run.cpu = line.substr(std::min(colon + 2, line.size()));
    } else if (line.rfind("cpu MHz", 0) == 0 && run.cpuMHz == 0) {
      run.cpuMHz = Rounded(std::strtod(line.c_str() + colon + 1, nullptr), 3);
    }
    // Stops as soon as both are known, which saves reading the blocks of the remaining processors.
    // Where no clock is listed, the loop runs to the end of the file.
    if (!run.cpu.empty() && run.cpuMHz > 0) break;
  }
  // The load is taken at this moment, so this has to be called before the measuring starts, or the
  // run's own work would count as load before it. The load after is left for the caller to set.
  run.loadBefore = ReadLoadAverage();
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      // 12 is the length of PRETTY_NAME= itself. The value is usually quoted, and the quotes are
      // dropped so that the kernel's name can follow it after a comma.
      run.system = line.substr(12);
      if (run.system.size() >= 2 && run.system.front() == '"')
        run.system = run.system.substr(1, run.system.size() - 2);
    }
  }
  utsname host{};
  if (::uname(&host) == 0) {
    run.system += (run.system.empty() ? "" : ", ") + std::string(host.sysname) + " " +
                  host.release + " " + host.machine;
  }
  run.compiler = RAVEK_COMPILER;
  run.flags = RAVEK_CXX_FLAGS;
}

std::optional<std::array<double, 3>> ReadLoadAverage(const std::string& path) {
  std::ifstream file(path);
  std::array<double, 3> load{};
  // Extraction also fails on a file that did not open, so this one test covers a missing file and
  // a malformed one. What follows the third number is not read.
  if (!(file >> load[0] >> load[1] >> load[2])) return std::nullopt;
  for (const double v : load) {
    if (!std::isfinite(v) || v < 0) return std::nullopt;
  }
  return load;
}

bool LoadExceedsCores(double load, unsigned cores) {
  // The comparison is strict: a load of 4.00 on 4 cores is still full use without excess, and 4.01
  // is above it. An unknown core count of 0 is taken as 1.
  return std::isfinite(load) && load > static_cast<double>(std::max(1u, cores));
}

std::string LoadWarning(const RunInfo& run) {
  std::string when;
  // Each pair holds a pointer to an optional, hence the double dereference below, and an unread
  // load is passed over. With 4 cores, 5.2 before and 3.1 after, the text names just "5.20 before
  // the run"; with both above 4 they are joined by "and".
  for (const auto& [load, moment] :
       {std::pair{&run.loadBefore, "before the run"}, std::pair{&run.loadAfter, "after it"}}) {
    if (!*load || !LoadExceedsCores((**load)[0], run.cores)) continue;
    when += (when.empty() ? "" : " and ") + Fixed((**load)[0], 2) + " " + moment;
  }
  if (when.empty()) return {};
  return "the load average was " + when + ", above the machine's " + std::to_string(run.cores) +
         (run.cores == 1 ? " core" : " cores") +
         ": other work shared the processors, so wall-clock times are longer and less steady "
         "than alone; CPU times are the steadier figures";
}

namespace {

// `text` in lines of at most 80 columns, broken at blanks (a word longer than a line stands
// alone), the lines after the first indented by two.
void PrintWrapped(std::ostream& out, const std::string& text) {
  constexpr std::size_t kWidth = 80;
  std::string line;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // The 1 is the blank between the words: a line of 77 takes a word of 2 (77 + 1 + 2 = 80) but
    // not one of 3. Lengths are counted in bytes, so text outside ASCII may break earlier than its
    // width on screen asks for.
    if (!line.empty() && line.size() + 1 + word.size() > kWidth) {
      out << line << '\n';
      line = "  ";
    } else if (!line.empty() && line != "  ") {
      line += ' ';
    }
    line += word;
    // Steps over the blank. After the last word this lies one past the end of the text, which ends
    // the loop.
    at = end + 1;
  }
  if (!line.empty()) out << line << '\n';
}

}  // namespace

void PrintRunHeader(std::ostream& out, const RunInfo& run) {
  PrintWrapped(out, "Machine: " + (run.cpu.empty() ? std::string("unknown processor") : run.cpu) +
                        (run.cpuMHz > 0 ? " at " + Fixed(run.cpuMHz, 0) + " MHz" : std::string()) +
                        ", " + std::to_string(run.cores) + (run.cores == 1 ? " core" : " cores") +
                        "; load average (1, 5, 15 min) " + LoadText(run.loadBefore) + " before, " +
                        LoadText(run.loadAfter) + " after.");
  if (const std::string warning = LoadWarning(run); !warning.empty())
    PrintWrapped(out, "Warning: " + warning + ".");
}

std::string ListHash(const std::vector<std::string>& images) {
  Sha256 hash;
  for (const std::string& image : images) {
    hash.Add(image);
    // The newline closes each path, so that {"ab", "c"} and {"a", "bc"} hash differently. The
    // order counts too: the same images in another order give another hash, so lists must be
    // sorted alike before they are compared.
    hash.Add("\n");
  }
  return hash.Hex();
}

void RankAll(std::vector<Record>& records) {
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < records.size(); ++i)
    groups[{records[i].image, records[i].coder}].push_back(i);
  for (const auto& [key, indices] : groups) {
    std::vector<Record> group;
    for (const std::size_t i : indices) group.push_back(records[i]);
    Rank(group);
    // Each ranked copy returns to the index it came from, so the records keep their order although
    // their groups are scattered among them. This needs Rank to leave the size and order of the
    // group as they were.
    for (std::size_t k = 0; k < indices.size(); ++k) records[indices[k]] = std::move(group[k]);
  }
}

std::vector<Total> Totals(const std::vector<Record>& records, bool byFolder) {
  using Population = PopulationOrder::Population;
  std::vector<std::string> coderOrder;
  std::map<Population, std::map<std::pair<std::string, int>, Total>, PopulationOrder> sums;
  // Per population and coder: each image's smallest figure over the predictors.
  std::map<Population, std::map<std::string, std::map<std::string, const Record*>>, PopulationOrder>
      bestOf;
  for (const auto& r : records) {
    // Noted before the test for a measured record, so a coder whose first record failed still
    // keeps its place in the order.
    if (std::find(coderOrder.begin(), coderOrder.end(), r.coder) == coderOrder.end())
      coderOrder.push_back(r.coder);
    if (!r.Measured()) continue;
    const Population population{r.imageClass.value_or("unknown"),
                                byFolder ? std::optional(r.folder.value_or(".")) : std::nullopt};
    // Records without a predictor share the key -1, which sorts ahead of predictor 0. The entry is
    // created zeroed on first use, and the descriptive fields below are simply set again with each
    // record of the group.
    Total& t = sums[population][{r.coder, r.predictor ? static_cast<int>(*r.predictor) : -1}];
    t.imageClass = population.first;
    t.mode = r.mode;
    t.folder = population.second;
    t.coder = r.coder;
    t.kind = r.kind;
    t.predictor = r.predictor;
    t.name = r.predictor ? Name(*r.predictor) : std::string();
    ++t.images;
    t.bytes += r.bytes.value_or(0);
    t.pixels += r.pixels.value_or(0);
    AddImageBpp(t, r);
    AddTimes(t, r);
    if (r.predictor) {
      // A reference to the map's pointer, null for an image not seen yet, so assigning to it
      // updates the map. The strict comparison keeps the earlier record on a tie. The pointers
      // lead into the caller's records, which stay unchanged throughout.
      const Record*& best = bestOf[population][r.coder][r.image];
      if (best == nullptr || *r.bytes < *best->bytes) best = &r;
    }
  }
  std::vector<Total> totals;
  for (const auto& [population, group] : sums) {
    for (const auto& coder : coderOrder) {
      std::vector<Total> rows;
      for (const auto& [key, t] : group) {
        if (key.first == coder) rows.push_back(t);
      }
      if (rows.empty()) continue;
      // Only totals over the same images compare: the best is chosen among the fullest.
      int most = 0;
      for (const auto& t : rows) most = std::max(most, t.images);
      Total* best = nullptr;
      for (auto& t : rows) {
        // If one predictor has 900 bytes over 3 images and another 500 over 2, the first is
        // chosen, as the second's smaller sum merely lacks an image. On equal bytes the lower
        // predictor number wins, because rows are in ascending order.
        if (t.predictor && t.images == most && (best == nullptr || t.bytes < best->bytes))
          best = &t;
      }
      // The mark must be set while best still points into rows, before the rows are copied into
      // the totals.
      if (best != nullptr) best->best = true;
      for (Total& t : rows) std::sort(t.imageBpp.begin(), t.imageBpp.end());
      totals.insert(totals.end(), rows.begin(), rows.end());
      const auto perImage = bestOf[population].find(coder);
      // Coders without predictors entered nothing in bestOf, so they get no per-image best.
      if (perImage == bestOf[population].end()) continue;
      // Starts from a copy to take over class, mode, folder, coder and kind. All that was summed
      // in the copied row must then be cleared, so a new summed field in Total needs a reset here
      // as well, or the first predictor's sum would be counted in.
      Total oracle = rows.front();
      oracle.predictor.reset();
      oracle.name = "best per image";
      oracle.perImageBest = true;
      oracle.best = false;
      oracle.images = 0;
      oracle.bytes = oracle.pixels = 0;
      oracle.encodeSeconds = oracle.decodeSeconds = 0;
      oracle.encodeTimed = oracle.decodeTimed = 0;
      oracle.encodeMinSeconds = oracle.encodeMaxSeconds = 0;
      oracle.decodeMinSeconds = oracle.decodeMaxSeconds = 0;
      oracle.encodeCpu = oracle.decodeCpu = oracle.convert = oracle.convertCpu = {};
      oracle.imageBpp.clear();
      // Each image adds the record of its own winner. If one image takes 100 bytes with p0 and 90
      // with p1, and another 50 and 70, the predictors total 150 and 160 but this row 140. Its
      // times are those of the winning records, not the cost of trying all predictors.
      for (const auto& [image, r] : perImage->second) {
        ++oracle.images;
        oracle.bytes += *r->bytes;
        oracle.pixels += r->pixels.value_or(0);
        AddImageBpp(oracle, *r);
        AddTimes(oracle, *r);
      }
      std::sort(oracle.imageBpp.begin(), oracle.imageBpp.end());
      totals.push_back(oracle);
    }
  }
  return totals;
}

void WriteCsv(std::ostream& out, const std::vector<Record>& records) {
  out << CsvHeader();
  for (const auto& r : records) out << CsvRow(r);
}

void WriteJson(std::ostream& out, const RunInfo& run, const std::vector<Record>& records,
               const std::vector<Total>& totals) {
  // One record or total a line: large runs stay readable and diffable.
  out << "{\n  \"run\": " << JsonText(RunJson(run)) << ",\n  \"records\": [";
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The comma goes before each entry but the first, so the last one has none after it and an
    // empty list still gives valid JSON.
    out << (i ? ",\n    " : "\n    ") << JsonText(RecordJson(records[i]));
  }
  out << "\n  ],\n  \"totals\": [";
  for (std::size_t i = 0; i < totals.size(); ++i) {
    out << (i ? ",\n    " : "\n    ") << JsonText(TotalJson(totals[i]));
  }
  out << "\n  ]\n}\n";
}

std::vector<FormulaRowInfo> FormulaRowsOf(const std::vector<unsigned>& predictors) {
  std::vector<FormulaRowInfo> rows;
  for (const unsigned p : predictors) {
    const Predictor* row = PredictorByNumber(p);
    // Numbers the catalogue does not know and predictors that are not formulas are passed over.
    // The text reported as the formula is the row's description.
    if (row == nullptr || row->formula == nullptr) continue;
    rows.push_back({row->number, std::string(row->name), std::string(row->description),
                    row->layout == Layout::Interleaved});
  }
  return rows;
}

std::string ReadJson(const std::string& text, RunInfo& run, std::vector<Record>& records) {
  Json doc;
  if (std::string problem = ParseJson(text, doc); !problem.empty()) return problem;
  if (!doc.is_object()) return "not a JSON document";
  const auto recordsAt = doc.find("records");
  const auto runAt = doc.find("run");
  if (recordsAt == doc.end() || !recordsAt->is_array()) return "no records";
  if (runAt == doc.end() || !runAt->is_object()) return "no run";
  const Json& r = *runAt;
  // The run is cleared but records is not: the document's records are added to what the caller
  // passed in. After an error both may be partly filled, so they should be used only when the
  // returned text is empty.
  run = {};
  run.schema = static_cast<int>(Unsigned(r, "schema"));
  // Checked before the other fields are read, since under another schema the same names could mean
  // something else.
  if (run.schema != kSchemaVersion)
    return "made with schema " + std::to_string(run.schema) + ", not " +
           std::to_string(kSchemaVersion) + " (by another version of ravek-batch)";
  run.ravek = String(r, "ravek");
  // Runs from before the pixels mode measured the bitmap.
  run.mode = r.contains("mode") ? String(r, "mode") : std::string("bitmap");
  if (run.mode != "bitmap" && run.mode != "pixels") return "\"mode\" is not bitmap or pixels";
  run.archiver = String(r, "7za");
  run.date = String(r, "date");
  run.shard = String(r, "shard");
  run.listHash = String(r, "list_sha256");
  run.cpu = String(r, "cpu");
  if (const auto it = r.find("cpu_mhz"); it != r.end() && it->is_number())
    run.cpuMHz = it->get<double>();
  run.loadBefore = LoadFrom(r, "load_before");
  run.loadAfter = LoadFrom(r, "load_after");
  run.system = String(r, "system");
  run.compiler = String(r, "compiler");
  run.flags = String(r, "flags");
  run.cores = Unsigned(r, "cores");
  run.jobs = Unsigned(r, "jobs");
  if (const auto it = r.find("images"); it != r.end() && it->is_number_unsigned())
    run.images = it->get<std::size_t>();
  if (const auto it = r.find("libraries"); it != r.end() && it->is_object()) {
    for (const auto& [name, version] : it->items()) {
      if (version.is_string()) run.libraries.emplace_back(name, version.get<std::string>());
    }
  }
  run.arguments = Strings(r, "arguments");
  run.coders = Strings(r, "coders");
  if (const auto it = r.find("predictors"); it != r.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_number_unsigned()) run.predictors.push_back(v.get<unsigned>());
    }
  }
  // The formula rows: this run's catalogue gets each (name, formula, layout) once, and the
  // document's numbers become those rows' numbers here.
  if (const auto it = r.find("formulas"); it != r.end() && it->is_array()) {
    std::map<unsigned, unsigned> renumbered;
    for (const auto& f : *it) {
      if (!f.is_object() || !f.contains("number") || !f["number"].is_number_unsigned() ||
          !f.contains("name") || !f["name"].is_string() || !f.contains("formula") ||
          !f["formula"].is_string())
        return "\"formulas\" holds a row without its number, name and formula";
      // A row without a layout, or with any other value for it, counts as planar.
      const bool interleaved = f.contains("layout") && f["layout"] == "interleaved";
      // Adopting a row may throw, and the exception becomes a returned text here, so callers have
      // one way of learning what is wrong.
      try {
        const Predictor& row =
            AdoptFormulaRow(f["name"].get<std::string>(), f["formula"].get<std::string>(),
                            interleaved ? Layout::Interleaved : Layout::Planar);
        renumbered[f["number"].get<unsigned>()] = row.number;
        run.formulas.push_back(
            {row.number, std::string(row.name), std::string(row.description), interleaved});
      } catch (const std::exception& e) {
        return "the formula row " + f["name"].get<std::string>() + ": " + e.what();
      }
    }
    // Each number is looked up once in the finished map. With 10 to 11 and 11 to 12, a 10 becomes
    // 11 and stays so, where replacing row by row could carry it on to 12. Numbers without a
    // formula row keep their value.
    for (unsigned& p : run.predictors) {
      if (const auto to = renumbered.find(p); to != renumbered.end()) p = to->second;
    }
  }
  std::size_t n = 0;
  for (const auto& value : *recordsAt) {
    ++n;
    Record record;
    if (std::string problem = RecordFrom(value, record); !problem.empty())
      return "record " + std::to_string(n) + ": " + problem;
    records.push_back(std::move(record));
  }
  return {};
}

std::vector<std::string> ImagesOf(const std::vector<Record>& records, bool unlisted) {
  std::map<std::string, bool> listed;  // by name: whether the list may hold it
  for (const Record& r : records) {
    // The emplace leaves an existing entry alone and returns it, so the flag gathers over all
    // records of the image, and one record that speaks for it is enough. The map also gives the
    // sorted order and the uniqueness that ListHash comparisons rely on.
    bool& mayHold = listed.emplace(r.image, false).first->second;
    mayHold = mayHold || r.status != Status::Failed || r.hash || IsImageName(r.image);
  }
  std::vector<std::string> images;
  for (const auto& [image, mayHold] : listed) {
    if (unlisted || mayHold) images.push_back(image);
  }
  return images;
}

bool IsListOf(const std::vector<std::string>& images, const RunInfo& run) {
  return images.size() == run.images && ListHash(images) == run.listHash;
}

// Checks in stages: the run's coders, then each record alone and against earlier ones of its
// image, then completeness, then the images themselves. It stops at the first problem, and later
// stages build on what earlier ones established.
std::string CheckRun(const RunInfo& run, const std::vector<Record>& records) {
  std::map<std::string, const coders::Coder*> rows;
  for (const std::string& name : run.coders) {
    const coders::Coder* row = coders::CoderByName(name);
    if (row == nullptr) return "names a coder that is not in the catalogue: " + name;
    rows[name] = row;
  }
  const std::map<std::string, std::string> libraries(run.libraries.begin(), run.libraries.end());
  // The version a record of the coder carries: 7za's, or its library's ("zstd:3" is zstd's).
  const auto versionOf = [&](const std::string& name, const coders::Coder& row) {
    if (row.kind == coders::CoderKind::Archive) return run.archiver;
    // The full name is tried first, then the part before the colon. If neither is listed the
    // version is empty, and a record matches only if its own is empty too.
    auto it = libraries.find(name);
    if (it == libraries.end()) it = libraries.find(name.substr(0, name.find(':')));
    return it == libraries.end() ? std::string() : it->second;
  };
  // The coder and predictor pairs each image must have. An image codec has one slot without a
  // predictor, other coders one per predictor: two such coders, three predictors and one image
  // codec make 7.
  std::set<Slot> slots;
  for (const auto& name : run.coders) {
    if (rows[name]->kind == coders::CoderKind::Image) {
      slots.insert({name, std::nullopt});
    } else {
      for (const unsigned p : run.predictors) slots.insert({name, p});
    }
  }
  std::map<std::string, std::pair<Record, std::set<Slot>>> images;
  for (const Record& r : records) {
    if (r.ravek != run.ravek)
      return "holds a record made by ravek " + r.ravek + ", not " + run.ravek + " as its run";
    if (r.mode != run.mode) return "holds a record measured in another mode than its run";
    const Slot slot{r.coder, r.predictor};
    if (!slots.contains(slot))
      return "holds a record of a coder or predictor its run did not measure";
    // Has to follow the slot test: it proves that the coder is one of the run's, so its row exists
    // and is not null.
    if (const std::string want = versionOf(r.coder, *rows[r.coder]); r.version != want)
      return "holds a record of " + r.coder + " " + r.version + ", where its run used " + want;
    auto& [known, seen] = images[r.image];
    if (!seen.insert(slot).second)
      return "holds the record of " + r.image + ", " + r.coder + ", " + PredictorText(r.predictor) +
             " twice";
    // What one record knows of the image, every other that knows it too says alike (a failed
    // record may know nothing: its worker ended before it read the image).
    const auto agree = [](auto& have, const auto& told) {
      // The first record that knows a value sets it for the image, and later ones are compared
      // with that. A record without the value passes and leaves what is known unchanged.
      if (!have) have = told;
      return !told || *have == *told;
    };
    if (!agree(known.hash, r.hash) || !agree(known.width, r.width) ||
        !agree(known.height, r.height) || !agree(known.pixels, r.pixels) ||
        !agree(known.imageClass, r.imageClass))
      return "gives " + r.image + " another hash, size or class in one record than in another";
  }
  for (const auto& [image, held] : images) {
    // Foreign and repeated slots were refused above, so finding none missing here means each image
    // has exactly one record per slot.
    for (const Slot& slot : slots) {
      if (!held.second.contains(slot))
        return "lacks the record of " + image + ", " + slot.first + ", " +
               PredictorText(slot.second);
    }
  }
  // A path that could not be read as a folder has records but is not in the run's list. The images
  // are therefore taken both with and without such paths, and a match of either is accepted.
  const std::vector<std::string> named = ImagesOf(records), listed = ImagesOf(records, false);
  if (run.shard.empty()) {
    if (!IsListOf(named, run) && !IsListOf(listed, run))
      return "its records name other images than the list it was cut from (" +
             std::to_string(named.size()) + " for " + std::to_string(run.images) + ")";
    return {};
  }
  unsigned k = 0, n = 0;
  // With k at least 1, the test k > n also refuses n = 0, which would divide by zero below.
  if (std::sscanf(run.shard.c_str(), "%u/%u", &k, &n) != 2 || k == 0 || k > n)
    return "is not a shard (" + run.shard + ")";
  // The shard's share is the difference of two rounded-down bounds, so the shares differ by at
  // most one and add up to the whole. For 10 images in 4 shards the bounds 0, 2, 5, 7 and 10 give
  // 2, 3, 2 and 3.
  const std::size_t holds = run.images * k / n - run.images * (k - 1) / n;
  // A shard is checked by its count alone, because the run's hash covers the whole list and cannot
  // be compared with a part of it.
  if (named.size() != holds && listed.size() != holds)
    return "its records name " + std::to_string(named.size()) + " images, where shard " +
           run.shard + " of " + std::to_string(run.images) + " holds " + std::to_string(holds);
  return {};
}

}  // namespace ravek::batch
