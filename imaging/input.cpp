// SPDX-License-Identifier: MIT
#include "imaging/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include "imaging/decode_support.hpp"
#include "platform/byte_file.hpp"

namespace ravek::imaging {
namespace {

using platform::UniqueFd;

[[noreturn]] void FailSystem(const char* what, const std::string& path, int err) {
  throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(err));
}

bool StartsWith(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

}  // namespace

InputFormat DetectFormat(std::span<const std::uint8_t> bytes) {
  using namespace std::string_view_literals;
  if (StartsWith(bytes, "BM"sv) || StartsWith(bytes, "BA"sv)) return InputFormat::Bmp;
  if (StartsWith(bytes, "\x89PNG\r\n\x1a\n"sv)) return InputFormat::Png;
  if (StartsWith(bytes, "II*\0"sv) || StartsWith(bytes, "MM\0*"sv)) return InputFormat::Tiff;
  if (StartsWith(bytes, "P2"sv) || StartsWith(bytes, "P3"sv) || StartsWith(bytes, "P5"sv) ||
      StartsWith(bytes, "P6"sv)) {
    return InputFormat::Pnm;
  }
  return InputFormat::Unknown;
}

const char* FormatName(InputFormat format) {
  switch (format) {
    case InputFormat::Bmp:
      return "bmp";
    case InputFormat::Png:
      return "png";
    case InputFormat::Pnm:
      return "pnm";
    case InputFormat::Tiff:
      return "tiff";
    case InputFormat::Unknown:
      break;
  }
  return "unknown";
}

Decoded DecodeImage(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  switch (DetectFormat(bytes)) {
    case InputFormat::Bmp:
      return DecodeBmp(bytes, limits);
    case InputFormat::Png:
      return DecodePng(bytes, limits);
    case InputFormat::Pnm:
      return DecodePnm(bytes, limits);
    case InputFormat::Tiff:
      return DecodeTiff(bytes, limits);
    case InputFormat::Unknown:
      break;
  }
  throw InputError("not a picture ravek reads (BMP, PNG, PGM/PPM or TIFF, told by content)");
}

PreparedInput PrepareBitmap(std::vector<std::uint8_t> file, const DecodeLimits& limits) {
  PreparedInput result;
  result.format = DetectFormat(file);
  if (WindowTakesAsIs(file)) {
    const detail::AsIsBitmap facts = detail::DescribeAsIs(file);
    // The same limit as every decoded picture, from the header: a copy of the bytes is no
    // reason to measure a picture the limit refuses.
    detail::CheckSize(facts.width, facts.height, limits, "bmp");
    const std::string rows =
        std::to_string(facts.rowsPresent) + " of " + std::to_string(facts.height) + " rows";
    if (facts.rowsPresent == 0) throw InputError("bmp: no row of pixels present (" + rows + ")");
    result.width = facts.width;
    result.height = facts.height;
    result.kind = facts.kind;
    result.rowsPresent = facts.rowsPresent;
    if (facts.rowsPresent < facts.height) result.note = rows + " present";
    result.bitmap = std::move(file);
    return result;
  }
  Decoded decoded = DecodeImage(file, limits);
  file = {};  // the picture and its bitmap are enough to hold at once
  // The bitmap and the figures made beside it take the 8-bit samples alone (Image::EightBit):
  // 16-bit samples kept whole are for the pixels mode, which decodes the file itself.
  decoded.image.wide = {};
  decoded.image.bits = decoded.image.significantBits = 8;
  result.bitmap = BitmapBytes(decoded.image);
  result.converted = true;
  result.width = decoded.image.width;
  result.height = decoded.image.height;
  result.rowsPresent = decoded.image.height;
  result.kind = decoded.image.kind;
  result.note =
      std::string("converted from ") + FormatName(result.format) + " (" + decoded.source + ")";
  if (!decoded.note.empty()) result.note += ": " + decoded.note;
  result.picture = std::move(decoded.image);
  return result;
}

PreparedInput PrepareInput(const std::string& path, const std::string& outPath,
                           const DecodeLimits& limits) {
  PreparedInput result = PrepareBitmap(ReadFileBytes(path), limits);
  WriteFileReplacing(outPath, result.bitmap);
  return result;
}

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
  // O_NONBLOCK: a FIFO must not wait for a writer; only regular files are read (a device
  // such as /dev/urandom would never end).
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) FailSystem("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) FailSystem("cannot read", path, errno);
  if (S_ISDIR(st.st_mode)) FailSystem("cannot read", path, EISDIR);
  if (!S_ISREG(st.st_mode))
    throw std::runtime_error("cannot read " + path + ": not a regular file");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0);
  std::uint8_t block[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) FailSystem("cannot read", path, errno);
    if (got == 0) break;
    bytes.insert(bytes.end(), block, block + got);
  }
  return bytes;
}

void WriteFileReplacing(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path target(path);
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // A short name of its own, so that any name that fits the folder can be written.
  std::string temp = (folder / ".ravek-XXXXXX").string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // O_CREAT | O_EXCL: a fresh file, no link
  if (fd.get() < 0) FailSystem("cannot write", path, errno);
  int err = 0;
  for (std::size_t done = 0; done < bytes.size() && err == 0;) {
    const ssize_t put = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno != EINTR) err = errno;
    if (put > 0) done += static_cast<std::size_t>(put);
  }
  if (err == 0 && ::fchmod(fd.get(), 0644) != 0) err = errno;
  if (::close(fd.release()) != 0 && err == 0) err = errno;
  // rename replaces whatever is at `path`, a symlink included, without following it.
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    FailSystem("cannot write", path, err);
  }
}

}  // namespace ravek::imaging
