// SPDX-License-Identifier: MIT
// Times that mean something on a shared machine: CPU time beside wall time for every step, the
// repetitions' spread, the predictors' conversion, totals with their least and most, the
// charts on CPU time, and the machine's load with its warning. No test depends on speed.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "batch/measure.hpp"
#include "batch/plot.hpp"
#include "batch/report.hpp"
#include "coders/coder_table.hpp"
#include "platform/stopwatch.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::batch {
namespace {

// Spins until the calling thread has used `seconds` of CPU: a fixed amount of work, however
// busy the machine is.
void Spin(double seconds) {
  // Each thread reads its own CPU clock here, so helpers running at once each do their full share,
  // and time spent waiting for a core does not count towards the target.
  const double until = platform::ThreadCpuSeconds() + seconds;
  // volatile keeps the compiler from dropping the additions, whose result nobody uses.
  volatile double sink = 0;
  while (platform::ThreadCpuSeconds() < until) sink = sink + 1;
}

// Clocks read at slightly different moments: a little slack.
constexpr double kSlack = 0.005;

TEST(Timings, CpuTimeCountsTheStepsThreadsAndNoMoreThanTheirWallTime) {
  struct Case {
    const char* name;
    int helpers;  // threads working for the step while it waits
  } cases[] = {{"calling thread alone", 0}, {"one helper", 1}, {"two helpers", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock has to start before the first Spin and before the helpers exist, since the lower
    // bounds below count all of their work.
    const platform::Stopwatch clock;
    Spin(0.02);
    std::vector<std::thread> helpers;
    for (int i = 0; i < c.helpers; ++i) helpers.emplace_back([] { Spin(0.02); });
    // Joining first means every helper has finished its 0.02 s before Elapsed is read; an earlier
    // reading could miss part of it and fail the lower bounds.
    for (auto& t : helpers) t.join();
    const platform::StepTime t = clock.Elapsed();
    // With two helpers three threads spin 0.02 s each, so at least 0.06 - 0.005 = 0.055 s of CPU
    // time must show. Only lower bounds are fixed numbers, which a slow machine cannot break.
    EXPECT_GE(t.cpu, 0.02 * (1 + c.helpers) - kSlack);
    // N threads can use at most N seconds of CPU in one second of wall time, so the upper bound
    // scales with the thread count instead of assuming that they ran in parallel.
    EXPECT_LE(t.cpu, t.wall * (1 + c.helpers) + kSlack);
    EXPECT_GE(t.helpers, 0.02 * c.helpers - kSlack);
    EXPECT_LE(t.helpers, t.cpu);
  }
}

TEST(Timings, SummaryOfRepetitions) {
  // The spread is (most - least) / median: 3, 1, 2 gives (3 - 1) / 2 = 1. An even count takes the
  // mean of the middle two: 1, 1, 2, 4 has the median 1.5 and the spread (4 - 1) / 1.5 = 2. No
  // values at all give zeros.
  struct Case {
    std::vector<double> values;
    double median, least, most, spread;
  } cases[] = {
      {{}, 0, 0, 0, 0},        {{2}, 2, 2, 2, 0},
      {{3, 1, 2}, 2, 1, 3, 1}, {{1, 1, 4, 2}, 1.5, 1, 4, 2},
      {{0, 0}, 0, 0, 0, 0},  // no spread over a median of 0
  };
  for (const Case& c : cases) {
    const platform::TimeSummary s = platform::Summarise(c.values);
    EXPECT_DOUBLE_EQ(s.median, c.median);
    EXPECT_DOUBLE_EQ(s.least, c.least);
    EXPECT_DOUBLE_EQ(s.most, c.most);
    EXPECT_DOUBLE_EQ(s.spread, c.spread);
  }
}

// Keeps the finished records in the order they are reported, and turns a reported problem into a
// test failure. ADD_FAILURE does not stop the measurement, so later records are still collected.
class Collect : public Observer {
 public:
  std::vector<Record> records;
  void Step(const Slot&) override {}
  void Done(const Record& r) override { records.push_back(r); }
  void Problem(const std::string& text) override { ADD_FAILURE() << text; }
};

// A picture of more than zstd's smallest job (512 KiB), so that zstd compresses in its worker
// thread; two predictors, a stream coder, 7za and a codec, each three times.
std::vector<Record> MeasuredRecords() {
  // The directory holds both the picture and the measurement's temporary files, so it must outlive
  // the MeasureImage call; the records are returned by value and do not need it.
  test::TempDir dir;
  const std::string image = dir / "pattern.bmp";
  // 512 x 400 pixels of 3 bytes are 614400 bytes, above the 524288 of 512 KiB. A smaller picture
  // would leave the worker thread's CPU time untested.
  test::WriteBytes(image, test::PatternBitmap24(512, 400));
  Options options;
  options.predictors = {0, 1};
  options.coders = {coders::CoderByName("zstd"), coders::CoderByName("7z")};
  options.codecs = {coders::CoderByName("png")};
  options.tempRoot = dir.path().string();
  options.archiverVersion = "test";
  options.repeats = 3;
  Collect collect;
  ImageTask task;
  task.path = image;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns one.
  EXPECT_TRUE(MeasureImage(task, options, collect));
  return collect.records;
}

TEST(Timings, RecordsCarryCpuTimeSpreadAndTheConversion) {
  const std::vector<Record> records = MeasuredRecords();
  // Two predictors with two coders each make four records, and the codec, which takes no
  // predictor, adds the fifth.
  ASSERT_EQ(records.size(), 5u);
  for (const Record& r : records) {
    SCOPED_TRACE(r.coder + (r.predictor ? " p" + std::to_string(*r.predictor) : ""));
    ASSERT_TRUE(r.Measured()) << r.reason.value_or("");
    ASSERT_EQ(r.repeats, 3);
    for (const auto& [least, median, most, spread] :
         {std::tuple{r.encodeMinSeconds, r.encodeSeconds, r.encodeMaxSeconds, r.encodeSpread},
          std::tuple{r.encodeCpuMinSeconds, r.encodeCpuSeconds, r.encodeCpuMaxSeconds,
                     r.encodeCpuSpread},
          std::tuple{r.decodeMinSeconds, r.decodeSeconds, r.decodeMaxSeconds, r.decodeSpread},
          std::tuple{r.decodeCpuMinSeconds, r.decodeCpuSeconds, r.decodeCpuMaxSeconds,
                     r.decodeCpuSpread}}) {
      // All four figures are optional, so their presence is asserted before the lines below
      // dereference them.
      ASSERT_TRUE(least && median && most && spread);
      EXPECT_LE(*least, *median);
      EXPECT_LE(*median, *most);
      EXPECT_NEAR(*spread, *median > 0 ? (*most - *least) / *median : 0, 1e-9);
    }
    EXPECT_GT(*r.encodeCpuSeconds, 0);
    // zstd works in its caller and one worker, 7za in as many threads as it likes, png in one.
    // The medians of CPU and wall time may come from different repetitions: the CPU time's
    // median stays within the longest repetition's wall time over the threads.
    const double threads = r.coder == "png" ? 1 : std::max(2u, std::thread::hardware_concurrency());
    // hardware_concurrency may return 0 when the count is unknown; the floor of 2 still leaves
    // room for zstd's caller and worker.
    EXPECT_LE(*r.encodeCpuSeconds, *r.encodeMaxSeconds * threads + kSlack);
    EXPECT_LE(*r.decodeCpuSeconds, *r.decodeMaxSeconds * threads + kSlack);
    // The predictors' records carry their conversion, the codec's none.
    EXPECT_EQ(r.convertSeconds.has_value(), r.predictor.has_value());
    EXPECT_EQ(r.convertCpuSeconds.has_value(), r.predictor.has_value());
    // No thread factor here, unlike the bounds above: the conversion is expected to work in one
    // thread, so its CPU time cannot pass its wall time by more than the slack.
    if (r.convertSeconds) {
      EXPECT_LE(*r.convertCpuSeconds, *r.convertSeconds + kSlack);
    }
  }
  // The same conversion on each record of a predictor.
  const auto ofPredictor = [&](unsigned p) {
    std::vector<double> times;
    // An empty optional never equals p, so the codec's record is left out without a separate
    // check.
    for (const Record& r : records)
      if (r.predictor == p) {
        times.push_back(*r.convertSeconds);
      }
    return times;
  };
  for (unsigned p : {0u, 1u}) {
    const auto times = ofPredictor(p);
    ASSERT_EQ(times.size(), 2u);
    // Exact equality on purpose: both coders' records must hold one and the same timing, as two
    // separate timings would hardly ever agree to the last bit.
    EXPECT_EQ(times[0], times[1]);
  }
}

// A record of a measured image, as the JSON holds it.
Json SampleRecord() {
  Record r;
  r.image = "a.bmp";
  r.hash = std::string(64, 'a');
  r.width = r.height = 2;
  r.pixels = 4;
  r.imageClass = "24-bit";
  r.coder = "zstd";
  r.kind = coders::KindName(coders::CoderKind::Stream);
  r.settings = coders::CoderByName("zstd")->settings;
  r.predictor = 0;
  // 10 bytes are 80 bits, which over 4 pixels give the 20 bits a pixel set below; the two figures
  // have to be changed together.
  r.bytes = 10;
  r.bitsPerPixel = 20;
  r.repeats = 3;
  // Least, median and most differ so that a sum over the wrong field shows up in the totals. The
  // decode times, the spreads and the conversion stay unset, and later tests rely on that.
  r.encodeSeconds = 0.2;
  r.encodeMinSeconds = 0.1;
  r.encodeMaxSeconds = 0.3;
  r.encodeCpuSeconds = 0.2;
  r.encodeCpuMinSeconds = 0.2;
  r.encodeCpuMaxSeconds = 0.25;
  return RecordJson(r);
}

TEST(Timings, RecordsReadBackWithOrWithoutTheNewFieldsAndInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> drop;                    // fields an older record lacks
    std::vector<std::pair<std::string, double>> set;  // figures changed
    bool ok;
  } cases[] = {
      {"as written", {}, {}, true},
      {"older record",
       {"convert_s", "convert_cpu_s", "encode_spread", "encode_cpu_min_s", "encode_cpu_max_s",
        "encode_cpu_spread", "decode_spread", "decode_cpu_min_s", "decode_cpu_max_s",
        "decode_cpu_spread"},
       {},
       true},
      {"least above the median", {}, {{"encode_min_s", 0.25}}, false},
      {"CPU most below the median", {}, {{"encode_cpu_max_s", 0.1}}, false},
  };
  // RecordFrom returns an empty string for a record it accepts and the problem's text otherwise.
  // The two bad cases break the order least <= median <= most: a least of 0.25 over the median
  // 0.2, and a CPU most of 0.1 under the median 0.2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json object = SampleRecord();
    for (const auto& key : c.drop) object.erase(key);
    for (const auto& [key, value] : c.set) object[key] = value;
    Record back;
    const std::string problem = RecordFrom(object, back);
    EXPECT_EQ(problem.empty(), c.ok) << problem;
  }
}

TEST(Timings, TotalsSumTheLeastAndTheMostBesideTheMedians) {
  Json a = SampleRecord(), b = SampleRecord();
  // A different name and hash make this a second image. Only this record gets a conversion, which
  // shows how a total treats records that lack one.
  b["image"] = "b.bmp";
  b["hash"] = std::string(64, 'b');
  b["convert_s"] = 0.01;
  b["convert_cpu_s"] = 0.008;
  std::vector<Record> records(2);
  ASSERT_EQ(RecordFrom(a, records[0]), "");
  ASSERT_EQ(RecordFrom(b, records[1]), "");
  const std::vector<Total> totals = Totals(records);
  ASSERT_FALSE(totals.empty());
  const Total& t = totals.front();
  // Each figure is summed over the two images: medians 0.2 + 0.2, least 0.1 + 0.1, most 0.3 + 0.3,
  // and for the CPU's most 0.25 + 0.25 = 0.5.
  EXPECT_NEAR(t.encodeSeconds, 0.4, 1e-9);
  EXPECT_NEAR(t.encodeMinSeconds, 0.2, 1e-9);
  EXPECT_NEAR(t.encodeMaxSeconds, 0.6, 1e-9);
  EXPECT_NEAR(t.encodeCpu.median, 0.4, 1e-9);
  EXPECT_NEAR(t.encodeCpu.least, 0.4, 1e-9);
  EXPECT_NEAR(t.encodeCpu.most, 0.5, 1e-9);
  // Record a has no conversion, so it is not counted and adds nothing: one timed, and the CPU sum
  // is b's 0.008 alone.
  EXPECT_EQ(t.convert.timed, 1);
  EXPECT_NEAR(t.convertCpu.median, 0.008, 1e-9);

  std::ostringstream json;
  WriteJson(json, RunInfo{}, records, totals);
  Json doc;
  ASSERT_EQ(ParseJson(json.str(), doc), "");
  const Json& total = doc["totals"][0];
  for (const char* key : {"encode_min_s", "encode_max_s", "encode_cpu_s", "encode_cpu_min_s",
                          "encode_cpu_max_s", "decode_cpu_s", "convert_s", "convert_cpu_s"})
    EXPECT_TRUE(total.contains(key)) << key;
  EXPECT_LE(total["encode_min_s"].get<double>(), total["encode_s"].get<double>());
  EXPECT_LE(total["encode_s"].get<double>(), total["encode_max_s"].get<double>());
  // A sum over no timings is written as null, so that it cannot be taken for a measured time of 0.
  EXPECT_TRUE(total["decode_s"].is_null());  // nothing decoded was timed
}

TEST(Timings, LoadAverageFromAStandInFile) {
  test::TempDir dir;
  struct Case {
    const char* text;  // nullptr: no file
    std::optional<std::array<double, 3>> load;
  } cases[] = {
      {"5.25 4.00 3.50 2/300 1234\n", std::array{5.25, 4.0, 3.5}},
      {"0.00 0.01 0.05 1/90 7", std::array{0.0, 0.01, 0.05}},
      {"", std::nullopt},
      {"1.0 2.0", std::nullopt},
      {"high load", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "no file");
    const std::string path = dir / "loadavg";
    // All cases share one path; without the removal the last case would read the text left by the
    // one before it.
    std::filesystem::remove(path);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read. An empty text still creates an empty file, a different case from no
    // file.
    if (c.text) std::ofstream(path) << c.text;
    EXPECT_EQ(ReadLoadAverage(path), c.load);
  }
}

TEST(Timings, LoadAboveTheCoresWarns) {
  // A load equal to the cores does not exceed them. With 0 cores the limit behaves as one core's:
  // 0.9 passes and 1.5 exceeds. A load that is not a number never exceeds.
  struct Case {
    double load;
    unsigned cores;
    bool exceeds;
  } decisions[] = {{1.99, 2, false}, {2.0, 2, false}, {2.01, 2, true}, {0.9, 0, false},
                   {1.5, 0, true},   {NAN, 2, false}, {64, 64, false}, {65, 64, true}};
  for (const Case& c : decisions)
    EXPECT_EQ(LoadExceedsCores(c.load, c.cores), c.exceeds) << c.load << " on " << c.cores;

  test::TempDir dir;
  std::ofstream(dir / "busy") << "5.00 4.00 3.00 9/300 1234\n";
  std::ofstream(dir / "idle") << "0.50 0.40 0.30 1/300 1234\n";
  struct Run {
    const char *before, *after;
    bool warns;
    const char* says;
  } runs[] = {{"idle", "idle", false, ""},
              {"busy", "idle", true, "5.00 before the run"},
              {"idle", "busy", true, "5.00 after it"},
              {"missing", "missing", false, ""}};
  for (const Run& r : runs) {
    SCOPED_TRACE(std::string(r.before) + " then " + r.after);
    RunInfo run;
    // Two cores put the busy file's 5.00 above the limit and the idle file's 0.50 below it.
    run.cores = 2;
    run.cpu = "a processor";
    run.cpuMHz = 2100;
    run.loadBefore = ReadLoadAverage(dir / r.before);
    run.loadAfter = ReadLoadAverage(dir / r.after);
    const std::string warning = LoadWarning(run);
    EXPECT_EQ(!warning.empty(), r.warns);
    // Searching for an empty string succeeds at position 0, so the runs without a warning pass
    // here and are really tested by the line above.
    EXPECT_NE(warning.find(r.says), std::string::npos) << warning;
    std::ostringstream header;
    PrintRunHeader(header, run);
    EXPECT_NE(header.str().find("2100 MHz"), std::string::npos) << header.str();
    EXPECT_EQ(header.str().find("Warning:") != std::string::npos, r.warns) << header.str();
    // The JSON's run says the same, and reads back.
    std::ostringstream json;
    WriteJson(json, run, {}, {});
    Json doc;
    ASSERT_EQ(ParseJson(json.str(), doc), "");
    const Json& meta = doc["run"];
    for (const char* key : {"cpu_mhz", "load_before", "load_after", "load_warning"})
      EXPECT_TRUE(meta.contains(key)) << key;
    // The key is present in every run, as checked above, but holds a string only when there is a
    // warning.
    EXPECT_EQ(meta["load_warning"].is_string(), r.warns);
    RunInfo back;
    std::vector<Record> none;
    ASSERT_EQ(ReadJson(json.str(), back, none), "");
    // Both sides are optional: for the missing files this checks that an absent load reads back as
    // absent and not as zeros.
    EXPECT_EQ(back.loadBefore, run.loadBefore);
    EXPECT_EQ(back.loadAfter, run.loadAfter);
    EXPECT_EQ(back.cpuMHz, run.cpuMHz);
  }
}

// Two predictors and a codec: CPU times, a conversion on the predictors.
std::vector<Total> TimedTotals(bool cpu) {
  std::vector<Total> totals;
  // Gives encode times of 2, 3, 4 s and decode times of 1, 2, 3 s; the CPU times, when kept, are
  // 0.5, 1.5, 2.5 and 0.25, 1.25, 2.25. Sizes fall as times rise, so no point beats another on
  // both.
  for (int i = 0; i < 3; ++i) {
    Total t;
    t.imageClass = "24-bit";
    t.coder = i < 2 ? "zstd" : "png";
    t.kind = i < 2 ? "stream" : "image codec";
    if (i < 2) t.predictor = static_cast<unsigned>(i);
    t.name = i < 2 ? "p" + std::to_string(i) : "";
    t.images = 1;
    t.bytes = 1000 - 100 * i;
    t.pixels = 1000;
    t.best = i == 1;
    t.encodeSeconds = 2.0 + i;
    t.decodeSeconds = 1.0 + i;
    t.encodeTimed = t.decodeTimed = 1;
    if (cpu) {
      t.encodeCpu = {0.5 + i, 0.5 + i, 0.5 + i, 1};
      t.decodeCpu = {0.25 + i, 0.25 + i, 0.25 + i, 1};
    }
    // The conversion's CPU time is set even when `cpu` is false, so a chart that falls back to
    // wall time must also pick the wall conversion, 0.2 and not 0.125.
    if (i < 2) {
      t.convert = {0.2, 0.2, 0.2, 1};
      t.convertCpu = {0.125, 0.125, 0.125, 1};
    }
    totals.push_back(t);
  }
  return totals;
}

// The data-seconds of the points of one chart, in document order.
std::vector<double> Seconds(const std::string& svg, const std::string& chart) {
  std::vector<double> seconds;
  // If the chart is missing, every search from here yields npos, the loop does not run and the
  // result is empty, which the callers' size check catches.
  const std::size_t begin = svg.find("data-chart=\"" + chart + "\"");
  // The chart ends at the first closing group tag, so this works only while no nested group closes
  // before the last point.
  const std::size_t end = svg.find("</g>", begin);
  for (std::size_t at = svg.find("class=\"point\"", begin); at < end;
       at = svg.find("class=\"point\"", at + 1)) {
    // 14 is the length of data-seconds=" with its opening quote; the number runs from there to the
    // next quote.
    const std::size_t value = svg.find("data-seconds=\"", at) + 14;
    seconds.push_back(std::stod(svg.substr(value, svg.find('"', value) - value)));
  }
  return seconds;
}

TEST(Timings, ChartsOnCpuTimeWithTheConversionAndADecodeChart) {
  struct Case {
    const char* name;
    bool cpuKept;
    ChartClock clock;
    const char* axis;
    std::vector<double> encode, decode;  // p0, p1, the codec
  } cases[] = {
      {"CPU by default",
       true,
       ChartClock::Cpu,
       "encode CPU time (s)",
       {0.625, 1.625, 2.5},
       {0.25, 1.25, 2.25}},
      {"wall where asked",
       true,
       ChartClock::Wall,
       "encode wall-clock time (s)",
       {2.2, 3.2, 4},
       {1, 2, 3}},
      {"wall where no CPU time was kept",
       false,
       ChartClock::Cpu,
       "encode wall-clock time (s)",
       {2.2, 3.2, 4},
       {1, 2, 3}},
  };
  // The expected encode times include the conversion for the predictors only: 0.5 + 0.125 = 0.625
  // on CPU time, 2.0 + 0.2 = 2.2 on wall time, and the codec's 2.5 or 4 unchanged. Decode times
  // never include it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    WriteSvg(out, TimedTotals(c.cpuKept), c.clock);
    const std::string svg = out.str();
    EXPECT_NE(svg.find(c.axis), std::string::npos);
    EXPECT_NE(svg.find("conversion's time added"), std::string::npos);
    const auto encode = Seconds(svg, "size-against-time");
    const auto decode = Seconds(svg, "size-against-decode-time");
    // The sizes are asserted before the loop indexes the vectors, as a missing point would
    // otherwise be read out of bounds.
    ASSERT_EQ(encode.size(), 3u);
    ASSERT_EQ(decode.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(encode[i], c.encode[i], 1e-6);
      EXPECT_NEAR(decode[i], c.decode[i], 1e-6);
    }
    // Each time chart has its own front.
    for (const char* chart : {"size-against-time", "size-against-decode-time"}) {
      const std::size_t begin = svg.find(std::string("data-chart=\"") + chart + "\"");
      // A chart without a front finds either a later chart's, past its own closing tag, or npos;
      // both fail the comparison below.
      const std::size_t front = svg.find("class=\"front\"", begin);
      EXPECT_LT(front, svg.find("</g>", begin)) << chart;
    }
  }
}

}  // namespace
}  // namespace ravek::batch
