// ravek-batch: the window's measurement over a whole corpus, with exact sizes and totals.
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
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
volatile sig_atomic_t stopSignal = 0;
void OnInterrupt(int sig) {
  stopSignal = sig;
  interrupted = true;
}

namespace fs = std::filesystem;

// A report file named on the command line. Opened (created if need be, not yet cut) before
// any measuring, so that a path that cannot be written stops the run before it starts; cut
// and written at the end.
class OutputFile {
 public:
  OutputFile(std::string option, std::string path)
      : option_(std::move(option)), path_(std::move(path)) {}
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& option() const { return option_; }
  const std::string& path() const { return path_; }
  // "" or the system's reason.
  std::string Open() {
    created_ = ::access(path_.c_str(), F_OK) != 0;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd_ < 0) return std::strerror(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
    return {};
  }
  // Takes back a file that Open made, when the run does not start after all.
  void Abandon() {
    if (fd_ >= 0 && created_) ::unlink(path_.c_str());
  }
  // "" or the system's reason.
  std::string Write(const std::string& content) {
    if (::ftruncate(fd_, 0) != 0) return std::strerror(errno);
    for (std::size_t done = 0; done < content.size();) {
      const ssize_t put = ::write(fd_, content.data() + done, content.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return std::strerror(put < 0 ? errno : ENOSPC);
      done += static_cast<std::size_t>(put);
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return std::strerror(errno);
    return {};
  }

 private:
  std::string option_, path_;
  int fd_ = -1;
  bool created_ = false;
};

// The same file, whether or not it exists yet: same device and inode, or the same path once
// symbolic links, "." and ".." are resolved.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  std::error_code ea, eb;
  const fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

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

// Adds `value` unless it is there already: a repeated predictor or format counts once.
template <typename T, typename Same>
void AddOnce(std::vector<T>& list, const T& value, Same same) {
  if (std::none_of(list.begin(), list.end(), [&](const T& v) { return same(v, value); }))
    list.push_back(value);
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
      if (!value(v) || Split(v).empty()) return Usage("-p needs a list of predictors");
      for (const auto& part : Split(v)) {
        unsigned p = 0;
        if (!ParseNumber(part, 19, p)) return Usage("no predictor '" + part + "' (0 to 19)");
        AddOnce(options.predictors, p, std::equal_to<>());
      }
    } else if (arg == "-f") {
      if (!value(v) || Split(v).empty()) return Usage("-f needs a list of formats");
      for (const auto& part : Split(v)) {
        Format format;
        if (!FormatByName(part, format)) return Usage("no format '" + part + "' (7z or zip)");
        AddOnce(options.formats, format,
                [](const Format& a, const Format& b) { return a.name == b.name; });
      }
    } else if (arg == "-j") {
      if (!value(v) || !ParseNumber(v, 256, jobs) || jobs == 0)
        return Usage("-j needs a number from 1 to 256");
    } else if (arg == "--csv") {
      if (!value(csv) || csv.empty()) return Usage("--csv needs a file");
    } else if (arg == "--json") {
      if (!value(json) || json.empty()) return Usage("--json needs a file");
    } else if (arg == "--plot") {
      if (!value(plot) || plot.empty()) return Usage("--plot needs a file");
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

  std::vector<SearchProblem> problems;
  const std::vector<std::string> images = FindImages(paths, &problems);

  // Report files: never an input or an image of the search, never two options on one file,
  // and each one writable, all before anything is measured.
  std::vector<std::unique_ptr<OutputFile>> outputs;
  for (const auto& [option, path] : {std::pair{"--csv", csv}, {"--json", json}, {"--plot", plot}}) {
    if (path.empty()) continue;
    for (const auto& other : outputs) {
      if (SameFile(other->path(), path))
        return Usage(std::string(option) + " and " + other->option() + " name the same file " +
                     path);
    }
    for (const auto& input : images) {
      if (SameFile(input, path)) return Usage(std::string(option) + " " + path + " is an input");
    }
    for (const auto& input : paths) {
      if (SameFile(input, path)) return Usage(std::string(option) + " " + path + " is an input");
    }
    outputs.push_back(std::make_unique<OutputFile>(option, path));
  }
  for (const auto& output : outputs) {
    const std::string problem = output->Open();
    if (problem.empty()) continue;
    std::cerr << "ravek-batch: cannot write " << output->path() << ": " << problem << "\n";
    for (const auto& made : outputs) made->Abandon();
    return 2;
  }

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);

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
    for (const auto& output : outputs) output->Abandon();
    return 128 + (stopSignal ? stopSignal : SIGINT);
  }

  std::vector<Record> records;
  for (const auto& problem : problems) {
    const auto failed = FailedRecords(problem.path, options, problem.reason);
    records.insert(records.end(), failed.begin(), failed.end());
  }
  for (auto& r : results) records.insert(records.end(), r.begin(), r.end());
  const std::vector<Total> totals = Totals(records, options);
  PrintTable(std::cout, records, totals);

  bool failed = std::any_of(records.begin(), records.end(),
                            [](const Record& r) { return r.status == Status::Failed; });
  auto writeTo = [&](const std::string& file, auto&& write) {
    if (file.empty()) return;
    for (const auto& output : outputs) {
      if (output->path() != file) continue;
      std::ostringstream content;
      write(content);
      const std::string problem = output->Write(content.str());
      if (!problem.empty()) {
        std::cerr << "ravek-batch: cannot write " << file << ": " << problem << "\n";
        failed = true;
      }
    }
  };
  writeTo(csv, [&](std::ostream& out) { WriteCsv(out, records); });
  writeTo(json, [&](std::ostream& out) { WriteJson(out, records, totals); });
  writeTo(plot, [&](std::ostream& out) { WriteSvg(out, totals, options); });
  return failed ? 1 : 0;
}
