// SPDX-License-Identifier: MIT
// ravek-batch: the window's measurement over a whole corpus, and a compression lab around it:
// stream coders, reference image codecs, entropy, residual pictures, shards and resumed runs.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "batch/cli.hpp"
#include "batch/errors.hpp"
#include "batch/measure.hpp"
#include "batch/output_table.hpp"
#include "batch/outputs.hpp"
#include "batch/report.hpp"
#include "batch/runner.hpp"
#include "engine/formula_catalogue.hpp"
#include "engine/predictors.hpp"
#include "imaging/input.hpp"
#include "imaging/residuals.hpp"
#include "platform/byte_file.hpp"
#include "platform/process.hpp"
#include "version/version.hpp"

namespace {

using namespace ravek::batch;
namespace fs = std::filesystem;

// A merge part is a whole run's JSON: large, but never without bound.
constexpr std::size_t kMaxPartBytes = std::size_t{4} << 30;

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

// The folder for the run's private work: TMPDIR (an empty one counts as unset), else /tmp.
std::string TemporaryRoot() {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string root = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0)
    throw Refusal(std::strerror(errno), "temporary folder " + root);
  if (!S_ISDIR(st.st_mode)) throw Refusal(std::strerror(ENOTDIR), "temporary folder " + root);
  if (::access(root.c_str(), W_OK | X_OK) != 0)
    throw Refusal(std::strerror(errno), "temporary folder " + root);
  return root;
}

// The folders that hold the run's images: each PATH that is a folder, the folder of each PATH
// that is a file, and the folder of every image, as named and where a link to it leads.
// Nothing the run writes goes into them, however the names are spelled: never over an image,
// and never where the next run would take it for one.
Folders ImageFolders(const std::vector<std::string>& paths,
                     const std::vector<std::string>& images) {
  Folders folders;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& folder) {
    if (seen.insert(folder).second) folders.emplace(PlaceOf(folder), folder);
  };
  auto folderOf = [](const std::string& file) {
    const fs::path parent = fs::path(file).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
  };
  for (const auto& path : paths) {
    std::error_code ec;
    add(fs::is_directory(path, ec) ? path : folderOf(path));
  }
  for (const auto& image : images) {
    add(folderOf(image));
    std::error_code ec;
    if (fs::is_symlink(image, ec)) add(folderOf(PlaceOf(image)));
  }
  return folders;
}

// Every output is checked before anything is written: never an input, never two on one file,
// never a picture's name, never in a folder of images; each absent or a regular file (no
// link, FIFO, device or folder) in a folder that can be written.
void CheckOutputs(const std::vector<ChosenOutput>& reports, const std::vector<std::string>& inputs,
                  const std::unordered_set<std::string>& pictures, const Folders& imageFolders) {
  std::unordered_set<std::string> inputPlaces;
  for (const auto& input : inputs) inputPlaces.insert(PlaceOf(input));
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const ChosenOutput& r = reports[i];
    const std::string option(r.row->option);
    if (r.path == "-") {
      for (std::size_t k = 0; k < i; ++k) {
        if (reports[k].path == "-")
          throw Refusal(option + " and " + std::string(reports[k].row->option) +
                        " both name standard output");
      }
      continue;
    }
    for (std::size_t k = 0; k < i; ++k) {
      if (SamePlace(reports[k].path, r.path))
        throw Refusal(
            option + " and " + std::string(reports[k].row->option) + " name the same file", r.path);
    }
    const std::string place = PlaceOf(r.path);
    bool isInput = inputPlaces.contains(place);
    for (const auto& input : inputs) isInput = isInput || SamePlace(input, r.path);
    if (isInput) throw Refusal(option + " names an input", r.path);
    if (const std::string* folder = HolderOf(place, imageFolders))
      throw Refusal(option + " is inside the images' folder " + *folder +
                        ": a run writes nothing among its images",
                    r.path);
    if (pictures.contains(place)) throw Refusal(option + " names a residual picture", r.path);
    if (const std::string problem = CheckOutputPath(r.path); !problem.empty())
      throw Refusal(option + " cannot be written: " + problem, r.path);
  }
}

// Where the residual pictures of each image go: "<DIR>/<path under the images' common
// folder>", so that two images never share a name, and the pictures of a shard are named as
// in the whole run.
std::vector<std::string> PictureBases(const std::string& dir, const std::vector<std::string>& all,
                                      const std::string& common) {
  std::vector<std::string> bases;
  for (const auto& image : all) {
    bases.push_back((fs::path(dir) / PathUnder(image, common)).lexically_normal().string());
  }
  return bases;
}

// The folder of the residual pictures or the kept streams: nothing or a folder, never a
// folder of images or inside one (the next run would measure the pictures as images), and
// neither is the folder of any image's outputs under it (a link there may lead anywhere).
void CheckOutputFolder(const std::string& option, const std::string& dir,
                       const std::vector<std::string>& images, const std::string& common,
                       const Folders& imageFolders) {
  // The name decides, not what a trailing slash would follow it to.
  std::string name = dir;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode))
      throw Refusal(option + " needs a folder: " +
                        std::string(S_ISLNK(st.st_mode) ? "a symbolic link" : "a file") +
                        " is there",
                    dir);
  }
  std::vector<std::string> folders = {dir};
  std::unordered_set<std::string> seen;
  for (const auto& image : images) {
    std::string folder = (fs::path(dir) / FolderUnder(image, common)).lexically_normal().string();
    if (seen.insert(folder).second) folders.push_back(std::move(folder));
  }
  for (const auto& folder : folders) {
    if (const std::string* corpus = HolderOf(PlaceOf(folder), imageFolders))
      throw Refusal(option + " is inside the images' folder " + *corpus +
                        ": what it holds would be measured as images by the next run",
                    folder);
  }
}

// The table and the reports of `records`, the page with the contact sheets `sheets` (image,
// picture); false when a report could not be written.
bool Finish(const CommandLine& cl, const RunInfo& run, const std::vector<Record>& records,
            const std::vector<std::pair<std::string, std::string>>& sheets = {}) {
  const std::vector<Total> totals = Totals(records, cl.byFolder);
  const std::vector<ChosenOutput> outputs = cl.Chosen();
  const RunResults results{run, records, totals, outputs, sheets};
  bool ok = true;
  // The table goes to the terminal unless quiet, to standard error when a report takes
  // standard output; then the reports, each written whole.
  std::vector<ChosenOutput> writes;
  if (!cl.quiet) writes.push_back({&RowOf(Output::Terminal), "-"});
  const bool toStdout = std::any_of(outputs.begin(), outputs.end(),
                                    [](const ChosenOutput& o) { return o.path == "-"; });
  writes.insert(writes.end(), outputs.begin(), outputs.end());
  for (const ChosenOutput& o : writes) {
    if (o.row->write == nullptr) continue;  // written as the run went
    std::ostringstream text;
    if (const std::string problem = o.row->write(text, o.path, results); !problem.empty())
      throw BatchError(ErrorKind::Failure, "", problem);
    if (o.row->id == Output::Terminal && toStdout) {
      std::cerr << text.str();
      continue;
    }
    if (const std::string problem = WriteReport(o.path, text.str()); !problem.empty()) {
      Complain(o.path == "-" ? "standard output" : o.path, "cannot write: " + problem);
      ok = false;
    }
  }
  return ok;
}

RunInfo MakeRunInfo(const CommandLine& cl, const std::string& archiver,
                    const std::vector<std::string>& all) {
  RunInfo run;
  run.ravek = ravek::Version();
  run.mode = ModeName(cl.options.mode);
  run.archiver = archiver;
  for (const auto& coder : ravek::coders::Coders()) {
    if (coder.version) run.libraries.emplace_back(std::string(coder.name), coder.version());
  }
  run.libraries.emplace_back("libpng (readers)", ravek::imaging::PngLibraryVersion());
  run.libraries.emplace_back("libtiff (readers)", ravek::imaging::TiffLibraryVersion());
  run.arguments = cl.arguments;
  run.date = NowUtc();
  run.cores = std::max(1u, std::thread::hardware_concurrency());
  run.jobs = cl.jobs;
  DescribeMachine(run);
  run.images = all.size();
  run.listHash = ListHash(all);
  if (cl.shardCount > 0)
    run.shard = std::to_string(cl.shardIndex) + "/" + std::to_string(cl.shardCount);
  run.predictors = cl.options.predictors;
  run.formulas = FormulaRowsOf(run.predictors);
  for (const auto* coder : RunCoders(cl.options)) run.coders.emplace_back(coder->name);
  return run;
}

// Failures are errors: each image's reasons once on standard error, quiet or not.
void TellFailures(const std::vector<Record>& records) {
  std::set<std::pair<std::string, std::string>> told;
  for (const auto& r : records) {
    if (r.status != Status::Failed || !told.insert({r.image, r.reason.value_or("")}).second)
      continue;
    Complain(r.image, r.reason.value_or(""));
  }
}

bool AnyFailed(const std::vector<Record>& records) {
  return std::any_of(records.begin(), records.end(),
                     [](const Record& r) { return r.status == Status::Failed; });
}

int Measure(CommandLine& cl) {
  Options& options = cl.options;
  const std::string& recordsPath = cl.output(Output::Records);
  const std::string tempRoot = TemporaryRoot();
  const bool archive = std::any_of(options.coders.begin(), options.coders.end(), [](auto* c) {
    return c->kind == ravek::coders::CoderKind::Archive;
  });
  if (archive) {
    const auto version = ArchiverVersion();
    if (!version) {
      throw Refusal("not found on PATH (the 7za formats need it; Debian package p7zip-full)",
                    "7za");
    }
    options.archiverVersion = *version;
  }

  std::vector<SearchProblem> problems, missing;
  const std::vector<std::string> all = FindImages(cl.paths, &problems, &missing);
  for (const auto& m : missing) Complain(m.path, m.reason);
  for (const auto& p : problems) Complain(p.path, p.reason);
  if (all.empty() && problems.empty()) throw BatchError(ErrorKind::Failure, "", "no image found");
  bool failed = !missing.empty() || !problems.empty();

  // The whole list names the pictures and the folders, so that a shard's are the whole run's,
  // and guards the inputs: a shard's run refuses what the other shards would read.
  const std::string common = CommonFolder(all);
  const Folders imageFolders = ImageFolders(cl.paths, all);
  std::vector<std::string> bases;
  std::unordered_set<std::string> pictures;
  if (!cl.residuals.empty()) {
    CheckOutputFolder("--residuals", cl.residuals, all, common, imageFolders);
    bases = PictureBases(cl.residuals, all, common);
    for (const auto& base : bases) {
      for (const ravek::Predictor& p : ravek::Predictors()) {
        pictures.insert(PlaceOf(ravek::imaging::ResidualPictureFiles::PictureName(base, p)));
      }
      for (const ravek::Predictor* p : ravek::FormulaRows())
        pictures.insert(PlaceOf(ravek::imaging::ResidualPictureFiles::PictureName(base, *p)));
      pictures.insert(PlaceOf(ravek::imaging::ResidualPictureFiles::SheetName(base)));
    }
  }
  if (!cl.keepStreams.empty()) {
    CheckOutputFolder("--keep-streams", cl.keepStreams, all, common, imageFolders);
    // Its names are too many to list: no report goes into it.
    for (const auto& output : cl.Chosen()) {
      const std::string folder = PlaceOf(cl.keepStreams);
      if (output.path != "-" && PlaceOf(output.path).rfind(folder + "/", 0) == 0)
        throw Refusal(std::string(output.row->option) + " is inside the --keep-streams folder",
                      output.path);
    }
  }
  std::vector<std::string> inputs = all;
  inputs.insert(inputs.end(), cl.paths.begin(), cl.paths.end());
  CheckOutputs(cl.Chosen(), inputs, pictures, imageFolders);

  std::size_t lo = 0, hi = all.size();
  if (cl.shardCount > 0) {
    lo = all.size() * (cl.shardIndex - 1) / cl.shardCount;
    hi = all.size() * cl.shardIndex / cl.shardCount;
  }

  // Resuming: measured and skipped records of the earlier run stand where they fit; failed
  // ones, and lines that are not sound records, are measured again.
  if (cl.resume) {
    std::vector<Record> earlier;
    std::size_t bad = 0;
    if (const std::string problem = ReadRecordsFile(recordsPath, earlier, bad); !problem.empty())
      throw Refusal(problem, recordsPath);
    if (bad > 0) {
      Complain(recordsPath, std::to_string(bad) + (bad == 1 ? " line is" : " lines are") +
                                " not a sound record; measuring again what they held");
    }
    // Lines that tell one key's figure twice, differently, cannot both be right: none is
    // taken. A resumed run writes what it takes over once more, and copies of one image are
    // timed apart, so lines that agree but for the name and the times are taken.
    std::map<RecordKey, std::vector<const Record*>> byKey;
    for (const auto& r : earlier) {
      if (r.status != Status::Failed && r.hash) byKey[KeyOf(r)].push_back(&r);
    }
    const auto figures = [](const Record& r) {
      Record f = r;
      f.image.clear();
      f.folder.reset();
      f.best = false;
      f.ratioToP0.reset();
      for (auto* time : {&f.encodeSeconds, &f.encodeMinSeconds, &f.encodeMaxSeconds,
                         &f.encodeCpuSeconds, &f.encodeMBps, &f.decodeSeconds, &f.decodeMinSeconds,
                         &f.decodeMaxSeconds, &f.decodeCpuSeconds, &f.decodeMBps})
        time->reset();
      return RecordJson(f);
    };
    std::size_t conflicting = 0;
    for (const auto& [key, lines] : byKey) {
      const auto first = figures(*lines.front());
      const bool agree = std::all_of(lines.begin(), lines.end(),
                                     [&](const Record* r) { return figures(*r) == first; });
      if (agree) {
        options.earlier[key] = *lines.front();
      } else {
        conflicting += lines.size();
      }
    }
    if (conflicting > 0) {
      Complain(recordsPath, std::to_string(conflicting) +
                                (conflicting == 1 ? " line tells" : " lines tell") +
                                " other figures than another for the same image content, coder "
                                "and predictor; measuring those again");
    }
  }

  // All checked: from here on files are made.
  RecordsFile records;
  if (!recordsPath.empty()) {
    if (const std::string problem = records.Open(recordsPath, cl.resume); !problem.empty())
      throw Refusal(std::string(RowOf(Output::Records).option) + " cannot be written: " + problem,
                    recordsPath);
  }
  for (const std::string& folder : {cl.residuals, cl.keepStreams}) {
    if (folder.empty()) continue;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Refusal(ec.message(), folder);
  }
  CatchStopSignals();  // from here on a stop signal ends the run with its private folder
  const ravek::platform::PrivateFolder runFolder(tempRoot, "ravek-batch-");
  options.tempRoot = runFolder.path();

  std::vector<ImageTask> tasks;
  for (std::size_t i = lo; i < hi; ++i) {
    const std::string under = PathUnder(all[i], common);
    tasks.push_back({all[i],
                     {},
                     bases.empty() ? std::string() : bases[i],
                     cl.keepStreams.empty()
                         ? std::string()
                         : (fs::path(cl.keepStreams) / under).lexically_normal().string(),
                     FolderUnder(all[i], common)});
  }
  // A machine busier than its cores: said on the terminal unless quiet (the JSON keeps it).
  RunInfo run = MakeRunInfo(cl, options.archiverVersion, all);
  if (const std::string warning = LoadWarning(run); !warning.empty() && !cl.quiet)
    Complain("", "warning: " + warning);

  // Progress counts records: one figure of one image, coder and predictor.
  std::size_t perImage = 0;
  for (const auto* coder : RunCoders(options)) perImage += PredictorsOf(*coder, options).size();
  const std::size_t total = perImage * tasks.size();
  std::size_t done = 0;
  const bool progress = !cl.quiet && ::isatty(STDERR_FILENO) != 0;
  const auto start = std::chrono::steady_clock::now();
  std::string recordsProblem;
  RunEvents events;
  events.record = [&](const Record& r) {
    if (!recordsPath.empty() && recordsProblem.empty()) recordsProblem = records.Append(r);
    ++done;
    if (!progress) return;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double left = done ? elapsed / static_cast<double>(done) *
                                   static_cast<double>(total - std::min(done, total))
                             : 0;
    std::fprintf(stderr, "\r\033[K%zu/%zu runs, %s elapsed, %s left: %s", std::min(done, total),
                 total, Duration(elapsed).c_str(), Duration(left).c_str(),
                 ForTerminal(fs::path(r.image).filename().string()).c_str());
    std::fflush(stderr);
  };
  events.problem = [&](const std::string& image, const std::string& text) {
    if (progress) std::fprintf(stderr, "\r\033[K");
    Complain(image, text);
    failed = true;
  };

  RunSettings settings;
  settings.jobs =
      std::min<unsigned>(cl.jobs, static_cast<unsigned>(std::max<std::size_t>(tasks.size(), 1)));
  settings.timeLimit = cl.timeLimit;
  options.memoryLimit = cl.memory ? *cl.memory : DefaultMemory(settings.jobs);
  RunResult result = RunImages(tasks, options, settings, events);
  if (progress) std::fprintf(stderr, "\r\033[K");
  const bool loadedBefore = !LoadWarning(run).empty();
  run.loadAfter = ReadLoadAverage();
  if (const std::string warning = LoadWarning(run); !warning.empty() && !loadedBefore && !cl.quiet)
    Complain("", "warning: " + warning);
  if (result.signal != 0) {
    Complain("", "interrupted" + (recordsPath.empty()
                                      ? std::string()
                                      : "; what was measured is in " + ForTerminal(recordsPath)));
    return 128 + result.signal;
  }
  if (!recordsProblem.empty()) {
    Complain(recordsPath, "cannot write: " + recordsProblem);
    failed = true;
  }

  std::vector<Record> measured;
  for (const auto& problem : problems) {
    const auto rows = FailedRecords(problem.path, options, {}, problem.reason);
    measured.insert(measured.end(), rows.begin(), rows.end());
  }
  measured.insert(measured.end(), result.records.begin(), result.records.end());
  RankAll(measured);
  TellFailures(result.records);
  failed = failed || AnyFailed(measured);
  std::vector<std::pair<std::string, std::string>> sheets;
  for (std::size_t i = lo; i < hi && !bases.empty(); ++i)
    sheets.emplace_back(PathUnder(all[i], common),
                        ravek::imaging::ResidualPictureFiles::SheetName(bases[i]));
  if (!Finish(cl, run, measured, sheets)) failed = true;
  return failed ? 1 : 0;
}

// Parts belong together when they come from one split of one image list, measured with the
// same predictors, coders and version of ravek; or one whole run, whose reports are made anew.
void CheckParts(const std::vector<std::string>& paths, const std::vector<RunInfo>& runs,
                const std::vector<std::vector<Record>>& parts) {
  const RunInfo& first = runs[0];
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const RunInfo& r = runs[i];
    const auto fail = [&](const std::string& why) {
      throw BatchError(ErrorKind::Failure, paths[i], why);
    };
    if (r.listHash.empty()) fail("names no image list (made by an older ravek-batch?)");
    if (r.ravek != first.ravek) fail("made by ravek " + r.ravek + ", not " + first.ravek);
    if (r.mode != first.mode) {
      fail("measured the " + r.mode + ", " + paths[0] + " the " + first.mode +
           ": figures of two modes do not pool");
    }
    if (r.listHash != first.listHash || r.images != first.images)
      fail("cut from another image list than " + paths[0]);
    if (r.formulas != first.formulas)
      fail("states its formula rows otherwise than " + paths[0] +
           ": rows of one name and another formula are not one predictor");
    if (r.predictors != first.predictors || r.coders != first.coders)
      fail("measured other predictors or coders than " + paths[0]);
    if (const std::string problem = CheckRun(r, parts[i]); !problem.empty()) fail(problem);
  }
  if (runs.size() == 1 && first.shard.empty()) return;
  unsigned count = 0;
  std::vector<bool> seen;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    unsigned k = 0, n = 0;
    if (std::sscanf(runs[i].shard.c_str(), "%u/%u", &k, &n) != 2 || (count && n != count) ||
        k == 0 || k > n) {
      throw BatchError(ErrorKind::Failure, paths[i],
                       "is not a shard of the same split (" +
                           (runs[i].shard.empty() ? std::string("a whole run") : runs[i].shard) +
                           ")");
    }
    count = n;
    seen.resize(n);
    if (seen[k - 1])
      throw BatchError(ErrorKind::Failure, paths[i], "shard " + runs[i].shard + " is given twice");
    seen[k - 1] = true;
  }
  for (unsigned k = 0; k < count; ++k) {
    if (!seen[k])
      throw BatchError(
          ErrorKind::Failure, "",
          "shard " + std::to_string(k + 1) + "/" + std::to_string(count) + " is missing");
  }
  // Shards of one list share no image.
  std::map<std::string, std::size_t> owner;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    for (const Record& r : parts[i]) {
      const auto [it, fresh] = owner.emplace(r.image, i);
      if (!fresh && it->second != i)
        throw BatchError(ErrorKind::Failure, paths[i],
                         "measures " + r.image + " too, as does " + paths[it->second]);
    }
  }
  // Together, in shard order, their images are the sorted list the shards were cut from.
  std::vector<std::size_t> byShard(count);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    unsigned k = 0, n = 0;
    std::sscanf(runs[i].shard.c_str(), "%u/%u", &k, &n);
    byShard[k - 1] = i;
  }
  std::vector<std::string> named, listed, names;
  for (unsigned k = 0; k < count; ++k) {
    const std::size_t i = byShard[k];
    const std::vector<std::string> mine = ImagesOf(parts[i]);
    if (!mine.empty() && !named.empty() && mine.front() < named.back())
      throw BatchError(ErrorKind::Failure, paths[i],
                       "holds " + mine.front() + ", which the list has before shard " +
                           std::to_string(k) + "'s " + named.back());
    named.insert(named.end(), mine.begin(), mine.end());
    const std::vector<std::string> held = ImagesOf(parts[i], false);
    listed.insert(listed.end(), held.begin(), held.end());
    names.push_back(paths[i]);
  }
  if (!IsListOf(named, first) && !IsListOf(listed, first)) {
    std::string all;
    for (const auto& name : names) all += (all.empty() ? "" : ", ") + name;
    throw BatchError(
        ErrorKind::Failure, "",
        "the records of " + all + " name other images than the list they were cut from");
  }
}

int Merge(const CommandLine& cl) {
  std::vector<RunInfo> runs;
  std::vector<std::vector<Record>> parts;
  for (const auto& part : cl.paths) {
    std::string text;
    std::string problem = ReadRegularFile(part, kMaxPartBytes, text);
    RunInfo partRun;
    std::vector<Record> records;
    if (problem.empty()) problem = ReadJson(text, partRun, records);
    if (!problem.empty()) throw BatchError(ErrorKind::Failure, part, problem);
    runs.push_back(std::move(partRun));
    parts.push_back(std::move(records));
  }
  CheckParts(cl.paths, runs, parts);
  CheckOutputs(cl.Chosen(), cl.paths, {}, {});
  // Shards are contiguous parts of one sorted list: ordered by image, the records are those of
  // one run over the whole list.
  std::vector<Record> records;
  for (auto& part : parts) records.insert(records.end(), part.begin(), part.end());
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.image < b.image; });
  // The JSON keeps a folder that is not UTF-8 in its lossy form alone: made again from the
  // image's exact name, as the run made it.
  const std::string common = CommonFolder(ImagesOf(records));
  for (Record& r : records) {
    if (r.folder && !IsUtf8(r.image)) r.folder = FolderUnder(r.image, common);
  }
  RankAll(records);
  // The merged run is the parts' run as one: their common settings, and each part as it ran.
  std::vector<std::size_t> order(runs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    unsigned ka = 0, kb = 0, n = 0;
    std::sscanf(runs[a].shard.c_str(), "%u/%u", &ka, &n);
    std::sscanf(runs[b].shard.c_str(), "%u/%u", &kb, &n);
    return ka < kb;
  });
  RunInfo run = runs[order[0]];
  run.shard.clear();
  run.parts.clear();
  for (const std::size_t i : order) {
    RunInfo part = runs[i];
    part.parts.clear();
    run.parts.push_back(std::move(part));
  }
  const bool ok = Finish(cl, run, records);
  return ok && !AnyFailed(records) ? 0 : 1;
}

// Two runs side by side: one form of the tables on standard output, and the outputs asked for.
int Compare(const CommandLine& cl) {
  const std::vector<ChosenOutput> outputs = cl.Chosen();
  CheckOutputs(outputs, cl.paths, {}, {});
  ComparedRuns compared;
  compared.perImage = cl.perImage;
  for (std::size_t i = 0; i < 2; ++i) {
    std::string text;
    compared.names[i] = cl.paths[i];
    std::string problem = ReadRegularFile(cl.paths[i], kMaxPartBytes, text);
    if (problem.empty()) problem = ReadJson(text, compared.runs[i], compared.records[i]);
    if (problem.empty()) problem = CheckRun(compared.runs[i], compared.records[i]);
    if (!problem.empty()) throw BatchError(ErrorKind::Failure, cl.paths[i], problem);
  }
  if (cl.comparedRows) {
    // Each name as its run has it: a formula row by its name in that run's settings.
    const auto numberIn = [&](const std::string& name, std::size_t i) -> unsigned {
      for (const FormulaRowInfo& f : compared.runs[i].formulas)
        if (f.name == name) return f.number;
      std::vector<unsigned> found;
      if (!ParsePredictors(name, found).empty() || found.size() != 1 ||
          ravek::PredictorByNumber(found[0])->formula != nullptr)
        throw BatchError(ErrorKind::Failure, cl.paths[i], "measured no row '" + name + "'");
      return found[0];
    };
    compared.rows =
        PredictorPair{numberIn(cl.comparedRows->first, 0), numberIn(cl.comparedRows->second, 1)};
  }
  std::vector<ChosenOutput> writes;
  if (std::none_of(outputs.begin(), outputs.end(),
                   [](const ChosenOutput& o) { return o.path == "-"; }))
    writes.push_back({&RowOf(Output::Terminal), "-"});
  writes.insert(writes.end(), outputs.begin(), outputs.end());
  std::stable_partition(writes.begin(), writes.end(),
                        [](const ChosenOutput& o) { return o.path == "-"; });
  for (const ChosenOutput& o : writes) {
    std::ostringstream text;
    const std::string problem = o.row->writeComparison(text, o.path, compared);
    // The tables on standard output tell what is wrong with the runs; a page shows it.
    if (!problem.empty() && o.path == "-") throw BatchError(ErrorKind::Failure, "", problem);
    if (const std::string failed = WriteReport(o.path, text.str()); !failed.empty()) {
      if (o.path == "-")
        throw BatchError(ErrorKind::Failure, "standard output", "cannot write: " + failed);
      Complain(o.path, "cannot write: " + failed);
      return 1;
    }
  }
  return 0;
}

int Run(int argc, char** argv) {
  try {
    CommandLine cl;
    if (const int status = ParseCommandLine(argc, argv, cl); status >= 0) return status;
    return cl.merge ? Merge(cl) : cl.compare ? Compare(cl) : Measure(cl);
  } catch (const BatchError& e) {
    return Report(e);
  } catch (const std::exception& e) {
    return Report(BatchError(ErrorKind::Failure, "", e.what()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A standard stream that is closed takes /dev/null, read-only: writing to it still fails,
  // and no file the run opens can come to stand in its place and take the table.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
  // A closed pipe on standard output is a failed write, told and counted like a full disk,
  // not a signal that would end the run before it has cleaned up.
  ::signal(SIGPIPE, SIG_IGN);
  const int status = Run(argc, argv);
  errno = 0;
  if (std::cout.flush()) return status;
  // The reason is known when this flush failed, not when an earlier write did.
  Complain("standard output",
           errno != 0 ? "cannot write: " + std::string(std::strerror(errno)) : "cannot write");
  return status == 0 ? 1 : status;
}
