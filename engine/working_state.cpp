// SPDX-License-Identifier: MIT
#include "engine/working_state.hpp"

#include <sys/mman.h>

#include <new>

namespace ravek {
namespace {

// Each row starts on a boundary of its own, right after its guard byte.
constexpr std::size_t kAlign = 64;
constexpr std::size_t kRowSlot = kAlign + kPrevRowBytes;
constexpr std::size_t kBytes =
    RowAreas::kRows * kRowSlot + RowAreas::kAreas * std::size_t{kAreaBytes};

}  // namespace

RowAreas::RowAreas() {
  void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  base_ = static_cast<std::uint8_t*>(p);
}

RowAreas::~RowAreas() { ::munmap(base_, kBytes); }

std::uint8_t* RowAreas::Row(int i) const {
  return base_ + static_cast<std::size_t>(i) * kRowSlot + kAlign;
}

Area RowAreas::At(int i) const {
  return Area(base_ + kRows * kRowSlot + static_cast<std::size_t>(i) * kAreaBytes, kAreaBytes);
}

}  // namespace ravek
