// SPDX-License-Identifier: MIT
#include "tests/support/test_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ravek::test {
namespace fs = std::filesystem;

// Gives tests a scratch folder, whole-file reads and writes, and small BMP files built in memory.
// The bitmaps are built in layers: the pattern builders make rows from a seeded generator, Bitmap
// puts a header before them, and BitmapShapes cuts or extends the results. Equal arguments give
// equal bytes, since the only random state is a local seeded from the caller. The recording
// display keeps label texts and forced repaints for tests to inspect.
TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and path_ is taken
  // only afterwards.
  std::string pattern = (fs::temp_directory_path() / "ravek-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // A destructor must not throw, so each filesystem call here takes an error code. Rights are
  // added before the increment, which is what descends into a folder.
  std::error_code ec;
  // Tests make files read-only; give the owner the rights back before removing.
  for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::end(it); it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::Entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as existing.
  return fs::exists(fs::symlink_status(path, ec));
}

namespace {
// Low byte first, as BMP stores its fields; bits above the sixteenth are dropped.
void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}
std::uint8_t Next(std::uint32_t& state) {
  // Unsigned overflow wraps, giving arithmetic modulo 2^32. The top byte is used because the low
  // bits of such a generator repeat after short periods.
  state = state * 1103515245u + 12345u;
  // A smooth ramp with some noise, so that predictors have something to predict.
  return static_cast<std::uint8_t>(state >> 24);
}
}  // namespace

Bytes BmpHeader(std::uint32_t width, std::int32_t height, std::uint16_t bitCount,
                std::uint32_t fileSize) {
  Bytes h(54, 0);
  h[0] = 'B';
  h[1] = 'M';
  Put32(h, 2, fileSize);
  Put32(h, 10, 54);
  Put32(h, 14, 40);
  Put32(h, 18, width);
  // The cast keeps the two's complement bits, so a height of -1 is stored as FF FF FF FF.
  Put32(h, 22, static_cast<std::uint32_t>(height));
  Put16(h, 26, 1);
  Put16(h, 28, bitCount);
  return h;
}

Bytes Bitmap(std::uint32_t width, std::int32_t height, std::uint16_t bitCount, const Bytes& data) {
  Bytes file = BmpHeader(width, height, bitCount, static_cast<std::uint32_t>(54 + data.size()));
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

Bytes PatternBitmap24(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  const std::uint32_t rowBytes = width * 3;
  // Rows are rounded up to a multiple of four bytes: width 7 gives 21, padded to 24; width 1 gives
  // 3, padded to 4.
  const std::uint32_t padded = (rowBytes + 3) / 4 * 4;
  Bytes data(std::size_t{padded} * height);
  std::uint32_t state = seed;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t i = 0; i < padded; ++i) {
      // Pixel bytes are a ramp plus noise of 0 to 15, wrapped to a byte; padding is pure noise, so
      // it is rarely zero.
      data[y * padded + i] = static_cast<std::uint8_t>(
          i < rowBytes ? (i * 7 + y * 3) + (Next(state) & 15) : Next(state));
    }
  }
  return Bitmap(width, static_cast<std::int32_t>(height), 24, data);
}

Bytes PatternBitmap8(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  const std::uint32_t padded = (width + 3) / 4 * 4;
  Bytes data(1024 + std::size_t{padded} * height);
  for (std::uint32_t i = 0; i < 256; ++i) {
    // Palette entry i is the grey (i, i, i) with its fourth byte left 0.
    data[i * 4] = data[i * 4 + 1] = data[i * 4 + 2] = static_cast<std::uint8_t>(i);
  }
  std::uint32_t state = seed;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t i = 0; i < padded; ++i) {
      data[1024 + y * padded + i] = static_cast<std::uint8_t>(i * 5 + y + (Next(state) & 7));
    }
  }
  return Bitmap(width, static_cast<std::int32_t>(height), 8, data);
}

std::vector<std::pair<std::string, Bytes>> BitmapShapes() {
  Bytes cut = PatternBitmap24(7, 6, 2);
  // Rows take 24 bytes, so the last keeps 14. The header still states the full 198 bytes, while
  // 188 remain.
  cut.resize(cut.size() - 10);
  Bytes cutGrey = PatternBitmap8(5, 6, 4);
  // Rows take 8 bytes, so the last keeps its 5 pixels and loses only its padding.
  cutGrey.resize(cutGrey.size() - 3);
  Bytes larger = PatternBitmap8(5, 4, 3);
  larger.insert(larger.begin() + 54, {9, 9, 9, 9});
  return {{"24-bit 7 wide", PatternBitmap24(7, 6, 2)},
          {"24-bit 1 wide", PatternBitmap24(1, 5, 5)},
          {"8-bit 5 wide", PatternBitmap8(5, 4, 3)},
          {"24-bit cut inside a row", cut},
          {"8-bit cut inside a row", cutGrey},
          {"8-bit, four bytes more before the palette", larger},
          {"header only", BmpHeader(4, 4, 24, 54)},
          {"32-bit: unsupported", Bitmap(2, 2, 32, Bytes(16, 7))}};
}

void RecordingDisplay::SetLabel(Label label, std::string_view text, bool repaintNow) {
  // The label changes either way; without repaintNow the change leaves no entry in repaints.
  Ref(label) = text;
  if (repaintNow) {
    const char* name = label == Label::Status      ? "Status"
                       : label == Label::Predictor ? "Predictor"
                                                   : "BPP";
    repaints.push_back(std::string(name) + "=" + std::string(text));
  }
}

std::string& RecordingDisplay::Ref(Label label) {
  switch (label) {
    case Label::Status:
      return status;
    case Label::Predictor:
      return predictor;
    case Label::BPP:
      break;
  }
  return bpp;
}

std::string BmpSuiteDir() {
  for (const char* candidate : {"../shared/testdata/bmpsuite", "../../shared/testdata/bmpsuite"}) {
    const fs::path p = fs::path(RAVEK_SOURCE_DIR) / candidate;
    // The first candidate that is a directory wins, and canonical removes the ".." parts.
    if (fs::is_directory(p)) return fs::canonical(p).string();
  }
  return {};
}

std::string TestName(std::string_view name) {
  std::string out(name);
  for (char& ch : out) {
    // Explicit ASCII ranges keep the result independent of the locale. Different names can become
    // equal: "a-b" and "a:b" both give "a_b".
    const bool plain =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!plain) ch = '_';
  }
  return out;
}

}  // namespace ravek::test
