// SPDX-License-Identifier: MIT
// The stream coders behind the table's Stream rows. Each writes the same bytes as its own
// command-line tool on a file with the same content (see the table's `command`), so a
// figure can be checked by anyone who has that tool.
#pragma once

#include <string>

#include "coders/coder_table.hpp"

namespace ravek::coders {

// Each reads its settings from the row (level, window, extreme) and names the row in its
// errors, so that one function serves every level of its coder.

// liblzma: the row's preset (extreme when it says so), .xz container with a CRC64 check, one
// stream as `xz -9e`.
// While one lives on a thread, the xz coder keeps its encoder and its decoder there from one
// stream to the next, and liblzma reuses their memory (some tens of megabytes at the usual
// levels) instead of taking it anew for each stream, which the system would clear page by
// page; the zstd coder keeps its encoder, its tables and its worker thread. The bytes are the same.
// MeasureStreams holds one over the streams of one run, and the lab's worker one over its whole
// image, so that an image pays for its contexts once. Scopes may nest; the outermost keeps the
// contexts.
class KeptStreamContexts {
 public:
  KeptStreamContexts();
  ~KeptStreamContexts();
  KeptStreamContexts(const KeptStreamContexts&) = delete;
  KeptStreamContexts& operator=(const KeptStreamContexts&) = delete;

 private:
  bool owner_ = false;
};

Bytes XzCompress(const Coder& row, ByteSpan data);
Bytes XzDecompress(const Coder& row, ByteSpan stream, std::size_t size);
std::string XzVersion();

// libzstd: the row's level, long-distance matching with the row's window log, content size and
// checksum
// in the frame, no dictionary ID, one worker thread: the frame `zstd -19 --long` writes at
// level 19 and window log 27.
Bytes ZstdCompress(const Coder& row, ByteSpan data);
Bytes ZstdDecompress(const Coder& row, ByteSpan stream, std::size_t size);
std::string ZstdVersion();

// libbrotli: the row's quality and window log, generic mode, the input's size as size hint; a
// raw stream without container, as `brotli -q 11 -w 24` at quality 11 and window log 24.
Bytes BrotliCompress(const Coder& row, ByteSpan data);
Bytes BrotliDecompress(const Coder& row, ByteSpan stream, std::size_t size);
std::string BrotliVersion();

// libbz2: blocks of the row's level x 100k, work factor 30, as `bzip2 -9` at level 9.
Bytes Bzip2Compress(const Coder& row, ByteSpan data);
Bytes Bzip2Decompress(const Coder& row, ByteSpan stream, std::size_t size);
std::string Bzip2Version();

}  // namespace ravek::coders
