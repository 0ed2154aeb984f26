// SPDX-License-Identifier: MIT
// Shared test helpers: temporary folders, small bitmaps, file bytes and a recording display.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ports.hpp"

namespace ravek::test {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // Names of the entries, sorted.
  std::vector<std::string> Entries() const;

 private:
  std::filesystem::path path_;
};

Bytes ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const Bytes& bytes);
bool Exists(const std::string& path);

// A 54-byte header: "BM", the file size, data offset 54, a 40-byte information header with
// the width, the height and the bit-count field as given.
Bytes BmpHeader(std::uint32_t width, std::int32_t height, std::uint16_t bitCount,
                std::uint32_t fileSize);
// A whole bitmap: the header, then `data` (rows with their padding, or a palette and rows).
Bytes Bitmap(std::uint32_t width, std::int32_t height, std::uint16_t bitCount, const Bytes& data);
// A 24-bit bitmap whose rows are filled with a deterministic pattern, padding included.
Bytes PatternBitmap24(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1);
// An 8-bit bitmap with a 256-colour palette and patterned rows.
Bytes PatternBitmap8(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1);

// Bitmaps of every shape the engine reads, each with its name: padded 24-bit rows, one pixel
// wide, a palette cut into rows, the last row cut short (24- and 8-bit), four bytes more before
// the palette, a header alone, and a 32-bit bitmap the window does not take.
std::vector<std::pair<std::string, Bytes>> BitmapShapes();

// A display that records what a run shows; messages are answered at once.
class RecordingDisplay : public Display {
 public:
  std::string input;
  std::string status, predictor, bpp;
  std::string log;
  std::vector<std::string> messages;
  std::vector<std::string> repaints;  // "Status=...", in order

  std::string InputPath() override { return input; }
  std::string LabelText(Label label) override { return Ref(label); }
  void SetLabel(Label label, std::string_view text, bool repaintNow) override;
  void SetLog(std::string_view text) override { log = text; }
  void AppendLog(std::string_view text) override { log += text; }
  void ShowMessage(std::string_view text) override { messages.emplace_back(text); }

 private:
  std::string& Ref(Label label);
};

// A packing step that only counts its calls.
class CountingPacker : public Packer {
 public:
  std::vector<unsigned> packed;
  void PackAndReport(Display&, unsigned predNo) override { packed.push_back(predNo); }
};

// A catalogue name as a test name: GoogleTest takes letters, digits and '_' only, so "jxl-e9"
// becomes "jxl_e9" and "zstd:3" "zstd_3".
std::string TestName(std::string_view name);

// Puts a folder first on PATH for the life of the object.
class PathPrefix {
 public:
  explicit PathPrefix(const std::string& folder)
      : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (folder + ":" + old_).c_str(), 1);
  }
  ~PathPrefix() { ::setenv("PATH", old_.c_str(), 1); }
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::string old_;
};

// The folder of the shared BMP conformance images, or empty when it is not there.
std::string BmpSuiteDir();

}  // namespace ravek::test
