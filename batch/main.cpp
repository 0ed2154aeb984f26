// ravek-batch: the window's measurement over a whole corpus, with exact sizes and totals.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batch/measure.hpp"
#include "batch/report.hpp"

namespace {

using namespace ravek::batch;

const char kUsage[] =
    "usage: ravek-batch [options] PATH...\n"
    "  PATH            a bitmap, or a folder searched recursively for *.bmp\n"
    "  -p LIST         predictors, e.g. 0,5,18 (default: 0 to 19)\n"
    "  -f LIST         formats: 7z, zip or 7z,zip (default: 7z)\n"
    "  -j N            images measured in parallel (default: the number of cores)\n"
    "  --csv FILE      one row per image, predictor and format\n"
    "  --json FILE     the same rows and the totals as JSON\n"
    "  --plot FILE     an SVG bar chart of the total size per predictor\n"
    "  -h, --help      this text\n";

std::atomic<bool> interrupted{false};
void OnInterrupt(int) { interrupted = true; }

int Usage(const std::string& problem) {
  std::cerr << "ravek-batch: " << problem << "\n" << kUsage;
  return 2;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

bool ParseNumber(const std::string& text, unsigned max, unsigned& value) {
  if (text.empty() || text.size() > 4 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = static_cast<unsigned>(std::stoul(text));
  return value <= max;
}

std::string Duration(double seconds) {
  char text[32];
  const long s = static_cast<long>(seconds + 0.5);
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> paths;
  std::string csv, json, plot;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string attached;  // "-j2" as well as "-j 2"
    if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
      attached = arg.substr(2);
      arg.resize(2);
    }
    auto value = [&](std::string& into) {
      if (!attached.empty()) {
        into = attached;
        attached.clear();
        return true;
      }
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "-p") {
      if (!value(v)) return Usage("-p needs a list of predictors");
      for (const auto& part : Split(v)) {
        unsigned p = 0;
        if (!ParseNumber(part, 19, p)) return Usage("no predictor " + part + " (0 to 19)");
        options.predictors.push_back(p);
      }
    } else if (arg == "-f") {
      if (!value(v)) return Usage("-f needs a list of formats");
      for (const auto& part : Split(v)) {
        Format format;
        if (!FormatByName(part, format)) return Usage("no format " + part + " (7z or zip)");
        options.formats.push_back(format);
      }
    } else if (arg == "-j") {
      if (!value(v) || !ParseNumber(v, 256, jobs) || jobs == 0)
        return Usage("-j needs a number from 1 to 256");
    } else if (arg == "--csv") {
      if (!value(csv)) return Usage("--csv needs a file");
    } else if (arg == "--json") {
      if (!value(json)) return Usage("--json needs a file");
    } else if (arg == "--plot") {
      if (!value(plot)) return Usage("--plot needs a file");
    } else if (arg == "--") {
      for (++i; i < argc; ++i) paths.emplace_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage("unknown option " + std::string(argv[i]));
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) return Usage("no PATH given");
  if (options.predictors.empty()) {
    for (unsigned p = 0; p < 20; ++p) options.predictors.push_back(p);
  }
  if (options.formats.empty()) {
    Format format;
    FormatByName("7z", format);
    options.formats.push_back(format);
  }
  options.tempRoot = std::filesystem::temp_directory_path().string();

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  const std::vector<std::string> images = FindImages(paths);
  std::vector<std::vector<Record>> results(images.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> imagesDone{0};
  const bool progress = ::isatty(STDERR_FILENO) != 0;
  const auto start = std::chrono::steady_clock::now();
  const std::size_t runsPerImage = options.predictors.size() * options.formats.size();
  std::mutex progressMutex;

  auto report = [&] {
    if (!progress) return;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t done = imagesDone;
    const double remaining =
        done ? elapsed / static_cast<double>(done) * static_cast<double>(images.size() - done) : 0;
    std::lock_guard lock(progressMutex);
    std::fprintf(stderr, "\r%zu/%zu images, %zu/%zu runs, %s elapsed, about %s left   ", done,
                 images.size(), done * runsPerImage, images.size() * runsPerImage,
                 Duration(elapsed).c_str(), done ? Duration(remaining).c_str() : "?");
    std::fflush(stderr);
  };

  std::vector<std::thread> workers;
  for (unsigned w = 0; w < std::min<std::size_t>(jobs, std::max<std::size_t>(images.size(), 1));
       ++w) {
    workers.emplace_back([&] {
      for (std::size_t i; !interrupted && (i = next++) < images.size();) {
        results[i] = MeasureImage(images[i], options, interrupted);
        ++imagesDone;
        report();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  if (progress) std::fprintf(stderr, "\n");
  if (interrupted) {
    std::cerr << "ravek-batch: interrupted\n";
    return 130;
  }

  std::vector<Record> records;
  for (auto& r : results) records.insert(records.end(), r.begin(), r.end());
  const std::vector<Total> totals = Totals(records, options);
  PrintTable(std::cout, records, totals);

  bool failed = std::any_of(records.begin(), records.end(),
                            [](const Record& r) { return r.status == Status::Failed; });
  auto writeTo = [&](const std::string& file, auto&& write) {
    if (file.empty()) return;
    std::ofstream out(file, std::ios::trunc);
    write(out);
    if (!out) {
      std::cerr << "ravek-batch: cannot write " << file << "\n";
      failed = true;
    }
  };
  writeTo(csv, [&](std::ostream& out) { WriteCsv(out, records); });
  writeTo(json, [&](std::ostream& out) { WriteJson(out, records, totals); });
  writeTo(plot, [&](std::ostream& out) { WriteSvg(out, totals, options); });
  return failed ? 1 : 0;
}
