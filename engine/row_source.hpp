// SPDX-License-Identifier: MIT
// Where a conversion run reads its bitmap: the input file, as the window reads it, or the same
// bytes in memory, as the lab holds them (the plane sinks' counterpart on the reading side).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/byte_file.hpp"

namespace ravek {

class RowSource {
 public:
  virtual ~RowSource() = default;
  // `input` is the input's path as the run names it.
  virtual void Open(const std::string& input) = 0;
  // Up to `count` bytes; fewer only at the end, 0 at the end.
  virtual std::size_t Read(std::uint8_t* into, std::size_t count) = 0;
  virtual void Close() = 0;
  // Closes and ignores any failure: for runs that are already failing.
  virtual void CloseQuietly() noexcept = 0;
  // Rows padded to four bytes, as a bitmap's: the run passes the padding to plane 1 as read.
  virtual bool Padded() const { return true; }
  // What the sink's header gets in place of the 54 header bytes read; empty: those bytes.
  virtual std::span<const std::uint8_t> OwnHeader() const { return {}; }
};

// The window's source: the file at the input's path, through a byte file with its error texts.
class FileRows : public RowSource {
 public:
  explicit FileRows(platform::ByteFile& file) : file_(file) {}
  void Open(const std::string& input) override { file_.OpenExisting(input); }
  std::size_t Read(std::uint8_t* into, std::size_t count) override {
    return file_.Read(into, count);
  }
  void Close() override { file_.Close(); }
  void CloseQuietly() noexcept override { file_.CloseQuietly(); }

 private:
  platform::ByteFile& file_;
};

// The bytes of a file already in memory, read from the start at every Open. They must outlive
// the runs that read them.
class BytesInMemory : public RowSource {
 public:
  explicit BytesInMemory(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  void Open(const std::string&) override { at_ = 0; }
  std::size_t Read(std::uint8_t* into, std::size_t count) override;
  void Close() override {}
  void CloseQuietly() noexcept override {}

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// An image's samples alone, for the lab's pixels mode: rows top-down without padding, after a
// 54-byte header of zeros but for the bit count (8 or 24) and the width the run reads there,
// so that a run sees no palette, no padding and, left of and above the image, zeros. The
// sink's header gets `header` (what a decoder needs: size, depth, palette) in place of those
// 54 bytes. `samples` and `header` must outlive the runs that read them.
class SamplesInMemory : public RowSource {
 public:
  SamplesInMemory(std::uint32_t width, int channels, std::span<const std::uint8_t> samples,
                  std::span<const std::uint8_t> header);
  void Open(const std::string&) override { at_ = 0; }
  std::size_t Read(std::uint8_t* into, std::size_t count) override;
  void Close() override {}
  void CloseQuietly() noexcept override {}
  bool Padded() const override { return false; }
  std::span<const std::uint8_t> OwnHeader() const override { return header_; }

 private:
  std::array<std::uint8_t, 54> bitmapHeader_{};
  std::span<const std::uint8_t> samples_;
  std::span<const std::uint8_t> header_;
  std::size_t at_ = 0;
};

}  // namespace ravek
