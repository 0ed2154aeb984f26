// SPDX-License-Identifier: MIT
#include "batch/measure.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "archive/archiver.hpp"
#include "batch/figures.hpp"
#include "batch/outputs.hpp"
#include "batch/sha256.hpp"
#include "coders/context_entropy.hpp"
#include "coders/entropy.hpp"
#include "coders/measure.hpp"
#include "coders/stream_coders.hpp"
#include "engine/conversion.hpp"
#include "engine/formula_catalogue.hpp"
#include "engine/plane_sink.hpp"
#include "engine/predictors.hpp"
#include "engine/row_source.hpp"
#include "engine/wide_rows.hpp"
#include "engine/working_state.hpp"
#include "imaging/residuals.hpp"
#include "platform/byte_file.hpp"
#include "platform/stopwatch.hpp"
#include "version/version.hpp"

namespace ravek::batch {
namespace {

namespace fs = std::filesystem;
using coders::Coder;
using coders::CoderKind;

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
      found.push_back(it->path().lexically_normal().string());
    }
  }
  if (ec && problems) problems->push_back({folder.string(), ec.message()});
  for (const auto& sub : subfolders) Walk(sub, found, problems);
}

// Whether the regular file at `path` holds `want`, byte for byte: read a block at a time and
// compared as it comes, without a copy of the whole file. A file that cannot be opened or
// read, or is no regular file, gives ReadFileBytes's error.
bool FileHolds(const std::string& path, const std::vector<std::uint8_t>& want) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return imaging::ReadFileBytes(path) == want;
  }
  std::uint8_t block[65536];
  std::size_t at = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return imaging::ReadFileBytes(path) == want;
    if (got == 0) return at == want.size();
    const auto n = static_cast<std::size_t>(got);
    if (n > want.size() - at || std::memcmp(block, want.data() + at, n) != 0) return false;
    at += n;
  }
}

// Makes `folder` empty, creating it when missing. It lies in the image's private folder, so
// nobody else puts anything there; emptied rather than removed, it serves every extraction of
// the image (making and removing a folder costs the file system more than the files in it).
void EmptyFolder(const fs::path& folder) {
  if (!fs::is_directory(fs::symlink_status(folder))) {
    fs::create_directory(folder);
    return;
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    fs::remove_all(entry.path());
}

// The predictors that take 16-bit samples whole, as the catalogue has them: "p0, s0, med, ...".
const std::string& WideRowNames() {
  static const std::string names = [] {
    std::string all;
    for (const Predictor& row : Predictors()) {
      if (row.wide == nullptr) continue;
      if (!all.empty()) all += ", ";
      all += row.name;
    }
    return all;
  }();
  return names;
}

// What every record of the image and the coder says.
Record ForCoder(const Record& image, const Coder& coder, const Options& options) {
  Record r = image;
  if (coder.kind == CoderKind::Image) {  // a codec gets pixels, not the side files
    r.headerBytes.reset();
    r.paletteBytes.reset();
    r.paddingBytes.reset();
  }
  r.coder = coder.name;
  r.kind = coders::KindName(coder.kind);
  r.settings = coder.settings;
  r.version = coder.kind == CoderKind::Archive ? options.archiverVersion
                                               : (coder.version ? coder.version() : "");
  r.ravek = Version();
  return r;
}

// `size`: the bytes the figure stands for, fractional for an ideal size, `bytes` rounded up.
void SetFigure(Record& r, std::int64_t bytes, double size) {
  r.status = Status::Measured;
  r.bytes = bytes;
  if (r.pixels && *r.pixels > 0) r.bitsPerPixel = BitsPerPixel(size, *r.pixels);
}

void SetFigure(Record& r, std::int64_t bytes) { SetFigure(r, bytes, static_cast<double>(bytes)); }

// The times of the repetitions: median, least, most and spread ((most - least) / median) of
// the wall-clock and of the CPU time, and the input's megabytes a second at the median.
void SetTimes(Record& r, const coders::Figure& f) {
  r.repeats = static_cast<std::int64_t>(f.encode.size());
  r.inputBytes = f.inputBytes;
  struct Fields {
    std::optional<double>&median, &least, &most, &spread;
  };
  const auto summary = [&](const std::vector<platform::StepTime>& times, Fields wall, Fields cpu,
                           std::optional<double>& rate) {
    if (times.empty()) return;
    std::vector<double> walls, cpus;
    for (const auto& t : times) {
      walls.push_back(t.wall);
      cpus.push_back(t.cpu);
    }
    for (const auto& [values, into] : {std::pair{&walls, wall}, std::pair{&cpus, cpu}}) {
      const platform::TimeSummary s = platform::Summarise(*values);
      into.median = s.median;
      into.least = s.least;
      into.most = s.most;
      into.spread = s.spread;
    }
    if (*wall.median > 0) rate = static_cast<double>(f.inputBytes) / 1e6 / *wall.median;
  };
  summary(f.encode, {r.encodeSeconds, r.encodeMinSeconds, r.encodeMaxSeconds, r.encodeSpread},
          {r.encodeCpuSeconds, r.encodeCpuMinSeconds, r.encodeCpuMaxSeconds, r.encodeCpuSpread},
          r.encodeMBps);
  summary(f.decode, {r.decodeSeconds, r.decodeMinSeconds, r.decodeMaxSeconds, r.decodeSpread},
          {r.decodeCpuSeconds, r.decodeCpuMinSeconds, r.decodeCpuMaxSeconds, r.decodeCpuSpread},
          r.decodeMBps);
}

// The predictor's conversion that made a record's input.
void SetConvertTime(Record& r, const std::optional<platform::StepTime>& convert) {
  if (!convert) return;
  r.convertSeconds = convert->wall;
  r.convertCpuSeconds = convert->cpu;
}

void SetProblem(Record& r, Status status, const std::string& reason) {
  r.status = status;
  r.reason = reason.empty() ? std::string("failed without a reason") : reason;
}

// Whether a step ran out of memory: an allocation that failed, or a library that said so in
// its words ("out of memory"; zstd's "Allocation error : not enough memory").
bool OutOfMemory(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return true;
  if (dynamic_cast<const coders::CoderError*>(&e) == nullptr) return false;
  std::string what = e.what();
  for (char& c : what) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return what.find("out of memory") != std::string::npos ||
         what.find("not enough memory") != std::string::npos;
}

std::string HashOf(const std::vector<std::uint8_t>& bytes) {
  Sha256 hash;
  hash.Add(bytes);
  return hash.Hex();
}

// One image on its way through the coders: its private folder, the bitmap there, and the
// records' common part.
class ImageRun {
 public:
  ImageRun(const ImageTask& task, const Options& options, Observer& observer)
      : task_(task), options_(options), observer_(observer) {
    image_.image = task.path;
    if (!task.folder.empty()) image_.folder = task.folder;
  }

  bool Measure() {
    try {
      observer_.Step({"read", std::nullopt});
      Prepare();
    } catch (const std::exception& e) {
      for (const Record& r :
           FailedRecords(task_.path, options_, task_.skip, Reason(e, "reading the picture ")))
        observer_.Done(r);
      return true;
    }
    TakeOverEarlier();
    Sweep();
    if (!outOfMemory_) Codecs();
    return !outOfMemory_;
  }

 private:
  bool Wanted(const Coder& coder, std::optional<unsigned> p) const {
    return !task_.skip.contains({std::string(coder.name), p}) &&
           !done_.contains({std::string(coder.name), p});
  }

  // A record's reason for what a step threw: the system's words for a file operation (the
  // window's texts, "Unknown Run-Time error : 112", are for the window), the limit for memory
  // after `step` ("jxl: ", "reading the picture ").
  std::string Reason(const std::exception& e, const std::string& step) {
    if (OutOfMemory(e)) {
      outOfMemory_ = true;
      return step + MemoryReason(options_.memoryLimit);
    }
    if (const auto* io = dynamic_cast<const platform::IoError*>(&e)) return io->SystemText();
    return e.what();
  }

  void Emit(const Record& r) {
    done_.insert({r.coder, r.predictor});
    observer_.Done(r);
  }

  void Prepare() {
    folder_ = std::make_unique<platform::PrivateFolder>(options_.tempRoot, "image-");
    std::vector<std::uint8_t> file = imaging::ReadFileBytes(task_.path);
    image_.hash = HashOf(file);
    image_.mode = ModeName(options_.mode);
    if (options_.mode == Mode::Pixels) return PrepareSamples(file);
    imaging::PreparedInput prepared = imaging::PrepareBitmap(std::move(file), options_.limits);
    // A bitmap the window takes keeps its name, so that 7za's archive holds the same entry
    // names as the window's; any other picture becomes "<name>.bmp". A name too long for its
    // side files (which the window could not make either) becomes "picture.bmp".
    std::string name = fs::path(task_.path).filename().string();
    if (prepared.converted || !HasBmpExtension(name)) name += ".bmp";
    if (name.size() + std::string_view(".header").size() > NAME_MAX) name = "picture.bmp";
    // The bitmap stays in memory: only its side files, for 7za, are written under this name.
    input_ = (fs::path(folder_->path()) / name).string();
    image_.width = prepared.width;
    image_.height = prepared.height;
    image_.pixels = std::int64_t{prepared.width} * prepared.rowsPresent;
    if (!prepared.note.empty()) image_.note = prepared.note;
    eightBit_ = prepared.kind != imaging::PixelKind::Rgb;
    image_.imageClass = std::string(kBitmapClasses[eightBit_ ? 0 : 1]);
    CountNonPixelBytes(prepared);
    // The pictures place each residual at its pixel: a bitmap whose pixels lie elsewhere than
    // where the runs cut rows (a larger header) is drawn from runs of the same picture in the
    // usual layout.
    if (!task_.pictures.empty() && !imaging::UsualBitmapLayout(prepared.bitmap)) {
      try {
        const imaging::Image image = imaging::DecodeBmp(prepared.bitmap, options_.limits).image;
        pictureInput_ = (fs::path(folder_->path()) / "pictures.bmp").string();
        pictureBitmap_ = imaging::BitmapBytes(image);
      } catch (const std::exception& e) {
        pictureProblem_ = Reason(e, "");
        outOfMemory_ = false;  // no slot of its own: the pictures go, the figures go on
      }
    }
    // What the codecs will see: the decoded picture (its 8-bit samples, as the bitmap has
    // them), or the copied bitmap to decode then.
    if (!options_.codecs.empty() && prepared.converted) pixels_ = std::move(prepared.picture);
    bitmap_ = std::move(prepared.bitmap);
  }

  // The pixels mode: the decoded picture's samples alone, its header a stream of its own;
  // 16-bit samples whole.
  void PrepareSamples(const std::vector<std::uint8_t>& file) {
    imaging::Decoded decoded = imaging::DecodeImage(file, options_.limits);
    const imaging::Image& image = decoded.image;
    if (image.width > imaging::kMaxWidth) {
      throw imaging::InputError(std::to_string(image.width) +
                                " pixels wide; the predictors' rows hold at most 65535 pixels");
    }
    std::string name = fs::path(task_.path).filename().string();
    if (name.size() + std::string_view(".header").size() > NAME_MAX) name = "picture";
    input_ = (fs::path(folder_->path()) / name).string();
    image_.width = image.width;
    image_.height = image.height;
    image_.pixels = std::int64_t{image.width} * image.height;
    wide_ = image.Wide();
    eightBit_ = image.kind != imaging::PixelKind::Rgb;
    sampleHeader_ = imaging::SampleHeader(image);
    std::string note =
        std::string(imaging::FormatName(imaging::DetectFormat(file))) + " (" + decoded.source + ")";
    std::string changed = decoded.note;
    if (wide_) {
      // The samples stay whole here: only the bitmap takes their high bytes.
      changed = WithoutPhrase(changed, imaging::kHighByteNote);
      PrepareWideSamples(image);
      note += "; samples of " + std::to_string(wideSamples_.usedBits) + " bits used";
    } else {
      samples_ = imaging::SampleRows(image);
    }
    if (!changed.empty()) note += ": " + changed;
    if (image.kind == imaging::PixelKind::Indexed)
      note += "; colour palette: measured on its indices";
    image_.note = note;
    // grey, palette, rgb, grey-16, rgb-16
    const std::size_t kind = image.kind == imaging::PixelKind::Grey      ? (wide_ ? 3 : 0)
                             : image.kind == imaging::PixelKind::Indexed ? 1
                                                                         : (wide_ ? 4 : 2);
    image_.imageClass = std::string(kPixelsClasses[kind]);
    image_.headerBytes = static_cast<std::int64_t>(sampleHeader_.size()) + 1;
    image_.paletteBytes = 3 * static_cast<std::int64_t>(image.palette.size()) *
                          (image.kind == imaging::PixelKind::Indexed ? 1 : 0);
    image_.paddingBytes = 0;
    pixels_ = std::move(decoded.image);
  }

  // 16-bit samples in the rows' order (blue, green, red), and the bits they use after the
  // header's fields: GAP's thresholds depend on them.
  void PrepareWideSamples(const imaging::Image& image) {
    wideBuffer_ = image.wide;
    if (image.kind == imaging::PixelKind::Rgb) {
      for (std::size_t i = 0; i + 2 < wideBuffer_.size(); i += 3)
        std::swap(wideBuffer_[i], wideBuffer_[i + 2]);
    }
    wideSamples_ = {image.width, image.height, image.Channels(), wideBuffer_,
                    UsedBits(wideBuffer_)};
    sampleHeader_.push_back(static_cast<std::uint8_t>(wideSamples_.usedBits));
  }

  // `text` without `phrase` and the "; " that joins it to the rest.
  static std::string WithoutPhrase(std::string text, std::string_view phrase) {
    const std::size_t at = text.find(phrase);
    if (at == std::string::npos) return text;
    std::size_t from = at, to = at + phrase.size();
    if (text.compare(to, 2, "; ") == 0) {
      to += 2;
    } else if (from >= 2 && text.compare(from - 2, 2, "; ") == 0) {
      from -= 2;
    }
    return text.erase(from, to - from);
  }

  // The source of the runs: the bitmap in memory, or the samples alone.
  std::unique_ptr<RowSource> Source() const {
    if (options_.mode == Mode::Bitmap) return std::make_unique<BytesInMemory>(bitmap_);
    return std::make_unique<SamplesInMemory>(static_cast<std::uint32_t>(*image_.width),
                                             eightBit_ ? 1 : 3, samples_, sampleHeader_);
  }

  // The residual pictures of a run: cut from the bitmap's layout, or from the samples'.
  void AddPicture(imaging::ResidualPictureFiles& files, const Predictor& row,
                  const PlanesInMemory& run) const {
    if (wide_) {
      files.Add(row, imaging::CutWideRun(row, wideRun_, wideSamples_.usedBits, wideSamples_.width,
                                         wideSamples_.height, wideSamples_.channels));
    } else if (options_.mode == Mode::Bitmap) {
      files.Add(row, run);
    } else {
      files.Add(row, imaging::CutSamplesRun(row, run, static_cast<std::uint32_t>(*image_.width),
                                            static_cast<std::uint32_t>(*image_.height),
                                            eightBit_ ? 1 : 3));
    }
  }

  // What the side files carry besides pixels: the header file, whatever lies between the
  // header and the pixels (a palette), and the rows' padding as present.
  void CountNonPixelBytes(const imaging::PreparedInput& prepared) {
    const auto& b = prepared.bitmap;
    const std::int64_t size = static_cast<std::int64_t>(b.size());
    const std::int64_t dataAt = b[10] | b[11] << 8 | b[12] << 16 | std::int64_t{b[13]} << 24;
    const std::int64_t rowBytes = std::int64_t{prepared.width} * (eightBit_ ? 1 : 3);
    image_.headerBytes = kHeaderBytes + 1;
    image_.paletteBytes = std::clamp<std::int64_t>(dataAt - kHeaderBytes, 0, size - kHeaderBytes);
    image_.paddingBytes = std::int64_t{prepared.rowsPresent} * ((4 - rowBytes % 4) % 4);
  }

  // Records of an earlier run for the same content, coder, settings, version and predictor.
  void TakeOverEarlier() {
    if (options_.earlier.empty()) return;
    for (const Coder* coder : RunCoders(options_)) {
      for (const auto& p : PredictorsOf(*coder, options_)) {
        if (!Wanted(*coder, p)) continue;
        Record probe = ForCoder(image_, *coder, options_);
        probe.predictor = p;
        const auto it = options_.earlier.find(KeyOf(probe));
        if (it == options_.earlier.end()) continue;
        Record r = it->second;
        r.image = task_.path;  // the path as found in this run
        r.folder = image_.folder;
        r.best = false;
        r.ratioToP0.reset();
        Emit(r);
      }
    }
  }

  // The predictors in order on one working state, as the window's sweep runs them; each run's
  // planes go to every coder that still needs them.
  void Sweep() {
    std::vector<const Coder*> users;  // coders of the predictors: 7za, streams, entropy
    for (const Coder* coder : RunCoders(options_)) {
      if (coder->kind != CoderKind::Image) users.push_back(coder);
    }
    const bool pictures = !task_.pictures.empty();
    if (users.empty() && !pictures) return;
    std::unique_ptr<imaging::ResidualPictureFiles> pictureFiles;
    if (pictures) {
      pictureFiles = std::make_unique<imaging::ResidualPictureFiles>(
          task_.pictures, static_cast<std::uint32_t>(*image_.width),
          static_cast<std::uint32_t>(*image_.height), fs::path(task_.path).filename().string());
    }
    const auto state = std::make_unique<WorkingState>();
    ConversionEngine engine(*state);
    SideFiles sideFiles(*state);
    PlanesInMemory planes;
    BothSinks both(sideFiles, planes);
    const std::unique_ptr<RowSource> source = Source();
    std::string failure;  // a conversion failed: the rest of the sweep fails alike
    bool picturesFailed = false;
    if (pictures && !pictureProblem_.empty()) {
      observer_.Problem("residual pictures: " + pictureProblem_);
      picturesFailed = true;
    }
    // Runs for the pictures alone, when they cannot be drawn from the measured ones.
    const auto pictureState = std::make_unique<WorkingState>();
    ConversionEngine pictureEngine(*pictureState);
    PlanesInMemory picturePlanes;
    BytesInMemory pictureBitmap(pictureBitmap_);
    for (std::size_t i = 0; i < options_.predictors.size(); ++i) {
      const Predictor& row = *PredictorByNumber(options_.predictors[i]);
      std::vector<const Coder*> wanted;
      bool archives = false;
      for (const Coder* coder : users) {
        if (!Wanted(*coder, row.number)) continue;
        wanted.push_back(coder);
        archives = archives || coder->kind == CoderKind::Archive;
      }
      std::string skipped;
      if (row.formula != nullptr) {
        // A formula takes every picture: 8- and 16-bit samples, grey and RGB.
      } else if (wide_ && row.wide == nullptr) {
        skipped = std::string(row.name) +
                  " works on bytes; this picture's samples have 16 bits, which " + WideRowNames() +
                  " take whole";
      } else if (eightBit_ && !row.eightBit) {
        skipped = std::string(row.name) +
                  (wide_ ? " takes RGB pictures only; this one is grey"
                         : " takes 24-bit images only; this one has 8 bits a pixel");
      }
      if (!skipped.empty()) {
        for (const Coder* coder : wanted) {
          Record r = ForCoder(image_, *coder, options_);
          r.predictor = row.number;
          SetProblem(r, Status::Skipped, skipped);
          Emit(r);
        }
        continue;
      }
      // Runs carry state to the next one (Left2Pix): a predictor nobody needs still runs when
      // a later one is needed.
      // A formula row carries nothing to the next.
      if (wanted.empty() && !pictures && (wide_ || row.formula || !LaterNeeded(users, i))) continue;
      std::optional<RunOutcome> outcome;
      std::optional<platform::StepTime> convertTime;
      if (failure.empty()) {
        try {
          observer_.Step({"convert", row.number});
          const platform::Stopwatch converting;
          PlaneSink& sink = archives ? static_cast<PlaneSink&>(both) : planes;
          if (wide_) {
            wideRun_ = row.formula ? RunFormulaWide(row, wideSamples_) : RunWide(row, wideSamples_);
            WriteWideRun(wideRun_, sampleHeader_, row, input_, sink);
            outcome = RunOutcome::Converted;
          } else if (row.formula) {
            outcome = ConvertFormulaRow(row, input_, *source, sink);
          } else {
            state->PredNo = static_cast<std::uint8_t>(row.number);
            outcome = engine.Convert(input_, *source, sink);
          }
          convertTime = converting.Elapsed();
        } catch (const std::exception& e) {
          failure = Reason(e, "converting with predictor " + std::to_string(row.number) + " ");
        }
      }
      if (!task_.streams.empty() && failure.empty() && outcome == RunOutcome::Converted &&
          std::any_of(wanted.begin(), wanted.end(),
                      [](const Coder* c) { return c->kind != CoderKind::Archive; })) {
        const auto streams = coders::RunStreams(planes);
        for (std::size_t k = 0; k < streams.size(); ++k)
          KeepStream(row.number, StreamName(k), streams[k]);
      }
      for (const Coder* coder : wanted) {
        Record r = ForCoder(image_, *coder, options_);
        r.predictor = row.number;
        if (!failure.empty()) {
          SetProblem(r, Status::Failed, failure);
        } else if (outcome != RunOutcome::Converted) {
          SetProblem(r, Status::Skipped, std::string(kUnsupportedTypeMessage));
        } else {
          observer_.Step({r.coder, r.predictor});
          Measure(*coder, planes, r);
          if (r.Measured()) SetConvertTime(r, convertTime);
        }
        Emit(r);
        if (outOfMemory_ && failure.empty()) return;  // the rest is for a fresh process
      }
      if (outOfMemory_ && !wanted.empty()) return;
      // A conversion out of memory that only later predictors needed: the rest of the sweep
      // fails with it, as a fresh process would fail again where this one did.
      outOfMemory_ = false;
      if (pictureFiles && !picturesFailed && failure.empty() && outcome == RunOutcome::Converted) {
        try {
          observer_.Step({"pictures", row.number});
          if (pictureInput_.empty()) {
            AddPicture(*pictureFiles, row, planes);
          } else {
            if (row.formula) {
              ConvertFormulaRow(row, pictureInput_, pictureBitmap, picturePlanes);
            } else {
              pictureState->PredNo = static_cast<std::uint8_t>(row.number);
              pictureEngine.Convert(pictureInput_, pictureBitmap, picturePlanes);
            }
            pictureFiles->Add(row, picturePlanes);
          }
        } catch (const std::exception& e) {
          observer_.Problem("residual pictures: " + Reason(e, ""));
          outOfMemory_ = false;  // no slot of its own: the pictures go, the figures go on
          picturesFailed = true;
        }
      }
    }
    if (pictureFiles && !picturesFailed) {
      try {
        observer_.Step({"pictures", std::nullopt});
        pictureFiles->Finish();
      } catch (const std::exception& e) {
        observer_.Problem("residual pictures: " + Reason(e, ""));
        outOfMemory_ = false;
      }
    }
  }

  bool LaterNeeded(const std::vector<const Coder*>& users, std::size_t i) const {
    for (std::size_t j = i + 1; j < options_.predictors.size(); ++j) {
      for (const Coder* coder : users) {
        if (Wanted(*coder, options_.predictors[j])) return true;
      }
    }
    return false;
  }

  // 7za on the side files of the run just made, as the window runs it, `repeats` times from
  // the archive as the run found it; then 7za extracting it, compared with the run's bytes.
  coders::Figure Archive(const Coder& coder, const PlanesInMemory& planes) {
    const ArchiverSettings settings = SettingsFor(*coder.format);
    const std::string archive = input_ + settings.ArcExt;
    const std::string before = (fs::path(folder_->path()) / "archive-before").string();
    const int repeats = std::max(1, options_.repeats);
    std::error_code ec;
    const bool had = fs::exists(archive, ec);
    if (repeats > 1 && had) fs::copy_file(archive, before, fs::copy_options::overwrite_existing);
    coders::Figure f;
    for (const coders::ByteSpan stream : coders::RunStreams(planes))
      f.inputBytes += static_cast<std::int64_t>(stream.size());
    for (int i = 0; i < repeats; ++i) {
      if (i > 0 && had) fs::copy_file(before, archive, fs::copy_options::overwrite_existing);
      if (i > 0 && !had) fs::remove(archive);
      double cpu = 0;  // 7za's own: the child's user and system time (wait4)
      const platform::Stopwatch clock;
      RunArchiver(settings, input_, nullptr, &cpu);
      f.encode.push_back({clock.Elapsed().wall, cpu});
    }
    fs::remove(before, ec);
    f.bytes = ArchiveSize(settings, input_);
    const fs::path into = fs::path(folder_->path()) / "extracted";
    for (int i = 0; i < repeats; ++i) {
      EmptyFolder(into);  // only what this extraction writes is compared
      double cpu = 0;
      const platform::Stopwatch clock;
      ExtractArchive(settings, input_, into.string(), &cpu);
      f.decode.push_back({clock.Elapsed().wall, cpu});
    }
    // The archive gives back what the run wrote, byte for byte.
    const std::string name = fs::path(input_).filename().string();
    const auto same = [&](const std::string& file, const std::vector<std::uint8_t>& want) {
      if (!FileHolds((into / file).string(), want))
        throw coders::CoderError(coder.name, "the archive gives back other bytes for " + file);
    };
    same(name + ".header", planes.header);
    for (int c = 1; c <= planes.count; ++c)
      same(name + std::to_string(c), planes.planes[static_cast<std::size_t>(c - 1)]);
    EmptyFolder(into);
    return f;
  }

  // "header", then the plane numbers: the side files' endings, as the streams come.
  static std::string StreamName(std::size_t i) { return i == 0 ? "header" : std::to_string(i); }

  // A kept stream: "<base>.p<N>-<name>.<stream>" for what a coder was given, with
  // ".<coder>" after it for what the coder wrote. A by-product: one that cannot be written
  // costs no figure; the run says which and why, and keeps no more of the image's streams
  // (the next would fail alike).
  void KeepStream(unsigned predictor, const std::string& what, coders::ByteSpan bytes) {
    if (streamsLost_) return;
    const Predictor& row = *PredictorByNumber(predictor);
    const fs::path path = task_.streams + ".p" + std::to_string(row.number) + "-" +
                          std::string(row.name) + "." + what;
    try {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) {
        throw std::runtime_error("cannot make " + path.parent_path().string() + ": " +
                                 ec.message());
      }
      imaging::WriteFileReplacing(path.string(), bytes);
    } catch (const std::exception& e) {
      streamsLost_ = true;
      observer_.Problem("kept stream lost, and the image's streams after it: " + Reason(e, ""));
      outOfMemory_ = false;
    }
  }

  // One coder on the planes of the run just made.
  void Measure(const Coder& coder, const PlanesInMemory& planes, Record& r) {
    try {
      if (coder.kind == CoderKind::Archive) {
        const coders::Figure f = Archive(coder, planes);
        SetFigure(r, f.bytes);
        r.kilobytes = KilobyteFigure(*r.bytes);
        SetTimes(r, f);
      } else if (coder.kind == CoderKind::Entropy) {
        const std::vector<double> streams =
            &coder != &coders::EntropyRow()
                ? ContextStreams(planes, *PredictorByNumber(*r.predictor))
                : OrderZeroStreams(planes);
        double ideal = 0;
        for (const double s : streams) ideal += s;
        SetFigure(r, static_cast<std::int64_t>(std::ceil(ideal)), ideal);
        r.idealBytes = ideal;
        SetStreams(r, streams);
      } else {
        std::vector<coders::Bytes> kept;
        const coders::Figure f =
            coders::MeasureStreams(coder, coders::RunStreams(planes), options_.repeats,
                                   task_.streams.empty() ? nullptr : &kept);
        SetFigure(r, f.bytes);
        SetTimes(r, f);
        SetStreams(r, std::vector<double>(f.streamBytes.begin(), f.streamBytes.end()));
        for (std::size_t i = 0; i < kept.size(); ++i)
          KeepStream(*r.predictor, StreamName(i) + "." + coder.name, kept[i]);
      }
    } catch (const std::exception& e) {
      SetProblem(r, Status::Failed, Reason(e, std::string(coder.name) + ": "));
    }
  }

  // The order-0 entropy of each stream of a run: the header, then the planes as bytes; on
  // 16-bit samples each residual plane over its 16-bit values.
  std::vector<double> OrderZeroStreams(const PlanesInMemory& planes) const {
    std::vector<double> streams;
    for (const coders::ByteSpan stream : coders::RunStreams(planes))
      streams.push_back(coders::IdealBytes(stream));
    if (wide_) {
      for (std::size_t c = 0; c < wideRun_.residuals.size(); ++c)
        streams[c + 1] = coders::IdealBytes16(wideRun_.residuals[c]);
    }
    return streams;
  }

  // The context model's size of each stream of a run: each residual plane in its rows (a
  // residual's left neighbour in its channel three bytes back where a plane holds a pixel's
  // three residuals), the header and the choices adaptive order-0.
  std::vector<double> ContextStreams(const PlanesInMemory& planes, const Predictor& row) const {
    const bool planar = row.layout == Layout::Planar;
    const int channels = wide_ ? wideSamples_.channels : eightBit_ ? 1 : 3;
    const std::size_t step = planar || channels == 1 ? 1 : 3;
    const auto residualPlanes = static_cast<std::size_t>(planar ? channels : 1);
    std::vector<double> bits(1 + static_cast<std::size_t>(planes.count), 0.0);
    bits[0] = coders::AdaptiveBits(planes.header);
    const std::size_t rowValues =
        std::size_t{wideSamples_.width} * static_cast<std::size_t>(planar ? 1 : channels);
    for (std::size_t c = 0; c < residualPlanes; ++c) {
      bits[c + 1] = wide_ ? coders::ContextBits(wideRun_.residuals[c], rowValues, step)
                          : coders::ContextBits(planes.planes[c], planes.rowBytes[c], step);
    }
    if (row.choices) bits[kChoicePlane] = coders::AdaptiveBits(planes.planes[kChoicePlane - 1]);
    for (double& b : bits) b /= 8;
    return bits;
  }

  static void SetStreams(Record& r, const std::vector<double>& streams) {
    for (std::size_t i = 0; i < streams.size() && i < r.streamBytes.size(); ++i)
      r.streamBytes[i] = streams[i];
  }

  // The codecs see the very pixels the predictors saw.
  void Codecs() {
    std::optional<imaging::Image>& pixels = pixels_;
    std::string unreadable;
    for (const Coder* codec : options_.codecs) {
      if (!Wanted(*codec, std::nullopt)) continue;
      Record r = ForCoder(image_, *codec, options_);
      observer_.Step({r.coder, std::nullopt});
      try {
        if (!pixels && unreadable.empty()) {
          try {
            pixels = imaging::DecodeBmp(bitmap_, options_.limits).image;
          } catch (const std::exception& e) {
            unreadable = Reason(e, "reading the picture ");
          }
        }
        if (!unreadable.empty()) throw std::runtime_error(unreadable);
        const coders::Figure f = coders::MeasureImage(*codec, *pixels, options_.repeats);
        SetFigure(r, f.bytes);
        SetTimes(r, f);
      } catch (const coders::CoderLimit& e) {
        SetProblem(r, Status::Skipped, e.what());  // the format's limit: no figure to be had
      } catch (const std::exception& e) {
        SetProblem(r, Status::Failed, Reason(e, std::string(codec->name) + ": "));
      }
      Emit(r);
      if (outOfMemory_) return;  // the rest is for a fresh process
    }
  }

  const ImageTask& task_;
  const Options& options_;
  Observer& observer_;
  Record image_;
  std::unique_ptr<platform::PrivateFolder> folder_;
  std::string input_;                     // the bitmap's name in the private folder (no file)
  std::vector<std::uint8_t> bitmap_;      // the bitmap measured, and a copied one for the codecs
  std::optional<imaging::Image> pixels_;  // the pixels the codecs take
  std::string pictureInput_;  // the same picture in the usual layout, for the pictures alone
  std::vector<std::uint8_t> pictureBitmap_;
  std::vector<std::uint8_t> samples_;       // pixels mode: the samples the runs read
  std::vector<std::uint8_t> sampleHeader_;  // and what a decoder needs besides them
  bool wide_ = false;                       // pixels mode, 16-bit samples: the wide rows
  std::vector<std::uint16_t> wideBuffer_;   // the samples in the rows' order
  WideSamples wideSamples_;
  WideRun wideRun_;             // the last run, whose residuals the entropy and pictures take
  std::string pictureProblem_;  // why no pictures can be drawn
  bool eightBit_ = false;
  bool outOfMemory_ = false;  // a step ran out of memory: the rest is for a fresh process
  bool streamsLost_ = false;  // a kept stream could not be written
  std::set<Slot> done_;
};

}  // namespace

const char* ModeName(Mode mode) { return mode == Mode::Pixels ? "pixels" : "bitmap"; }

std::vector<const Coder*> RunCoders(const Options& options) {
  std::vector<const Coder*> all = options.coders;
  if (options.entropy) {
    for (const Coder* row : coders::EntropyRows()) all.push_back(row);
  }
  all.insert(all.end(), options.codecs.begin(), options.codecs.end());
  return all;
}

std::vector<std::optional<unsigned>> PredictorsOf(const Coder& coder, const Options& options) {
  if (coder.kind == CoderKind::Image) return {std::nullopt};
  return {options.predictors.begin(), options.predictors.end()};
}

bool MeasureImage(const ImageTask& task, const Options& options, Observer& observer) {
  // One set of stream contexts for the whole image: xz's encoder (a match finder of tens of
  // megabytes) is set up once, not for every predictor on fresh pages the system clears.
  const coders::KeptStreamContexts contexts;
  return ImageRun(task, options, observer).Measure();
}

std::string MemoryText(std::uint64_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  double value = static_cast<double>(bytes);
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, value == std::floor(value) ? "%.0f %s" : "%.1f %s", value,
                units[unit]);
  return text;
}

std::string MemoryReason(std::uint64_t limit) {
  if (limit == 0) return "needs more memory than the machine has";
  return "needs more memory than the limit of " + MemoryText(limit) + " (--memory)";
}

void Rank(std::vector<Record>& records) {
  const Record* p0 = nullptr;
  Record* best = nullptr;
  for (auto& r : records) {
    r.best = false;
    r.ratioToP0.reset();
    if (!r.Measured() || !r.predictor) continue;
    if (*r.predictor == 0) p0 = &r;
    if (best == nullptr || *r.bytes < *best->bytes) best = &r;
  }
  for (auto& r : records) {
    if (r.Measured() && r.predictor && p0 && *p0->bytes > 0) {
      r.ratioToP0 = static_cast<double>(*r.bytes) / static_cast<double>(*p0->bytes);
    }
  }
  if (best) best->best = true;
}

std::vector<Record> FailedRecords(const std::string& path, const Options& options,
                                  const std::set<Slot>& skip, const std::string& reason) {
  std::vector<Record> out;
  Record image;
  image.image = path;
  image.mode = ModeName(options.mode);
  for (const Coder* coder : RunCoders(options)) {
    for (const auto& p : PredictorsOf(*coder, options)) {
      if (skip.contains({std::string(coder->name), p})) continue;
      Record r = ForCoder(image, *coder, options);
      r.predictor = p;
      SetProblem(r, Status::Failed, reason);
      out.push_back(r);
    }
  }
  return out;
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
      images.push_back(fs::path(path).lexically_normal().string());
      continue;
    }
    Walk(path, images, problems);
  }
  // One file once, however it was named ("a/x.png", "$PWD/a/x.png", through a linked
  // folder): the first name stands, so that its records and output names are one image's.
  std::unordered_map<std::string, std::string> folderPlaces;
  std::unordered_set<std::string> places;
  std::vector<std::string> once;
  for (auto& image : images) {
    const fs::path name(image);
    std::error_code ec;
    std::string place;
    if (fs::is_symlink(name, ec)) {
      place = PlaceOf(image);
    } else {
      const std::string folder = name.has_parent_path() ? name.parent_path().string() : ".";
      auto it = folderPlaces.find(folder);
      if (it == folderPlaces.end()) it = folderPlaces.emplace(folder, PlaceOf(folder)).first;
      place = (fs::path(it->second) / name.filename()).string();
    }
    if (places.insert(std::move(place)).second) once.push_back(std::move(image));
  }
  std::sort(once.begin(), once.end());
  return once;
}

std::string CommonFolder(const std::vector<std::string>& images) {
  if (images.empty()) return {};
  fs::path common = fs::absolute(images[0]).lexically_normal().parent_path();
  for (const auto& image : images) {
    const fs::path path = fs::absolute(image).lexically_normal();
    while (common != common.root_path() &&
           path.lexically_relative(common).string().rfind("..", 0) == 0) {
      common = common.parent_path();
    }
  }
  return common.string();
}

std::string PathUnder(const std::string& image, const std::string& common) {
  return fs::absolute(image).lexically_normal().lexically_relative(common).string();
}

std::string FolderUnder(const std::string& image, const std::string& common) {
  const fs::path folder = fs::path(PathUnder(image, common)).parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

std::vector<std::string> Shard(const std::vector<std::string>& images, unsigned index,
                               unsigned count) {
  if (count == 0 || index == 0 || index > count) return {};
  const std::size_t n = images.size();
  const std::size_t begin = n * (index - 1) / count, end = n * index / count;
  return {images.begin() + static_cast<std::ptrdiff_t>(begin),
          images.begin() + static_cast<std::ptrdiff_t>(end)};
}

}  // namespace ravek::batch
