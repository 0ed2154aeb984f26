// SPDX-License-Identifier: MIT
// PGM and PPM (P2, P3, P5, P6), read here: the header is a few decimal numbers and the samples
// follow as they are, so there is no codec to borrow. Netpbm's own library reports errors by
// ending the process or by longjmp, which suits neither a batch run nor C++.
#include <bit>
#include <string>

#include "imaging/decode_support.hpp"
#include "imaging/input.hpp"

namespace ravek::imaging {
namespace {

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Skips whitespace and comments ('#' to the end of the line), then reads a decimal number.
  std::uint32_t Number(const char* what) {
    SkipSpace();
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (pos_ < bytes_.size() && bytes_[pos_] >= '0' && bytes_[pos_] <= '9') {
      value = value * 10 + (bytes_[pos_++] - '0');
      if (value > 0xffffffffu) throw InputError(std::string("pnm: ") + what + " too large");
      ++digits;
    }
    if (digits == 0) throw InputError(std::string("pnm: no ") + what);
    return static_cast<std::uint32_t>(value);
  }
  // The single whitespace byte that ends the header of the binary forms.
  void OneSpace() {
    if (pos_ >= bytes_.size() || !IsSpace(bytes_[pos_])) {
      throw InputError("pnm: no whitespace after the maximum value");
    }
    ++pos_;
  }
  std::size_t Left() const { return bytes_.size() - pos_; }
  const std::uint8_t* Here() const { return bytes_.data() + pos_; }

 private:
  static bool IsSpace(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }
  void SkipSpace() {
    while (pos_ < bytes_.size()) {
      if (IsSpace(bytes_[pos_])) {
        ++pos_;
      } else if (bytes_[pos_] == '#') {
        while (pos_ < bytes_.size() && bytes_[pos_] != '\n' && bytes_[pos_] != '\r') ++pos_;
      } else {
        break;
      }
    }
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 2;  // after the magic number
};

// A sample of 0..maxval to 0..255: 16-bit samples (maxval above 255) by their high byte once
// scaled to 0..65535, so that maxval 65535 is exactly value >> 8; others rounded.
std::uint8_t To8(std::uint32_t v, std::uint32_t maxval) {
  if (maxval == 255) return static_cast<std::uint8_t>(v);
  if (maxval > 255) {
    const std::uint32_t wide = maxval == 65535 ? v : (v * 65535 + maxval / 2) / maxval;
    return static_cast<std::uint8_t>(wide >> 8);
  }
  return static_cast<std::uint8_t>((v * 255 + maxval / 2) / maxval);
}

}  // namespace

Decoded DecodePnm(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  if (bytes.size() < 2 || bytes[0] != 'P') throw InputError("pnm: not a PGM or PPM file");
  const char form = static_cast<char>(bytes[1]);
  if (form != '2' && form != '3' && form != '5' && form != '6') {
    throw InputError(std::string("pnm: P") + form + " is not a PGM or PPM form this reads");
  }
  const bool ascii = form == '2' || form == '3';
  const int channels = form == '3' || form == '6' ? 3 : 1;

  Cursor in(bytes);
  const std::uint32_t width = in.Number("width");
  const std::uint32_t height = in.Number("height");
  const std::uint32_t maxval = in.Number("maximum value");
  if (maxval == 0 || maxval > 65535) {
    throw InputError("pnm: maximum value " + std::to_string(maxval) + " outside 1..65535");
  }
  detail::CheckSize(width, height, limits, "pnm");
  const std::uint64_t count = std::uint64_t{width} * height * static_cast<unsigned>(channels);

  Decoded out;
  Image& image = out.image;
  image.width = width;
  image.height = height;
  image.kind = channels == 3 ? PixelKind::Rgb : PixelKind::Grey;
  const std::string levels = maxval > 255 ? "16-bit" : "8-bit";
  out.source =
      std::string("P") + form + ", " + levels + " (maximum value " + std::to_string(maxval) + ")";
  const bool wide = maxval > 255;  // the samples are kept whole besides, as they are
  if (wide) {
    detail::AddNote(out.note, detail::kHighByteNote);
    image.bits = 16;
    image.significantBits = std::bit_width(maxval);
  }
  if (maxval < 255) {
    detail::AddNote(
        out.note,
        ("samples of maximum value " + std::to_string(maxval) + " scaled to 0..255").c_str());
  }

  if (ascii) {
    // Every sample takes a digit and a separator, which bounds the count before allocating.
    if (count > in.Left() / 2 + 1) throw InputError("pnm: the data ends early");
    image.samples.resize(static_cast<std::size_t>(count));
    if (wide) image.wide.resize(image.samples.size());
    for (std::size_t i = 0; i < image.samples.size(); ++i) {
      const std::uint32_t v = in.Number("sample");
      if (v > maxval) throw InputError("pnm: a sample above the maximum value");
      image.samples[i] = To8(v, maxval);
      if (wide) image.wide[i] = static_cast<std::uint16_t>(v);
    }
    return out;
  }

  in.OneSpace();
  const std::size_t sampleBytes = maxval > 255 ? 2 : 1;
  if (count > in.Left() / sampleBytes) throw InputError("pnm: the data ends early");
  image.samples.resize(static_cast<std::size_t>(count));
  if (wide) image.wide.resize(image.samples.size());
  const std::uint8_t* p = in.Here();
  for (std::size_t i = 0; i < image.samples.size(); ++i) {
    const std::uint32_t v = sampleBytes == 2 ? (std::uint32_t{p[0]} << 8 | p[1]) : p[0];
    p += sampleBytes;
    if (v > maxval) throw InputError("pnm: a sample above the maximum value");
    image.samples[i] = To8(v, maxval);
    if (wide) image.wide[i] = static_cast<std::uint16_t>(v);
  }
  return out;
}

}  // namespace ravek::imaging
