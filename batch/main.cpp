// SPDX-License-Identifier: MIT
// ravek-batch: the window's measurement over a whole corpus, and a compression lab around it:
// stream coders, reference image codecs, entropy, residual pictures, shards and resumed runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "batch/cli.hpp"
#include "batch/measure.hpp"
#include "batch/plot.hpp"
#include "batch/report.hpp"
#include "imaging/input.hpp"
#include "imaging/residuals.hpp"
#include "platform/process.hpp"
#include "version/version.hpp"

namespace {

using namespace ravek::batch;
namespace fs = std::filesystem;

std::atomic<bool> interrupted{false};
volatile sig_atomic_t stopSignal = 0;
void OnInterrupt(int sig) {
  stopSignal = sig;
  interrupted = true;
}

// "ravek-batch: PATH: reason" on standard error.
void Complain(const std::string& path, const std::string& reason) {
  std::cerr << "ravek-batch: " << path << ": " << reason << "\n";
}

// A report file named on the command line, or standard output for "-". Opened (created if
// need be, not yet cut) before any measuring, so that a path that cannot be written stops the
// run before it starts; cut and written at the end.
class OutputFile {
 public:
  OutputFile(std::string option, std::string path)
      : option_(std::move(option)), path_(std::move(path)) {}
  ~OutputFile() {
    if (fd_ > STDOUT_FILENO) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& option() const { return option_; }
  const std::string& path() const { return path_; }
  bool IsStdout() const { return path_ == "-"; }
  // "" or the system's reason. `append` keeps what the file holds (a resumed records file).
  std::string Open(bool append = false) {
    if (IsStdout()) {
      fd_ = STDOUT_FILENO;
      return {};
    }
    created_ = ::access(path_.c_str(), F_OK) != 0;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (append ? O_APPEND : 0),
                 0666);
    if (fd_ < 0) return std::strerror(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
    return {};
  }
  // Takes back a file that Open made, when the run does not start after all.
  void Abandon() {
    if (fd_ > STDOUT_FILENO && created_) ::unlink(path_.c_str());
  }
  // Cuts the file to nothing (not standard output). "" or the system's reason.
  std::string Cut() {
    if (IsStdout()) return {};
    return ::ftruncate(fd_, 0) == 0 ? std::string() : std::strerror(errno);
  }
  // Appends; "" or the system's reason.
  std::string Append(const std::string& content) {
    std::lock_guard lock(mutex_);
    for (std::size_t done = 0; done < content.size();) {
      const ssize_t put = ::write(fd_, content.data() + done, content.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return std::strerror(put < 0 ? errno : ENOSPC);
      done += static_cast<std::size_t>(put);
    }
    return {};
  }
  // The whole content at the end: cut, written and closed. "" or the system's reason.
  std::string Replace(const std::string& content) {
    std::string problem = Cut();
    if (problem.empty()) problem = Append(content);
    if (problem.empty() && fd_ > STDOUT_FILENO) {
      const int fd = std::exchange(fd_, -1);
      if (::close(fd) != 0 && errno != EINTR) problem = std::strerror(errno);
    }
    return problem;
  }

 private:
  std::string option_, path_;
  int fd_ = -1;
  bool created_ = false;
  std::mutex mutex_;
};

// The same file, whether or not it exists yet: same device and inode, or the same path once
// symbolic links, "." and ".." are resolved.
bool SameFile(const std::string& a, const std::string& b) {
  if (a == "-" || b == "-") return a == b;
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  std::error_code ea, eb;
  const fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

std::string Duration(double seconds) {
  char text[32];
  const long s = static_cast<long>(seconds + 0.5);
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

std::string NowUtc() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// 7za's version from its banner ("7-Zip (a) [64] 16.02 : ..."), or nullopt when it cannot be
// started.
std::optional<std::string> ArchiverVersion() {
  try {
    const std::string banner = ravek::platform::RunAndRead({"7za"});
    std::istringstream in(banner);
    for (std::string line; std::getline(in, line);) {
      const auto colon = line.find(" : ");
      if (line.rfind("7-Zip", 0) != 0 || colon == std::string::npos) continue;
      const std::string head = line.substr(0, colon);
      return head.substr(head.find_last_of(' ') + 1);
    }
    return std::string("unknown");
  } catch (const ravek::platform::SpawnError&) {
    return std::nullopt;
  }
}

// The pieces every way out of a run shares: the report files, the table, the exit status.
struct Reports {
  std::unique_ptr<OutputFile> csv, json, plot, records;
  bool quiet = false;

  std::vector<OutputFile*> All() const {
    std::vector<OutputFile*> all;
    for (const auto* f : {&csv, &json, &plot, &records}) {
      if (*f) all.push_back(f->get());
    }
    return all;
  }
  // Where the table goes: standard output, unless a report goes there.
  std::ostream& TableStream() const {
    for (const auto* f : All()) {
      if (f->IsStdout()) return std::cerr;
    }
    return std::cout;
  }
};

// Checks and opens the report files: never an input or an image of the search, never two
// options on one file, each writable. Returns 0 or the exit status of a usage error.
int OpenReports(Reports& reports, const std::vector<std::string>& inputs, bool appendRecords) {
  std::vector<OutputFile*> checked;
  for (auto* output : reports.All()) {
    for (const auto* other : checked) {
      if (SameFile(other->path(), output->path()))
        return Usage(output->option() + " and " + other->option() + " name the same file " +
                     output->path());
    }
    for (const auto& input : inputs) {
      if (output->path() != "-" && SameFile(input, output->path()))
        return Usage(output->option() + " " + output->path() + " is an input");
    }
    checked.push_back(output);
  }
  for (auto* output : checked) {
    const std::string problem = output->Open(output == reports.records.get() && appendRecords);
    if (problem.empty()) continue;
    std::cerr << "ravek-batch: cannot write " << output->path() << ": " << problem << "\n";
    for (auto* made : checked) made->Abandon();
    return 2;
  }
  return 0;
}

// Writes the table and the report files of `records`. False when a file could not be written.
bool Finish(Reports& reports, const RunInfo& run, const std::vector<Record>& records) {
  const std::vector<Total> totals = Totals(records);
  if (!reports.quiet) PrintTable(reports.TableStream(), records, totals);
  bool ok = true;
  auto write = [&](const std::unique_ptr<OutputFile>& file, auto&& content) {
    if (!file) return;
    std::ostringstream text;
    content(text);
    const std::string problem = file->Replace(text.str());
    if (!problem.empty()) {
      std::cerr << "ravek-batch: cannot write " << file->path() << ": " << problem << "\n";
      ok = false;
    }
  };
  write(reports.csv, [&](std::ostream& out) { WriteCsv(out, records); });
  write(reports.json, [&](std::ostream& out) { WriteJson(out, run, records, totals); });
  write(reports.plot, [&](std::ostream& out) { WriteSvg(out, totals); });
  return ok;
}

RunInfo MakeRunInfo(const CommandLine& cl, const std::string& archiver) {
  RunInfo run;
  run.ravek = ravek::Version();
  run.archiver = archiver;
  for (const auto& coder : ravek::coders::Coders()) {
    if (coder.version) run.libraries.emplace_back(std::string(coder.name), coder.version());
  }
  run.libraries.emplace_back("libpng (readers)", ravek::imaging::PngLibraryVersion());
  run.libraries.emplace_back("libtiff (readers)", ravek::imaging::TiffLibraryVersion());
  run.arguments = cl.arguments;
  run.date = NowUtc();
  run.cores = std::max(1u, std::thread::hardware_concurrency());
  if (cl.shardCount > 0)
    run.shard = std::to_string(cl.shardIndex) + "/" + std::to_string(cl.shardCount);
  return run;
}

std::string ReadWhole(const std::string& path, std::string& problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = std::strerror(errno);
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int Merge(const CommandLine& cl) {
  Reports reports;
  reports.quiet = cl.quiet;
  if (!cl.csv.empty()) reports.csv = std::make_unique<OutputFile>("--csv", cl.csv);
  if (!cl.json.empty()) reports.json = std::make_unique<OutputFile>("--json", cl.json);
  if (!cl.plot.empty()) reports.plot = std::make_unique<OutputFile>("--plot", cl.plot);
  RunInfo run;
  std::vector<Record> records;
  std::vector<std::string> shards;
  for (const auto& part : cl.paths) {
    std::string problem;
    const std::string text = ReadWhole(part, problem);
    RunInfo partRun;
    if (problem.empty()) problem = ReadJson(text, partRun, records);
    if (!problem.empty()) {
      Complain(part, problem);
      return 1;
    }
    if (run.ravek.empty()) run = partRun;
    shards.push_back(partRun.shard.empty() ? "whole" : partRun.shard);
  }
  // The parts must be the shards 1/N to N/N of one split, each once; or one whole run, whose
  // reports are made anew.
  if (shards.size() == 1 && shards[0] == "whole") shards = {"1/1"};
  unsigned count = 0;
  std::vector<bool> seen;
  for (const auto& shard : shards) {
    unsigned k = 0, n = 0;
    if (std::sscanf(shard.c_str(), "%u/%u", &k, &n) != 2 || (count && n != count) || k == 0 ||
        k > n) {
      std::cerr << "ravek-batch: the parts are not shards of one split (" << shard << ")\n";
      return 1;
    }
    count = n;
    seen.resize(n);
    if (seen[k - 1]) {
      std::cerr << "ravek-batch: shard " << shard << " is given twice\n";
      return 1;
    }
    seen[k - 1] = true;
  }
  for (unsigned k = 0; k < count; ++k) {
    if (!seen[k]) {
      std::cerr << "ravek-batch: shard " << k + 1 << "/" << count << " is missing\n";
      return 1;
    }
  }
  if (const int status = OpenReports(reports, cl.paths, false); status != 0) return status;
  // Shards are contiguous parts of one sorted list: ordered by image, the records are those of
  // one run over the whole list.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.image < b.image; });
  run.shard.clear();
  const bool failed = std::any_of(records.begin(), records.end(),
                                  [](const Record& r) { return r.status == Status::Failed; });
  return Finish(reports, run, records) && !failed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl;
  if (const int status = ParseCommandLine(argc, argv, cl); status >= 0) return status;
  if (cl.merge) return Merge(cl);

  Options& options = cl.options;
  {
    std::error_code ec;
    const fs::path tempRoot = fs::temp_directory_path(ec);
    if (ec) {
      const char* tmpdir = std::getenv("TMPDIR");
      std::cerr << "ravek-batch: temporary folder " << (tmpdir ? tmpdir : "/tmp") << ": "
                << ec.message() << "\n";
      return 2;
    }
    options.tempRoot = tempRoot.string();
  }
  const bool archive = std::any_of(options.coders.begin(), options.coders.end(), [](auto* c) {
    return c->kind == ravek::coders::CoderKind::Archive;
  });
  if (archive) {
    const auto version = ArchiverVersion();
    if (!version) {
      std::cerr << "ravek-batch: 7za: not found on PATH (the 7z and zip formats need it; Debian "
                   "package p7zip-full)\n";
      return 2;
    }
    options.archiverVersion = *version;
  }

  std::vector<SearchProblem> problems, missing;
  std::vector<std::string> images = FindImages(cl.paths, &problems, &missing);
  bool failed = !missing.empty() || !problems.empty();
  for (const auto& m : missing) Complain(m.path, m.reason);
  for (const auto& p : problems) Complain(p.path, p.reason);
  if (images.empty() && problems.empty()) {
    std::cerr << "ravek-batch: no image found\n";
    return 1;
  }
  const std::vector<std::string> found = images;  // all of them: no report may overwrite one
  if (cl.shardCount > 0) images = Shard(images, cl.shardIndex, cl.shardCount);

  Reports reports;
  reports.quiet = cl.quiet;
  if (!cl.csv.empty()) reports.csv = std::make_unique<OutputFile>("--csv", cl.csv);
  if (!cl.json.empty()) reports.json = std::make_unique<OutputFile>("--json", cl.json);
  if (!cl.plot.empty()) reports.plot = std::make_unique<OutputFile>("--plot", cl.plot);
  if (!cl.records.empty()) reports.records = std::make_unique<OutputFile>("--records", cl.records);

  // Resuming: the records of the earlier run are taken over where they fit.
  if (cl.resume) {
    std::string problem;
    const std::string text = ReadWhole(cl.records, problem);
    std::vector<Record> earlier;
    if (problem.empty()) problem = ReadRecordLines(text, earlier);
    if (!problem.empty() && fs::exists(cl.records)) {
      Complain(cl.records, problem);
      return 2;
    }
    for (const auto& r : earlier) {
      // Measured and skipped records stand; failed ones are measured again.
      if (r.status != Status::Failed && !r.hash.empty()) options.earlier[KeyOf(r)] = r;
    }
  }
  std::vector<std::string> inputs = found;
  inputs.insert(inputs.end(), cl.paths.begin(), cl.paths.end());
  if (const int status = OpenReports(reports, inputs, cl.resume); status != 0) return status;
  if (reports.records && !cl.resume) reports.records->Cut();
  if (!cl.residuals.empty()) {
    std::error_code ec;
    fs::create_directories(cl.residuals, ec);
    if (ec) {
      Complain(cl.residuals, ec.message());
      return 2;
    }
  }

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);

  const RunInfo run = MakeRunInfo(cl, options.archiverVersion);
  std::vector<std::vector<Record>> results(images.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> residualsFailed{false}, recordsFailed{false};
  // Progress counts runs: one figure of one image, coder and predictor.
  const std::size_t runsPerImage =
      (options.coders.size() + (options.entropy ? 1 : 0)) * options.predictors.size() +
      options.codecs.size();
  const std::size_t totalRuns = runsPerImage * images.size();
  std::atomic<std::size_t> runsDone{0};
  const bool progress = !cl.quiet && ::isatty(STDERR_FILENO) != 0;
  const auto start = std::chrono::steady_clock::now();
  std::mutex progressMutex;
  auto report = [&](const std::string& image) {
    if (!progress) return;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t done = std::min(runsDone.load(), totalRuns);
    const double left =
        done ? elapsed / static_cast<double>(done) * static_cast<double>(totalRuns - done) : 0;
    std::lock_guard lock(progressMutex);
    std::fprintf(stderr, "\r\033[K%zu/%zu runs, %s elapsed, %s left: %s", done, totalRuns,
                 Duration(elapsed).c_str(), done ? Duration(left).c_str() : "?",
                 fs::path(image).filename().string().c_str());
    std::fflush(stderr);
  };

  std::vector<std::thread> workers;
  const std::size_t workerCount =
      std::min<std::size_t>(cl.jobs, std::max<std::size_t>(images.size(), 1));
  for (std::size_t w = 0; w < workerCount; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i; !interrupted && (i = next++) < images.size();) {
        report(images[i]);
        results[i] =
            MeasureImage(images[i], options, interrupted, [&](const std::vector<Record>& group) {
              if (reports.records) {
                std::string lines;
                for (const auto& r : group) lines += RecordJson(r) + "\n";
                if (!reports.records->Append(lines).empty()) recordsFailed = true;
              }
              runsDone += group.size();
              report(images[i]);
            });
        if (!cl.residuals.empty() && !interrupted) {
          try {
            ravek::imaging::WriteResidualPictures(images[i], cl.residuals, options.predictors);
          } catch (const std::exception& e) {
            Complain(images[i], std::string("residual pictures: ") + e.what());
            residualsFailed = true;
          }
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  if (progress) std::fprintf(stderr, "\r\033[K");
  if (interrupted) {
    std::cerr << "ravek-batch: interrupted";
    if (reports.records) std::cerr << "; what was measured is in " << reports.records->path();
    std::cerr << "\n";
    for (auto* output : reports.All()) {
      if (output != reports.records.get()) output->Abandon();
    }
    return 128 + (stopSignal ? stopSignal : SIGINT);
  }
  if (recordsFailed) {
    std::cerr << "ravek-batch: cannot write " << reports.records->path() << "\n";
    failed = true;
  }

  std::vector<Record> records;
  for (const auto& problem : problems) {
    const auto rows = FailedRecords(problem.path, options, problem.reason);
    records.insert(records.end(), rows.begin(), rows.end());
  }
  for (auto& r : results) records.insert(records.end(), r.begin(), r.end());
  // Failures are errors: each image's reasons once on standard error, quiet or not.
  std::vector<std::pair<std::string, std::string>> told;
  for (const auto& r : results) {
    for (const auto& record : r) {
      const std::pair<std::string, std::string> what{record.image, record.reason};
      if (record.status != Status::Failed ||
          std::find(told.begin(), told.end(), what) != told.end())
        continue;
      told.push_back(what);
      Complain(record.image, record.reason);
    }
  }
  failed = failed || residualsFailed ||
           std::any_of(records.begin(), records.end(),
                       [](const Record& r) { return r.status == Status::Failed; });
  if (!Finish(reports, run, records)) failed = true;
  return failed ? 1 : 0;
}
