// SPDX-License-Identifier: MIT
// The stream coders behind the table's Stream rows. Each writes the same bytes as its own
// command-line tool on a file with the same content (see the table's `command`), so a
// figure can be checked by anyone who has that tool.
#pragma once

#include <string>

#include "coders/coder_table.hpp"

namespace ravek::coders {

// liblzma: preset 9 | extreme, .xz container with a CRC64 check, one stream as `xz -9e`.
Bytes XzCompress(ByteSpan data);
Bytes XzDecompress(ByteSpan stream, std::size_t size);
std::string XzVersion();

// libzstd: level 19, long-distance matching with window log 27, content size and checksum
// in the frame, no dictionary ID, one worker thread: the frame `zstd -19 --long` writes.
Bytes ZstdCompress(ByteSpan data);
Bytes ZstdDecompress(ByteSpan stream, std::size_t size);
std::string ZstdVersion();

// libbrotli: quality 11, window log 24, generic mode, the input's size as size hint; a raw
// stream without container, as `brotli -q 11 -w 24`.
Bytes BrotliCompress(ByteSpan data);
Bytes BrotliDecompress(ByteSpan stream, std::size_t size);
std::string BrotliVersion();

// libbz2: 900k blocks, work factor 30, as `bzip2 -9`.
Bytes Bzip2Compress(ByteSpan data);
Bytes Bzip2Decompress(ByteSpan stream, std::size_t size);
std::string Bzip2Version();

}  // namespace ravek::coders
