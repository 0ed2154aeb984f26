// SPDX-License-Identifier: MIT
#include "engine/row_source.hpp"

#include <algorithm>
#include <cstring>

namespace ravek {

std::size_t BytesInMemory::Read(std::uint8_t* into, std::size_t count) {
  const std::size_t n = std::min(count, bytes_.size() - at_);
  // An empty span's data() may be null, which memcpy must not get even for zero bytes.
  if (n > 0) std::memcpy(into, bytes_.data() + at_, n);
  at_ += n;
  return n;
}

SamplesInMemory::SamplesInMemory(std::uint32_t width, int channels,
                                 std::span<const std::uint8_t> samples,
                                 std::span<const std::uint8_t> header)
    : samples_(samples), header_(header) {
  // The width goes in low byte first: 700 (0x02BC) becomes 0xBC, 0x02.
  bitmapHeader_[18] = static_cast<std::uint8_t>(width);
  bitmapHeader_[19] = static_cast<std::uint8_t>(width >> 8);
  bitmapHeader_[28] = channels == 3 ? 24 : 8;
}

std::size_t SamplesInMemory::Read(std::uint8_t* into, std::size_t count) {
  std::size_t n = 0;
  if (at_ < bitmapHeader_.size()) {
    n = std::min(count, bitmapHeader_.size() - at_);
    std::memcpy(into, bitmapHeader_.data() + at_, n);
    at_ += n;
  }
  // After a read that ends inside the header this wraps around, but count - n is then 0, so more
  // is 0 and nothing is copied. A first read of 60 takes 54 header bytes, then up to 6 from
  // samples_.
  const std::size_t from = at_ - bitmapHeader_.size();
  const std::size_t more = std::min(count - n, samples_.size() - from);
  if (more > 0) std::memcpy(into + n, samples_.data() + from, more);
  at_ += more;
  return n + more;
}

}  // namespace ravek
