#include "batch/measure.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "archive/archiver.hpp"
#include "engine/capturing_display.hpp"
#include "engine/conversion.hpp"
#include "engine/working_state.hpp"
#include "platform/byte_file.hpp"

namespace ravek::batch {
namespace {

namespace fs = std::filesystem;

// A private folder, removed with everything in it.
class PrivateFolder {
 public:
  explicit PrivateFolder(const std::string& root) {
    std::string pattern = (fs::path(root) / "ravek-batch-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw platform::IoError(platform::RunTimeCode(platform::OsCodeFromErrno(errno, pattern)));
    path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Header fields as the run reads them, for the bits-per-pixel figure.
struct Geometry {
  std::int64_t width = 0;
  std::int64_t rows = 0;  // rows read, palette rows and a last partial row included
};

Geometry GeometryOf(const std::string& path) {
  Geometry g;
  platform::ByteFile file;
  file.OpenExisting(path);
  std::uint8_t header[54] = {};
  const auto got = file.Read(header, sizeof header);
  const std::int64_t size = file.Size();
  file.Close();
  if (got < 54 || (header[28] != 8 && header[28] != 24)) return g;
  const int channels = header[28] == 8 ? 1 : 3;
  g.width = header[19] * 256 + header[18];
  const std::int64_t rowBytes = g.width * channels;
  const std::int64_t stride = rowBytes + (rowBytes % 4 ? 4 - rowBytes % 4 : 0);
  g.rows = stride > 0 ? (size - 54 + stride - 1) / stride : 0;
  return g;
}

// Regular files with the window's extension under `folder`, recursively; symbolic links to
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
    } else if (it->is_regular_file(kind) && HasBmpExtension(it->path().string())) {
      found.push_back(it->path().string());
    }
  }
  if (ec && problems) problems->push_back({folder.string(), ec.message()});
  for (const auto& sub : subfolders) Walk(sub, found, problems);
}

void Fail(std::vector<Record>& out, const Record& base, const Options& options,
          const std::string& reason) {
  for (const auto& format : options.formats) {
    for (unsigned p : options.predictors) {
      Record r = base;
      r.format = format.name;
      r.predictor = p;
      r.status = Status::Failed;
      r.reason = reason;
      out.push_back(r);
    }
  }
}

// Ratios to predictor 0 and the best run, per format.
void Rank(std::vector<Record>& records) {
  std::map<std::string, std::int64_t> p0;
  std::map<std::string, std::size_t> best;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.status != Status::Measured) continue;
    if (r.predictor == 0) p0[r.format] = r.bytes;
    const auto it = best.find(r.format);
    if (it == best.end() || r.bytes < records[it->second].bytes) best[r.format] = i;
  }
  for (auto& r : records) {
    if (r.status == Status::Measured && p0.count(r.format) && p0[r.format] > 0) {
      r.ratioToP0 = static_cast<double>(r.bytes) / static_cast<double>(p0[r.format]);
    }
  }
  for (const auto& [format, index] : best) records[index].best = true;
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

bool FormatByName(const std::string& name, Format& format) {
  if (name == "7z") {
    format = {"7z", "-t7z", ".7z"};
  } else if (name == "zip") {
    format = {"zip", "-tzip", ".zip"};
  } else {
    return false;
  }
  return true;
}

std::vector<Record> FailedRecords(const std::string& path, const Options& options,
                                  const std::string& reason) {
  std::vector<Record> out;
  Record base;
  base.image = path;
  Fail(out, base, options, reason);
  return out;
}

std::vector<std::string> FindImages(const std::vector<std::string>& paths,
                                    std::vector<SearchProblem>* problems) {
  std::vector<std::string> images;
  for (const auto& path : paths) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
      images.push_back(path);
      continue;
    }
    std::vector<std::string> found;
    Walk(path, found, problems);
    std::sort(found.begin(), found.end());
    images.insert(images.end(), found.begin(), found.end());
  }
  return images;
}

std::vector<Record> MeasureImage(const std::string& path, const Options& options,
                                 const std::atomic<bool>& stop) {
  std::vector<Record> out;
  Record base;
  base.image = path;
  if (!HasBmpExtension(path)) {
    Fail(out, base, options, std::string(kOnlyBmpMessage));
    return out;
  }
  try {
    PrivateFolder folder(options.tempRoot);
    // The same name as the original, so that the archive holds the same entry names.
    const std::string input = (folder.path() / fs::path(path).filename()).string();
    // Only read from the original; the copy is ours to write (a read-only corpus works).
    platform::CopyRegularFile(path, input);
    const Geometry geometry = GeometryOf(input);

    for (const auto& format : options.formats) {
      // Fresh engine state for each format, as the window has right after start-up.
      const auto state = std::make_unique<WorkingState>();
      CapturingDisplay display(input);
      ArchiverSettings settings{format.ArcSwitch, format.ArcExt, '"'};
      ArchivePacker packer(settings, &stop);
      ConversionEngine engine(*state, display, packer);
      std::vector<Record> runs;
      for (std::size_t i = 0; i < options.predictors.size() && !stop; ++i) {
        const unsigned p = options.predictors[i];
        Record r = base;
        r.format = format.name;
        r.predictor = p;
        // The window's sweep ends after predictor 4 on an 8-bit image.
        if (p > 4 && engine.LastRunChannels() == 1) {
          r.status = Status::Skipped;
          r.reason = std::string(kEightBitPredictorMessage);
          runs.push_back(r);
          continue;
        }
        display.messages.clear();
        state->PredNo = static_cast<std::uint8_t>(p);
        try {
          engine.ConvertAndPack();
        } catch (const std::exception& e) {
          for (std::size_t j = i; j < options.predictors.size(); ++j) {
            Record failed = r;
            failed.predictor = options.predictors[j];
            failed.status = Status::Failed;
            failed.reason = e.what();
            runs.push_back(failed);
          }
          break;
        }
        if (engine.LastRunChannels() == 0) {  // unsupported: the window's message
          r.status = Status::Skipped;
          r.reason = display.messages.empty() ? "Skipped" : display.messages.back();
        } else if (state->PredNo != p) {  // an 8-bit image asked for a predictor above 4
          r.status = Status::Skipped;
          r.reason = std::string(kEightBitPredictorMessage);
        } else {
          r.bytes = static_cast<std::int64_t>(fs::file_size(input + format.ArcExt));
          r.kilobytes = KilobyteFigure(r.bytes);
          const double pixels =
              static_cast<double>(geometry.width) * static_cast<double>(geometry.rows);
          r.bitsPerPixel = pixels > 0 ? 8.0 * static_cast<double>(r.bytes) / pixels : 0;
        }
        runs.push_back(r);
      }
      Rank(runs);
      out.insert(out.end(), runs.begin(), runs.end());
    }
  } catch (const std::exception& e) {
    out.clear();
    Fail(out, base, options, e.what());
  }
  return out;
}

}  // namespace ravek::batch
