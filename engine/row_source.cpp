// SPDX-License-Identifier: MIT
#include "engine/row_source.hpp"

#include <algorithm>
#include <cstring>

namespace ravek {

std::size_t BytesInMemory::Read(std::uint8_t* into, std::size_t count) {
  const std::size_t n = std::min(count, bytes_.size() - at_);
  if (n > 0) std::memcpy(into, bytes_.data() + at_, n);
  at_ += n;
  return n;
}

}  // namespace ravek
