// SPDX-License-Identifier: MIT
#include "batch/measure.hpp"

#include <QCryptographicHash>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "archive/archiver.hpp"
#include "coders/entropy.hpp"
#include "coders/measure.hpp"
#include "engine/capturing_display.hpp"
#include "engine/conversion.hpp"
#include "engine/working_state.hpp"
#include "imaging/input.hpp"
#include "platform/byte_file.hpp"

namespace ravek::batch {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Regular files that IsImageName takes under `folder`, recursively; symbolic links to
// folders are not followed. A folder that fails goes to `problems`, and the walk goes on
// with its siblings.
void Walk(const fs::path& folder, std::vector<std::string>& found,
          std::vector<SearchProblem>* problems) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  std::vector<fs::path> subfolders;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) {
      subfolders.push_back(it->path());
    } else if (it->is_regular_file(kind) && IsImageName(it->path().string())) {
      found.push_back(it->path().string());
    }
  }
  if (ec && problems) problems->push_back({folder.string(), ec.message()});
  for (const auto& sub : subfolders) Walk(sub, found, problems);
}

std::string KindOf(const coders::Coder& coder) { return std::string(coders::KindName(coder.kind)); }

// What a record says of its coder.
Record ForCoder(const Record& image, const coders::Coder& coder, const Options& options) {
  Record r = image;
  r.coder = coder.name;
  r.kind = KindOf(coder);
  r.settings = coder.settings;
  r.version = coder.kind == coders::CoderKind::Archive
                  ? options.archiverVersion
                  : (coder.version ? coder.version() : std::string());
  return r;
}

Record ForEntropy(const Record& image) {
  Record r = image;
  r.coder = "entropy";
  r.kind = "entropy";
  r.settings = "zero order, each side file with its own byte frequencies";
  r.version = "1";
  return r;
}

void SetFigure(Record& r, std::int64_t bytes) {
  r.status = Status::Measured;
  r.bytes = bytes;
  const double pixels = static_cast<double>(r.width) * static_cast<double>(r.height);
  r.bitsPerPixel = pixels > 0 ? 8.0 * static_cast<double>(bytes) / pixels : 0;
}

// Ratios to predictor 0 and the smallest run, over one image and coder.
void Rank(std::vector<Record>& records) {
  const Record* p0 = nullptr;
  Record* best = nullptr;
  for (auto& r : records) {
    if (!r.Measured() || !r.predictor) continue;
    if (*r.predictor == 0) p0 = &r;
    if (best == nullptr || r.bytes < best->bytes) best = &r;
  }
  for (auto& r : records) {
    if (r.Measured() && p0 && p0->bytes > 0) {
      r.ratioToP0 = static_cast<double>(r.bytes) / static_cast<double>(p0->bytes);
    }
  }
  if (best) best->best = true;
}

// The window's sweep over `predictors` on `input`, with fresh engine state as after start-up.
// `run` is told each predictor's outcome: "" when the run got through its packing step,
// else why not, with `failed` set for errors (the remaining predictors then fail alike).
void Sweep(const std::string& input, const std::vector<unsigned>& predictors, Packer& packer,
           const std::atomic<bool>& stop,
           const std::function<void(unsigned, const std::string&, bool failed)>& run) {
  const auto state = std::make_unique<WorkingState>();
  CapturingDisplay display(input);
  ConversionEngine engine(*state, display, packer);
  for (std::size_t i = 0; i < predictors.size() && !stop; ++i) {
    const unsigned p = predictors[i];
    // The window's sweep ends after predictor 4 on an 8-bit image.
    if (p > 4 && engine.LastRunChannels() == 1) {
      run(p, std::string(kEightBitPredictorMessage), false);
      continue;
    }
    display.messages.clear();
    state->PredNo = static_cast<std::uint8_t>(p);
    try {
      engine.ConvertAndPack();
    } catch (const std::exception& e) {
      for (std::size_t j = i; j < predictors.size(); ++j) run(predictors[j], e.what(), true);
      return;
    }
    if (engine.LastRunChannels() == 0) {  // unsupported: the window's message
      run(p, display.messages.empty() ? "Skipped" : display.messages.back(), false);
    } else if (state->PredNo != p) {  // an 8-bit image asked for a predictor above 4
      run(p, std::string(kEightBitPredictorMessage), false);
    } else {
      run(p, {}, false);
    }
  }
}

// Times the packing step it passes on to.
class TimedPacker : public Packer {
 public:
  explicit TimedPacker(Packer& inner) : inner_(inner) {}
  void PackAndReport(Display& display, unsigned predNo) override {
    const auto start = Clock::now();
    inner_.PackAndReport(display, predNo);
    seconds = SecondsSince(start);
  }
  double seconds = 0;

 private:
  Packer& inner_;
};

// Measures the side files each run leaves with the stream coders and the entropy.
class StreamPacker : public Packer {
 public:
  StreamPacker(const std::vector<const coders::Coder*>& streams, bool entropy)
      : streams_(streams), entropy_(entropy) {}
  void PackAndReport(Display& display, unsigned) override {
    const auto files = coders::ReadSideFiles(display.InputPath());
    figures.clear();
    errors.clear();
    for (const auto* coder : streams_) {
      try {
        figures.push_back(coders::MeasureSideFiles(*coder, files));
        errors.emplace_back();
      } catch (const std::exception& e) {
        figures.emplace_back();
        errors.emplace_back(e.what());
      }
    }
    if (entropy_) ideal = coders::IdealBytes(files);
  }
  std::vector<coders::Figure> figures;  // by stream coder
  std::vector<std::string> errors;      // "" or why that coder failed
  double ideal = 0;

 private:
  const std::vector<const coders::Coder*>& streams_;
  bool entropy_;
};

// True when every record the coder would give for the image is among the earlier ones; they
// are added to `out` then.
bool TakeEarlier(const Options& options, const Record& coderBase,
                 const std::vector<std::optional<unsigned>>& predictors, std::vector<Record>& out) {
  if (options.earlier.empty() || coderBase.hash.empty()) return false;
  std::vector<Record> found;
  for (const auto& p : predictors) {
    Record probe = coderBase;
    probe.predictor = p;
    const auto it = options.earlier.find(KeyOf(probe));
    if (it == options.earlier.end()) return false;
    Record r = it->second;
    r.image = coderBase.image;  // the path as found in this run
    found.push_back(r);
  }
  out.insert(out.end(), found.begin(), found.end());
  return true;
}

std::string HashOf(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&file)) return {};
  return hash.result().toHex().toStdString();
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

bool StatusByName(const std::string& name, Status& status) {
  for (Status s : {Status::Measured, Status::Skipped, Status::Failed}) {
    if (name == StatusName(s)) {
      status = s;
      return true;
    }
  }
  return false;
}

RecordKey KeyOf(const Record& r) {
  return {r.hash, r.coder, r.settings, r.version,
          r.predictor ? static_cast<int>(*r.predictor) : -1};
}

bool IsImageName(const std::string& path) {
  const std::string ext = LowerExtension(path);
  for (const char* known : {".bmp", ".png", ".ppm", ".pgm", ".pnm", ".tif", ".tiff"}) {
    if (ext == known) return true;
  }
  return false;
}

std::vector<std::string> FindImages(const std::vector<std::string>& paths,
                                    std::vector<SearchProblem>* problems,
                                    std::vector<SearchProblem>* missing) {
  std::vector<std::string> images;
  for (const auto& path : paths) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
      if (missing) {
        missing->push_back({path, ec ? ec.message() : "No such file or directory"});
      } else {
        images.push_back(path);  // measuring it says why
      }
      continue;
    }
    if (!fs::is_directory(status)) {
      images.push_back(path);
      continue;
    }
    Walk(path, images, problems);
  }
  std::sort(images.begin(), images.end());
  images.erase(std::unique(images.begin(), images.end()), images.end());
  return images;
}

std::vector<std::string> Shard(const std::vector<std::string>& images, unsigned index,
                               unsigned count) {
  if (count == 0 || index == 0 || index > count) return {};
  const std::size_t n = images.size();
  const std::size_t begin = n * (index - 1) / count, end = n * index / count;
  return {images.begin() + static_cast<std::ptrdiff_t>(begin),
          images.begin() + static_cast<std::ptrdiff_t>(end)};
}

std::vector<Record> FailedRecords(const std::string& path, const Options& options,
                                  const std::string& reason) {
  std::vector<Record> out;
  Record base;
  base.image = path;
  base.status = Status::Failed;
  base.reason = reason;
  for (const auto* coder : options.coders) {
    for (unsigned p : options.predictors) {
      Record r = ForCoder(base, *coder, options);
      r.predictor = p;
      out.push_back(r);
    }
  }
  if (options.entropy) {
    for (unsigned p : options.predictors) {
      Record r = ForEntropy(base);
      r.predictor = p;
      out.push_back(r);
    }
  }
  for (const auto* codec : options.codecs) out.push_back(ForCoder(base, *codec, options));
  return out;
}

std::vector<Record> MeasureImage(const std::string& path, const Options& options,
                                 const std::atomic<bool>& stop,
                                 const std::function<void(const std::vector<Record>&)>& done) {
  std::vector<Record> out;
  auto finish = [&](std::vector<Record> group) {
    Rank(group);
    if (done && !stop) done(group);
    out.insert(out.end(), group.begin(), group.end());
  };
  Record image;
  image.image = path;
  std::unique_ptr<platform::PrivateFolder> folder;
  std::string input;
  try {
    folder = std::make_unique<platform::PrivateFolder>(options.tempRoot, "ravek-batch-");
    // A bitmap the window takes keeps its name, so that 7za's archive holds the same entry
    // names as the window's; any other picture becomes "<name>.bmp".
    const std::string name = fs::path(path).filename().string();
    input = (fs::path(folder->path()) / name).string();
    imaging::PreparedInput prepared;
    try {
      prepared = imaging::PrepareInput(path, input + ".bmp");
    } catch (const imaging::InputError& e) {
      throw std::runtime_error(e.what());
    }
    if (!prepared.converted && HasBmpExtension(name)) {
      fs::rename(input + ".bmp", input);
    } else {
      input += ".bmp";
    }
    image.hash = HashOf(path);
    image.width = prepared.width;
    image.height = prepared.height;
    image.note = prepared.note;
  } catch (const std::exception& e) {
    out = FailedRecords(path, options, e.what());
    if (done && !stop) done(out);
    return stop ? std::vector<Record>{} : out;
  }
  {
    std::vector<std::optional<unsigned>> predictorKeys(options.predictors.begin(),
                                                       options.predictors.end());
    std::vector<const coders::Coder*> streams;
    for (const auto* coder : options.coders) {
      if (stop) break;
      if (coder->kind != coders::CoderKind::Archive) {
        streams.push_back(coder);
        continue;
      }
      const Record base = ForCoder(image, *coder, options);
      if (TakeEarlier(options, base, predictorKeys, out)) continue;
      ArchiverSettings settings{std::string(coder->arcSwitch), std::string(coder->arcExt), '"'};
      ArchivePacker archiver(settings, &stop);
      TimedPacker timed(archiver);
      std::vector<Record> group;
      Sweep(input, options.predictors, timed, stop,
            [&](unsigned p, const std::string& why, bool failed) {
              Record r = base;
              r.predictor = p;
              if (!why.empty()) {
                r.status = failed ? Status::Failed : Status::Skipped;
                r.reason = why;
              } else {
                std::error_code ec;
                const auto size = fs::file_size(input + settings.ArcExt, ec);
                SetFigure(r, ec ? 0 : static_cast<std::int64_t>(size));
                r.kilobytes = KilobyteFigure(r.bytes);
                r.encodeSeconds = timed.seconds;
              }
              group.push_back(r);
            });
      if (!stop) finish(std::move(group));
    }

    // Streams and the entropy share one sweep; coders whose records are all earlier ones
    // are left out of it.
    std::vector<const coders::Coder*> toRun;
    for (const auto* coder : streams) {
      if (!TakeEarlier(options, ForCoder(image, *coder, options), predictorKeys, out))
        toRun.push_back(coder);
    }
    const bool entropy =
        options.entropy && !TakeEarlier(options, ForEntropy(image), predictorKeys, out);
    if (!stop && (!toRun.empty() || entropy)) {
      StreamPacker packer(toRun, entropy);
      std::vector<std::vector<Record>> groups(toRun.size() + (entropy ? 1 : 0));
      Sweep(input, options.predictors, packer, stop,
            [&](unsigned p, const std::string& why, bool failed) {
              for (std::size_t c = 0; c < groups.size(); ++c) {
                Record r =
                    c < toRun.size() ? ForCoder(image, *toRun[c], options) : ForEntropy(image);
                r.predictor = p;
                if (!why.empty()) {
                  r.status = failed ? Status::Failed : Status::Skipped;
                  r.reason = why;
                } else if (c == toRun.size()) {
                  SetFigure(r, static_cast<std::int64_t>(std::ceil(packer.ideal)));
                  r.idealBytes = packer.ideal;
                  const double pixels = static_cast<double>(r.width) * r.height;
                  r.bitsPerPixel = pixels > 0 ? 8.0 * packer.ideal / pixels : 0;
                } else if (!packer.errors[c].empty()) {
                  r.status = Status::Failed;
                  r.reason = packer.errors[c];
                } else {
                  SetFigure(r, packer.figures[c].bytes);
                  r.encodeSeconds = packer.figures[c].encodeSeconds;
                  r.decodeSeconds = packer.figures[c].decodeSeconds;
                }
                groups[c].push_back(r);
              }
            });
      if (!stop) {
        for (auto& group : groups) finish(std::move(group));
      }
    }

    if (!options.codecs.empty() && !stop) {
      // The codecs see the very pixels the predictors saw.
      imaging::Image pixels;
      std::string unreadable;
      try {
        pixels = imaging::DecodeBmp(imaging::ReadFileBytes(input)).image;
      } catch (const std::exception& e) {
        unreadable = e.what();
      }
      for (const auto* codec : options.codecs) {
        if (stop) break;
        Record r = ForCoder(image, *codec, options);
        if (TakeEarlier(options, r, {std::nullopt}, out)) continue;
        try {
          if (!unreadable.empty()) throw std::runtime_error(unreadable);
          const coders::Figure f = coders::MeasureImage(*codec, pixels);
          SetFigure(r, f.bytes);
          r.encodeSeconds = f.encodeSeconds;
          r.decodeSeconds = f.decodeSeconds;
        } catch (const std::exception& e) {
          r.status = Status::Failed;
          r.reason = e.what();
        }
        finish({r});
      }
    }
  }
  if (stop) out.clear();
  return out;
}

}  // namespace ravek::batch
